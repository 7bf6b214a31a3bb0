// corvane-loadgen: drives the NNTP, POP3 and SMTP servers over loopback and
// prints one JSON object per result line (throughput, latency percentiles,
// errors). bench/run reads those lines; they are also meant to be read by eye.
//
//   corvane-loadgen xover   --port P --group G --range A-B [--repeat K] [--save-ids FILE]
//                           [--pid SERVER]
//   corvane-loadgen article --port P --group G --count N [--by number|msgid]
//                           [--ids FILE] [--seed S] [--inflight K] [--pid SERVER]
//                           (--inflight: K commands pipelined, a new one sent as
//                           each answer is read)
//   corvane-loadgen group   --port P --group G [--repeat K]
//   corvane-loadgen date    --port P [--count N]      (round trips of a trivial command)
//   corvane-loadgen mixed   --port P --group G --range A-B --conns C --duration SEC
//   corvane-loadgen pop3    --port P --user U --pass W [--repeat K] [--retr]
//   corvane-loadgen smtp    --port P --count N [--rcpt ADDR] [--pid SERVER]
//   corvane-loadgen idle    --port P --conns C --pid PID
//   corvane-loadgen handshake --port P --count N [--pid SERVER]   (TLS port: new connections)
//
// With --tls every connection runs TLS (OpenSSL, no certificate check) on a
// port that starts with it (NNTPS, POP3S, SMTPS).
//
// Every connection is a blocking socket with TCP_NODELAY and TCP_QUICKACK
// (re-armed after each receive: the kernel drops it on its own, and a delayed
// ACK would hold a server that writes a reply in pieces for 40 ms) and its own read
// buffer; multi-line answers are read up to the line that holds a single dot,
// with dot-stuffing removed. With --pid the server's CPU time per run is
// reported too (from /proc), a figure that a busy machine disturbs less than
// wall time. Many connections are many threads: simple, and
// on loopback the server, not the client, is what is measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct TLoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// TLS for the connections when --tls is given (set once in main).
bool g_tls = false;

SSL_CTX* ClientTlsContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // No reading ahead inside OpenSSL: it moves the unread rest of its
    // buffer to the buffer's start before each record (a 256 KB buffer made
    // a TLS XOVER about 12% slower on the client). The connection reads
    // through a buffer of its own instead (TRecvBuffer).
    return c;
  }();
  return ctx;
}

struct TSslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What OpenSSL reads comes from large socket reads kept here, as the plain
// connections read: by itself OpenSSL asks the socket for each record's
// header and then its body, two system calls per record (8,460 reads for
// one XOVER 1-100000, against 264 plain), which would weigh on the TLS
// figures as a cost of this client, not of the server.
struct TRecvBuffer {
  int fd = -1;
  std::vector<char> data;  // sized for TLS connections only
  size_t pos = 0, end = 0;

  // True when a whole TLS record is here: reading it cannot wait.
  bool HasWholeRecord() const {
    if (end - pos < 5) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(data.data() + pos);
    return end - pos >= 5 + (static_cast<size_t>(h[3]) << 8 | h[4]);
  }
};

int RecvBufferRead(BIO* bio, char* out, int size) {
  auto* rb = static_cast<TRecvBuffer*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (rb->pos == rb->end) {
    rb->pos = rb->end = 0;
    for (;;) {
      ssize_t n = ::recv(rb->fd, rb->data.data(), rb->data.size(), 0);
      if (n > 0) {
        rb->end = static_cast<size_t>(n);
        break;
      }
      if (n == 0) return 0;
      if (errno != EINTR) return -1;
    }
  }
  const size_t n = std::min(static_cast<size_t>(size), rb->end - rb->pos);
  std::memcpy(out, rb->data.data() + rb->pos, n);
  rb->pos += n;
  return static_cast<int>(n);
}

int RecvBufferWrite(BIO* bio, const char* in, int size) {
  auto* rb = static_cast<TRecvBuffer*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(rb->fd, in, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

long RecvBufferCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* RecvBufferMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "loadgen buffered socket");
    if (m == nullptr || BIO_meth_set_read(m, RecvBufferRead) != 1 || BIO_meth_set_write(m, RecvBufferWrite) != 1 ||
        BIO_meth_set_ctrl(m, RecvBufferCtrl) != 1)
      throw std::runtime_error("BIO_meth_new failed");
    return m;
  }();
  return method;
}

