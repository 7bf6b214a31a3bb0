#pragma once
// MSGID serials: the second word of a ^AMSGID kludge ("1:2/3 6579ab12").
//
// Every netmail written by SMTP and every echomail written by NNTP posting
// takes its serial from one process-wide source, so that two messages never
// share a serial, whichever session or thread made them and however close
// together they were written. Nobody waits for the clock: the next serial is
// max(now, last + 1). A burst of messages therefore runs ahead of the clock
// for a while and catches up when the burst ends.
//
// With a state file the serials are also unique across restarts and across
// the gateway processes of one node. The file holds the highest serial
// reserved so far. A process reserves a block of serials at a time: under an
// exclusive lock (flock on "<state file>.lock") it reads the mark, takes the
// block above both the mark and the clock, writes the new mark (temporary
// file, fsync, rename, fsync of the folder) and only then hands out a serial
// of the block. A missing or damaged state file is reported through the log
// function; the serials then continue above the newest one found in the
// packets still waiting in the packet folder.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace corvane {

class TMsgIdSerial {
 public:
  // Serials reserved by one write of the state file.
  static constexpr uint32_t kBlockSize = 64;
  using TLogFunc = std::function<void(const std::string& line)>;

  TMsgIdSerial() = default;
  TMsgIdSerial(const TMsgIdSerial&) = delete;
  TMsgIdSerial& operator=(const TMsgIdSerial&) = delete;

  // The next serial given the current time `now` (seconds since 1970, low 32
  // bits): max(now, last + 1), and above every serial another process or an
  // earlier run reserved in the state file. Thread-safe. Throws
  // TCorvaneError when a block must be reserved and the state file cannot
  // be written: no serial is handed out that a restart could give again.
  uint32_t Next(uint32_t now);
  // The same with the system clock.
  uint32_t Next();
  uint32_t Last() const;

  // Keeps the serials' high-water mark in `state_file`; `pkt_dir` is where
  // the packets are looked for when the file is missing or damaged. An
  // empty name keeps the serials in memory only (the default). A new name
  // drops the block reserved under the old one.
  void SetStateFile(const std::string& state_file, const std::string& pkt_dir);
  const std::string& StateFile() const { return state_file_; }
  // Receives the line that reports a missing or damaged state file.
  void SetLog(TLogFunc log);

  // The one source of the process, shared by SMTP and NNTP posting.
  static TMsgIdSerial& Process();

 private:
  // Reserves the block that starts at the first free serial at or above
  // `wanted`; returns its first serial. mu_ held.
  uint32_t ReserveBlock(uint32_t wanted);

  mutable std::mutex mu_;
  uint32_t last_ = 0;
  bool have_block_ = false;
  uint32_t block_last_ = 0;  // the last serial of the reserved block
  std::string state_file_, pkt_dir_;
  TLogFunc log_;
};

// The newest MSGID serial in the packets (*.pkt, any case) of a folder; 0
// when there is none. Unreadable and damaged packets give what could be read.
uint32_t NewestSerialInPackets(const std::string& pkt_dir);

// Serial of the process-wide source, formatted as a MSGID serial: eight
// lower-case hexadecimal digits.
uint32_t NextMsgIdSerial();
std::string FormatMsgIdSerial(uint32_t serial);

}  // namespace corvane
