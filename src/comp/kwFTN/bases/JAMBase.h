#pragma once
// TJAMBase: a JAM message base (path.jhr headers, path.jdx index, path.jdt
// texts) as a read-only record set. Insert, edit, post and delete are
// accepted and change nothing (CanModify() is false).
//
// Layout (all little-endian):
//   .jhr  1024-byte base header ("JAM\0", created, modification counter,
//         active messages, password CRC, base message number), then per
//         message a 76-byte header followed by its subfields (id low word, id
//         high word, data length, data), subfield-length bytes in all.
//   .jdx  8 bytes per message number: user CRC and header offset. A deleted
//         message has user CRC 0xFFFFFFFF (and often offset 0xFFFFFFFF).
//   .jdt  the message texts, at the header's text offset and length.
//
// Subfields become record fields (names, subject, addresses) and kludges in
// subfield order: MSGID, REPLY, PID, the FTS kludges, and also SEEN-BY, PATH,
// FLAGS, TZUTC and Via, so a JAM record carries what a Squish message has in
// its text. Every length is checked against the file and the header it lies
// in; a damaged message is reported for itself.
#include <cstdint>
#include <string>
#include <vector>

#include "comp/kwFTN/bases/FTNDataSet.h"
#include "platform/Coding.h"

namespace corvane {

struct TJAMBaseHeader {
  static constexpr size_t kSize = 1024;
  uint32_t date_created = 0, mod_counter = 1, active_msgs = 0, password_crc = 0xFFFFFFFF, base_msg_num = 1;
  static TJAMBaseHeader Fresh(uint32_t now);
  static TJAMBaseHeader Decode(const std::string& bytes);  // throws on a bad signature
  std::string Encode() const;
};

struct TJAMMsgHeader {
  static constexpr size_t kSize = 76;
  static constexpr uint32_t kDeleted = 0x80000000u;
  uint16_t revision = 1, reserved = 0;
  uint32_t subfield_len = 0, times_read = 0, msgid_crc = 0, reply_crc = 0, reply_to = 0, reply1st = 0,
           reply_next = 0, date_written = 0, date_received = 0, date_processed = 0, msg_num = 0, attr = 0,
           attr2 = 0, txt_offset = 0, txt_len = 0, password_crc = 0, cost = 0;
  static TJAMMsgHeader Decode(const char* p);  // throws on a bad signature
  std::string Encode() const;
};

struct TJAMSubfield {
  static constexpr size_t kHeaderSize = 8;
  uint16_t lo_id = 0, hi_id = 0;
  std::string_view data;  // in the reader's bytes
  // Reads one subfield; throws when its length runs past the reader's span.
  static TJAMSubfield Decode(TByteReader& r);
};

struct TJAMIndexRecord {
  static constexpr size_t kSize = 8;
  uint32_t user_crc = 0, hdr_offset = 0;
  static TJAMIndexRecord Decode(const char* p) { return TJAMIndexRecord{DecodeFixed32(p), DecodeFixed32(p + 4)}; }
};

class TJAMBase : public TFTNDataSet {
 public:
  static constexpr size_t kRecordSize = 338;  // fields, then a copy of the message header
  static constexpr size_t kHeaderCopy = 262;

  TJAMBase() = default;
  ~TJAMBase() override;

  TFieldTable Fields() const override { return EchoBaseFields(); }
  bool CanModify() const override { return false; }
  bool FindByMsgNom(uint32_t msgno) override;
  bool IndexFingerprint(int count, uint64_t* fingerprint) const override;
  uint32_t GetMsgNo(int index) override;
  bool ReadMsgHeaderInto(int index, TMsgHeaderInfo& info, std::string& scratch,
                         std::string* error = nullptr) const override;
  bool SameContentOnDisk() const override;

  const std::string& JhrName() const { return jhr_name_; }

 protected:
  void DoOpen() override;
  void DoClose() override;
  int DoRecordCount() const override { return static_cast<int>(table_.size()); }
  size_t RecordSize() const override { return kRecordSize; }
  void ReadMsg(int index, TFTNRecord& rec) override;
  std::vector<std::string> WatchedFiles() const override { return {jhr_name_, jdx_name_, jdt_name_}; }
  void PathChanged() override;
  // A JAM message number is the base number plus the .jdx position.
  bool MsgNosAscending() const override { return true; }

 private:
  struct TEntry {
    uint32_t msg_num;  // 0 until first needed
    uint32_t hdr_offset;
    uint32_t jdx_pos;  // position in .jdx
  };
  // One message decoded from its header and subfields (texts as stored).
  struct TDecoded {
    TJAMMsgHeader hdr;
    std::string from, to, subject;
    uint32_t orig[4] = {0, 0, 0, 0}, dest[4] = {0, 0, 0, 0};
    std::string kludges;
    std::string text;
  };
  // Reads and decodes message `index` with `scratch` as buffer; throws for
  // damage. Touches nothing of the object: safe from several threads.
  // `part` says how much: the record's fields, a header read's (no
  // addresses), or identifiers only (message header and kludges). With
  // `ahead` (a pass over the index in order), the headers of the next
  // messages are read along in one block when they follow this one in the
  // header file, and later calls take theirs from it.
  enum class TPart { kIds, kHeader, kRecord };
  TDecoded Decode(int index, TPart part, std::string& scratch, TMsgHeaderInfo* ahead = nullptr) const;
  // Where index entry `jdx_pos` points now (0xFFFFFFFF when it cannot be read).
  uint32_t CurrentHeaderOffset(uint32_t jdx_pos) const;
  void CreateBase();

  std::string jhr_name_, jdx_name_, jdt_name_;
  TBaseFile jhr_, jdt_;
  TJAMBaseHeader hdr_;
  std::vector<TEntry> table_;
  // What Open read, to tell files rewritten with the same bytes from a
  // change: file sizes (-1 for a missing file), the base header as stored
  // and a hash of the whole index (a linker repoints index entries without
  // changing any size or the base header).
  struct TSignature {
    int64_t jhr_size = 0, jdx_size = -1, jdt_size = -1;
    std::string header;
    size_t jdx_hash = 0;
  } signature_;
  std::string scratch_;
};

}  // namespace corvane
