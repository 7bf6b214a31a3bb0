#pragma once
// MSGID serials: the second word of a ^AMSGID kludge ("1:2/3 6579ab12").
//
// Every netmail written by SMTP and every echomail written by NNTP posting
// takes its serial from one process-wide source, so that two messages of the
// process never share a serial, whichever session or thread made them and
// however close together they were written. Nobody waits for the clock: the
// next serial is max(now, last + 1), taken in one atomic step. A burst of
// messages therefore runs ahead of the clock for a while and catches up when
// the burst ends.
#include <atomic>
#include <cstdint>
#include <string>

namespace corvane {

class TMsgIdSerial {
 public:
  TMsgIdSerial() = default;
  TMsgIdSerial(const TMsgIdSerial&) = delete;
  TMsgIdSerial& operator=(const TMsgIdSerial&) = delete;

  // The next serial given the current time `now` (seconds since 1970, low 32
  // bits): max(now, last + 1), stored as the new last serial. Thread-safe.
  uint32_t Next(uint32_t now);
  // The same with the system clock.
  uint32_t Next();
  uint32_t Last() const { return last_.load(); }

  // The one source of the process, shared by SMTP and NNTP posting.
  static TMsgIdSerial& Process();

 private:
  std::atomic<uint32_t> last_{0};
};

// Serial of the process-wide source, formatted as a MSGID serial: eight
// lower-case hexadecimal digits.
uint32_t NextMsgIdSerial();
std::string FormatMsgIdSerial(uint32_t serial);

}  // namespace corvane
