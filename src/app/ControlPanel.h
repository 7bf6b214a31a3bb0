#pragma once
// Desktop mode's control panel: a web page served on loopback that shows
// each server's counters and connected client addresses and has Start and
// Stop controls per server and a "Close servers" control.
//
// Requests: GET / (the page), GET /status (the figures as JSON), POST
// /servers/{nntp,smtp,pop3}/{start,stop} and POST /close. Every POST must
// carry the token generated when the panel is made (header X-Corvane-Token
// or form field "token"); the page has it embedded, another site's page
// cannot read it, so it cannot drive the servers from the same browser.
// While bound to a loopback address, requests whose Host header names
// anything but a loopback host are refused too (a hostile name resolved to
// 127.0.0.1 would otherwise read the page and its token).
#include <signal.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Startup.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace corvane {

// The page, with the placeholders @TITLE@, @TOKEN@, @TIMER@ and @STATE@.
extern const char kControlPanelPage[];

// The client addresses connected to each server, one entry per connection
// (two connections from one address give two entries). Filled from the
// servers' accept and disconnect events on their threads, read by the
// panel's request threads.
class TConnectedHosts {
 public:
  void Add(TServerId id, const std::string& address);
  // Removes the first entry equal to address, if any.
  void Remove(TServerId id, const std::string& address);
  std::vector<std::string> List(TServerId id) const;

 private:
  mutable std::mutex lock_;
  std::array<std::vector<std::string>, 3> lists_;
};

class TControlPanel {
 public:
  // Hooks the host's servers' accept and disconnect events: make the panel
  // before the host opens its servers. `timer` false ("notimer") keeps the
  // page's figures at those of the page load.
  TControlPanel(TServiceHost& host, std::string title, bool timer);
  // Stops serving the page, then closes the host's servers (their events
  // lead here).
  ~TControlPanel();
  TControlPanel(const TControlPanel&) = delete;
  TControlPanel& operator=(const TControlPanel&) = delete;

  // Binds address:port (port 0: any free port) and serves on a thread of
  // its own. Throws TCorvaneError "Unable listen on port <n>: <reason>".
  void Open(const std::string& address, int port);
  // Stops serving; waits for the requests in progress.
  void Close();
  int BoundPort() const { return bound_port_; }
  const std::string& Token() const { return token_; }

  // Called once, on a request thread, after "Close servers" was answered.
  std::function<void()> OnCloseServers;

  // ---- what the requests do (public for the tests) ----
  // Every server's caption, state and counters and the title.
  nlohmann::json Status();
  // Start: refresh the configuration, apply the server's keys, open it.
  // Returns the error text of a failed start ("" on success); the server
  // stays closed then.
  std::string StartServer(TServerId id);
  void StopServer(TServerId id);
  // The page with title, token, timer switch and current figures filled in.
  std::string Page();
  // True when `host` (a Host header) may reach a panel bound to the
  // loopback address: 127.0.0.1, [::1] or localhost, with any port.
  static bool IsLoopbackHost(const std::string& host);

 private:
  nlohmann::json ServerStatus(TServerId id);  // action_lock_ held
  void Serve();
  // True when the POST carries the token; otherwise answers 403.
  bool Authorised(const httplib::Request& req, httplib::Response& res) const;

  TServiceHost& host_;
  std::string title_;
  bool timer_;
  std::string token_;
  TConnectedHosts hosts_;
  // Serialises Start, Stop and the reading of the servers' properties.
  std::mutex action_lock_;
  bool loopback_only_ = true;
  int bound_port_ = 0;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::atomic<bool> serve_ended_{false};
};

// Desktop mode: the host's servers are started from `config`, the panel is
// opened on ControlAddress:ControlPort (default 127.0.0.1:8119) and the
// process runs until SIGTERM, SIGINT or "Close servers". Throws the first
// start-up error (after closing what was opened).
void RunDesktop(TServiceHost& host, const std::string& config, bool timer, const sigset_t& stop_signals);

}  // namespace corvane
