#include "comp/kwFTNPlus/AttachPolicy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "comp/kwFTNPlus/kwNetmailMessage.h"
#include "platform/UniqueFd.h"

namespace corvane {

namespace {

// The path without links, "." or ".."; empty when it does not resolve.
std::string Resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

}  // namespace

void TAttachPolicy::SetFolders(const std::vector<std::string>& folders) {
  folders_.clear();
  for (const std::string& f : folders) {
    std::string r = Resolved(f);
    if (r.empty()) continue;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    folders_.push_back(std::move(r));
  }
}

bool TAttachPolicy::Admits(const std::string& resolved) const {
  for (const std::string& f : folders_) {
    if (f == "/") return resolved.size() > 1 && resolved[0] == '/';
    if (resolved.size() > f.size() + 1 && resolved.compare(0, f.size(), f) == 0 &&
        resolved[f.size()] == '/')
      return true;
  }
  return false;
}

TAttachFile TAttachPolicy::Read(const std::string& subject) const {
  TAttachFile a;
  // The name goes into the text the client gets: no control bytes.
  a.Name = AttachFileName(subject);
  for (char& c : a.Name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  auto refuse = [&a](std::string why) {
    a.Refusal = std::move(why);
    return a;
  };
  if (folders_.empty()) return refuse("no attach folder is configured");
  std::string path = subject;
  for (char& c : path)
    if (c == '\\') c = '/';
  const std::string resolved = Resolved(path);
  if (resolved.empty()) return refuse("file not found");
  if (!Admits(resolved)) return refuse("outside the attach folders");
  // Opened without blocking (a FIFO would hang the session) and checked
  // again through the open descriptor: a link swapped in after the check
  // above does not lead outside.
  TUniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return refuse(std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file");
  const std::string opened = Resolved("/proc/self/fd/" + std::to_string(fd.Get()));
  if (!opened.empty() && !Admits(opened)) return refuse("outside the attach folders");
  if (static_cast<unsigned long long>(st.st_size) > max_size_)
    return refuse("larger than " + std::to_string(max_size_) + " bytes");
  // Read at most one byte past the cap: a file that grows meanwhile is
  // refused, never read without end.
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  for (;;) {
    if (have == content.size()) {
      if (content.size() > max_size_) return refuse("larger than " + std::to_string(max_size_) + " bytes");
      content.resize(std::min(content.size() + 4096, max_size_ + 1));
    }
    ssize_t n = ::read(fd.Get(), content.data() + have, content.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::string("cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_size_) return refuse("larger than " + std::to_string(max_size_) + " bytes");
  content.resize(have);
  a.Content = std::move(content);
  a.Sent = true;
  return a;
}

}  // namespace corvane
