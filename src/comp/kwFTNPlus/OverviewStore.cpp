/*
 * Keeps one overview file per key in a folder and maps it back into memory. Save writes a
 * temporary file through a block-wise checksum, syncs it, renames it over the file named by the
 * key's hash and syncs the folder. Load maps that file read-only, checks magic, version, sizes,
 * checksum, key and array order, and returns a TOverviewFile whose spans and views point straight
 * into the mapping; the mapping lives as long as that shared object. A file that fails the checks
 * is unlinked, while a file holding another key is only ignored.
 */
#include "comp/kwFTNPlus/OverviewStore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/UniqueFd.h"

namespace corvane {

namespace {

// Layout (numbers in the machine's byte order: the file never leaves it):
//   0  magic "CVOVIEW\n"        8  version          12 key length
//   16 message count            20 zero             24 base fingerprint
//   32 size of the lines        40 size of the ids  48 checksum
//   56 size of the whole file
// then the key (padded to 4 bytes), the numbers, the line offsets, the id
// ends, the ids and the lines. The checksum covers every byte but its own.
constexpr char kMagic[8] = {'C', 'V', 'O', 'V', 'I', 'E', 'W', '\n'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 64, kChecksumAt = 48;
// Caps the key length so that a bad header cannot send the key compare or the size sum far past
// the mapping.
constexpr uint32_t kMaxKey = 8192;

// Rounds up to a multiple of 4, e.g. 5 gives 8 and 8 stays 8, so the u32 arrays after the key
// start 4-byte aligned.
size_t Pad4(size_t n) { return (n + 3) & ~size_t{3}; }

template <typename T>
T Get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Put(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// 64-bit FNV-1a over the key bytes; used only to name the file.
uint64_t Fnv64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

bool WriteAll(int fd, const char* p, size_t n) {
  // Loops over short writes and retries on EINTR; a failed or zero-byte write gives false.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// True when `v` never decreases, starts at or above `from` and ends at or
// below `limit`.
bool Ascending(std::span<const uint32_t> v, uint64_t from, uint64_t limit) {
  uint64_t last = from;
  for (uint32_t x : v) {
    if (x < last || x > limit) return false;
    last = x;
  }
  return true;
}

}  // namespace

// Chainable: the result of one call seeds the next. Load and Save must split the bytes at the same
// block boundaries, since lanes restart with each call.
uint64_t OverviewChecksum(std::string_view bytes, uint64_t seed) {
  // Four lanes of multiply-and-rotate over 8-byte words, then the tail.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t lane[4] = {seed ^ 0x243F6A8885A308D3ull, seed ^ 0x13198A2E03707344ull, seed ^ 0xA4093822299F31D0ull,
                      seed ^ 0x082EFA98EC4E6C89ull};
  const char* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 32; p += 32, n -= 32)
    for (int k = 0; k < 4; ++k) {
      lane[k] ^= Get<uint64_t>(p + 8 * k);
      lane[k] = ((lane[k] << 29) | (lane[k] >> 35)) * kMul;
    }
  // Mixing in the length tells apart inputs that differ only in the byte tail handled below.
  uint64_t h = bytes.size() * kMul;
  for (uint64_t l : lane) h = ((h ^ l) * kMul) ^ (h >> 31);
  for (; n > 0; ++p, --n) h = (h ^ static_cast<unsigned char>(*p)) * kMul;
  return h ^ (h >> 29);
}

// Every span and view handed out by Load points into this mapping and dies with it.
TOverviewFile::~TOverviewFile() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

std::string TOverviewStore::PathOf(const std::string& key) const {
  char name[40];
  // Different keys can share a hash, so Load compares the stored key before using a file.
  std::snprintf(name, sizeof name, "%016llx.ovw", static_cast<unsigned long long>(Fnv64(key)));
  return (std::filesystem::path(folder_) / name).string();
}

std::shared_ptr<const TOverviewFile> TOverviewStore::Load(const std::string& key) const {
  const std::string path = PathOf(key);
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing or unopenable file is a cache miss and is left alone.
  if (fd.Get() < 0) return nullptr;
  struct stat st {};
  // Too short to hold the header: removed as damaged.
  if (::fstat(fd.Get(), &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize)) {
    ::unlink(path.c_str());
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.Get(), 0);
  if (map == MAP_FAILED) return nullptr;
  // Built before the checks so that each early return unmaps through the destructor.
  std::shared_ptr<TOverviewFile> f(new TOverviewFile());
  f->map_ = map;
  f->map_size_ = size;
  const char* d = static_cast<const char*>(map);
  auto damaged = [&] {
    ::unlink(path.c_str());
    return nullptr;
  };
  if (std::memcmp(d, kMagic, sizeof kMagic) != 0 || Get<uint32_t>(d + 8) != kVersion) return damaged();
  const uint32_t key_len = Get<uint32_t>(d + 12), count = Get<uint32_t>(d + 16);
  const uint64_t lines_size = Get<uint64_t>(d + 32), ids_size = Get<uint64_t>(d + 40);
  // Each message takes at least 16 array bytes (a number, an offset, two id ends), so bounding
  // count here keeps the size sum below from overflowing.
  if (Get<uint64_t>(d + 56) != size || key_len > kMaxKey || count > size / 16) return damaged();
  // One more offset than messages, e.g. count 3 gives 4 * 13 = 52 bytes: 3 numbers, 4 offsets, 6
  // id ends.
  const uint64_t arrays = 4ull * (4ull * count + 1);
  if (kHeaderSize + Pad4(key_len) + arrays + ids_size + lines_size != size) return damaged();
  // Skips the 8 checksum bytes and then runs in kOverviewChecksumBlock pieces from byte 56,
  // exactly as TChecksumWriter drains them.
  uint64_t sum = OverviewChecksum(std::string_view(d, kChecksumAt));
  for (size_t at = kChecksumAt + 8; at < size; at += kOverviewChecksumBlock)
    sum = OverviewChecksum(std::string_view(d + at, std::min(kOverviewChecksumBlock, size - at)), sum);
  if (sum != Get<uint64_t>(d + kChecksumAt)) return damaged();
  // Another base's file under the same name: left alone, not used.
  if (std::string_view(d + kHeaderSize, key_len) != key) return nullptr;
  const char* at = d + kHeaderSize + Pad4(key_len);
  // The page-aligned mapping, the 64-byte header and the padded key keep these casts 4-byte
  // aligned.
  auto u32s = [&at](size_t n) {
    std::span<const uint32_t> s(reinterpret_cast<const uint32_t*>(at), n);
    at += 4 * n;
    return s;
  };
  f->count_ = count;
  f->fingerprint_ = Get<uint64_t>(d + 24);
  f->numbers_ = u32s(count);
  f->offsets_ = u32s(count + 1);
  f->id_ends_ = u32s(2 * size_t{count});
  f->ids_ = std::string_view(at, ids_size);
  f->lines_ = std::string_view(at + ids_size, lines_size);
  // Offsets must start at 0, end at the lines size and never fall, so each line is a valid slice
  // of lines_; id ends must stay within the ids.
  if (f->offsets_[0] != 0 || f->offsets_[count] != lines_size || !Ascending(f->offsets_, 0, lines_size) ||
      !Ascending(f->id_ends_, 0, ids_size))
    return damaged();
  return f;
}

namespace {

// Writes a file through one block-sized buffer, chaining the checksum over
// the blocks as Load reads them.
class TChecksumWriter {
 public:
  TChecksumWriter(int fd, uint64_t sum) : fd_(fd), sum_(sum) { buf_.reserve(kOverviewChecksumBlock); }
  void Add(std::string_view bytes) {
    while (!bytes.empty() && ok_) {
      const size_t n = std::min(bytes.size(), kOverviewChecksumBlock - buf_.size());
      buf_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      // Drains at exactly one block so the checksum pieces line up with Load's.
      if (buf_.size() == kOverviewChecksumBlock) Drain();
    }
  }
  // Writes the rest; false when a write failed.
  bool Finish() {
    if (!buf_.empty()) Drain();
    return ok_;
  }
  uint64_t Sum() const { return sum_; }

