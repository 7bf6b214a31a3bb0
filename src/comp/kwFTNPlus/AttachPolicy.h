#pragma once
// Which files a netmail's file attach may hand to a POP3 client. The subject
// of a message with the file-attach attribute names a path; the gateway
// sends that file only when it is a regular file no larger than the size cap
// and its resolved path (symbolic links followed) lies inside one of the
// configured attach folders. With no folder configured nothing is attached.
// Anybody who can get netmail into a mail drop writes that subject, so a
// refusal is the normal answer for everything else.
#include <cstddef>
#include <string>
#include <vector>

namespace corvane {

// One attach as the policy answers it: the file's bytes, or why not.
struct TAttachFile {
  std::string Name;     // file-name part of the subject, for the client
  bool Sent = false;
  std::string Content;  // when Sent
  std::string Refusal;  // when not Sent: the reason, one line
};

class TAttachPolicy {
 public:
  static constexpr size_t kDefaultMaxSize = 10 * 1024 * 1024;

  // Folders that may hold attached files; each is resolved now (a folder
  // that does not exist admits nothing).
  void SetFolders(const std::vector<std::string>& folders);
  const std::vector<std::string>& Folders() const { return folders_; }
  // Largest file sent, in bytes; 0 keeps the default.
  void SetMaxSize(size_t bytes) { max_size_ = bytes == 0 ? kDefaultMaxSize : bytes; }
  size_t MaxSize() const { return max_size_; }

  // Reads the file the subject names ("\" taken as "/", relative paths from
  // the working folder) when the rules admit it.
  TAttachFile Read(const std::string& subject) const;

  // Whether `resolved` (an absolute path without links) is inside a folder.
  bool Admits(const std::string& resolved) const;

 private:
  std::vector<std::string> folders_;  // resolved, without trailing "/"
  size_t max_size_ = kDefaultMaxSize;
};

}  // namespace corvane
