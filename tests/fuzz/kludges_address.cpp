// Kludge lines and FTN addresses in every text form: parsing and writing
// them back never fail. (Import and export are not inverse: an exported
// "AREA:TAG" line reads back as a name without value, as the importer
// documents, and a NUL in a name stays in it; the packer drops NULs.)
#include "FuzzUtil.h"
#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/Kludges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::string text = fuzz::Bytes(data, size);
  TKludges k(text);
  const std::string once = k.Export();
  fuzz::Require(once.size() <= 2 * text.size() + 4 * k.Count(), "an export larger than its lines");
  (void)TKludges(once).Export();
  for (const TKludge& one : k) (void)one.GetKludgeString();
  TCommonAddress a(text);
  (void)a.GetAsString();
  (void)a.GetAs5dString();
  (void)a.GetAsRFCString();
  TCommonAddress b(a.GetAs5dString());
  (void)b.GetAs5dString();
  return 0;
}
