#include "comp/kwFTNPlus/MsgIdSerial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "comp/kwFTN/PktReader.h"
#include "platform/Error.h"
#include "platform/UniqueFd.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

constexpr char kStateWord[] = "msgid-serial ";

// The exclusive lock of the state file, held while the block is reserved.
// flock locks belong to the open file description, so two processes (and
// two sources of one process) exclude each other.
class TStateLock {
 public:
  explicit TStateLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_.Get() < 0) throw ErrnoError("Unable lock MSGID state file '" + path + "'", errno, true);
    int rc;
    do {
      rc = ::flock(fd_.Get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw ErrnoError("Unable lock MSGID state file '" + path + "'", errno, true);
  }  // the lock ends with the descriptor

 private:
  TUniqueFd fd_;
};

// One to eight hexadecimal digits, either case; false for anything else.
bool ParseHex32(std::string_view text, uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    c = AsciiLower(c);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

enum class TStateRead { kOk, kMissing, kDamaged };

// The mark is one line: "msgid-serial 6579ab12".
TStateRead ReadState(const std::string& path, uint32_t* mark) {
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return errno == ENOENT ? TStateRead::kMissing : TStateRead::kDamaged;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd.Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return TStateRead::kDamaged;
  std::string text(buf, static_cast<size_t>(n));
  const std::string word = kStateWord;
  if (text.size() != word.size() + 9 || text.compare(0, word.size(), word) != 0 || text.back() != '\n' ||
      !ParseHex32(std::string_view(text).substr(word.size(), 8), mark))
    return TStateRead::kDamaged;
  return TStateRead::kOk;
}

// Replaces the state file: a temporary file written and synced, renamed
// over the old one, and the folder synced, so that after a crash the file
// holds either the old mark or the new one.
void WriteState(const std::string& path, uint32_t mark) {
  const std::string fail = "Unable write MSGID state file '" + path + "'";
  const std::string temp = path + ".tmp";
  char text[32];
  int len = std::snprintf(text, sizeof text, "%s%08x\n", kStateWord, mark);
  {
    TUniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.Get() < 0) throw ErrnoError(fail, errno, true);
    ssize_t n;
    do {
      n = ::write(fd.Get(), text, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    if (n != len) throw ErrnoError(fail, n < 0 ? errno : ENOSPC, true);
    if (::fsync(fd.Get()) != 0) throw ErrnoError(fail, errno, true);
    if (!fd.Close()) throw ErrnoError(fail, errno, true);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) throw ErrnoError(fail, errno, true);
  std::string dir = std::filesystem::path(path).parent_path().string();
  TUniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.Get() < 0 || (::fsync(d.Get()) != 0 && errno != EINVAL)) throw ErrnoError(fail, errno, true);
}

// The serial of a MSGID kludge value ("2:5020/1042 6579ab12"): the hex
// digits of its second word; false when there are none.
bool SerialOfMsgId(const std::string& value, uint32_t* serial) {
  size_t blank = value.find(' ');
  if (blank == std::string::npos) return false;
  std::string_view word = std::string_view(value).substr(blank + 1);
  return ParseHex32(word.substr(0, word.find(' ')), serial);
}

}  // namespace

uint32_t NewestSerialInPackets(const std::string& pkt_dir) {
  uint32_t newest = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(pkt_dir.empty() ? "." : pkt_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4 || !SameTextAscii(name.substr(name.size() - 4), ".pkt")) continue;
    if (!it->is_regular_file(ec)) continue;
    try {
      TPktReader reader = TPktReader::FromFile(it->path().string());
      TPackedMsg msg;
      while (reader.Next(&msg))
        for (const TKludge& k : SplitMsgText(msg.Text).Kludges) {
          uint32_t serial;
          if (KludgeNameMatches(k.Name, "MSGID") && SerialOfMsgId(k.Value, &serial)) newest = std::max(newest, serial);
        }
    } catch (const std::exception&) {
      // What could be read before the damage counts.
    }
  }
  return newest;
}

uint32_t TMsgIdSerial::ReserveBlock(uint32_t wanted) {
  TStateLock lock(state_file_ + ".lock");
  uint32_t mark = 0;
  TStateRead state = ReadState(state_file_, &mark);
  uint32_t first = wanted;
  if (state == TStateRead::kOk) {
    first = std::max(wanted, mark + 1);
  } else {
    // Above the clock (wanted), this process's own serials and every serial
    // still waiting in a packet.
    uint32_t newest = std::max(NewestSerialInPackets(pkt_dir_), last_);
    first = std::max(wanted, newest + 1);
    if (log_)
      log_("MSGID state file '" + state_file_ + "' is " + (state == TStateRead::kMissing ? "missing" : "damaged") +
           ": serials continue from " + FormatMsgIdSerial(first) + "\n");
  }
  // Wraps only after the year 2106, as the serial itself does.
  const uint32_t last = first + (kBlockSize - 1);
  WriteState(state_file_, last);
  have_block_ = true;
  block_last_ = last;
  return first;
}

uint32_t TMsgIdSerial::Next(uint32_t now) {
  std::lock_guard<std::mutex> guard(mu_);
  // last + 1 wraps only after the year 2106; a wrapped value is still
  // different from every serial given out in the last 136 years.
  uint32_t next = now > last_ ? now : last_ + 1;
  if (!state_file_.empty() && (!have_block_ || next > block_last_ || next < last_)) next = ReserveBlock(next);
  last_ = next;
  return next;
}

uint32_t TMsgIdSerial::Next() { return Next(static_cast<uint32_t>(std::time(nullptr))); }

uint32_t TMsgIdSerial::Last() const {
  std::lock_guard<std::mutex> guard(mu_);
  return last_;
}

void TMsgIdSerial::SetStateFile(const std::string& state_file, const std::string& pkt_dir) {
  std::lock_guard<std::mutex> guard(mu_);
  if (state_file != state_file_) have_block_ = false;
  state_file_ = state_file;
  pkt_dir_ = pkt_dir;
}

void TMsgIdSerial::SetLog(TLogFunc log) {
  std::lock_guard<std::mutex> guard(mu_);
  log_ = std::move(log);
}

TMsgIdSerial& TMsgIdSerial::Process() {
  static TMsgIdSerial source;
  return source;
}

uint32_t NextMsgIdSerial() { return TMsgIdSerial::Process().Next(); }

std::string FormatMsgIdSerial(uint32_t serial) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", serial);
  return buf;
}

}  // namespace corvane
