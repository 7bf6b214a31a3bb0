#pragma once
// Helpers of the fuzz targets: a scratch file holding the input (for the
// readers that take a path), a splitter that turns one input into several
// fields, and the check that stops the run on a broken guarantee.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fuzz {

// A guarantee of the code under test does not hold: report and abort, so
// that libFuzzer (or the replay driver) keeps the input.
inline void Require(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) {
    std::string shown;
    for (unsigned char c : detail.substr(0, 300)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    std::fprintf(stderr, "  in: %s\n", shown.c_str());
  }
  std::abort();
}

// The input bytes as a string.
inline std::string Bytes(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at every 0xFF byte into at most `count` fields (missing
// fields are empty; the last field takes the rest).
inline std::vector<std::string> Fields(std::string_view in, size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    size_t cut = in.find('\xff');
    if (cut == std::string_view::npos) break;
    out.emplace_back(in.substr(0, cut));
    in.remove_prefix(cut + 1);
  }
  out.emplace_back(in);
  out.resize(count);
  return out;
}

// The input cut into `count` parts by length prefixes: each part but the
// last begins with its length (4 bytes, little-endian, cut to what is left);
// the last part takes the rest. For inputs that are several binary files,
// whose bytes leave no value free to serve as a separator.
inline std::vector<std::string> Parts(std::string_view in, size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    uint32_t len = 0;
    for (size_t i = 0; i < 4 && i < in.size(); ++i) len |= static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << (8 * i);
    in.remove_prefix(in.size() < 4 ? in.size() : 4);
    const size_t n = len < in.size() ? len : in.size();
    out.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  out.emplace_back(in);
  return out;
}

// The bytes of Parts for given parts: how a seed input is made.
inline std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i + 1 < parts.size())
      for (size_t b = 0; b < 4; ++b) out += static_cast<char>((parts[i].size() >> (8 * b)) & 0xFF);
    out += parts[i];
  }
  return out;
}

// A file in the temporary folder holding given bytes; removed with the object.
class TScratchFile {
 public:
  explicit TScratchFile(std::string_view bytes, const char* suffix = "") {
    path_ = "/tmp/corvane-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + suffix;
    if (std::FILE* f = std::fopen(path_.c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
  ~TScratchFile() { ::unlink(path_.c_str()); }
  TScratchFile(const TScratchFile&) = delete;
  TScratchFile& operator=(const TScratchFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  static inline unsigned counter_ = 0;
  std::string path_;
};

// Files of one message base in the temporary folder: one stem, one file per
// extension; removed with the object.
class TScratchBase {
 public:
  TScratchBase() : stem_("/tmp/corvane-fuzz-" + std::to_string(::getpid()) + "-base") {}
  ~TScratchBase() {
    for (const std::string& f : files_) ::unlink(f.c_str());
  }
  TScratchBase(const TScratchBase&) = delete;
  TScratchBase& operator=(const TScratchBase&) = delete;
  // Writes stem + extension with the given bytes.
  void Add(const char* extension, std::string_view bytes) {
    files_.push_back(stem_ + extension);
    if (std::FILE* f = std::fopen(files_.back().c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
  const std::string& Stem() const { return stem_; }

 private:
  std::string stem_;
  std::vector<std::string> files_;
};

}  // namespace corvane::fuzz
