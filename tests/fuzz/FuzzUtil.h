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
inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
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

}  // namespace corvane::fuzz
