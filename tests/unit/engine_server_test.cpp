// The listening server over loopback TCP, and the twit list it consults.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSettings.h"
#include "TestTempDir.h"
#include "platform/Error.h"
#include "server/TwitIpCfg.h"
#include "server/kwServer.h"
#include "server/kwServerClientThread.h"

namespace corvane {
namespace {

using test::TTempDir;

TEST(TwitIpCfgTest, Masks) {
  struct Case {
    const char* address;
    const char* mask;
    bool match;
  } cases[] = {
      {"10.1.2.7", "10.1.2.*", true},    {"10.1.3.7", "10.1.2.*", false},  {"192.168.1.25", "192.168.1.?5", true},
      {"192.168.1.5", "192.168.1.?5", false}, {"10.0.0.1", "10.0.0.1", true},  {"10.0.0.12", "10.0.0.1", false},
      {"10.0.0.3", "10.0.0.[1-3]", true}, {"10.0.0.4", "10.0.0.[1-3]", false}, {"10.0.0.4", "10.0.0.[!1-3]", true},
      {"fe80::AB", "FE80::ab", true},     {"1.2.3.4", "*", true},             {"1.2.3.4", "1.2.3.4*", true},
      {"1.2.3.4", "", false},             {"1.2.3.4", "1.2.[3", false},
  };
  // The streamed address and mask name the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.address, c.mask), c.match) << c.address << " ~ " << c.mask;
}

TEST(TwitIpCfgTest, ReadsItsKeysFromTheMainFile) {
  TTempDir dir;
  std::string path = dir.Write("main.cfg",
                               "NNTPPort 119\n"
                               "twitipaddr 10.1.2.*\n"
                               "TWITIPADDR\t 192.168.1.?5  ; comment\n"
                               "TWITIPADDR\n"
                               "NNTPTWITIP 1.1.1.1\n"
                               "SMTPTWITIP 2.2.2.2\n"
                               "POP3TWITIP 3.3.3.3\n");
  TTwitIpCfg cfg;
  // No other call comes between SetPath and reading the lists, so SetPath itself loads the file.
  cfg.SetPath(path);
  // Three entries come from the three lines whose key differs only in case, the bare "TWITIPADDR"
  // line included. NNTPPort and the three protocol keys add nothing to this list.
  ASSERT_EQ(cfg.TwitIpAddr().size(), 3u);
  EXPECT_EQ(cfg.TwitIpAddr()[0], "10.1.2.*\n");
  EXPECT_EQ(cfg.NNTPTwitIp().size(), 1u);
  EXPECT_EQ(cfg.SMTPTwitIp().size(), 1u);
  EXPECT_EQ(cfg.POP3TwitIp().size(), 1u);
  EXPECT_TRUE(TTwitIpCfg::ListMatches(cfg.TwitIpAddr(), "10.1.2.7"));
  EXPECT_TRUE(TTwitIpCfg::ListMatches(cfg.TwitIpAddr(), "192.168.1.35"));
  EXPECT_FALSE(TTwitIpCfg::ListMatches(cfg.TwitIpAddr(), "10.1.3.7"));
  EXPECT_FALSE(TTwitIpCfg::ListMatches(cfg.TwitIpAddr(), "1.1.1.1"));  // protocol lists are kept only
}

// A session that greets and answers QUIT, so tests see it running.
class TGreeter : public TkwServerClientThread {
 public:
  using TkwServerClientThread::TkwServerClientThread;

