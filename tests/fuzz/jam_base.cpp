// A JAM base (.jhr headers, .jdx index, .jdt texts, one input split in three
// by length prefixes; the reader does not use .jlr) read as the news gateway
// reads it: a damaged base or message is an error, never a crash, a hang or
// a walk that disagrees with the record count.
#include "BaseWalk.h"
#include "comp/kwFTN/bases/JAMBase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Bytes(data, size), 3);
  fuzz::TScratchBase files;
  files.Add(".jhr", parts[0]);
  files.Add(".jdx", parts[1]);
  files.Add(".jdt", parts[2]);
  TJAMBase set;
  set.SetPath(files.Stem());
  fuzz::WalkBase(set);
  return 0;
}
