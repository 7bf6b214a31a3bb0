#pragma once
// The listening server shared by the three protocols. It listens on one TCP
// port (IPv6 socket accepting IPv4 too), accepts on its own thread, refuses
// twit-listed addresses and addresses over the per-address limit, and runs
// every accepted connection on a session thread taken from a cache of idle
// threads. It also owns the server log and the counters the control panel
// shows.
//
// Threads: the settings snapshot is given before Open (start-up and the
// control panel's Start do it) and not replaced while the server is active. Log, FindInTwitList,
// UpdateServerInfo and the counters may be used from any thread. Open and
// Close are called by the owner's thread (start-up, control panel).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/Settings.h"
#include "server/ClientSocket.h"
#include "server/SessionScript.h"

namespace corvane {

class TTlsServerContext;

class TkwServerClientThread;
class TTwitIpCfg;
class TScriptCfg;

// The local time that begins every log line: "dd.mm.yyyy hh:nn:ss:zzz ".
std::string LogTimeStamp();

// Counts of the session threads, refreshed by UpdateServerInfo.
struct TServerInfo {
  int active_connections = 0;
  int active_threads = 0;
  int idle_threads = 0;
  int thread_cache_size = 0;
};

class TkwServer {
 public:
  // Receives every log line (already prefixed with the time), on the thread
  // that logs; called outside the server's lock.
  using TLogEvent = std::function<void(TkwServer& sender, const std::string& line)>;
  // Called for every accepted connection (refused ones included) on the
  // accept thread, and when a connection ends (on the session's thread, or
  // on the accept thread for a refused one).
  using THostEvent = std::function<void(TkwServer& sender, const TClientSocket& client)>;

  TkwServer();
  virtual ~TkwServer();  // closes the server
  TkwServer(const TkwServer&) = delete;
  TkwServer& operator=(const TkwServer&) = delete;

  // ---- settings (set before Open) ----
  // The configuration snapshot this server runs on and its own listening
  // settings in it (`slot`: which of the six servers it is). Sessions keep
  // the snapshot they were started with. A server starts with defaults.
  void SetSettings(TSettingsSnapshot settings, TServerSlot slot);
  // The same for the server's own slot (the last one given).
  void SetSettings(TSettingsSnapshot settings) { SetSettings(std::move(settings), slot_); }
  const TSettings& Settings() const { return *settings_; }
  // A copy of the snapshot pointer, for threads other than the owner's.
  TSettingsSnapshot SettingsSnapshot() const;
  const TServerSettings& Own() const { return (*settings_).*slot_; }
  TServerSlot Slot() const { return slot_; }

  // Twit list, not owned; nullptr = no twit check.
  TTwitIpCfg* TwitIpCfg() const { return twit_ip_cfg_; }
  void SetTwitIpCfg(TTwitIpCfg* cfg) { twit_ip_cfg_ = cfg; }
  // Script configuration, not owned; read by the script host.
  TScriptCfg* ScriptCfg() const { return script_cfg_; }
  void SetScriptCfg(TScriptCfg* cfg) { script_cfg_ = cfg; }
  // Makes each session's script object (see SessionScript.h).
  const TSessionScriptFactory& ScriptFactory() const { return script_factory_; }
  void SetScriptFactory(TSessionScriptFactory factory) { script_factory_ = std::move(factory); }
  // TLS credentials shared with the other servers; nullptr = no TLS. With
  // them a plain server offers STARTTLS; a server whose settings say
  // ImplicitTls begins every connection with the handshake (NNTPS, POP3S,
  // SMTPS).
  const std::shared_ptr<TTlsServerContext>& TlsContext() const { return tls_context_; }
  void SetTlsContext(std::shared_ptr<TTlsServerContext> context) { tls_context_ = std::move(context); }

  // Starts the thread of a new session worker running `body`; empty (the
  // default): a std::thread. Tests set one that fails, as std::thread does
  // when the system has no thread left to give.
  using TThreadStarter = std::function<std::thread(std::function<void()> body)>;
  void SetThreadStarter(TThreadStarter starter) { thread_starter_ = std::move(starter); }

  TLogEvent OnLogEvent;
  THostEvent OnHostAccept;
  THostEvent OnHostDisconnect;

