#pragma once
// Base of every configuration file class: it owns the file's path, notices
// whether the file changed since it was last read (modification time), feeds
// the file line by line to the subclass's line importer and raises OnRefresh
// after every refresh.
//
// Subclassing: override Clear (forget everything imported) and ImportCfgLine
// (store one cleaned line); override Scan to read a binary file instead of
// lines. The object is not thread-safe: a caller that shares one object
// between threads serialises Refresh and every reader itself.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace corvane {

// A blank is any byte that, read as a signed 8-bit value, is at most 32:
// 0x00-0x20 and every byte from 0x80 to 0xFF.
inline bool IsCfgBlank(char c) { return static_cast<signed char>(c) <= 32; }

// True for the bytes that trimming removes: 0x01-0x20 (bytes >= 0x80 stay).
inline bool IsTrimByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// Removes leading and/or trailing bytes 0x01-0x20.
std::string TrimCfg(std::string s);
std::string TrimLeftCfg(std::string s);
std::string TrimRightCfg(std::string s);

// The run of non-blank bytes starting at `p` (empty if *p is blank or the
// terminator). The caller moves its own position past the word.
std::string GetToSpace(const char* p);

// If *p is `quote`: the bytes after it up to the next `quote` or the end of
// the string, quotes excluded (blanks belong to a quoted word). Otherwise
// GetToSpace(p).
std::string GetToSpaceOrQuoted(const char* p, char quote);

class TCustomCfg {
 public:
  TCustomCfg() = default;
  virtual ~TCustomCfg() = default;
  TCustomCfg(const TCustomCfg&) = delete;
  TCustomCfg& operator=(const TCustomCfg&) = delete;

  // The path as given, trimmed of bytes 0x01-0x20.
  const std::string& Path() const { return path_; }
  // Drive letter of a "X:" path, else empty (POSIX paths have no drive).
  const std::string& Drive() const { return drive_; }

  // Sets the path and calls Refresh. A new path resets the stored file time
  // so the file is read whatever its time; the same path only refreshes.
  // Throws what Refresh throws; on failure the previous content stays.
  virtual void SetPath(const std::string& path);

  // Re-reads the file if its modification time changed (Clear, then Scan),
  // then calls OnRefresh (on every call, changed or not), then closes the
  // file. Throws "Unable open file '<path>'" when the file cannot be opened
  // (nothing is cleared); errors of the importer or of OnRefresh pass to the
  // caller after the file is closed.
  virtual void Refresh();

  // Called after every refresh with this object; may be empty.
  std::function<void(TCustomCfg&)> OnRefresh;

 protected:
  // Opens Path for reading and sets Changed(); throws on failure.
  virtual void OpenFile();
  // Closes the stream if one is open.
  virtual void CloseFile();
  // Cuts the line at its first ';', advances `p` over leading blanks and
  // tells whether anything is left.
  virtual bool TrimComments(char*& p);
  // Reads the stream to its end and passes every line with something left
  // after TrimComments to ImportCfgLine (the line still ends with its "\n").
  virtual void Scan(std::FILE* stream);
  // Forgets everything imported.
  virtual void Clear() = 0;
  // Stores one cleaned line; may modify the bytes in place.
  virtual void ImportCfgLine(char* line) = 0;

  bool Changed() const { return changed_; }
  std::FILE* Stream() const { return stream_.get(); }
  // The 1-based number of the physical line Scan is importing.
  int ScanLine() const { return scan_line_; }

 private:
  struct TFileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  std::string path_;
  std::string drive_;
  std::unique_ptr<std::FILE, TFileCloser> stream_;
  int64_t file_time_ = 0;  // modification time in ns; 0 = never read
  bool changed_ = false;
  int scan_line_ = 0;
};

}  // namespace corvane