// ---------------------------------------------------------------------------
// One client connection.
class TConnection {
 public:
  TConnection(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw TLoadError(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      ::close(fd_);
      throw TLoadError("bad host " + host);
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      ::close(fd_);
      throw TLoadError(std::string("connect: ") + std::strerror(e));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that never answers is an error of the run, not a hang.
    timeval wait{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    QuickAck();
    buf_.resize(256 * 1024);
    if (g_tls) {
      ssl_.reset(SSL_new(ClientTlsContext()));
      recv_.fd = fd_;
      recv_.data.resize(256 * 1024);
      BIO* bio = ssl_ ? BIO_new(RecvBufferMethod()) : nullptr;
      if (bio != nullptr) {
        BIO_set_data(bio, &recv_);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_.get(), bio, bio);
      }
      if (!ssl_ || bio == nullptr || SSL_connect(ssl_.get()) != 1) {
        unsigned long e = ERR_get_error();
        char text[256] = "connection closed";
        if (e != 0) ERR_error_string_n(e, text, sizeof text);
        ssl_.reset();
        ::close(fd_);
        throw TLoadError(std::string("TLS handshake: ") + text);
      }
    }
  }
  ~TConnection() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (ssl_ && n <= 0) throw TLoadError("TLS send failed");
      if (n < 0) {
        if (errno == EINTR) continue;
        throw TLoadError(std::string("send: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void SendLine(const std::string& line) { Send(line + "\r\n"); }

  // One line without its CR LF (a bare LF also ends a line).
  std::string ReadLine() {
    std::string_view v = NextLine();
    return std::string(v);
  }

  // Reads a dot-terminated block. `onLine` sees every line, un-stuffed,
  // without its line end; the final "." is not passed. Returns bytes read.
  template <typename F>
  size_t ReadBlock(F&& onLine) {
    size_t bytes = 0;
    for (;;) {
      std::string_view v = NextLine();
      bytes += v.size() + 2;
      if (!v.empty() && v[0] == '.') {
        if (v.size() == 1) return bytes;
        v.remove_prefix(1);
      }
      onLine(v);
    }
  }

  // Sends a command and reads its status line; the reply must start with
  // `expect` (a code such as "211" or "+OK").
  std::string Command(const std::string& cmd, std::string_view expect) {
    SendLine(cmd);
    return Expect(expect, cmd);
  }
  std::string Expect(std::string_view expect, const std::string& what) {
    std::string line = ReadLine();
    if (line.compare(0, expect.size(), expect) != 0)
      throw TLoadError("'" + what + "' answered '" + line.substr(0, 200) + "'");
    return line;
  }
  // SMTP reply: continuation lines "250-..." up to the last "250 ...".
  std::string SmtpReply(std::string_view expect, const std::string& what) {
    for (;;) {
      std::string line = ReadLine();
      if (line.size() >= 4 && line[3] == '-') continue;
      if (line.compare(0, expect.size(), expect) != 0)
        throw TLoadError("'" + what + "' answered '" + line.substr(0, 200) + "'");
      return line;
    }
  }

 private:
  std::string_view NextLine() {
    for (;;) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
        pos_ += len + 1;
        if (len > 0 && start[len - 1] == '\r') --len;
        return std::string_view(start, len);
      }
      Fill();
    }
  }
  void QuickAck() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  void Fill() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // a line longer than the buffer
    for (;;) {
      ssize_t n = ssl_ ? SSL_read(ssl_.get(), buf_.data() + end_, static_cast<int>(buf_.size() - end_))
                       : ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (ssl_ && n < 0) throw TLoadError("TLS receive failed");
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        // The records already here as well, as one plain read takes all
        // the bytes that came.
        while (ssl_ && end_ < buf_.size() && (SSL_pending(ssl_.get()) > 0 || recv_.HasWholeRecord())) {
          n = SSL_read(ssl_.get(), buf_.data() + end_, static_cast<int>(buf_.size() - end_));
          if (n <= 0) break;  // an alert (the server closing): the next read reports it
          end_ += static_cast<size_t>(n);
        }
        QuickAck();
        return;
      }
      if (n == 0) throw TLoadError("connection closed by the server");
      if (errno != EINTR) throw TLoadError(std::string("recv: ") + std::strerror(errno));
    }
  }