 protected:
  // Tests check this exact first line, "200 hello\r\n", to know a session was started.
  void SendGreeting() override { SendAnswer(200, "hello"); }
  void HandleRecivedCommand(const std::string& line) override {
    TkwServerClientThread::HandleRecivedCommand(line);
    if (IsCommand("QUIT", line)) {
      SendAnswer(205, "bye");
      // Tests read to end of stream after QUIT and expect exactly "205 bye\r\n", so this answer
      // reaches the client before the close ends the session.
      CloseConnection();
    } else {
      // Any other complete line gets this reply.
      SendAnswer(500, "what?");
    }
  }
  // The 100000-byte line in AcceptsServesAndLogs produces only this reply and no "500 what?", so
  // an overlong line comes here instead of to HandleRecivedCommand.
  void HandleLineTooLong() override { SendAnswer(500, "Line too long"); }
};

class TGreeterServer : public TkwServer {
 public:
  // The server asks this factory for every session it runs. Passing *this ties each greeter to the
  // server that made it.
  std::unique_ptr<TkwServerClientThread> CreateClientThread() override { return std::make_unique<TGreeter>(*this); }
};

// Collects log lines and host events; tests wait on it instead of sleeping.
class TWatch {
 public:
  // The hooks are installed here, so a TWatch must be built before Open or early events are lost.
  // It replaces any handlers already set on the server.
  explicit TWatch(TkwServer& s) {
    s.OnLogEvent = [this](TkwServer&, const std::string& line) {
      std::lock_guard<std::mutex> g(m_);
      // The 24 characters dropped are the "dd.mm.yyyy hh:nn:ss:zzz " stamp: 10 + 1 + 12 + 1. A
      // line shorter than that would make substr throw std::out_of_range.
      lines_.push_back(line.substr(24));
      // notify_all wakes every waiter, and each one rechecks its own predicate under m_.
      cv_.notify_all();
    };
    s.OnHostAccept = [this](TkwServer&, const TClientSocket&) {
      std::lock_guard<std::mutex> g(m_);
      ++accepts_;
      cv_.notify_all();
    };
    s.OnHostDisconnect = [this](TkwServer&, const TClientSocket&) {
      std::lock_guard<std::mutex> g(m_);
      ++disconnects_;
      cv_.notify_all();
    };
  }
  bool WaitLine(const std::string& part, int count = 1) {
    std::unique_lock<std::mutex> lk(m_);
    // After 20 seconds without reaching the count this returns false, so a stuck server fails an
    // ASSERT instead of hanging. The count lets a test wait for the n-th match, for example 5
    // drops when IPv6 connected.
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return CountLocked(part) >= count; });
  }
  bool WaitDisconnects(int n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return disconnects_ >= n; });
  }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> g(m_);
    return CountLocked(part);
  }
  int Accepts() {
    std::lock_guard<std::mutex> g(m_);
    return accepts_;
  }

 private:
  // The caller must already hold m_.
  int CountLocked(const std::string& part) const {
    int n = 0;
    // Each line adds 0 or 1, so a line containing part twice still counts once.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int accepts_ = 0;
  int disconnects_ = 0;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until `until` appears or the peer closes; returns what came.
std::string ReadUntil(int fd, const std::string& until) {
  std::string r;
  char buf[4096];
  // An empty marker is never treated as found, so ReadUntil(fd, "") reads until the peer closes or
  // 20 seconds pass with no data.
  while (r.find(until) == std::string::npos || until.empty()) {
    pollfd p{fd, POLLIN, 0};
    // On a timeout or poll error, whatever arrived so far is returned.
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    // A return of 0 means the peer closed; -1 is an error. Both end the read.
    if (n <= 0) break;
    r.append(buf, static_cast<size_t>(n));
  }
  return r;
}

void SendAll(int fd, const std::string& s) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
  // which would kill the whole test run. ASSERT_EQ here leaves only SendAll, not the calling test.
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

TEST(ServerTest, AcceptsServesAndLogs) {
  TTempDir dir;
  TGreeterServer server;
  TWatch watch(server);
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.LogLevel = 1; });
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.LogFileName = dir.File("nntp.log"); });
  server.Open();
  ASSERT_TRUE(server.Active());
  // BoundPort gives the port the listener actually got, so tests never rely on a fixed one.
  int fd = Connect(server.BoundPort());
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "200 hello\r\n");
  // A 100000-byte line and QUIT go out in one send. The test expects one "Line too long" reply for
  // the whole line, with QUIT still parsed after it.
  SendAll(fd, std::string(100000, 'x') + "\r\nQUIT\r\n");
  EXPECT_EQ(ReadUntil(fd, ""), "500 Line too long\r\n205 bye\r\n");
  close(fd);
  // Waiting for the drop line before Close makes the log file and session count complete.
  ASSERT_TRUE(watch.WaitLine("TCP/IP: Connection dropped. Remote host: [127.0.0.1]\n"));
  server.Close();
  EXPECT_EQ(server.TotalSessions(), 1u);

  std::ifstream in(dir.File("nntp.log"));
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "dd.mm.yyyy hh:nn:ss:zzz " then the message.
  size_t at = log.find("TCP/IP: Accept port=0 socket handle=");
  ASSERT_NE(at, std::string::npos) << log;
  // The stamp is taken from the 24 bytes before the match, so at must be at least 24 or at - 24
  // would wrap around.
  ASSERT_GE(at, 24u);
  const std::string stamp = log.substr(at - 24, 24);
  const std::string form = "dd.dd.dddd dd:dd:dd:ddd ";
  for (size_t k = 0; k < form.size(); ++k) {
    // Each 'd' position of form must hold a digit; every other position must equal form exactly.
    EXPECT_TRUE(form[k] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[k])) != 0 : stamp[k] == form[k]) << stamp;
  }
  // The search starts at the accept line, so this text must come after it.
  EXPECT_NE(log.find(" New connection created. Remote host: [127.0.0.1]\n", at), std::string::npos);
  EXPECT_NE(log.find("TCP/IP: Listen socket "), std::string::npos);
  EXPECT_NE(log.find("] starting\n"), std::string::npos);
}

