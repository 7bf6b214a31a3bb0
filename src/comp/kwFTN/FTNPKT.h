#pragma once
// Outbound packets of type 2+ (FTS-0001 with the FSC-0039/FSC-0048 fields).
//
// File: the 58-byte header, each message in packed form, two NUL bytes.
// Header (16-bit little-endian unless noted):
//    0 orig node | 2 dest node | 4 year | 6 month (0..11) | 8 day | 10 hour
//   12 minute | 14 second | 16 baud | 18 packet type (2) | 20 orig net
//   22 dest net | 24 product code low (8 bit) | 25 revision major (8 bit)
//   26 password (8 bytes, NUL-padded) | 34 orig zone | 36 dest zone
//   38 aux net | 40 capability word, byte-swapped copy (0x0100)
//   42 product code high (8 bit) | 43 revision minor (8 bit)
//   44 capability word (0x0001) | 46 orig zone | 48 dest zone
//   50 orig point | 52 dest point | 54 product data (32 bit)
//
// Writing is safe against a tosser scanning the folder and against a second
// writer: the packet is written under a temporary name, and only a complete
// packet is renamed to its ".pkt" name (see TFTNPKT::WriteToFile).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/FTNDateTime.h"
#include "comp/kwFTN/FTNMsg.h"

namespace corvane {

struct TPacketHeader {
  static constexpr size_t kSize = 58;

  uint16_t OrigNode = 0;
  uint16_t DestNode = 0;
  uint16_t Year = 0;
  uint16_t Month = 0;  // 0..11
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint16_t Baud = 0;
  uint16_t PacketType = 2;
  uint16_t OrigNet = 0;
  uint16_t DestNet = 0;
  uint8_t ProductCodeLow = 0;
  uint8_t RevisionMajor = 0;
  char Password[8] = {};
  uint16_t QOrigZone = 0;
  uint16_t QDestZone = 0;
  uint16_t AuxNet = 0;
  uint16_t CapValid = 0x0100;
  uint8_t ProductCodeHigh = 0;
  uint8_t RevisionMinor = 0;
  uint16_t CapWord = 0x0001;
  uint16_t OrigZone = 0;
  uint16_t DestZone = 0;
  uint16_t OrigPoint = 0;
  uint16_t DestPoint = 0;
  uint32_t ProductData = 0;

  void AppendTo(std::string* out) const;           // exactly kSize bytes
  static TPacketHeader DecodeFrom(const char* p);  // reads kSize bytes
};

// A packet file being created: claimed under a temporary name "%08x.tmp"
// in the output folder (exclusive create), renamed to "%08x.pkt" by
// Commit(). A file that is never committed is removed, so a tosser never
// sees a partial packet.
class TPktFile {
 public:
  TPktFile(int fd, std::string temp_path, std::string final_path)
      : fd_(fd), temp_(std::move(temp_path)), final_(std::move(final_path)) {}
  TPktFile(TPktFile&& other) noexcept;
  TPktFile& operator=(TPktFile&&) = delete;
  TPktFile(const TPktFile&) = delete;
  ~TPktFile();

  // Writes all bytes; throws "Unable create .PKT file" when the system
  // refuses or writes less.
  void Write(std::string_view bytes);
  // Flushes to disk, closes and gives the file its ".pkt" name.
  void Commit();
  const std::string& FinalPath() const { return final_; }
  const std::string& TempPath() const { return temp_; }

 private:
  int fd_ = -1;
  std::string temp_;
  std::string final_;
  bool committed_ = false;
};

// Hands out packet name numbers so that the writers of one process never
// probe names they handed out themselves: the next number is the time-based
// one, or the one after the last number handed out while that is not older
// than kWindow (about a minute of name numbers). A time-based number further
// behind (the day wrapped, the clock was set back) starts over from it; the
// exclusive create in TFTNPKT::CreatePKTFile still guards every name.
class TPacketNameCounter {
 public:
  static constexpr uint32_t kWindow = 1u << 16;
  // The counter shared by every packet writer of the process.
  static TPacketNameCounter& Process();
  uint32_t Next(uint32_t time_number);