  int fd_ = -1;
  TRecvBuffer recv_;  // what the TLS connection reads from; outlives ssl_
  std::unique_ptr<SSL, TSslFree> ssl_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// ---------------------------------------------------------------------------
// Options and output.
class TArgs {
 public:
  TArgs(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
      std::string k = argv[i];
      if (k.rfind("--", 0) != 0) throw TLoadError("unexpected argument " + k);
      if (k == "--retr" || k == "--tls") {  // flags without a value
        values_[k] = "1";
      } else {
        if (i + 1 >= argc) throw TLoadError(k + " needs a value");
        values_[k] = argv[++i];
      }
    }
  }
  std::string Str(const std::string& k, const std::string& def = "") const {
    auto it = values_.find(k);
    if (it != values_.end()) return it->second;
    if (def.empty()) throw TLoadError("missing " + k);
    return def;
  }
  long Num(const std::string& k, long def = -1) const {
    auto it = values_.find(k);
    if (it == values_.end()) {
      if (def < 0) throw TLoadError("missing " + k);
      return def;
    }
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (*end != '\0') throw TLoadError(k + " needs a number");
    return v;
  }
  bool Has(const std::string& k) const { return values_.count(k) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

std::string JsonString(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// A result line: {"workload": ..., key: value, ...}.
class TResult {
 public:
  explicit TResult(const std::string& workload) { Add("workload", workload); }
  TResult& Add(const std::string& k, const std::string& v) {
    fields_.push_back(JsonString(k) + ": " + JsonString(v));
    return *this;
  }
  TResult& Add(const std::string& k, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", v);
    fields_.push_back(JsonString(k) + ": " + b);
    return *this;
  }
  TResult& Add(const std::string& k, long long v) {
    fields_.push_back(JsonString(k) + ": " + std::to_string(v));
    return *this;
  }
  // p50/p90/p99/max of a set of latencies in milliseconds.
  TResult& Latencies(std::vector<double> ms, const std::string& prefix = "") {
    if (ms.empty()) return *this;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
      size_t i = static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
      return ms[std::min(i, ms.size() - 1)];
    };
    Add(prefix + "p50_ms", at(0.50));
    Add(prefix + "p90_ms", at(0.90));
    Add(prefix + "p99_ms", at(0.99));
    Add(prefix + "max_ms", ms.back());
    return *this;
  }
  void Print() const {
    std::string s = "{";
    for (size_t i = 0; i < fields_.size(); ++i) s += (i ? ", " : "") + fields_[i];
    std::cout << s << "}" << std::endl;
  }

 private:
  std::vector<std::string> fields_;
};

// Deterministic random numbers for the article workloads.
struct TRandom {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// CPU time (user + system) a process has used so far, in milliseconds; -1
// when it cannot be read. Lets a figure be judged on a busy machine too:
// lines per CPU-second of the server do not depend on what else runs.
double CpuMs(long pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------
// NNTP helpers.
struct TGroupInfo {
  long count = 0, first = 0, last = 0;
};

TGroupInfo Group(TConnection& c, const std::string& group) {
  std::string line = c.Command("GROUP " + group, "211");
  TGroupInfo g;
  if (std::sscanf(line.c_str(), "211 %ld %ld %ld", &g.count, &g.first, &g.last) != 3)
    throw TLoadError("bad GROUP reply '" + line + "'");
  return g;
}

void NntpGreeting(TConnection& c) {
  std::string line = c.ReadLine();
  if (line.rfind("200", 0) != 0 && line.rfind("201", 0) != 0)
    throw TLoadError("NNTP greeting '" + line + "'");
}

// Checks of an overview line: number, the seven fields after it (an eighth,
// Xref, may follow), Bytes and Lines not empty.
struct TOverviewCheck {
  long lines = 0;
  long malformed = 0;
  long emptyCounts = 0;
  std::vector<std::string>* ids = nullptr;

  // Cheap on purpose (a counted tab total, then the last two tabs from the
  // end): with hundreds of connections the client shares the CPU with the
  // server it measures.
  void operator()(std::string_view v) {
    ++lines;
    const auto tabs = std::count(v.begin(), v.end(), '\t');
    if (v.empty() || v[0] < '0' || v[0] > '9' || tabs < 7 || tabs > 8) {
      ++malformed;
      return;
    }
    // Bytes is between the sixth and seventh tab, Lines after the seventh.
    size_t before = 0;
    for (int k = 0; k < 6; ++k) before = v.find('\t', before) + 1;
    size_t bytes_end = v.find('\t', before);
    size_t lines_end = std::min(v.find('\t', bytes_end + 1), v.size());
    if (bytes_end == before || lines_end == bytes_end + 1) ++emptyCounts;
    if (ids != nullptr) {
      size_t from = 0;  // the Message-ID follows the fourth tab
      for (int k = 0; k < 4; ++k) from = v.find('\t', from) + 1;
      ids->emplace_back(v.substr(from, v.find('\t', from) - from));
    }
  }
};

struct TXoverResult {
  double ms;
  double cpuMs;  // server CPU time, -1 when unknown
  TOverviewCheck check;
};

TXoverResult Xover(TConnection& c, const std::string& range, std::vector<std::string>* ids,
                   long pid = -1) {
  TXoverResult r{};
  r.check.ids = ids;
  double cpu0 = CpuMs(pid);
  auto t0 = Clock::now();
  c.Command("XOVER " + range, "224");
  c.ReadBlock(r.check);
  r.ms = Ms(Clock::now() - t0);
  r.cpuMs = cpu0 < 0 ? -1 : CpuMs(pid) - cpu0;
  return r;
}

// ---------------------------------------------------------------------------
// Workloads.
int RunXover(const TArgs& a) {
  TConnection c(a.Str("--host", "127.0.0.1"), static_cast<int>(a.Num("--port")));
  NntpGreeting(c);
  std::string range = a.Str("--range");
  long repeat = a.Num("--repeat", 3);
  TGroupInfo g = Group(c, a.Str("--group"));
  std::vector<std::string> ids;
  std::vector<double> warm;
  for (long i = 0; i <= repeat; ++i) {
    bool save = i == 0 && a.Has("--save-ids");
    TXoverResult r = Xover(c, range, save ? &ids : nullptr, a.Num("--pid", 0));
    TResult res("xover");
    res.Add("phase", i == 0 ? "cold" : "warm")
        .Add("group", a.Str("--group"))
        .Add("articles", static_cast<long long>(g.count))
        .Add("lines", static_cast<long long>(r.check.lines))
        .Add("ms", r.ms)
        .Add("lines_per_s", r.ms > 0 ? r.check.lines * 1000.0 / r.ms : 0.0)
        .Add("malformed", static_cast<long long>(r.check.malformed))
        .Add("empty_counts", static_cast<long long>(r.check.emptyCounts));
    if (r.cpuMs > 0) res.Add("server_cpu_ms", r.cpuMs).Add("lines_per_cpu_s", r.check.lines * 1000.0 / r.cpuMs);
    res.Print();
    if (i > 0) warm.push_back(r.ms);
  }
  if (a.Has("--save-ids")) {
    std::ofstream out(a.Str("--save-ids"), std::ios::binary);
    for (const auto& id : ids) out << id << '\n';
    if (!out) throw TLoadError("cannot write " + a.Str("--save-ids"));
  }
  c.Command("QUIT", "205");
  return 0;
}

int RunArticle(const TArgs& a) {
  TConnection c(a.Str("--host", "127.0.0.1"), static_cast<int>(a.Num("--port")));
  NntpGreeting(c);
  std::string by = a.Str("--by", "number");
  long count = a.Num("--count", 20000);
  TRandom rnd{static_cast<uint64_t>(a.Num("--seed", 1))};
  std::vector<std::string> ids;
  if (by == "msgid") {
    std::ifstream in(a.Str("--ids"), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ids.push_back(line);
    if (ids.empty()) throw TLoadError("no Message-IDs in " + a.Str("--ids"));
  } else if (by != "number") {
    throw TLoadError("--by is number or msgid");
  }
  TGroupInfo g = Group(c, a.Str("--group"));
  if (g.count == 0) throw TLoadError("empty group");
  long errors = 0;
  size_t bytes = 0;
  std::string firstError;
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(count));
  double firstMs = -1;
  auto one = [&](const std::string& arg) {
    auto t0 = Clock::now();
    c.SendLine("ARTICLE " + arg);
    std::string line = c.ReadLine();
    if (line.rfind("220", 0) == 0) {
      bytes += c.ReadBlock([](std::string_view) {});
    } else {
      ++errors;
      if (firstError.empty()) firstError = "ARTICLE " + arg + ": " + line;
    }
    return Ms(Clock::now() - t0);
  };
  auto pick = [&]() -> std::string {
    if (by == "msgid") return ids[rnd.Next() % ids.size()];
    return std::to_string(g.first + static_cast<long>(rnd.Next() % (g.last - g.first + 1)));
  };
  long pid = a.Num("--pid", 0);
  const long inflight = std::max(1L, a.Num("--inflight", 1));
  if (by == "msgid") firstMs = one(pick());
  double cpu0 = CpuMs(pid);
  auto t0 = Clock::now();
  if (inflight == 1) {
    for (long i = 0; i < count; ++i) lat.push_back(one(pick()));
  } else {
    // The first K commands in one write, then one more per answer read.
    std::deque<std::pair<std::string, Clock::time_point>> pending;
    std::string burst;
    long sent = 0;
    for (; sent < std::min(count, inflight); ++sent) {
      pending.emplace_back(pick(), Clock::now());
      burst += "ARTICLE " + pending.back().first + "\r\n";
    }
    c.Send(burst);
    for (long done = 0; done < count; ++done) {
      auto [arg, t] = pending.front();
      pending.pop_front();
      std::string line = c.ReadLine();
      if (line.rfind("220", 0) == 0) {
        bytes += c.ReadBlock([](std::string_view) {});
      } else {
        ++errors;
        if (firstError.empty()) firstError = "ARTICLE " + arg + ": " + line;
      }
      lat.push_back(Ms(Clock::now() - t));
      if (sent < count) {
        pending.emplace_back(pick(), Clock::now());
        c.SendLine("ARTICLE " + pending.back().first);
        ++sent;
      }
    }
  }
  double total = Ms(Clock::now() - t0);
  double cpu = cpu0 < 0 ? -1 : CpuMs(pid) - cpu0;
  TResult res("article");
  res.Add("by", by).Add("count", static_cast<long long>(count)).Add("ms", total);
  res.Add("inflight", static_cast<long long>(inflight));
  res.Add("per_s", total > 0 ? count * 1000.0 / total : 0.0);
  res.Add("bytes", static_cast<long long>(bytes)).Add("errors", static_cast<long long>(errors));
  if (firstMs >= 0) res.Add("first_ms", firstMs);
  if (cpu > 0) res.Add("server_cpu_ms", cpu).Add("per_cpu_s", count * 1000.0 / cpu);
  if (!firstError.empty()) res.Add("first_error", firstError);
  res.Latencies(lat).Print();
  c.Command("QUIT", "205");
  return 0;
}

// DATE over one connection: the round trip of a command that costs the
// server nothing, the floor under any one-connection request rate.
int RunDate(const TArgs& a) {
  TConnection c(a.Str("--host", "127.0.0.1"), static_cast<int>(a.Num("--port")));
  NntpGreeting(c);
  long count = a.Num("--count", 20000);
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(count));
  auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    auto t = Clock::now();
    c.Command("DATE", "111");
    lat.push_back(Ms(Clock::now() - t));
  }
  double total = Ms(Clock::now() - t0);
  c.Command("QUIT", "205");
  TResult("date").Add("count", static_cast<long long>(count)).Add("ms", total)
      .Add("per_s", total > 0 ? count * 1000.0 / total : 0.0).Latencies(lat).Print();
  return 0;
}

// New TLS connections one after the other: connect, handshake, greeting.
int RunHandshake(const TArgs& a) {
  g_tls = true;
  long count = a.Num("--count", 1000);
  long pid = a.Num("--pid", 0);
  double cpu0 = CpuMs(pid);
  auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    TConnection c(a.Str("--host", "127.0.0.1"), static_cast<int>(a.Num("--port")));
    std::string greeting = c.ReadLine();
    if (greeting.empty()) throw TLoadError("no greeting after the handshake");
  }
  double total = Ms(Clock::now() - t0);
  TResult res("handshake");
  res.Add("count", static_cast<long long>(count)).Add("ms", total)
      .Add("per_s", total > 0 ? count * 1000.0 / total : 0.0);
  double cpu = cpu0 < 0 ? -1 : CpuMs(pid) - cpu0;
  if (cpu > 0) res.Add("server_cpu_ms", cpu).Add("per_cpu_s", count * 1000.0 / cpu);
  res.Print();
  return 0;
}

int RunGroup(const TArgs& a) {
  long repeat = a.Num("--repeat", 5);
  std::vector<double> lat;
  long articles = 0;
  double firstMs = -1;
  // Each GROUP on a fresh connection: the first selection of the base by a
  // session is what a newsreader waits for.
  for (long i = 0; i < repeat; ++i) {
    TConnection c(a.Str("--host", "127.0.0.1"), static_cast<int>(a.Num("--port")));
    NntpGreeting(c);
    auto t0 = Clock::now();
    TGroupInfo g = Group(c, a.Str("--group"));
    double ms = Ms(Clock::now() - t0);
    if (firstMs < 0) firstMs = ms;
    lat.push_back(ms);
    articles = g.count;
    c.Command("QUIT", "205");
  }
  TResult("group")
      .Add("group", a.Str("--group"))
      .Add("articles", static_cast<long long>(articles))
      .Add("first_ms", firstMs)
      .Latencies(lat)
      .Print();
  return 0;
}

int RunMixed(const TArgs& a) {
  std::string host = a.Str("--host", "127.0.0.1");
  int port = static_cast<int>(a.Num("--port"));
  std::string group = a.Str("--group");
  std::string range = a.Str("--range", "1-1000");
  long conns = a.Num("--conns", 500);
  double duration = static_cast<double>(a.Num("--duration", 20));

  std::mutex mu;
  std::vector<double> xoverLat, groupLat;
  long errors = 0, loops = 0, lines = 0, malformed = 0, emptyCounts = 0;
  std::string firstError;
  // The start gate: every worker connects first, then all start together.
  // Waiting threads sleep; spinning ones would starve a server that forks
  // a process per connection.
  std::mutex gateMu;
  std::condition_variable gateCv;
  long arrived = 0;
  bool go = false;
  auto arrive = [&](bool wait) {
    std::unique_lock<std::mutex> lock(gateMu);
    ++arrived;
    gateCv.notify_all();
    if (wait) gateCv.wait(lock, [&] { return go; });
  };

  auto worker = [&]() {
    std::vector<double> myX, myG;
    long myErrors = 0, myLoops = 0, myLines = 0, myMalformed = 0, myEmpty = 0;
    std::string myError;
    bool inside = false;
    try {
      TConnection c(host, port);
      NntpGreeting(c);
      inside = true;
      arrive(true);
      auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(duration));
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        Group(c, group);
        myG.push_back(Ms(Clock::now() - t0));
        TXoverResult r = Xover(c, range, nullptr);
        myX.push_back(r.ms);
        myLines += r.check.lines;
        myMalformed += r.check.malformed;
        myEmpty += r.check.emptyCounts;
        ++myLoops;
      }
      c.Command("QUIT", "205");
    } catch (const std::exception& e) {
      ++myErrors;
      myError = e.what();
      if (!inside) arrive(false);  // never leave the start gate waiting
    }
    std::lock_guard<std::mutex> lock(mu);
    xoverLat.insert(xoverLat.end(), myX.begin(), myX.end());
    groupLat.insert(groupLat.end(), myG.begin(), myG.end());
    errors += myErrors;
    loops += myLoops;
    lines += myLines;
    malformed += myMalformed;
    emptyCounts += myEmpty;
    if (firstError.empty() && !myError.empty()) firstError = myError;
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(conns));
  auto tc = Clock::now();
  for (long i = 0; i < conns; ++i) threads.emplace_back(worker);
  {
    std::unique_lock<std::mutex> lock(gateMu);
    gateCv.wait(lock, [&] { return arrived >= conns; });
  }
  double connectMs = Ms(Clock::now() - tc);
  auto t0 = Clock::now();
  {
    std::lock_guard<std::mutex> lock(gateMu);
    go = true;
  }
  gateCv.notify_all();
  for (auto& t : threads) t.join();
  double total = Ms(Clock::now() - t0);
  TResult res("mixed");
  res.Add("conns", static_cast<long long>(conns))
      .Add("connect_ms", connectMs)
      .Add("seconds", total / 1000.0)
      .Add("loops", static_cast<long long>(loops))
      .Add("xover_per_s", total > 0 ? loops * 1000.0 / total : 0.0)
      .Add("lines", static_cast<long long>(lines))
      .Add("malformed", static_cast<long long>(malformed))
      .Add("empty_counts", static_cast<long long>(emptyCounts))
      .Add("errors", static_cast<long long>(errors));
  if (!firstError.empty()) res.Add("first_error", firstError);
  res.Latencies(xoverLat).Latencies(groupLat, "group_").Print();
  return 0;
}

