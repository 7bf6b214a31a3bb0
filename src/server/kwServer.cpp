/*
 * Runs the listener that every protocol server builds on. Open binds one socket and starts
 * AcceptLoop on its own thread. Each connection is added to connections_, checked by Accept, and
 * either refused or queued as a TJob. Worker threads take jobs from queue_ under pool_lock_, and
 * idle workers beyond ThreadCacheSize are ended through trim_. Close wakes the loop through the
 * eventfd, shuts every connection down, then sets stopping_ and joins all workers; conn_lock_,
 * pool_lock_ and lock_ each guard their own state.
 */
#include "server/kwServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "platform/Error.h"
#include "server/TwitIpCfg.h"
#include "server/kwServerClientThread.h"
#include "server/kwSessionScript.h"

namespace corvane {
namespace {

// Address text of a peer: IPv4 clients of the dual-stack socket as dotted
// IPv4, without the "::ffff:" prefix.
std::string AddressText(const sockaddr_storage& sa, int* port) {
  // Starts empty, so a family other than IPv4 or IPv6 yields "" with port 0.
  char buf[INET6_ADDRSTRLEN] = "";
  *port = 0;
  if (sa.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    *port = ntohs(a6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      in_addr a4{};
      std::memcpy(&a4, a6->sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &a4, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  } else if (sa.ss_family == AF_INET) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&sa);
    *port = ntohs(a4->sin_port);
    inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

std::string LogTimeStamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Only the sub-second part is kept; to_time_t gives the whole seconds.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  time_t sec = system_clock::to_time_t(now);
  tm t{};
  localtime_r(&sec, &t);
  char buf[64];
  // tm_mon counts from 0 and tm_year from 1900, hence the corrections.
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d:%03d ", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms));
  return buf;
}

// One cached session thread.
struct TkwServer::TWorker {
  std::thread thread;
  bool done = false;
};

// A fresh server runs on a default-constructed snapshot, so Own() never dereferences null.
TkwServer::TkwServer() : settings_(std::make_shared<const TSettings>()), script_factory_(MakeSessionScript) {}

void TkwServer::SetSettings(TSettingsSnapshot settings, TServerSlot slot) {
  {
    std::lock_guard<std::mutex> g(settings_lock_);
    // A null snapshot is replaced by defaults rather than stored.
    settings_ = settings ? std::move(settings) : std::make_shared<const TSettings>();
    slot_ = slot;
  }
  // Called after the lock is released, so a subclass hook may call SettingsSnapshot without
  // deadlock.
  SettingsChanged();
}

TSettingsSnapshot TkwServer::SettingsSnapshot() const {
  std::lock_guard<std::mutex> g(settings_lock_);
  return settings_;
}

void TkwServer::SetDefaultSettings(TServerSlot slot, int port) {
  auto s = std::make_shared<TSettings>();
  ((*s).*slot).Port = port;
  SetSettings(std::move(s), slot);
}

TkwServer::~TkwServer() { Close(); }

// ---------------------------------------------------------------- open/close

void TkwServer::Open() {
  if (active_) return;
  // Copied, so the error text in fail still has the port.
  const int port_ = Own().Port;
  const std::string& listen_address_ = Own().ListenAddress;
  // Closes only the listening socket, then throws; it is called before or after listen_fd_ exists.
  auto fail = [&](int err) {
    int e = err;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    throw TCorvaneError("Unable listen on port " + std::to_string(port_) + ": " + std::strerror(e),
                        ErrorKind::kIOError);
  };
  if (port_ < 0 || port_ > 65535) fail(EINVAL);
  int one = 1;
  // Every interface, or the one configured address (IPv6 or IPv4 literal).
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  a6.sin6_port = htons(static_cast<uint16_t>(port_));
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  a4.sin_port = htons(static_cast<uint16_t>(port_));
  bool v6 = true, v4 = true;
  if (!listen_address_.empty()) {
    // The text is tried as IPv6 first; only if that fails is it tried as IPv4, so v6 and v4 are
    // never both true.
    v6 = inet_pton(AF_INET6, listen_address_.c_str(), &a6.sin6_addr) == 1;
    v4 = !v6 && inet_pton(AF_INET, listen_address_.c_str(), &a4.sin_addr) == 1;
    if (!v6 && !v4)
      throw TCorvaneError("Unable listen on port " + std::to_string(port_) + ": '" + listen_address_ +
                              "' is not an IP address",
                          ErrorKind::kInvalidArgument);
  }
  // With an IPv4 literal no IPv6 socket is made and the else branch binds IPv4. With no address, a
  // failing IPv6 socket falls back to IPv4 on every interface.
  listen_fd_ = v6 ? socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (listen_fd_ >= 0) {
    int zero = 0;
    // Clearing IPV6_V6ONLY lets the IPv6 socket take IPv4 clients as v4-mapped addresses.
    setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) fail(errno);
  } else {
    // An IPv4 address, or no IPv6 on this machine: listen on IPv4 only.
    if (!v4) fail(errno);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail(errno);
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0) fail(errno);
  }
  if (listen(listen_fd_, SOMAXCONN) != 0) fail(errno);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // With Port 0 the kernel picks the port, and only getsockname reveals it.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  AddressText(bound, &bound_port_);
  // Made before the accept thread starts: Close writes to it to end the loop's poll.
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) fail(errno);
  {
    // Clears what a previous Close left set, so the reopened pool takes jobs again.
    std::lock_guard<std::mutex> g(pool_lock_);
    stopping_ = false;
    trim_ = 0;
  }
  // Set before the thread starts, because AcceptLoop may call Close-guarded paths as soon as it
  // runs.
  active_ = true;
  Log("TCP/IP: Listen socket " + std::to_string(listen_fd_) + "\n");
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void TkwServer::Close() {
  if (!active_) return;
  uint64_t one = 1;
  // A nonzero eventfd counter makes it readable; AcceptLoop's poll sees this and breaks.
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // The eventfd cannot fail to take one increment; nothing to do.
  }
  // Joined before the descriptors are closed, so the loop never polls a closed or reused
  // descriptor.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
  // End every connection; sessions blocked in poll wake up and finish.
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    // Shutting the sockets makes sessions blocked on them return from ClientExecute.
    for (auto& c : connections_) c->Shutdown();
  }
  {
    std::lock_guard<std::mutex> g(pool_lock_);
    // Set only after the connections are shut, so a worker that drains the queue runs jobs whose
    // sockets already fail.
    stopping_ = true;  // workers run what is queued (its sockets are shut) and exit
  }
  pool_cv_.notify_all();
  // Workers never leave the list while stopping_ is set; join them all.
  for (;;) {
    std::unique_ptr<TWorker> w;
    {
      std::lock_guard<std::mutex> g(pool_lock_);
      if (workers_.empty()) break;
      w = std::move(workers_.front());
      workers_.pop_front();
    }
    if (w->thread.joinable()) w->thread.join();
  }
  active_ = false;
}

