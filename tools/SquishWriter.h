#pragma once
// Writes a Squish message base (.sqd, .sqi) from scratch in one pass, the
// way a base looks after a tosser appended N messages to a new area: frames
// one after the other from offset 256, no free frames, UMSGIDs 1..N, each
// frame exactly as long as its message. Used by mkbase for bases too large to
// build one post at a time (each post re-reads the whole index).
#include <cstdint>
#include <string>

#include "OutFile.h"
#include "SynthMessages.h"

namespace corvane::tool {

// The index hash of a to-name.
uint32_t SquishNameHash(const std::string& name);
// DOS packed date and time: date in the low word, time in the high word.
uint32_t SquishPackedDate(int64_t seconds);
// The 238-byte stored message header of `m`.
std::string SquishMessageHeader(const TSynthMessage& m);

class TSquishWriter {
 public:
  // path is the base name without extension; existing files are replaced.
  explicit TSquishWriter(const std::string& path);
  void Append(const TSynthMessage& m);
  // Links the last frame and writes the final base header.
  void Close();

 private:
  std::string BaseHeader() const;

  std::string sqdPath_;
  TOutFile sqd_, sqi_;
  uint32_t count_ = 0;
  uint32_t lastFrame_ = 0;
};

}  // namespace corvane::tool