int RunPop3(const TArgs& a) {
  long repeat = a.Num("--repeat", 5);
  std::vector<double> lat, retrLat;
  long messages = 0, errors = 0;
  size_t bytes = 0;
  std::string firstError;
  for (long i = 0; i < repeat; ++i) {
    try {
      TConnection c(a.Str("--host", "127.0.0.1"), static_cast<int>(a.Num("--port")));
      c.Expect("+OK", "greeting");
      c.Command("USER " + a.Str("--user"), "+OK");
      auto t0 = Clock::now();
      c.Command("PASS " + a.Str("--pass"), "+OK");
      c.Command("LIST", "+OK");
      long n = 0;
      c.ReadBlock([&](std::string_view) { ++n; });
      lat.push_back(Ms(Clock::now() - t0));
      messages = n;
      if (a.Has("--retr")) {
        for (long m = 1; m <= n; ++m) {
          auto t1 = Clock::now();
          c.Command("RETR " + std::to_string(m), "+OK");
          bytes += c.ReadBlock([](std::string_view) {});
          retrLat.push_back(Ms(Clock::now() - t1));
        }
      }
      c.Command("QUIT", "+OK");
    } catch (const std::exception& e) {
      ++errors;
      if (firstError.empty()) firstError = e.what();
    }
  }
  TResult res("pop3");
  res.Add("messages", static_cast<long long>(messages))
      .Add("runs", static_cast<long long>(repeat))
      .Add("errors", static_cast<long long>(errors));
  if (!firstError.empty()) res.Add("first_error", firstError);
  res.Latencies(lat, "login_");
  if (!retrLat.empty()) res.Add("retr_bytes", static_cast<long long>(bytes)).Latencies(retrLat, "retr_");
  res.Print();
  return 0;
}