 private:
  // 0: nothing handed out yet; otherwise the last number + 1.
  std::atomic<uint64_t> last_plus_one_{0};
};

class TFTNPKT {
 public:
  TFTNPKT() { Clear(); }
  TFTNPKT(const TFTNPKT&) = delete;
  TFTNPKT& operator=(const TFTNPKT&) = delete;
  virtual ~TFTNPKT() = default;

  // Raised after a packet was written and renamed to its final name.
  std::function<void(TFTNPKT&)> OnAfterPacketCreate;

  // Empties the message list; resets the header (type 2, capability words).
  void Clear();
  // The output folder. Trailing separators ("\" or "/") and "." components
  // are removed; "\" is taken as a folder separator too.
  void SetPath(std::string_view path);
  const std::string& GetPath() const { return path_; }

  void SetOrigAddr(const TNetAddr& a);
  void SetDestAddr(const TNetAddr& a);
  TNetAddr GetOrigAddr() const;
  TNetAddr GetDestAddr() const;
  // At most 8 bytes are kept.
  void SetPassword(std::string_view password);
  std::string GetPassword() const;

  TPacketHeader& Header() { return header_; }
  const TPacketHeader& Header() const { return header_; }

  // The packet owns the messages added to it.
  TFTNMsg& AddMessage(std::unique_ptr<TFTNMsg> msg);
  TFTNMsg& AddMessage();
  size_t MessageCount() const { return messages_.size(); }
  TFTNMsg& Message(size_t i) { return *messages_[i]; }

  // The number that names a packet written at `time`:
  // day << 27 | hour << 22 | minute << 16 | second << 10 | millisecond / 10.
  static uint32_t NameNumber(const TDateTimeParts& time);
  // "%08x.pkt" of that number.
  static std::string PacketFileName(uint32_t number);

  // Claims a free packet name in the folder for a packet written at `time`:
  // the name of the name counter's next number for NameNumber(time), or the
  // following numbers while that name is taken (by a ".pkt" file or by
  // another writer's ".tmp" claim).
  TPktFile CreatePKTFile(const TDateTimeParts& time) const;
  // The counter that hands out name numbers (the process-wide one unless
  // set; it must outlive this object).
  void SetNameCounter(TPacketNameCounter& counter) { names_ = &counter; }

  // The whole packet as bytes, with the header's date fields taken from
  // `time` and baud 2400 (the header of this object is updated).
  std::string Build(const TDateTimeParts& time);
  // Writes the packet into the folder at the current local time and returns
  // the full path of the new ".pkt" file. The message list is kept. A packet
  // that does not read back (CheckReadsBack) is removed before it gets its
  // name, and the error passed on.
  std::string WriteToFile();
  // The same for a given time (tests).
  std::string WriteToFile(const TDateTimeParts& time);
  // WriteToFile for a packet written once (a large mail): each message goes
  // to the file as it is packed, its body's Rest from where it is, and is
  // released right after; the check reads the file back from disk. Memory
  // holds the mail once, not also as packet bytes. Afterwards the packet
  // holds no messages.
  std::string WriteOnceToFile();
  // Throws TCorvaneError (kInvalidArgument) unless `data` reads back with
  // TPktReader as a packet of exactly `expected` messages.
  static void CheckReadsBack(std::string_view data, size_t expected);
  // Reading is not supported here (see TPktReader); does nothing.
  void ReadFromFile(const std::string&) {}

  const std::string& LastFileName() const { return last_file_; }

 private:
  // The header's date fields from `time`, baud 2400.
  void StampHeader(const TDateTimeParts& time);
  std::string FullName(const std::string& name) const;

  std::string path_;
  TPacketHeader header_;
  std::vector<std::unique_ptr<TFTNMsg>> messages_;
  std::string last_file_;
  TPacketNameCounter* names_ = &TPacketNameCounter::Process();
};

}  // namespace corvane
