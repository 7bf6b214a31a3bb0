#pragma once
// A file of a message base: an owned descriptor with positioned reads and
// writes. Reads never go past what the caller asks for; a short read is
// reported, not hidden, because base files may be truncated or grow while a
// tosser works on them.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace corvane {

// Size and modification time of one file, to notice that a base changed.
struct TFileStamp {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const TFileStamp&) const = default;
};
TFileStamp StampOf(const std::string& path);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);

class TBaseFile {
 public:
  enum class Mode { kRead, kReadWrite, kCreate };  // kCreate truncates or makes a new file
  TBaseFile() = default;
  ~TBaseFile();
  TBaseFile(TBaseFile&& other) noexcept;
  TBaseFile& operator=(TBaseFile&& other) noexcept;
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  // Returns false (errno kept) when the file cannot be opened.
  bool Open(const std::string& path, Mode mode);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Current size of the file (asks the system each time), -1 on failure.
  int64_t Size() const;
  // Reads up to n bytes at offset into buf; returns the bytes read (fewer at
  // the end of the file), -1 on failure.
  int64_t ReadAt(int64_t offset, void* buf, size_t n) const;
  // Reads exactly n bytes or returns false.
  bool ReadExact(int64_t offset, void* buf, size_t n) const;
  // Reads exactly n bytes into *out (resized) or returns false.
  bool ReadString(int64_t offset, size_t n, std::string* out) const;
  // Bytes of the file kept in a caller's buffer by ReadRecord.
  struct TBlock {
    int64_t at = -1;  // file offset of buf[0], -1: no block
    size_t size = 0;
    bool Holds(int64_t offset, size_t n) const {
      return at >= 0 && offset >= at && offset + static_cast<int64_t>(n) <= at + static_cast<int64_t>(size);
    }
  };
  // Reads up to n bytes at offset for one record of a pass over records in
  // file order: bytes an earlier call read into `buf` (where `block` says
  // they are) are used when they hold the n bytes; otherwise a new read also
  // takes the bytes up to `until` (where a later record begins, at most
  // 1 MiB on; -1: none) for the calls that follow. Without a block, as
  // ReadAt into `buf`. Returns where the bytes at `offset` begin in `buf`;
  // *got: how many of them are there (fewer at the end of the file, -1 on
  // failure).
  size_t ReadRecord(int64_t offset, size_t n, int64_t until, std::string& buf, TBlock* block, int64_t* got) const;
  static constexpr int64_t kMaxBlock = int64_t{1} << 20;
  bool WriteAt(int64_t offset, const void* buf, size_t n);
  bool WriteAt(int64_t offset, const std::string& s) { return WriteAt(offset, s.data(), s.size()); }
  bool Truncate(int64_t size);

 private:
  int fd_ = -1;
  std::string path_;
};

// Where a read ahead for record `i` of `count` may end: the place of the
// last record of the run after `i` whose places rise one after the other (at
// most `max_records` on and TBaseFile::kMaxBlock past record i), or -1 when
// fewer than two records follow in that run. Records moved or reused out of
// order end the run, so a base laid out that way is read a record at a time,
// never a block per record.
template <typename OffsetOf>
int64_t ReadAheadLimit(size_t i, size_t count, size_t max_records, OffsetOf offset_of) {
  const int64_t from = offset_of(i);
  size_t k = i;
  while (k + 1 < count && k + 1 - i <= max_records && offset_of(k + 1) > offset_of(k) &&
         offset_of(k + 1) - from <= TBaseFile::kMaxBlock)
    ++k;
  return k >= i + 2 ? offset_of(k) : -1;
}

}  // namespace corvane
