/*
 * Wraps POSIX calls for message base files: stat-based stamps and file-kind checks, and TBaseFile,
 * which owns one descriptor. Reads and writes use pread and pwrite at explicit offsets, so calls
 * share no file position. Each call loops over EINTR and partial transfers. ReadRecord adds a
 * read-ahead block that the caller keeps in its own buffer.
 */
#include "comp/kwFTN/bases/BaseFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

TFileStamp StampOf(const std::string& path) {
  TFileStamp s;
  struct stat st {};
  // A missing file gives the default stamp: exists false, size and mtime 0.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = static_cast<int64_t>(st.st_size);
  // The modification time is turned into nanoseconds: 1 s and 5 ns gives 1000000005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TBaseFile::~TBaseFile() { Close(); }

TBaseFile::TBaseFile(TBaseFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The source is left with -1, so its destructor does not close the moved descriptor.
  other.fd_ = -1;
}

TBaseFile& TBaseFile::operator=(TBaseFile&& other) noexcept {
  if (this != &other) {
    // The object's own descriptor is closed before it takes the other one, and a self-move changes
    // nothing.
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

bool TBaseFile::Open(const std::string& path, Mode mode) {
  // Closing first means a failed Open leaves the object closed.
  Close();
  // O_NONBLOCK: a FIFO put where a base file belongs must not block the
  // open; regular files ignore the flag.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kReadWrite: flags |= O_RDWR; break;
    case Mode::kCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  // A descriptor that is not a regular file, such as a directory or FIFO, is closed again and
  // reported with errno EISDIR.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return false;
  }
  fd_ = fd;
  // path_ is set only on success.
  path_ = path;
  return true;
}

void TBaseFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t TBaseFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t TBaseFile::ReadAt(int64_t offset, void* buf, size_t n) const {
  if (fd_ < 0 || offset < 0) return -1;
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  // A zero return means end of file and ends the loop early, so a short count is returned. A
  // closed file or a negative offset gives -1.
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

bool TBaseFile::ReadExact(int64_t offset, void* buf, size_t n) const {
  // A short read counts as a failure.
  return ReadAt(offset, buf, n) == static_cast<int64_t>(n);
}

bool TBaseFile::ReadString(int64_t offset, size_t n, std::string* out) const {
  out->resize(n);
  // Zero bytes succeed without touching the file, even when it is closed.
  if (n == 0) return true;
  return ReadExact(offset, out->data(), n);
}

size_t TBaseFile::ReadRecord(int64_t offset, size_t n, int64_t until, std::string& buf, TBlock* block,
                             int64_t* got) const {
  // On a hit the result is an index into buf, and *got counts the bytes from offset to the block
  // end, which may be more than n. With a block at 1000 of size 4096, offset 1200 returns 200 with
  // *got 3896.
  if (block != nullptr && block->Holds(offset, n)) {
    *got = block->at + static_cast<int64_t>(block->size) - offset;
    return static_cast<size_t>(offset - block->at);
  }
  size_t want = n;
  if (block != nullptr) {
    // The block is dropped before the read, so a failed read leaves no stale block. With until
    // beyond the record end, the read stretches to until, at most kMaxBlock: offset 1000, n 100,
    // until 5000 reads 4000 bytes.
    block->at = -1;
    if (until > offset + static_cast<int64_t>(n)) want = static_cast<size_t>(std::min(until - offset, kMaxBlock));
  }
  // buf only grows, and the new bytes always begin at buf[0], hence the 0 returned.
  if (buf.size() < want) buf.resize(want);
  *got = ReadAt(offset, buf.data(), want);
  if (block != nullptr && *got > 0) {
    block->at = offset;
    block->size = static_cast<size_t>(*got);
  }
  return 0;
}

bool TBaseFile::WriteAt(int64_t offset, const void* buf, size_t n) {
  if (fd_ < 0 || offset < 0) return false;
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  // Partial writes are continued and EINTR is retried until all n bytes are written.
  while (done < n) {
    ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// A closed file fails.
bool TBaseFile::Truncate(int64_t size) { return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0; }

}  // namespace corvane