  // ---- opening and closing ----
  // Binds the Port of the own settings on their ListenAddress (all local interfaces when empty) and starts
  // accepting. Throws TCorvaneError "Unable listen on port <n>: <reason>"
  // when the port cannot be bound or the address is not an IP address; the
  // server stays closed then. Opening an open server does
  // nothing.
  void Open();
  // Stops accepting, ends every client connection and waits for the session
  // threads to finish. Closing a closed server does nothing.
  void Close();
  bool Active() const { return active_; }
  // Open or Close.
  void SetActive(bool active) { active ? Open() : Close(); }
  // The port actually bound (differs from the settings' only when that is 0).
  int BoundPort() const { return bound_port_; }

  // ---- log, twit list, counters ----
  // Writes one line (the caller ends it with "\n"): nothing at LogLevel 0;
  // otherwise prefixed "dd.mm.yyyy hh:nn:ss:zzz ", given to OnLogEvent and
  // appended to LogName under the lock. An unopenable file loses the line.
  void Log(const std::string& line);
  // Log of `text` + "\n" for catch handlers and other places that must not
  // throw: a line that cannot be made or written is lost.
  void LogNoThrow(const char* text) noexcept;
  // True when the general twit list names `address`; refreshes the list
  // (re-read only if its file changed) under the lock. An unreadable list
  // file is logged and counts as no match.
  bool FindInTwitList(const std::string& address);
  // Refreshes the snapshot returned by ServerInfo.
  void UpdateServerInfo();
  TServerInfo ServerInfo() const;
  // Connections accepted since creation, refused ones included.
  uint32_t TotalSessions() const { return total_sessions_.load(); }
  // Connections currently open (sessions running or being refused).
  int ActiveConnections() const;

  // ---- session creation (protocol subclasses override) ----
  // Makes the session object of this server's protocol for one connection.
  // The base makes a bare TkwServerClientThread (it reads commands and
  // answers none). Called on the accept thread.
  virtual std::unique_ptr<TkwServerClientThread> CreateClientThread();
  // The line a connection over MaxConnections gets before it is closed
  // (with its line end); the base sends nothing.
  virtual std::string BusyReply() const { return std::string(); }
  // Copies the server's settings into a new session: time-out, idle
  // time-out, log level, header coding. Subclasses that hand
  // more settings to their sessions override it and call the base first.
  // Tests call it to prepare a session they run on a socketpair.
  virtual void GetThread(TkwServerClientThread& thread);

 protected:
  // The server's own slot with its built-in defaults (the protocol's port).
  void SetDefaultSettings(TServerSlot slot, int port);
  // Called by SetSettings after the snapshot is replaced (the server is
  // closed), for what a subclass derives from it.
  virtual void SettingsChanged() {}

  // Accept checks for one new connection (already in the connection list):
  // log, count, twit and limit refusal, OnHostAccept. True = run a session.
  virtual bool Accept(const std::shared_ptr<TClientSocket>& client);
  // A connection ended: OnHostDisconnect, then the "dropped" log line.
  virtual void ClientDisconnect(const TClientSocket& client);

 private:
  struct TWorker;
  struct TJob {
    std::unique_ptr<TkwServerClientThread> session;
    std::shared_ptr<TClientSocket> client;
  };
  void AcceptLoop();
  void HandleNewConnection(int fd);
  void StartSession(std::shared_ptr<TClientSocket> client);
  void WorkerMain(TWorker* worker);
  void RemoveConnection(const std::shared_ptr<TClientSocket>& client);
  void ReapWorkers();

  mutable std::mutex settings_lock_;  // guards settings_ for SettingsSnapshot
  TSettingsSnapshot settings_;
  TServerSlot slot_ = &TSettings::NNTP;
  TTwitIpCfg* twit_ip_cfg_ = nullptr;
  TScriptCfg* script_cfg_ = nullptr;
  TSessionScriptFactory script_factory_;
  std::shared_ptr<TTlsServerContext> tls_context_;
  TThreadStarter thread_starter_;

  // Guards the log file, the twit list and the info snapshot.
  mutable std::mutex lock_;
  TServerInfo info_;
  std::atomic<uint32_t> total_sessions_{0};

  bool active_ = false;
  int bound_port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accept loop
  std::thread accept_thread_;

  // Connections and session threads.
  mutable std::mutex conn_lock_;
  std::list<std::shared_ptr<TClientSocket>> connections_;

  std::mutex pool_lock_;
  std::condition_variable pool_cv_;
  std::list<TJob> queue_;
  std::list<std::unique_ptr<TWorker>> workers_;
  int idle_workers_ = 0;
  int starting_workers_ = 0;  // threads made but not yet waiting for jobs
  int busy_workers_ = 0;
  int trim_ = 0;  // idle workers asked to end
  bool stopping_ = false;
};

}  // namespace corvane
