// A Squish base (.sqd data and .sqi index, one input split in two by a
// length prefix) read as the news gateway reads it: a damaged base or
// message is an error, never a crash, a hang or a walk that disagrees with
// the record count.
#include "BaseWalk.h"
#include "comp/kwFTN/bases/SquishBase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Bytes(data, size), 2);
  fuzz::TScratchBase files;
  files.Add(".sqd", parts[0]);
  files.Add(".sqi", parts[1]);
  TSquishBase set;
  set.SetPath(files.Stem());
  fuzz::WalkBase(set);
  return 0;
}
