// Kludge lines and FTN addresses in every text form: parsing never fails,
// and the kludges a text gives export to a text that gives them again.
#include "FuzzUtil.h"
#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/Kludges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::string text = fuzz::Bytes(data, size);
  TKludges k(text);
  const std::string once = k.Export();
  TKludges again(once);
  fuzz::Require(again.Export() == once, "kludges do not survive their own export");
  for (const TKludge& one : k) (void)one.GetKludgeString();
  TCommonAddress a(text);
  (void)a.GetAsString();
  (void)a.GetAs5dString();
  (void)a.GetAsRFCString();
  TCommonAddress b(a.GetAs5dString());
  (void)b.GetAs5dString();
  return 0;
}