 private:
  void Drain() {
    sum_ = OverviewChecksum(buf_, sum_);
    ok_ = ok_ && WriteAll(fd_, buf_.data(), buf_.size());
    buf_.clear();
  }
  int fd_;
  uint64_t sum_;
  bool ok_ = true;
  std::string buf_;
};

}  // namespace

// Any failure gives false and leaves the existing file untouched, because only the rename replaces
// it.
bool TOverviewStore::Save(const std::string& key, const TOverviewData& data) const {
  uint64_t lines_size = 0;
  for (std::string_view piece : data.lines) lines_size += piece.size();
  // Rejects inconsistent arrays before anything is written, matching the sizes Load demands.
  if (data.numbers.size() != data.count || data.offsets.size() != data.count + size_t{1} ||
      data.id_ends.size() != 2 * size_t{data.count} || key.size() > kMaxKey)
    return false;
  // Serializes saves within this process; the pid in the temporary name keeps processes apart.
  std::lock_guard<std::mutex> guard(save_mu_);
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const std::string path = PathOf(key);
  // A name of this process's own: two gateways sharing the folder never
  // write into one temporary file.
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  const size_t arrays = 4 * (4 * size_t{data.count} + 1);
  char h[kHeaderSize] = {};
  std::memcpy(h, kMagic, sizeof kMagic);
  Put<uint32_t>(h + 8, kVersion);
  Put<uint32_t>(h + 12, static_cast<uint32_t>(key.size()));
  Put<uint32_t>(h + 16, data.count);
  Put<uint64_t>(h + 24, data.fingerprint);
  Put<uint64_t>(h + 32, lines_size);
  Put<uint64_t>(h + 40, data.ids.size());
  Put<uint64_t>(h + 56, kHeaderSize + Pad4(key.size()) + arrays + data.ids.size() + lines_size);
  {
    TUniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.Get() < 0) return false;
    // The checksum's place is written last, when it is known.
    bool ok = WriteAll(fd.Get(), h, kChecksumAt + 8);
    TChecksumWriter out(fd.Get(), OverviewChecksum(std::string_view(h, kChecksumAt)));
    out.Add(std::string_view(h + kChecksumAt + 8, kHeaderSize - kChecksumAt - 8));
    out.Add(key);
    // Writes between 0 and 3 zero bytes, e.g. 3 for a 5-byte key.
    out.Add(std::string_view("\0\0\0", Pad4(key.size()) - key.size()));
    for (auto part : {data.numbers, data.offsets, data.id_ends})
      out.Add(std::string_view(reinterpret_cast<const char*>(part.data()), part.size_bytes()));
    out.Add(data.ids);
    for (std::string_view piece : data.lines) out.Add(piece);
    ok = out.Finish() && ok;
    char sum[8];
    Put<uint64_t>(sum, out.Sum());
    // Fills the checksum slot at byte 48 only after every other byte has been summed.
    ok = ok && ::pwrite(fd.Get(), sum, sizeof sum, kChecksumAt) == static_cast<ssize_t>(sizeof sum);
    // fsync before the rename, so the name never points at a partly written file.
    if (!ok || ::fsync(fd.Get()) != 0 || !fd.Close()) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // The folder sync makes the rename durable; its failure is ignored and the save still counts.
  TUniqueFd dir(::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
  return true;
}

}  // namespace corvane