TEST(ServerTest, TwitListRefusesAndStillCounts) {
  TTempDir dir;
  std::string cfg_path = dir.Write("main.cfg", "TwitIpAddr 127.0.0.*\n");
  TTwitIpCfg twits;
  twits.SetPath(cfg_path);
  TGreeterServer server;
  TWatch watch(server);
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.LogLevel = 1; });
  // twits is declared before server, so it is destroyed after the server that points to it.
  server.SetTwitIpCfg(&twits);
  server.Open();
  int fd = Connect(server.BoundPort());
  EXPECT_EQ(ReadUntil(fd, ""), "");  // closed without a greeting
  close(fd);
  ASSERT_TRUE(watch.WaitLine("TCP/IP: Connection refused by twit condition. Socket handle="));
  ASSERT_TRUE(watch.WaitLine("TCP/IP: Connection dropped."));
  EXPECT_EQ(watch.Count("Remote host: [127.0.0.1]\n"), 3);  // accept, refusal, dropped
  // A refused client still counts as an accept and as a session.
  EXPECT_EQ(watch.Accepts(), 1);
  EXPECT_EQ(server.TotalSessions(), 1u);

  // The list is re-read when its file changes: an emptied list lets us in.
  dir.Write("main.cfg", "; no twits\n");
  // This sets both access and modification times to 2000000 seconds after the epoch. The rewrite
  // then shows a different modification time from the first write, even if both writes fell within
  // one timestamp tick.
  struct timespec ts[2] = {{2000000, 0}, {2000000, 0}};
  utimensat(AT_FDCWD, cfg_path.c_str(), ts, 0);
  fd = Connect(server.BoundPort());
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "200 hello\r\n");
  close(fd);
  server.Close();
  // The refused connection and the greeted one make two sessions.
  EXPECT_EQ(server.TotalSessions(), 2u);
}

