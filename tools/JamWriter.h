#pragma once
// Writes a JAM message base (.jhr, .jdx, .jdt) from scratch, for benchmarks
// and tests only: the gateway itself never writes JAM. Messages are appended
// in order and numbered from 1; SEEN-BY and PATH lines go into their own
// subfields as JAM tossers store them, the other kludges into MSGID, REPLYID,
// PID and FTS kludge subfields. Threads are recorded through the reply-to
// field only (first-reply and next-reply links stay 0).
#include <cstdint>
#include <string>

#include "OutFile.h"
#include "SynthMessages.h"

namespace corvane::tool {

// CRC-32 as JAM uses it: reflected polynomial 0xEDB88320, start 0xFFFFFFFF,
// no final inversion, over the lower-cased bytes.
uint32_t JamCrc(const std::string& s);

class TJamWriter {
 public:
  // path is the base name without extension; existing files are replaced.
  explicit TJamWriter(const std::string& path, int64_t created);
  void Append(const TSynthMessage& m);
  // Writes the final base header (message count, modification counter).
  void Close();

 private:
  std::string BaseHeader() const;

  TOutFile jhr_, jdx_, jdt_;
  int64_t created_;
  uint32_t count_ = 0;
};

}  // namespace corvane::tool
