#pragma once
// A write-only file for the base writers of corvane-tool: buffered, closed by
// its destructor, every failure raised as the project error with the path.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace corvane::tool {

class TOutFile {
 public:
  explicit TOutFile(std::string path) : path_(std::move(path)) {
    file_.reset(std::fopen(path_.c_str(), "wb"));
    if (!file_) throw ErrnoError("Unable create file: " + path_, errno, true);
    std::setvbuf(file_.get(), nullptr, _IOFBF, 1 << 20);
  }
  TOutFile(const TOutFile&) = delete;
  TOutFile& operator=(const TOutFile&) = delete;

  const std::string& Path() const { return path_; }
  void Write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size())
      throw ErrnoError("Unable write file: " + path_, errno, true);
    pos_ += bytes.size();
  }
  // Offset of the next byte written (files are only appended to, but for
  // WriteAt, which puts the position back where it was).
  uint64_t Tell() const { return pos_; }
  void WriteAt(uint64_t offset, std::string_view bytes) {
    if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size() ||
        std::fseek(file_.get(), static_cast<long>(pos_), SEEK_SET) != 0)
      throw ErrnoError("Unable write file: " + path_, errno, true);
  }
  void Close() {
    if (file_ && std::fclose(file_.release()) != 0)
      throw ErrnoError("Unable write file: " + path_, errno, true);
  }

 private:
  struct TCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::unique_ptr<std::FILE, TCloser> file_;
  uint64_t pos_ = 0;
};

}  // namespace corvane::tool