TEST(ServerTest, PerAddressLimit) {
  TGreeterServer server;
  TWatch watch(server);
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.LogLevel = 1; });
  // At most one connection from the same remote address is served at a time.
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.NumSameConnections = 1; });
  server.Open();
  int first = Connect(server.BoundPort());
  EXPECT_EQ(ReadUntil(first, "\r\n"), "200 hello\r\n");
  int second = Connect(server.BoundPort());
  EXPECT_EQ(ReadUntil(second, ""), "");
  ASSERT_TRUE(watch.WaitLine("TCP/IP: Connection refused - limit was exhausted. Socket handle="));
  close(second);
  // The refused one does not count against later connections.
  SendAll(first, "QUIT\r\n");
  EXPECT_EQ(ReadUntil(first, ""), "205 bye\r\n");
  close(first);
  // Two disconnects, the refused client and the one that quit, must both be seen before the
  // address is free for the third.
  ASSERT_TRUE(watch.WaitDisconnects(2));
  int third = Connect(server.BoundPort());
  EXPECT_EQ(ReadUntil(third, "\r\n"), "200 hello\r\n");
  close(third);
  server.Close();
  // All three connections were accepted, the refused one included.
  EXPECT_EQ(watch.Accepts(), 3);
  EXPECT_EQ(server.TotalSessions(), 3u);
}

TEST(ServerTest, ScriptingWithoutHookClosesBeforeGreeting) {
  TGreeterServer server;
  // With scripting on and no script factory set, the test expects the client to be closed before
  // any greeting.
  test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.Script.Enable = true; });
  server.Open();
  int fd = Connect(server.BoundPort());
  EXPECT_EQ(ReadUntil(fd, ""), "");
  close(fd);

  // A script object that says yes lets the session greet.
  struct TYes : ISessionScript {
    void SetArgument(const std::string&, const std::string&) override {}
    // Answering yes only to "IsIpValid" is enough for the greeting, as the read below shows.
    bool RunHook(const std::string& hook) override { return hook == "IsIpValid"; }
  };
  server.Close();
  server.SetScriptFactory([](TkwServerClientThread&) { return std::make_unique<TYes>(); });
  server.Open();
  fd = Connect(server.BoundPort());
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "200 hello\r\n");
  close(fd);
}

TEST(ServerTest, CloseEndsIdleSessionsAndLogLevelZeroIsSilent) {
  TTempDir dir;
  TGreeterServer server;
  int events = 0;
  server.OnLogEvent = [&](TkwServer&, const std::string&) { ++events; };
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.LogFileName = dir.File("x.log"); });
  // A cache of 1 still serves three sessions at once, each on its own thread, as active_threads
  // shows.
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.ThreadCacheSize = 1; });
  server.Open();
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(Connect(server.BoundPort()));
    EXPECT_EQ(ReadUntil(fds.back(), "\r\n"), "200 hello\r\n");
  }
  // ServerInfo reflects the counts taken by the last UpdateServerInfo, so it is refreshed first.
  server.UpdateServerInfo();
  EXPECT_EQ(server.ServerInfo().active_connections, 3);
  EXPECT_EQ(server.ServerInfo().active_threads, 3);
  server.Close();  // silent clients do not hold it up
  for (int fd : fds) {
    EXPECT_EQ(ReadUntil(fd, ""), "");
    close(fd);
  }
  EXPECT_EQ(events, 0);
  // Nothing was logged, so no log file was created.
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.log")));
}

