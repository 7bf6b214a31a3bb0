#include "server/kwServerClientThread.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "text/CharCase.h"
#include "text/TextUtil.h"

namespace corvane {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Handshake time-out when the session has none of its own.
constexpr int kDefaultHandshakeTimeOut = 30000;

uint64_t CurrentThreadId() { return static_cast<uint64_t>(gettid()); }

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

TkwServerClientThread::TkwServerClientThread(TkwServer& server)
    : server_(server), thread_id_(CurrentThreadId()) {}

TkwServerClientThread::~TkwServerClientThread() = default;

void TkwServerClientThread::AttachSocket(std::shared_ptr<TClientSocket> socket) {
  socket_ = std::move(socket);
  stream_.reset();
  tls_active_ = false;
  if (!socket_) return;
  int fd = socket_->Handle();
  stream_ = std::make_unique<TSocketStream>(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a socketpair
  if (time_out_ > 0) {
    timeval tv{};
    tv.tv_sec = time_out_ / 1000;
    tv.tv_usec = (time_out_ % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

void TkwServerClientThread::AttachStream(std::unique_ptr<TByteStream> stream, const std::string& remote_address) {
  socket_ = std::make_shared<TClientSocket>(-1, remote_address);
  stream_ = std::move(stream);
  tls_active_ = false;
}

void TkwServerClientThread::SetBoxesPath(const std::string& path) {
  boxes_path_ = path;
  if (!boxes_path_.empty() && (boxes_path_.back() == '\\' || boxes_path_.back() == '/')) boxes_path_.pop_back();
}

const std::string& TkwServerClientThread::RemoteAddress() const {
  static const std::string kNone;
  return socket_ ? socket_->RemoteAddress() : kNone;
}

// ---------------------------------------------------------------- life cycle

void TkwServerClientThread::ClientExecute() {
  thread_id_ = CurrentThreadId();
  try {
    if (Connected() && server_.Own().ImplicitTls) StartTls();
    if (Connected()) Prepare();
    if (Connected() && !Terminated()) {
      SendGreeting();
      CommandLoop();
    }
  } catch (const std::exception& e) {
    LogNoThrow(e.what());
    Terminate();
  } catch (...) {
    LogNoThrow("Unknown error");
    Terminate();
  }
  try {
    UnPrepare();
  } catch (const std::exception& e) {
    LogNoThrow(e.what());
  } catch (...) {
    LogNoThrow("Unknown error");
  }
}

void TkwServerClientThread::CommandLoop() {
  while (!Terminated() && Connected()) {
    try {
      std::string line = ReadLn();
      if (line_too_long_) {
        if (Connected()) HandleLineTooLong();
        continue;
      }
      if (!Connected() && (line.empty() || line.back() != '\n')) break;
      HandleRecivedCommand(line);
    } catch (const std::exception& e) {
      LogNoThrow(e.what());
      Terminate();
      break;
    } catch (...) {
      LogNoThrow("Unknown error");
      Terminate();
      break;
    }
  }
}

void TkwServerClientThread::Prepare() {
  in_.clear();
  in_pos_ = 0;
  line_too_long_ = block_too_large_ = false;
  utc_offset_ = GetUTC();
  if (!server_.Settings().Script.Enable) return;
  if (!script_ && server_.ScriptFactory()) script_ = server_.ScriptFactory()(*this);
  bool valid = false;
  if (script_) {
    script_->SetArgument("SERVICENAME", service_name_);
    script_->SetArgument("REMOTE_IP", RemoteAddress());
    script_->SetArgument("THREAD_ID", std::to_string(thread_id_));
    script_->SetArgument("COMMAND", "");
    script_->SetArgument("ACC_NAME", "");
    script_->SetArgument("ACC_PASSWORD", "");
    valid = script_->RunHook("IsIpValid");
  }
  if (!valid) CloseConnection();
}

void TkwServerClientThread::UnPrepare() {
  Flush();
  if (stream_ && Connected()) stream_->Close();
}

void TkwServerClientThread::HandleRecivedCommand(const std::string& line) {
  if (script_) script_->SetArgument("COMMAND", line);
}

void TkwServerClientThread::CloseConnection() {
  Flush();
  if (stream_ && Connected()) stream_->Close();
  if (socket_) socket_->Shutdown();
}

bool TkwServerClientThread::StartTls() {
  Flush();
  in_.clear();
  in_pos_ = 0;
  const auto& context = server_.TlsContext();
  if (!Connected() || tls_active_ || !context || socket_->Handle() < 0) return false;
  std::string error;
  auto credentials = context->ForNewConnection(&error);
  if (!error.empty()) Log("TLS: " + error + "\n");
  error.clear();
  auto tls = TTlsStream::Accept(socket_->Handle(), std::move(credentials),
                                time_out_ > 0 ? time_out_ : kDefaultHandshakeTimeOut, &error);
  if (!tls) {
    Log("TLS: " + error + ". Remote host: [" + RemoteAddress() + "]\n");
    Lost();
    return false;
  }
  Log("TLS: " + tls->Description() + ". Remote host: [" + RemoteAddress() + "]\n");
  stream_ = std::move(tls);
  tls_active_ = true;
  TlsStarted();
  return true;
}

void TkwServerClientThread::Lost() {
  out_.clear();
  if (socket_) socket_->Shutdown();
  Terminate();
}

// -------------------------------------------------------------------- input

int64_t TkwServerClientThread::IdleDeadline() const {
  if (idle_timeout_ <= 0) return 0;
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() +
         int64_t{idle_timeout_} * 1000;
}

bool TkwServerClientThread::Fill(int64_t deadline_ms) {
  Flush();  // the client sees every reply before we wait for its next command
  if (!Connected()) return false;
  if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  if (deadline_ms > 0 && !stream_->HasBufferedInput()) {
    // Waits for input until the deadline; shutting the socket down (server
    // stop) wakes the wait as before. A TLS stream reads whole records
    // without reading ahead, so a readable socket is what it waits for too,
    // unless it holds decoded bytes already (then nothing is waited for).
    for (;;) {
      using namespace std::chrono;
      const int64_t left =
          deadline_ms - duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
      pollfd p{socket_->Handle(), POLLIN, 0};
      int r = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        Log("Idle time-out (" + std::to_string(idle_timeout_) + " s): connection closed\n");
        HandleIdleTimeout();
        CloseConnection();
        return false;
      }
      break;
    }
  }
  // A blocking receive: one system call per command. Shutting the socket
  // down (server stop) ends the wait.
  if (!recv_buf_) recv_buf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  size_t n = stream_->Receive(recv_buf_.get(), kReadChunk);
  if (n > 0) {
    in_.append(recv_buf_.get(), n);
    return true;
  }
  // Peer closed the connection, or a socket error.
  socket_->MarkClosed();
  return false;
}

std::string TkwServerClientThread::ReadLn() {
  line_too_long_ = false;
  last_received_.clear();
  size_t scanned = 0;  // bytes after in_pos_ already known to hold no line feed
  bool discarding = false;
  // The whole line must come within the idle time-out: a client trickling
  // bytes does not hold the session longer.
  const int64_t deadline = IdleDeadline();
  for (;;) {
    size_t lf = in_.find('\n', in_pos_ + scanned);
    if (lf != std::string::npos) {
      size_t n = lf + 1 - in_pos_;
      if (discarding || n > kMaxLineLength) {
        in_pos_ = lf + 1;
        line_too_long_ = true;
        return std::string();
      }
      last_received_.assign(in_, in_pos_, n);
      in_pos_ = lf + 1;
      break;
    }
    if (discarding || in_.size() - in_pos_ > kMaxLineLength) {
      // Too long to be a command: drop what came so far and keep dropping
      // until its line feed arrives, so memory stays bounded.
      discarding = true;
      in_.clear();
      in_pos_ = 0;
    }
    scanned = in_.size() - in_pos_;
    if (!Fill(deadline)) {  // Fill leaves in_pos_ at 0
      if (!discarding) last_received_.assign(in_, in_pos_, std::string::npos);
      in_.clear();
      in_pos_ = 0;
      return last_received_;
    }
  }
  if (log_level_ >= 2) DoInboundLogging();
  return last_received_;
}

std::string TkwServerClientThread::ReadMsg(size_t max_size) {
  block_too_large_ = false;
  last_received_.clear();
  std::string block;                // the block, or the piece being filled
  std::vector<std::string> pieces;  // the full pieces before it
  size_t kept = 0;
  bool line_start = true;
  auto keep = [&](const char* p, size_t n) {
    if (block_too_large_) return;
    if (kept + n > max_size) {
      block_too_large_ = true;
      std::string().swap(block);
      pieces.clear();
      return;
    }
    kept += n;
    // A large block is kept in pieces that are joined once at its end: a
    // string that keeps growing copies itself, and holds its text twice
    // while it does.
    if (!block.empty() && block.size() + n > kBlockPiece) {
      pieces.push_back(std::move(block));
      block = std::string();
      block.reserve(std::max(n, kBlockPiece));
    }
    block.append(p, n);
  };
  for (;;) {
    size_t avail = in_.size() - in_pos_;
    const char* p = in_.data() + in_pos_;
    size_t lf = in_.find('\n', in_pos_);
    if (lf != std::string::npos) {
      size_t n = lf + 1 - in_pos_;
      if (line_start && n == 3 && p[0] == '.' && p[1] == '\r') {
        in_pos_ = lf + 1;
        break;
      }
      if (line_start && n >= 2 && p[0] == '.' && p[1] == '.') {
        ++p;
        --n;
      }
      keep(p, n);
      in_pos_ = lf + 1;
      line_start = true;
      continue;
    }
    // No whole line waiting. A short line start might still turn out to be
    // the terminator or a stuffed dot: wait for more. Otherwise pass on the
    // partial line so that a huge line never piles up in memory.
    if (avail > 0 && (!line_start || avail >= kMaxLineLength)) {
      if (line_start && avail >= 2 && p[0] == '.' && p[1] == '.') {
        ++p;
        --avail;
      }
      keep(p, avail);
      in_.clear();
      in_pos_ = 0;
      line_start = false;
    }
    if (!Fill(IdleDeadline())) {
      in_.clear();
      in_pos_ = 0;
      block_too_large_ = false;
      return std::string();
    }
  }
  if (block_too_large_) return std::string();
  if (!pieces.empty()) {
    // Each piece is given back as soon as it is copied.
    std::string whole;
    whole.reserve(kept);
    for (std::string& piece : pieces) {
      whole += piece;
      std::string().swap(piece);
    }
    whole += block;
    block = std::move(whole);
  }
  if (log_level_ >= 2) {
    // Below full traffic only the first line is logged: no copy of the rest.
    const size_t cr = log_level_ >= 4 ? std::string::npos : block.find('\r');
    last_received_ = block.empty() ? std::string(".\r\n") : block.substr(0, cr == std::string::npos ? cr : cr + 3);
    DoInboundLogging();
  }
  return block;
}

// ------------------------------------------------------------------- output

void TkwServerClientThread::SendAll(const char* data, size_t size) {
  if (!Connected()) return;
  // A failure: the peer is gone, or it did not read within the send time-out.
  if (!stream_->SendAll(data, size)) Lost();
}

void TkwServerClientThread::Flush() {
  if (out_.empty()) return;
  // The buffer keeps its capacity: a long answer reuses it chunk after chunk.
  SendAll(out_.data(), out_.size());
  out_.clear();
}

void TkwServerClientThread::Write(std::string_view text) {
  last_sent_.assign(text);
  if (!Connected()) return;
  out_.append(text);
  if (log_level_ >= 2) DoOutboundLogging();
  if (out_.size() >= kOutputChunk) Flush();
}

void TkwServerClientThread::WriteLn(std::string_view text) {
  last_sent_.assign(text);
  WriteLastSentLine();
}

void TkwServerClientThread::WriteLastSentLine() {
  if (!Connected()) return;
  // A reply is one line whatever it quotes of a command: a lone CR, or a
  // NUL, taken from an argument would let the client's text end the line
  // or a reader's string early.
  for (char& c : last_sent_)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  out_.append(last_sent_);
  out_.append("\r\n");
  if (log_level_ >= 2) DoOutboundLogging();
  if (out_.size() >= kOutputChunk) Flush();
}

void TkwServerClientThread::SendAnswer(int code, std::string_view text) {
  char num[16];
  int len;
  if (code >= 0 && code <= 999) {  // every protocol reply code: no printf needed
    num[0] = static_cast<char>('0' + code / 100);
    num[1] = static_cast<char>('0' + code / 10 % 10);
    num[2] = static_cast<char>('0' + code % 10);
    num[3] = ' ';
    len = 4;
  } else {
    len = std::snprintf(num, sizeof num, "%3.3d ", code);
  }
  last_sent_.assign(text);  // first: `text` may be a part of last_sent_
  last_sent_.insert(0, num, static_cast<size_t>(len));
  WriteLastSentLine();
}

void TkwServerClientThread::WriteDottedLine(std::string_view line) {
  if (!Connected()) return;
  if (!line.empty() && line.front() == '.') out_.push_back('.');
  out_.append(line);
  out_.append("\r\n");
  if (log_level_ >= 4) {
    last_sent_.assign(line);
    DoOutboundLogging();
  }
  if (out_.size() >= kOutputChunk) Flush();
}

void TkwServerClientThread::WriteStuffedLines(std::string_view lines) {
  if (!Connected() || lines.empty()) return;
  if (out_.size() + lines.size() < kOutputChunk) {
    out_.append(lines);
  } else {
    Flush();
    SendAll(lines.data(), lines.size());
  }
  if (log_level_ >= 4) {
    last_sent_.assign(lines.substr(0, lines.find('\r')));
    DoOutboundLogging();
  }
}

void TkwServerClientThread::EndDotted() {
  if (!Connected()) return;
  out_.append(".\r\n");
  if (log_level_ >= 4) {
    last_sent_.assign(1, '.');  // not `= "."`: g++ 12 -O3 warns falsely (-Wrestrict)
    DoOutboundLogging();
  }
  if (out_.size() >= kOutputChunk) Flush();
}

#if defined(__x86_64__)
// AppendDotted 64 bytes at a time: a byte changes the text only where it is a
// dot that begins a line, a CR without its LF (the text's last byte included:
// its LF may begin the next part) or an LF without its CR. A line begins
// after an LF or a lone CR.
__attribute__((target("avx512f,avx512bw"))) void TkwServerClientThread::AppendDottedAvx512(std::string_view text,
                                                                                         size_t pos,
                                                                                         TDottedState& state) {
  const char* p = text.data();
  const size_t n = text.size();
  const __m512i cr = _mm512_set1_epi8('\r'), lf = _mm512_set1_epi8('\n'), dot = _mm512_set1_epi8('.');
  uint64_t line_start = state.line_start ? 1 : 0;  // at the block's first byte
  uint64_t after_cr = 0;                           // the byte before the block is a CR
  size_t run = pos;  // bytes from here on are copied as they are
  for (size_t block = pos; block < n; block += 64) {
    const size_t left = n - block;
    const __mmask64 in = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(in, p + block);  // no read past the text
    const uint64_t crs = _mm512_mask_cmpeq_epi8_mask(in, v, cr);
    const uint64_t lfs = _mm512_mask_cmpeq_epi8_mask(in, v, lf);
    const uint64_t dots = _mm512_mask_cmpeq_epi8_mask(in, v, dot);
    const uint64_t lf_next = (lfs >> 1) | (left > 64 && p[block + 64] == '\n' ? uint64_t{1} << 63 : 0);
    const uint64_t lone_cr = crs & ~lf_next;
    const uint64_t lone_lf = lfs & ~((crs << 1) | after_cr);
    const uint64_t ends = lfs | lone_cr;
    const uint64_t changes = lone_cr | lone_lf | (dots & ((ends << 1) | line_start));
    for (uint64_t c = changes; c != 0; c &= c - 1) {
      const size_t at = block + static_cast<size_t>(__builtin_ctzll(c));
      out_.append(p + run, at - run);
      run = at;
      if (p[at] == '.') {
        out_.push_back('.');  // the dot itself goes with the run
      } else {
        out_.append("\r\n");
        run = at + 1;
      }
    }
    const size_t end = block + std::min<size_t>(left, 64);
    line_start = (ends >> (end - block - 1)) & 1;
    after_cr = (crs >> (end - block - 1)) & 1;
    if (out_.size() + (end - run) >= kOutputChunk) {
      out_.append(p + run, end - run);
      run = end;
      Flush();
      if (!Connected()) return;
    }
  }
  out_.append(p + run, n - run);
  state.line_start = line_start != 0;
  state.after_cr = p[n - 1] == '\r';  // a lone CR: its LF may open the next part
}
#endif

void TkwServerClientThread::AppendDotted(std::string_view text, TDottedState& state) {
  if (text.empty()) return;
#if defined(__x86_64__)
  if (text.size() >= 64 && HasAvx512Bw()) {
    const size_t pos = state.after_cr && text[0] == '\n' ? 1 : 0;  // a CR LF split between two parts
    state.after_cr = false;
    if (pos < text.size()) AppendDottedAvx512(text, pos, state);
    return;
  }
#endif
  size_t pos = 0;
  if (state.after_cr && text[0] == '\n') pos = 1;  // a CR LF split between two parts
  state.after_cr = false;
  bool line_start = state.line_start;  // a local: the appends below cannot change it
  // Bytes from `run` on are copied as they are once the run ends: a line
  // ended by CR LF needs no change, so a run covers many lines and stops
  // only at a leading dot, a lone CR or LF, or a chunk's worth of output.
  size_t run = pos;
  auto copy_run = [&](size_t end) {
    out_.append(text.data() + run, end - run);
    run = end;
  };
  while (pos < text.size()) {
    if (line_start && text[pos] == '.') {
      copy_run(pos);
      out_.push_back('.');
    }
    size_t end = FindLineBreak(text, pos);
    if (end == std::string_view::npos) {  // the part ends inside a line
      line_start = false;
      break;
    }
    line_start = true;
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      pos = end + 2;
    } else {
      copy_run(end);
      out_.append("\r\n");
      pos = run = end + 1;
      state.after_cr = text[end] == '\r' && pos == text.size();
    }
    if (out_.size() + (pos - run) >= kOutputChunk) {
      copy_run(pos);
      Flush();
      if (!Connected()) return;
    }
  }
  state.line_start = line_start;
  copy_run(text.size());
}

void TkwServerClientThread::WriteDotted(std::initializer_list<std::string_view> parts) {
  if (!Connected()) return;
  // Log the item once, as it goes out.
  if (log_level_ >= 2) {
    last_sent_.clear();
    for (std::string_view part : parts) last_sent_.append(part);
    DoOutboundLogging();
  }
  TDottedState state;
  for (std::string_view part : parts) {
    AppendDotted(part, state);
    if (!Connected()) return;
  }
  if (!state.line_start) out_.append("\r\n");
  out_.append(".\r\n");
  if (out_.size() >= kOutputChunk) Flush();
}

void TkwServerClientThread::WriteDotted(std::string_view text) { WriteDotted({text}); }

// ------------------------------------------------------------------ logging

void TkwServerClientThread::Log(const std::string& text) {
  // Appended piece by piece: `"[" + std::to_string(...)` makes g++ 12 at -O3
  // report a false -Wrestrict.
  std::string line = "[";
  line += std::to_string(thread_id_);
  line += "] ";
  line += text;
  server_.Log(line);
}

void TkwServerClientThread::LogNoThrow(const char* text) noexcept {
  try {
    Log(std::string(text) + "\n");
  } catch (...) {
    // The line is lost; the caller (a catch handler) goes on.
  }
}

std::string TkwServerClientThread::MaskForLog(const std::string& item) {
  if (mask_inbound_ > 0) {
    --mask_inbound_;
    return "****";
  }
  // The words of the line, split at any blank (a tab as well as a space):
  // PASS and AUTHINFO PASS hide everything after their name, AUTH keeps
  // the mechanism and hides an initial response.
  constexpr std::string_view kBlanks = " \t";
  auto word_end = [&](size_t from) { return std::min(item.find_first_of(kBlanks, from), item.size()); };
  auto next_word = [&](size_t from) { return std::min(item.find_first_not_of(kBlanks, from), item.size()); };
  auto upper = [&](size_t b, size_t e) {
    std::string w = item.substr(b, e - b);
    for (char& c : w) c = UpperChar1251(c);
    return w;
  };
  auto line_end = [&](size_t from) { return std::min(item.find_first_of("\r\n", from), item.size()); };
  const size_t e1 = word_end(0);
  const std::string first = upper(0, e1);
  size_t keep = std::string::npos;  // bytes kept before " ****"
  if (first == "PASS") {
    keep = e1;
  } else if (first == "AUTHINFO") {
    const size_t b2 = next_word(e1);
    const size_t e2 = word_end(b2);
    if (upper(b2, e2) == "PASS") keep = e2;
  } else if (first == "AUTH") {
    const size_t e2 = word_end(next_word(e1));
    if (next_word(e2) < line_end(e2)) keep = e2;
  }
  if (keep == std::string::npos || next_word(keep) >= line_end(keep)) return item;
  std::string masked = item.substr(0, keep);
  for (char& c : masked)
    if (c == '\t') c = ' ';
  return masked + " ****";
}

std::string EscapeForLog(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void TkwServerClientThread::LogTraffic(const char* direction, std::string text) {
  if (text.empty()) return;
  if (log_level_ < 4) {
    size_t cr = text.find('\r');
    if (cr != std::string::npos) {
      size_t removed = text.size() - cr;
      text.resize(cr);
      if (removed > 2) text += " <...>";
    }
  }
  // No byte from a client may end a log line or steer a terminal: control
  // bytes are written escaped; the lines of a block (full traffic) go on
  // indented lines, so none of them starts a line of its own.
  if (text.ends_with("\r\n")) text.resize(text.size() - 2);
  std::string line(direction);
  size_t start = 0;
  for (;;) {
    size_t crlf = text.find("\r\n", start);
    line += EscapeForLog(std::string_view(text).substr(start, crlf == std::string::npos ? std::string::npos : crlf - start));
    if (crlf == std::string::npos) break;
    line += "\n\t";
    start = crlf + 2;
  }
  Log(line + "\n");
}

void TkwServerClientThread::DoInboundLogging() { LogTraffic("In: ", MaskForLog(last_received_)); }

void TkwServerClientThread::DoOutboundLogging() { LogTraffic("Out: ", last_sent_); }

// ------------------------------------------------------------------ helpers

bool TkwServerClientThread::IsCommand(std::string_view command, std::string_view line) {
  if (line.size() < command.size()) return false;
  for (size_t i = 0; i < command.size(); ++i) {
    if (UpperChar1251(line[i]) != UpperChar1251(command[i])) return false;
  }
  return true;
}

bool TkwServerClientThread::IsCommand(std::string_view command, std::string_view line, std::string& params) {
  if (!IsCommand(command, line)) return false;
  std::string_view rest = line.substr(command.size());
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
  params.assign(rest);
  return true;
}

std::string TkwServerClientThread::EncodeQWords(const std::string& text, const std::string& charset) {
  static const char kHex[] = "0123456789ABCDEF";
  const size_t head = charset.size() + 5;                  // "=?" charset "?Q?"
  const size_t room = head + 2 < 75 ? 75 - head - 2 : 3;  // payload bytes per word, at most 68
  // A word is closed when the next byte's token (up to 3 bytes) does not fit.
  const size_t least = room > 3 ? room - 2 : 1;  // payload bytes of a closed word, at least
  std::string result;
  result.reserve(3 * text.size() + (3 * text.size() / least + 1) * (head + 3));
  char word[72];    // the payload of the word being filled
  size_t used = 0;  // bytes of it
  auto finish = [&] {
    if (used == 0) return;
    if (!result.empty()) result.push_back(' ');
    result.append("=?").append(charset).append("?Q?").append(word, used).append("?=");
    used = 0;
  };
  // Bytes that stand for themselves in an encoded word (a blank as "_").
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[static_cast<size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                  c == '!' || c == '*' || c == '+' || c == '-' || c == '/' || c == ' ';
    return t;
  }();
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    const bool plain = kPlain[c];
    if (used + (plain ? 1 : 3) > room) finish();
    if (plain) {
      word[used++] = c == ' ' ? '_' : static_cast<char>(c);
    } else {
      word[used++] = '=';
      word[used++] = kHex[c >> 4];
      word[used++] = kHex[c & 15];
    }
  }
  finish();
  return result;
}

std::string TkwServerClientThread::RecodeLine(const std::string& text, const std::string& charset) const {
  if (headers_type_code_ != htcQuotedPrintable) return text;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0x80) != 0) return EncodeQWords(text, charset);
  return text;
}

std::string TkwServerClientThread::GenMsgName() {
  static std::atomic<int64_t> last_ms{0};
  using namespace std::chrono;
  int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t prev = last_ms.load();
  int64_t ms;
  do {
    ms = now > prev ? now : prev + 1;
  } while (!last_ms.compare_exchange_weak(prev, ms));
  time_t sec = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d-%3.3d.m", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

int TkwServerClientThread::GetUTC() {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  long bias_minutes = -t.tm_gmtoff / 60;  // UTC = local time + bias
  return static_cast<int>(bias_minutes / 60);
}

std::string TkwServerClientThread::SplitRfcMessage(const std::string& message, std::vector<std::string>& headers) {
  return SplitRfcMessage(std::string(message), headers);
}

std::string TkwServerClientThread::SplitRfcMessage(std::string&& message, std::vector<std::string>& headers) {
  headers.clear();
  size_t split = message.find("\r\n\r\n");
  const std::string_view head =
      split == std::string::npos ? std::string_view(message) : std::string_view(message).substr(0, split);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = FindLineBreak(head, pos);
    if (end == std::string::npos) {
      headers.emplace_back(head.substr(pos));
      break;
    }
    headers.emplace_back(head.substr(pos, end - pos));
    pos = end + ((head[end] == '\r' && end + 1 < head.size() && head[end + 1] == '\n') ? 2 : 1);
  }
  for (size_t i = headers.size(); i-- > 1;) {
    if (!headers[i].empty() && (headers[i][0] == '\t' || headers[i][0] == ' ')) {
      headers[i - 1] += headers[i];
      headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // The body is what follows the empty line, moved to the front of the
  // message's own memory.
  if (split == std::string::npos) return std::string();
  message.erase(0, split + 4);
  return std::move(message);
}

}  // namespace corvane
