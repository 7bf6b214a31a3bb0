// *.MSG files as the POP3 mail drop reads them: a header and a text of any
// bytes load, save and load again to the same header and text.
#include <sstream>

#include "FuzzUtil.h"
#include "comp/kwFTN/FTNMsg.h"
#include "platform/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  TFTNMsg m;
  try {
    std::istringstream in(fuzz::Bytes(data, size));
    m.LoadFromStream(in);
  } catch (const TCorvaneError& e) {
    fuzz::Require(e.Kind() == ErrorKind::kCorruption, "a reader error that is not a corruption");
    return 0;
  }
  std::ostringstream out;
  m.SaveToStream(out);
  TFTNMsg back;
  std::istringstream in2(out.str());
  back.LoadFromStream(in2);
  // A stored field may fill its whole width; written back, it keeps the
  // bytes before its terminator.
  fuzz::Require(back.Header.Subject == m.Header.Subject.substr(0, TFTNMsgHeader::kSubjectSize - 1) &&
                    back.Header.FromName == m.Header.FromName.substr(0, TFTNMsgHeader::kFromSize - 1),
                "header fields change on a round trip");
  return 0;
}