TEST(ServerTest, AddressesAsTextAndIdleThreadsCached) {
  TGreeterServer server;
  TWatch watch(server);
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.LogLevel = 1; });
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.ThreadCacheSize = 2; });
  server.Open();
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(Connect(server.BoundPort()));
    EXPECT_EQ(ReadUntil(fds.back(), "\r\n"), "200 hello\r\n");
  }
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(server.BoundPort()));
  a.sin6_addr = in6addr_loopback;
  // IPv6 loopback may be unavailable, so the test accepts either outcome and scales its counts to
  // match.
  bool have_v6 = connect(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (have_v6) {
    EXPECT_EQ(ReadUntil(v6, "\r\n"), "200 hello\r\n");
    EXPECT_TRUE(watch.WaitLine("Remote host: [::1]\n"));
  }
  close(v6);
  for (int fd : fds) close(fd);
  // There is one drop line per client: 4, or 5 with the IPv6 client.
  ASSERT_TRUE(watch.WaitLine("TCP/IP: Connection dropped.", have_v6 ? 5 : 4));
  // IPv4 clients of the dual-stack socket appear as plain dotted IPv4.
  EXPECT_EQ(watch.Count("Remote host: [127.0.0.1]\n"), 8);
  EXPECT_EQ(watch.Count("::ffff:"), 0);
  // Finished session threads beyond the cache size end.
  for (;;) {
    server.UpdateServerInfo();
    TServerInfo info = server.ServerInfo();
    if (info.active_threads == 0 && info.active_connections == 0) {
      EXPECT_LE(info.idle_threads, 2);
      EXPECT_EQ(info.thread_cache_size, 2);
      break;
    }
    std::this_thread::yield();
  }
  // With 4 or 5 finished threads and a cache of 2, at least 2 or 3 threads end, each logging "]
  // stoped".
  EXPECT_TRUE(watch.WaitLine("] stoped\n", have_v6 ? 3 : 2));
  server.Close();
}

// The system refuses new threads (a task limit, no memory for a stack): the
// client that needed one is closed, the worker it was to get is not
// counted, and the next client is greeted as if nothing had happened.
TEST(ServerTest, AFailedThreadStartClosesThatClientAndTheServerGoesOn) {
  TGreeterServer server;
  TWatch watch(server);
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.LogLevel = 1; });
  // fetch_sub returns the old value, so the first two starts (2, then 1) throw and every later one
  // starts a thread.
  std::atomic<int> refusals{2};
  server.SetThreadStarter([&refusals](std::function<void()> body) {
    // This is the error std::thread itself reports when the system cannot create a thread.
    if (refusals.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  server.Open();
  for (int i = 0; i < 2; ++i) {
    int fd = Connect(server.BoundPort());
    EXPECT_EQ(ReadUntil(fd, ""), "");  // closed without a greeting
    close(fd);
  }
  // A client whose thread never started still raises a disconnect event.
  ASSERT_TRUE(watch.WaitDisconnects(2));
  EXPECT_EQ(watch.Count("Unable to start a session thread: "), 2);
  server.UpdateServerInfo();
  TServerInfo info = server.ServerInfo();
  EXPECT_EQ(info.active_connections, 0);
  EXPECT_EQ(info.active_threads, 0);
  // The refused starts leave no active or idle worker behind.
  EXPECT_EQ(info.idle_threads, 0);

  int fd = Connect(server.BoundPort());
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "200 hello\r\n");
  SendAll(fd, "QUIT\r\n");
  EXPECT_EQ(ReadUntil(fd, ""), "205 bye\r\n");
  close(fd);
  ASSERT_TRUE(watch.WaitDisconnects(3));
  server.Close();
  // The two failed starts count as sessions along with the greeted one.
  EXPECT_EQ(server.TotalSessions(), 3u);
}

TEST(ServerTest, PortInUse) {
  TGreeterServer a;
  a.Open();
  TGreeterServer b;
  // b asks for the port a already holds.
  test::EditSettings(b, [&](TSettings&, TServerSettings& own) { own.Port = a.BoundPort(); });
  try {
    b.Open();
    FAIL() << "opened twice";
  } catch (const TCorvaneError& e) {
    // The message joins the port number with the system's error text.
    EXPECT_EQ(std::string(e.what()), "Unable listen on port " + std::to_string(a.BoundPort()) + ": Address already in use");
  }
  // A failed Open leaves the server inactive.
  EXPECT_FALSE(b.Active());
}

}  // namespace
}  // namespace corvane