// -------------------------------------------------------------------- accept

void TkwServer::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  // A descriptor kept in reserve: when the process has none left, it is
  // given up for a moment to accept the waiting connection, answer it busy
  // and close it, instead of leaving it queued (and poll firing) until a
  // session ends.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int last_error = 0;
  // Waits up to 100 ms on the wake descriptor only, so a lasting error is retried ten times a
  // second at most.
  auto back_off = [&] {
    pollfd w{wake_fd_, POLLIN, 0};
    return poll(&w, 1, 100) > 0;  // true: the server is closing
  };
  for (;;) {
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // last_error logs a repeated failure once, until something else happens.
      if (errno != last_error) LogNoThrow(("TCP/IP: poll failed: " + std::string(std::strerror(errno))).c_str());
      last_error = errno;
      if (back_off()) break;
      continue;
    }
    // The wake descriptor is checked first: once Close has written to it, pending connections are
    // left unaccepted.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // The connection went away before it was taken: nothing to report.
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      const bool out_of_descriptors = (err == EMFILE || err == ENFILE) && spare >= 0;
      // The spare descriptor is given up first, so that the log file can
      // be opened for the line.
      if (out_of_descriptors) ::close(spare);
      if (err != last_error)
        LogNoThrow(("TCP/IP: accept failed: " + std::string(std::strerror(err))).c_str());
      last_error = err;
      if (out_of_descriptors) {
        // Takes the waiting connection only to answer it busy and close it, which empties the
        // queue so poll stops firing.
        int late = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (late >= 0) {
          const std::string busy = BusyReply();
          if (!busy.empty()) (void)!::send(late, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          ::close(late);
        }
        // Reopened at once to restore the reserve; if it fails, spare stays negative and this path
        // is skipped later.
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      // Never spin on an error that persists.
      if (back_off()) break;
      continue;
    }
    // A successful accept clears the error so that a later recurrence is logged again.
    last_error = 0;
    try {
      HandleNewConnection(fd);
    } catch (const std::exception& e) {
      // An event handler failed; the listener goes on.
      LogNoThrow(e.what());
    } catch (...) {
      LogNoThrow("Unknown error");
    }
    // Done after each connection, so finished worker threads are joined without waiting for Close.
    ReapWorkers();
  }
  if (spare >= 0) ::close(spare);
}

