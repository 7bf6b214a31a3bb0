#pragma once
// The overview lines of a base kept on disk, in a folder of the gateway's
// own, so that a restart serves XOVER and Message-ID lookups without
// reading the base again.
//
// One file per base and way of rendering. It holds, for the first `count`
// messages of the base: their article numbers, their overview lines and the
// MSGID and REPLY identifiers the References chains are made from; and what
// identifies them: the base (type, path and rendering, as a key text) and a
// fingerprint of the base's index over those messages. A file is written
// whole under a temporary name, synced and renamed over the old one; on
// open it is checked (magic, version, sizes, a checksum over all of it, the
// key) and mapped read-only: sessions read the lines in place. A file that
// fails a check is removed and built again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One file, mapped.
class TOverviewFile {
 public:
  TOverviewFile(const TOverviewFile&) = delete;
  TOverviewFile& operator=(const TOverviewFile&) = delete;
  ~TOverviewFile();

  uint32_t Count() const { return count_; }
  uint64_t Fingerprint() const { return fingerprint_; }
  // Article number of each message.
  std::span<const uint32_t> Numbers() const { return numbers_; }
  // Message k's line with its "\r\n" is Lines()[offsets[k], offsets[k + 1]).
  std::span<const uint32_t> Offsets() const { return offsets_; }
  std::string_view Lines() const { return lines_; }
  // Message k's own identifier is Ids()[ends[2k-1], ends[2k]) and the one
  // its REPLY names Ids()[ends[2k], ends[2k+1]) (ends[-1] = 0); either may
  // be empty.
  std::span<const uint32_t> IdEnds() const { return id_ends_; }
  std::string_view Ids() const { return ids_; }

 private:
  friend class TOverviewStore;
  TOverviewFile() = default;
  void* map_ = nullptr;
  size_t map_size_ = 0;
  uint32_t count_ = 0;
  uint64_t fingerprint_ = 0;
  std::span<const uint32_t> numbers_, offsets_, id_ends_;
  std::string_view lines_, ids_;
};

// What a file is written from. The lines come in pieces (the chunks they
// were built in), so that no copy of them all is made to write them.
struct TOverviewData {
  uint32_t count = 0;
  uint64_t fingerprint = 0;
  std::span<const uint32_t> numbers;  // count entries
  std::span<const uint32_t> offsets;  // count + 1 entries, into the lines
  std::vector<std::string_view> lines;
  std::span<const uint32_t> id_ends;  // 2 * count entries, into `ids`
  std::string_view ids;
};

class TOverviewStore {
 public:
  // Files go into `folder`, made when the first one is written.
  explicit TOverviewStore(std::string folder) : folder_(std::move(folder)) {}

  const std::string& Folder() const { return folder_; }
  // The file kept under `key`, checked; nullptr when there is none or it
  // failed a check (a failed one is removed).
  std::shared_ptr<const TOverviewFile> Load(const std::string& key) const;
  // Replaces the file of `key`; false (nothing replaced) when it cannot be
  // written.
  bool Save(const std::string& key, const TOverviewData& data) const;
  // The path of the file of `key`.
  std::string PathOf(const std::string& key) const;

 private:
  std::string folder_;
  mutable std::mutex save_mu_;  // one writer at a time per folder
};

// A 64-bit checksum of a byte range, eight bytes at a time; a file's is
// chained over its blocks of kOverviewChecksumBlock bytes.
uint64_t OverviewChecksum(std::string_view bytes, uint64_t seed = 0);
inline constexpr size_t kOverviewChecksumBlock = size_t{1} << 20;

}  // namespace corvane
