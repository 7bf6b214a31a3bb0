/*
 * Implements the trimming and word helpers and TCustomCfg's read cycle. SetPath stores the trimmed
 * path and, for a new path, forgets the stored file time. Refresh then opens the file; OpenFile
 * compares the file's modification time with the stored one. Only on a change does Refresh call
 * Clear and Scan, and Scan hands each line that is not blank or comment to ImportCfgLine. The
 * stream is closed on every way out of Refresh, whether it returns or throws.
 */
#include "config/CustomCfg.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Error.h"

namespace corvane {

std::string TrimLeftCfg(std::string s) {
  size_t i = 0;
  while (i < s.size() && IsTrimByte(s[i])) ++i;
  s.erase(0, i);
  return s;
}

std::string TrimRightCfg(std::string s) {
  size_t n = s.size();
  while (n > 0 && IsTrimByte(s[n - 1])) --n;
  s.resize(n);
  return s;
}

std::string TrimCfg(std::string s) { return TrimLeftCfg(TrimRightCfg(std::move(s))); }

std::string GetToSpace(const char* p) {
  const char* e = p;
  while (*e != '\0' && !IsCfgBlank(*e)) ++e;
  return std::string(p, static_cast<size_t>(e - p));
}

std::string GetToSpaceOrQuoted(const char* p, char quote) {
  if (*p != quote || quote == '\0') return GetToSpace(p);
  const char* b = p + 1;
  const char* e = b;
  while (*e != '\0' && *e != quote) ++e;
  return std::string(b, static_cast<size_t>(e - b));
}

void TCustomCfg::SetPath(const std::string& path) {
  if (path != path_) {
    drive_.clear();
    path_ = TrimCfg(path);
    // Taken from the trimmed path: "C:\fido\x.cfg" gives drive "C", while "/etc/x.cfg" or a
    // one-character path leaves it empty.
    if (path_.size() >= 2 && path_[1] == ':') drive_ = path_.substr(0, 1);
    // OpenFile never stores 0, so a zero time here always reads as a change and forces a full
    // re-read.
    file_time_ = 0;
  }
  Refresh();
}

void TCustomCfg::OpenFile() {
  CloseFile();
  std::FILE* f = std::fopen(path_.c_str(), "r");
  if (f == nullptr) throw ErrnoError("Unable open file '" + path_ + "'", errno);
  stream_.reset(f);
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) throw TCorvaneError("Unable get age of file: " + path_);
  // A directory opens on POSIX but cannot be read as a file.
  if (S_ISDIR(st.st_mode)) throw TCorvaneError("Unable open file '" + path_ + "'", ErrorKind::kNotFound);
  int64_t t = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  if (t == 0) t = 1;  // keep 0 for "never read"
  changed_ = t != file_time_;
  if (changed_) file_time_ = t;
}

void TCustomCfg::CloseFile() { stream_.reset(); }

bool TCustomCfg::TrimComments(char*& p) {
  // Everything from the first ';' is dropped, even inside quotes, so no value can carry a ';'.
  if (char* semi = std::strchr(p, ';')) *semi = '\0';
  while (*p != '\0' && IsCfgBlank(*p)) ++p;
  return *p != '\0';
}

void TCustomCfg::Scan(std::FILE* stream) {
  // Whole physical lines, however long: a long line is never cut into pieces
  // that would be read as lines of their own.
  char* buf = nullptr;
  size_t cap = 0;
  struct TFree {
    char** b;
    ~TFree() { std::free(*b); }
  } guard{&buf};
  scan_line_ = 0;
  // getline grows buf as a line needs, and the guard frees it on return or when ImportCfgLine
  // throws.
  while (getline(&buf, &cap, stream) >= 0) {
    ++scan_line_;
    char* p = buf;
    if (TrimComments(p)) ImportCfgLine(p);
  }
}

void TCustomCfg::Refresh() {
  try {
    OpenFile();
  } catch (...) {
    CloseFile();
    throw;
  }
  try {
    if (changed_) {
      Clear();
      Scan(stream_.get());
    }
    if (OnRefresh) OnRefresh(*this);
  } catch (...) {
    CloseFile();
    throw;
  }
  CloseFile();
}

}  // namespace corvane