std::string SmtpMessage(long i, const std::string& rcpt) {
  std::string s;
  s += "From: Bench Sender <bench@example.com>\r\n";
  s += "To: " + rcpt + "\r\n";
  s += "Subject: benchmark message " + std::to_string(i) + "\r\n";
  s += "Date: Sat, 12 Dec 2026 12:00:00 +0000\r\n";
  s += "Message-ID: <bench" + std::to_string(i) + "@example.com>\r\n";
  s += "\r\n";
  for (int l = 0; l < 20; ++l) {
    s += "Line " + std::to_string(l) +
         " of a benchmark message, long enough to look like ordinary mail text.\r\n";
  }
  s += "..a line that starts with a dot\r\n";
  s += ".\r\n";
  return s;
}

int RunSmtp(const TArgs& a) {
  TConnection c(a.Str("--host", "127.0.0.1"), static_cast<int>(a.Num("--port")));
  c.SmtpReply("220", "greeting");
  c.SendLine("EHLO bench.example.com");
  c.SmtpReply("250", "EHLO");
  long count = a.Num("--count", 1000);
  std::string rcpt = a.Str("--rcpt", "Sysop@p0.f1042.n5020.z2");
  std::vector<double> lat;
  long errors = 0;
  std::string firstError;
  long pid = a.Num("--pid", 0);
  double cpu0 = CpuMs(pid);
  auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    auto t1 = Clock::now();
    try {
      c.SendLine("MAIL FROM:<bench@example.com>");
      c.SmtpReply("250", "MAIL");
      c.SendLine("RCPT TO:<" + rcpt + ">");
      c.SmtpReply("250", "RCPT");
      c.SendLine("DATA");
      c.SmtpReply("354", "DATA");
      c.Send(SmtpMessage(i, rcpt));
      c.SmtpReply("250", "end of DATA");
    } catch (const TLoadError& e) {
      ++errors;
      if (firstError.empty()) firstError = e.what();
      if (std::string(e.what()).find("closed") != std::string::npos) break;
    }
    lat.push_back(Ms(Clock::now() - t1));
  }
  double total = Ms(Clock::now() - t0);
  double cpu = cpu0 < 0 ? -1 : CpuMs(pid) - cpu0;
  try {
    c.SendLine("QUIT");
    c.SmtpReply("221", "QUIT");
  } catch (const TLoadError&) {
  }
  TResult res("smtp");
  res.Add("count", static_cast<long long>(count)).Add("ms", total);
  res.Add("per_s", total > 0 ? count * 1000.0 / total : 0.0);
  if (cpu > 0) res.Add("server_cpu_ms", cpu).Add("per_cpu_s", count * 1000.0 / cpu);
  res.Add("errors", static_cast<long long>(errors));
  if (!firstError.empty()) res.Add("first_error", firstError);
  res.Latencies(lat).Print();
  return 0;
}

