#include "app/ControlPanel.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>

#include "Version.h"
#include "script/kwScriptControl.h"
#include "platform/Error.h"

namespace corvane {
namespace {

struct TServerEntry {
  TServerId id;
  const char* key;      // in URLs and JSON
  const char* caption;  // the tab's caption
};
constexpr TServerEntry kServers[] = {{sidNNTP, "nntp", "NNTP"}, {sidSMTP, "smtp", "SMTP"}, {sidPOP3, "pop3", "POP3"}};

const char* kJson = "application/json";
const char* kTokenHeader = "X-Corvane-Token";
// Largest request body any route accepts.
constexpr size_t kMaxRequestBody = 4096;

std::string NewToken() {
  std::random_device rd;
  std::string token;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) token += hex[v & 15];
  }
  return token;
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Texts in the JSON may hold 8-bit bytes that are not UTF-8 (an error
// naming a file): those become U+FFFD instead of failing the request.
std::string JsonText(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// JSON placed inside a <script> element must not contain "</".
std::string ScriptJson(const nlohmann::json& j) {
  std::string s = JsonText(j);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/') out += '\\';
  }
  return out;
}

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) s.replace(p, what.size(), with);
}

bool IsLoopbackAddress(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

void SendJson(httplib::Response& res, const nlohmann::json& j, int status = 200) {
  res.status = status;
  res.set_content(JsonText(j), kJson);
}

}  // namespace

// ------------------------------------------------------------ connected hosts

void TConnectedHosts::Add(TServerId id, const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  lists_[id].push_back(address);
}

void TConnectedHosts::Remove(TServerId id, const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  auto& list = lists_[id];
  auto it = std::find(list.begin(), list.end(), address);
  if (it != list.end()) list.erase(it);
}

std::vector<std::string> TConnectedHosts::List(TServerId id) const {
  std::lock_guard<std::mutex> g(lock_);
  return lists_[id];
}

// -------------------------------------------------------------------- panel

TControlPanel::TControlPanel(TServiceHost& host, std::string title, bool timer)
    : host_(host), title_(std::move(title)), timer_(timer), token_(NewToken()) {
  for (const auto& s : kServers) {
    TServerId id = s.id;
    host_.Server(id).OnHostAccept = [this, id](TkwServer&, const TClientSocket& c) {
      hosts_.Add(id, c.RemoteAddress());
    };
    host_.Server(id).OnHostDisconnect = [this, id](TkwServer&, const TClientSocket& c) {
      hosts_.Remove(id, c.RemoteAddress());
    };
  }
}

TControlPanel::~TControlPanel() {
  Close();
  host_.Stop();
  for (const auto& s : kServers) {
    host_.Server(s.id).OnHostAccept = nullptr;
    host_.Server(s.id).OnHostDisconnect = nullptr;
  }
}

bool TControlPanel::IsLoopbackHost(const std::string& host) {
  std::string name;
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    if (end == std::string::npos) return false;
    name = host.substr(1, end - 1);
  } else {
    name = host.substr(0, host.find(':'));
  }
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

nlohmann::json TControlPanel::ServerStatus(TServerId id) {
  TkwServer& server = host_.Server(id);
  server.UpdateServerInfo();
  TServerInfo info = server.ServerInfo();
  const auto& entry = kServers[id];
  nlohmann::json j;
  j["caption"] = entry.caption;
  j["active"] = server.Active();
  j["port"] = server.Active() ? server.BoundPort() : server.Own().Port;
  j["active_threads"] = info.active_threads;
  j["idle_threads"] = info.idle_threads;
  j["thread_cache_size"] = info.thread_cache_size;
  j["active_connections"] = info.active_connections;
  j["total_sessions"] = server.TotalSessions();
  j["hosts"] = hosts_.List(id);
  return j;
}

nlohmann::json TControlPanel::Status() {
  std::lock_guard<std::mutex> g(action_lock_);
  nlohmann::json j;
  j["title"] = title_;
  j["timer"] = timer_;
  for (const auto& s : kServers) j["servers"][s.key] = ServerStatus(s.id);
  return j;
}

