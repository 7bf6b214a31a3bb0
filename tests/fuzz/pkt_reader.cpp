// The packet reader fed whole files: every message it delivers lies inside
// the data, and a damaged packet is a corruption error, never a crash.
#include "FuzzUtil.h"
#include "comp/kwFTN/PktReader.h"
#include "platform/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  try {
    TPktReader r(fuzz::Bytes(data, size));
    TPackedMsg m;
    size_t bytes = 0;
    while (r.Next(&m)) {
      bytes += m.Text.size() + m.ToName.size() + m.FromName.size() + m.Subject.size();
      fuzz::Require(bytes <= size, "messages hold more bytes than the packet");
      fuzz::Require(m.ToName.size() < 36 && m.FromName.size() < 36 && m.Subject.size() < 72,
                    "a name field past its size");
      SplitMsgText(m.Text);
    }
  } catch (const TCorvaneError& e) {
    fuzz::Require(e.Kind() == ErrorKind::kCorruption, "a reader error that is not a corruption");
  }
  return 0;
}