void TkwServer::HandleNewConnection(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int port = 0;
  std::string address;
  // If getpeername fails, the address stays empty and the port 0.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) address = AddressText(peer, &port);
  auto client = std::make_shared<TClientSocket>(fd, address, port, bound_port_);
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    // Listed before Accept runs, so Accept's counts include this connection.
    connections_.push_back(client);
  }
  bool run = false;
  try {
    // An exception from Accept or its event handler counts as a refusal.
    run = Accept(client);
  } catch (const std::exception& e) {
    LogNoThrow(e.what());
  } catch (...) {
    LogNoThrow("Unknown error");
  }
  // A socket that closed during Accept gets no session either.
  if (run && client->Connected()) {
    StartSession(client);
  } else {
    client->Shutdown();
    RemoveConnection(client);
    ClientDisconnect(*client);
  }
}

bool TkwServer::Accept(const std::shared_ptr<TClientSocket>& client) {
  const std::string& addr = client->RemoteAddress();
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "TCP/IP: Accept port=%d socket handle=%d New connection created. Remote host: [%s]\n", Own().Port,
                client->Handle(), addr.c_str());
  Log(buf);
  // Every accepted connection is counted, refused ones too.
  total_sessions_.fetch_add(1);
  bool refused = false;
  const int max_connections = Own().MaxConnections;
  const int num_same_connections = Own().NumSameConnections;
  // The new connection is already in the list: with MaxConnections 10 the eleventh gives 11 > 10
  // and is refused.
  if (ActiveConnections() > max_connections) {
    std::snprintf(buf, sizeof buf,
                  "TCP/IP: Connection refused - server busy (%d connections). Socket handle=%d Remote host: [%s]\n",
                  max_connections, client->Handle(), addr.c_str());
    Log(buf);
    const std::string busy = BusyReply();
    if (!busy.empty())
      (void)!::send(client->Handle(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    refused = true;
  } else if (FindInTwitList(addr)) {
    std::snprintf(buf, sizeof buf, "TCP/IP: Connection refused by twit condition. Socket handle=%d Remote host: [%s]\n",
                  client->Handle(), addr.c_str());
    Log(buf);
    refused = true;
  } else if (num_same_connections != 0) {
    int count = 0;
    {
      std::lock_guard<std::mutex> g(conn_lock_);
      for (const auto& c : connections_) {
        // Counts this connection too: with NumSameConnections 2 the third open connection from one
        // address is refused. Zero means no limit.
        if (c->Connected() && c->RemoteAddress() == addr && ++count > num_same_connections) {
          refused = true;
          break;
        }
      }
    }
    if (refused) {
      std::snprintf(buf, sizeof buf,
                    "TCP/IP: Connection refused - limit was exhausted. Socket handle=%d Remote host: [%s]\n",
                    client->Handle(), addr.c_str());
      Log(buf);
    }
  }
  if (refused) client->Shutdown();
  // Runs for refused connections too, after their socket is shut down.
  if (OnHostAccept) OnHostAccept(*this, *client);
  return !refused;
}

void TkwServer::ClientDisconnect(const TClientSocket& client) {
  if (OnHostDisconnect) OnHostDisconnect(*this, client);
  Log("TCP/IP: Connection dropped. Remote host: [" + client.RemoteAddress() + "]\n");
}

void TkwServer::RemoveConnection(const std::shared_ptr<TClientSocket>& client) {
  std::lock_guard<std::mutex> g(conn_lock_);
  // Removes by pointer identity; an absent client leaves the list unchanged.
  connections_.remove(client);
}

// ------------------------------------------------------------------ sessions

std::unique_ptr<TkwServerClientThread> TkwServer::CreateClientThread() {
  return std::make_unique<TkwServerClientThread>(*this);
}

void TkwServer::GetThread(TkwServerClientThread& thread) {
  const TServerSettings& own = Own();
  thread.SetTimeOut(own.TimeOutMs);
  thread.SetIdleTimeout(own.IdleTimeout);
  thread.SetLogLevel(own.LogLevel);
  thread.SetHeadersTypeCode(own.HeadersTypeCode);
}

// A failure to create or set up the session closes the connection at once; nothing is queued.
void TkwServer::StartSession(std::shared_ptr<TClientSocket> client) {
  std::unique_ptr<TkwServerClientThread> session;
  try {
    session = CreateClientThread();
    GetThread(*session);
    session->AttachSocket(client);
  } catch (const std::exception& e) {
    LogNoThrow(e.what());
    client->Shutdown();
    RemoveConnection(client);
    ClientDisconnect(*client);
    return;
  }
  std::string failure;
  {
    std::lock_guard<std::mutex> g(pool_lock_);
    queue_.push_back(TJob{std::move(session), client});
    // Enough waiting or starting workers will take every queued job, so one is woken and no thread
    // is made. Example: 1 idle, 0 starting, 1 queued → notify.
    if (idle_workers_ + starting_workers_ >= static_cast<int>(queue_.size())) {
      pool_cv_.notify_one();
      return;
    }
    // The worker is counted only once its thread exists; if the thread
    // cannot be made, the job is taken back and the connection closed, and
    // the pool is as it was.
    try {
      auto worker = std::make_unique<TWorker>();
      TWorker* w = worker.get();
      // Listed before the thread starts, so Close and ReapWorkers always find it.
      workers_.push_back(std::move(worker));
      try {
        if (thread_starter_)
          w->thread = thread_starter_([this, w] { WorkerMain(w); });
        else
          w->thread = std::thread([this, w] { WorkerMain(w); });
      } catch (...) {
        workers_.pop_back();
        throw;
      }
      // Safe to count after the thread exists, because the new thread's first decrement needs
      // pool_lock_, which is still held here.
      ++starting_workers_;
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    // No worker took the job meanwhile: the lock was held throughout.
    queue_.pop_back();
  }
  LogNoThrow(("Unable to start a session thread: " + failure).c_str());
  client->Shutdown();
  RemoveConnection(client);
  ClientDisconnect(*client);
}

void TkwServer::WorkerMain(TWorker* w) {
  const std::string id = std::to_string(static_cast<uint64_t>(gettid()));
  LogNoThrow(("Server thread [ID=" + id + "] starting").c_str());
  std::unique_lock<std::mutex> lk(pool_lock_);
  --starting_workers_;
  ++idle_workers_;
  // Another worker may have taken the job this one was started for: idle
  // workers beyond the cache size are asked to end, as after a job.
  if (queue_.empty() && idle_workers_ - trim_ > Own().ThreadCacheSize) {
    trim_ = idle_workers_ - Own().ThreadCacheSize;
    pool_cv_.notify_all();
  }
  for (;;) {
    // Spurious wakeups are handled by the predicate.
    pool_cv_.wait(lk, [&] { return stopping_ || !queue_.empty() || trim_ > 0; });
    if (queue_.empty()) {
      if (stopping_) {
        --idle_workers_;
        break;
      }
      // Each woken idle worker uses up one trim request, even one that stays.
      --trim_;
      // Decides from the current idle count, so workers that already ended keep the rest from
      // leaving too.
      if (idle_workers_ > Own().ThreadCacheSize) {
        --idle_workers_;
        break;
      }
      continue;
    }
    --idle_workers_;
    TJob job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_workers_;
    // The session runs without pool_lock_, so other workers and StartSession go on meanwhile.
    lk.unlock();
    try {
      job.session->ClientExecute();
    } catch (const std::exception& e) {
      LogNoThrow(e.what());
    } catch (...) {
      LogNoThrow("Unknown error");
    }
    // The session object is destroyed before its socket is shut down and delisted.
    job.session.reset();
    job.client->Shutdown();
    RemoveConnection(job.client);
    try {
      // ClientDisconnect runs user event handlers; an exception there must not end the worker with
      // its counters unbalanced.
      ClientDisconnect(*job.client);
    } catch (...) {
      LogNoThrow("Error in the disconnect event");
    }
    job.client.reset();
    lk.lock();
    --busy_workers_;
    // Instead of going idle, the worker ends when the cache is already full or the server is
    // stopping. With ThreadCacheSize 0 every worker ends after one job.
    if (queue_.empty() && (stopping_ || idle_workers_ >= Own().ThreadCacheSize)) break;
    ++idle_workers_;
    // Idle workers beyond the cache size (left when a finishing worker took
    // the job a new worker was started for) are asked to end.
    if (idle_workers_ - trim_ > Own().ThreadCacheSize) {
      trim_ = idle_workers_ - Own().ThreadCacheSize;
      pool_cv_.notify_all();
    }
  }
  // Set under the lock, so ReapWorkers sees it only after the worker has left the pool counts.
  w->done = true;
  lk.unlock();
  LogNoThrow(("Server thread [ID=" + id + "] stoped").c_str());
}

void TkwServer::ReapWorkers() {
  std::list<std::unique_ptr<TWorker>> done;
  {
    std::lock_guard<std::mutex> g(pool_lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->done) {
        // Finished workers are moved out under the lock and joined after it, since joining may
        // wait for the thread's last log line.
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) {
    if (w->thread.joinable()) w->thread.join();
  }
}

// ------------------------------------------------------- log, twits, counters

void TkwServer::Log(const std::string& line) {
  // A copy of the snapshot pointer keeps the settings alive even if SetSettings replaces them
  // meanwhile.
  const TSettingsSnapshot settings = SettingsSnapshot();
  const TServerSettings& own = (*settings).*slot_;
  // LogLevel 0 skips the time stamp and the event too.
  if (own.LogLevel == 0) return;
  std::string stamped = LogTimeStamp() + line;
  // The event runs before lock_ is taken, so a handler may itself call Log.
  if (OnLogEvent) OnLogEvent(*this, stamped);
  if (own.LogFileName.empty()) return;
  std::lock_guard<std::mutex> g(lock_);
  // The file is opened in append mode for each line, so it may be moved or deleted between lines.
  if (std::FILE* f = std::fopen(own.LogFileName.c_str(), "a")) {
    std::fwrite(stamped.data(), 1, stamped.size(), f);
    std::fclose(f);
  }
}

void TkwServer::LogNoThrow(const char* text) noexcept {
  try {
    Log(std::string(text) + "\n");
  } catch (...) {
    // Out of memory or a failing log handler: the line is lost, the caller
    // (often a catch handler) goes on.
  }
}

bool TkwServer::FindInTwitList(const std::string& address) {
  if (twit_ip_cfg_ == nullptr) return false;
  std::string error;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    try {
      // Refresh and the match share lock_ with the log file, so one list is never read while
      // another thread reloads it.
      twit_ip_cfg_->Refresh();
    } catch (const std::exception& e) {
      error = e.what();  // the list read last time stays in force
    }
    found = TTwitIpCfg::ListMatches(twit_ip_cfg_->TwitIpAddr(), address);
  }
  // Logged after the lock is released, because Log takes lock_ itself and the mutex is not
  // recursive.
  if (!error.empty()) Log(error + "\n");
  return found;
}

void TkwServer::UpdateServerInfo() {
  TServerInfo info;
  // Each count is read under its own lock, so the counts together are not one atomic snapshot.
  info.active_connections = ActiveConnections();
  {
    std::lock_guard<std::mutex> g(pool_lock_);
    info.active_threads = busy_workers_;
    info.idle_threads = idle_workers_;
  }
  info.thread_cache_size = ((*SettingsSnapshot()).*slot_).ThreadCacheSize;
  std::lock_guard<std::mutex> g(lock_);
  info_ = info;
}

TServerInfo TkwServer::ServerInfo() const {
  std::lock_guard<std::mutex> g(lock_);
  return info_;
}

int TkwServer::ActiveConnections() const {
  std::lock_guard<std::mutex> g(conn_lock_);
  // Includes connections still in Accept or being refused, not only running sessions.
  return static_cast<int>(connections_.size());
}

}  // namespace corvane