long StatusKb(long pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  throw TLoadError("no " + key + " for process " + std::to_string(pid));
}

int RunIdle(const TArgs& a) {
  std::string host = a.Str("--host", "127.0.0.1");
  int port = static_cast<int>(a.Num("--port"));
  long conns = a.Num("--conns", 1000);
  long pid = a.Num("--pid");
  long before = StatusKb(pid, "VmRSS");
  std::vector<std::unique_ptr<TConnection>> open;
  long errors = 0;
  std::string firstError;
  auto t0 = Clock::now();
  for (long i = 0; i < conns; ++i) {
    try {
      auto c = std::make_unique<TConnection>(host, port);
      NntpGreeting(*c);
      open.push_back(std::move(c));
    } catch (const std::exception& e) {
      ++errors;
      if (firstError.empty()) firstError = e.what();
    }
  }
  double connectMs = Ms(Clock::now() - t0);
  // Every session has greeted, so its thread and buffers exist; one command
  // on each proves they are all still served.
  for (auto& c : open) {
    try {
      c->Command("DATE", "111");
    } catch (const std::exception& e) {
      ++errors;
      if (firstError.empty()) firstError = e.what();
    }
  }
  long after = StatusKb(pid, "VmRSS");
  TResult res("idle");
  res.Add("conns", static_cast<long long>(open.size()))
      .Add("connect_ms", connectMs)
      .Add("rss_before_kb", static_cast<long long>(before))
      .Add("rss_after_kb", static_cast<long long>(after))
      .Add("growth_mb", (after - before) / 1024.0)
      .Add("errors", static_cast<long long>(errors));
  if (!firstError.empty()) res.Add("first_error", firstError);
  res.Print();
  for (auto& c : open) {
    try {
      c->Command("QUIT", "205");
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: corvane-loadgen xover|article|group|mixed|pop3|smtp|idle --port P ...\n";
    return 2;
  }
  std::string w = argv[1];
  try {
    TArgs a(argc, argv);
    g_tls = a.Has("--tls");
    if (w == "handshake") return RunHandshake(a);
    if (w == "xover") return RunXover(a);
    if (w == "article") return RunArticle(a);
    if (w == "group") return RunGroup(a);
    if (w == "date") return RunDate(a);
    if (w == "mixed") return RunMixed(a);
    if (w == "pop3") return RunPop3(a);
    if (w == "smtp") return RunSmtp(a);
    if (w == "idle") return RunIdle(a);
    std::cerr << "corvane-loadgen: unknown workload " << w << '\n';
    return 2;
  } catch (const std::exception& e) {
    TResult(w).Add("errors", 1LL).Add("first_error", e.what()).Print();
    return 1;
  }
}
