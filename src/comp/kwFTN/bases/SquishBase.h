#pragma once
// TSquishBase: a Squish message base (path.sqd data, path.sqi index; path.sql
// last-read pointers are named but never used) as a record set.
//
// Layout (all little-endian):
//   .sqd  256-byte base header, then frames. Every frame is a 28-byte frame
//         header and frame-length bytes. Message frames form a doubly linked
//         chain in message order (first/last in the base header); free frames
//         form a second chain (first free/last free). A message frame holds the
//         238-byte message header, the control text (^A kludges; its length
//         counts a NUL when the writer put one) and the body text.
//   .sqi  12 bytes per message in message order: frame offset, UMSGID, hash of
//         the to-name. A writer may leave stale records after the last one:
//         only the first "number of messages" records are the index.
//
// Reading uses the index loaded at Open and one read per message (most
// messages need a single pread; only longer ones a second). Writing (post,
// delete) re-reads header and index from disk first, writes the data before
// what points at it (frame, then links, then index, then base header) and
// walks chains with a step limit so a damaged chain gives an error, not a hang.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comp/kwFTN/bases/FTNDataSet.h"

namespace corvane {

struct TSquishBaseHeader {
  static constexpr size_t kSize = 256;
  uint16_t len = 256;
  uint32_t num_msg = 0, high_msg = 0, skip_msg = 0, high_water = 0, uid = 1;
  std::string base_name;  // up to 79 bytes
  uint32_t begin_frame = 0, last_frame = 0, free_frame = 0, last_free_frame = 0, end_frame = 256;
  uint32_t max_msg = 0;
  uint16_t keep_days = 0, sz_sqhdr = 28;
  std::string raw;  // the bytes as read: reserved areas are written back unchanged

  static TSquishBaseHeader Fresh(const std::string& base_name);
  // Throws a corruption error for a short or implausible header.
  static TSquishBaseHeader Decode(const std::string& bytes);
  std::string Encode() const;
};

struct TSquishFrameHeader {
  static constexpr size_t kSize = 28;
  static constexpr uint32_t kId = 0xAFAE4453;
  static constexpr uint16_t kMessage = 0, kFree = 1;
  uint32_t id = kId, next = 0, prev = 0, frame_length = 0, msg_length = 0, clen = 0;
  uint16_t frame_type = kMessage, reserved = 0;

  static TSquishFrameHeader Decode(const char* p);  // p: kSize bytes
  std::string Encode() const;
};

struct TSquishIndexRecord {
  static constexpr size_t kSize = 12;
  uint32_t ofs = 0, umsgid = 0, hash = 0;
  static TSquishIndexRecord Decode(const char* p);
  std::string Encode() const;
  bool operator==(const TSquishIndexRecord&) const = default;
};

constexpr size_t kSquishMsgHeaderSize = 238;

uint32_t SquishHash(std::string_view name);

class TSquishBase : public TFTNDataSet {
 public:
  static constexpr size_t kRecordSize = 302;  // fields, index record copy, frame header copy
  static constexpr size_t kIndexCopy = 262, kFrameCopy = 274;

  TSquishBase() = default;
  ~TSquishBase() override;

  TFieldTable Fields() const override { return EchoBaseFields(); }
  bool FindByMsgNom(uint32_t umsgid) override;
  uint32_t GetMsgNo(int index) override;
  bool MsgNoInMemory(int index, uint32_t* msgno) const override;
  bool IndexFingerprint(int count, uint64_t* fingerprint) const override;
  bool ReadMsgHeaderInto(int index, TMsgHeaderInfo& info, std::string& scratch,
                         std::string* error = nullptr) const override;
  bool SameContentOnDisk() const override;

  const std::string& SqdName() const { return sqd_name_; }
  const std::string& SqiName() const { return sqi_name_; }
  const std::string& SqlName() const { return sql_name_; }

 protected:
  void DoOpen() override;
  void DoClose() override;
  int DoRecordCount() const override;
  size_t RecordSize() const override { return kRecordSize; }
  void ReadMsg(int index, TFTNRecord& rec) override;
  void DoPost(TFTNRecord& rec, bool insert, int index) override;
  void DoDelete(int index, const TFTNRecord& rec) override;
  std::vector<std::string> WatchedFiles() const override { return {sqd_name_, sqi_name_}; }
  void PathChanged() override;
  bool MsgNosAscending() const override { return sorted_; }

 private:
  class TWriter;  // one post or delete on files opened for writing
  struct TFrame {
    TSquishFrameHeader hdr;
    std::string_view msg;  // msg_length bytes after the frame header, in the scratch buffer
  };
  // Reads the frame of index entry `index` and its msg_length bytes into
  // `scratch` (valid until its next use); throws for damage. With
  // `header_only`, `msg` ends with the control information: the text is
  // neither read nor checked. With `ahead` (a pass over the index in
  // order), the frames of the next messages are read along in one block when
  // they follow this one in the file, and later calls take theirs from it.
  TFrame LoadMessageFrame(size_t index, std::string& scratch, bool header_only = false,
                          TMsgHeaderInfo* ahead = nullptr) const;
  // Opens and loads header and index. A missing .sqd gives a fresh base on
  // disk with `create`, otherwise an empty base in memory (no file made);
  // a missing .sqi is an empty index.
  void OpenSquishFiles(bool create);
  void SetIndex(std::vector<TSquishIndexRecord> index, const TSquishBaseHeader& hdr);

  std::string sqd_name_, sqi_name_, sql_name_;
  TBaseFile sqd_;  // read-only while open
  TSquishBaseHeader hdr_;
  std::vector<TSquishIndexRecord> index_;
  bool sorted_ = true;  // UMSGIDs ascending: lookups may bisect
  bool index_valid_ = false;  // index_ is what .sqi held when sqi_stamp_ was taken
  TFileStamp sqi_stamp_;
  // What Open read, to tell files rewritten with the same bytes from a
  // change: file sizes (-1 for a missing index), the base header as stored.
  // Not valid once this object writes.
  struct TSignature {
    bool valid = false;
    int64_t sqd_size = 0, sqi_size = -1;
    std::string header;
  } signature_;
  std::string scratch_;
};

}  // namespace corvane