std::string TControlPanel::StartServer(TServerId id) {
  std::lock_guard<std::mutex> g(action_lock_);
  if (host_.Server(id).Active()) return "";
  try {
    host_.StartServer(id);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void TControlPanel::StopServer(TServerId id) {
  std::lock_guard<std::mutex> g(action_lock_);
  host_.StopServer(id);
}

std::string TControlPanel::Page() {
  std::string page = kControlPanelPage;
  ReplaceAll(page, "@TITLE@", HtmlEscape(title_));
  ReplaceAll(page, "@TOKEN@", token_);
  ReplaceAll(page, "@TIMER@", timer_ ? "true" : "false");
  ReplaceAll(page, "@STATE@", ScriptJson(Status()));
  return page;
}

// The token comes in a header (the page's requests) or as the form field
// "token" (the body is parsed by then, so this runs in the handlers).
bool TControlPanel::Authorised(const httplib::Request& req, httplib::Response& res) const {
  std::string token = req.has_header(kTokenHeader) ? req.get_header_value(kTokenHeader) : req.get_param_value("token");
  if (SameToken(token, token_)) return true;
  SendJson(res, {{"error", "Missing or wrong token"}}, 403);
  return false;
}

void TControlPanel::Open(const std::string& address, int port) {
  if (http_) return;
  auto fail = [&](int err) {
    http_.reset();
    throw TCorvaneError("Unable listen on port " + std::to_string(port) + ": " + std::strerror(err),
                        ErrorKind::kIOError);
  };
  if (port < 0 || port > 65535) fail(EINVAL);
  loopback_only_ = IsLoopbackAddress(address);
  http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *http_;
  // One request per connection: Close then never waits for an idle
  // keep-alive connection of a browser.
  http.set_keep_alive_max_count(1);
  // No route takes more than a token and a few form fields: a larger body
  // is refused (413) without being kept, whatever page sends it.
  http.set_payload_max_length(kMaxRequestBody);

  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    std::string host = req.get_header_value("Host");
    if (loopback_only_ && !host.empty() && !IsLoopbackHost(host)) {
      SendJson(res, {{"error", "Host not allowed"}}, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A compressed body would be inflated before any limit applies; none of
    // the routes needs one. Checked before the body is read.
    if (req.has_header("Content-Encoding")) {
      SendJson(res, {{"error", "Content-Encoding not accepted"}}, 415);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The length limit is checked against Content-Length; a chunked body
    // would be read whole first.
    if (req.has_header("Transfer-Encoding")) {
      SendJson(res, {{"error", "Content-Length required"}}, 411);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page(), "text/html; charset=utf-8");
  });
  http.Get("/status", [this](const httplib::Request&, httplib::Response& res) { SendJson(res, Status()); });
  http.Post(R"(/servers/(nntp|smtp|pop3)/(start|stop))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorised(req, res)) return;
    TServerId id = sidNNTP;
    for (const auto& s : kServers)
      if (req.matches[1] == s.key) id = s.id;
    std::string error;
    if (req.matches[2] == "start")
      error = StartServer(id);
    else
      StopServer(id);
    nlohmann::json j = Status();
    if (!error.empty()) j["error"] = error;
    SendJson(res, j, error.empty() ? 200 : 409);
  });
  http.Post("/close", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorised(req, res)) return;
    SendJson(res, {{"closing", true}});
    if (OnCloseServers) OnCloseServers();
  });

  errno = 0;
  if (port == 0) {
    int bound = http.bind_to_any_port(address);
    if (bound < 0) fail(errno ? errno : EADDRNOTAVAIL);
    bound_port_ = bound;
  } else {
    if (!http.bind_to_port(address, port)) fail(errno ? errno : EADDRNOTAVAIL);
    bound_port_ = port;
  }
  serve_ended_ = false;
  thread_ = std::thread([this] { Serve(); });
  // stop() only takes effect once the server runs: wait for that here so
  // that a Close right after Open cannot be lost.
  while (!http.is_running() && !serve_ended_.load()) std::this_thread::yield();
}

void TControlPanel::Serve() {
  http_->listen_after_bind();
  serve_ended_ = true;
}

void TControlPanel::Close() {
  if (!http_) return;
  http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}

// ------------------------------------------------------------- desktop mode

void RunDesktop(TServiceHost& host, const std::string& config, bool timer, const sigset_t& stop_signals) {
  TControlPanel panel(host, std::string(CORVANE_INTERNAL_NAME) + " " + CORVANE_VERSION, timer);
  host.Start(config);
  const std::string address = host.Settings()->Panel.Address;
  const int port = host.Settings()->Panel.Port;
  // "Close servers" ends the process the way SIGTERM does.
  panel.OnCloseServers = [] { kill(getpid(), SIGTERM); };
  panel.Open(address, port);
  std::string url_host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::cout << CORVANE_INTERNAL_NAME << ' ' << CORVANE_VERSION << ": NNTP port " << host.NNTP().BoundPort()
            << ", SMTP port " << host.SMTP().BoundPort() << ", POP3 port " << host.POP3().BoundPort()
            << ", control panel http://" << url_host << ':' << panel.BoundPort() << '/' << std::endl;
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  TkwScriptControl::StopAllScripts();
  panel.Close();
  host.Stop();
}

}  // namespace corvane
