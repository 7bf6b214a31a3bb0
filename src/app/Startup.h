#pragma once
// Start-up of the gateway in service mode: the command line, the main
// configuration's path, the configuration objects, the three servers, and
// the clean stop on SIGTERM/SIGINT.
#include <memory>
#include <string>
#include <vector>

#include "script/ScriptCfg.h"
#include "config/TextCfg.h"
#include "comp/kwFTNPlus/kwBrelNNTPServer.h"
#include "comp/kwFTNPlus/kwBrelPOP3Server.h"
#include "comp/kwFTNPlus/kwBrelSMTPServer.h"
#include "server/TwitIpCfg.h"

namespace corvane {

struct TCommandLine {
  std::string config;  // -c FILE / --config FILE; empty = the default path
  bool win9x = false;  // desktop mode
  bool notimer = false;
  bool version = false;
  bool help = false;
  bool check_config = false;  // --check-config
};

// Switches are recognised with "-" or "/" in front or none, without regard
// to case ("Win9X", "/win9x", "-NoTimer"); "-c FILE", "--config FILE", "--config=FILE",
// "--version", "--help", "--check-config". Throws TCorvaneError (kInvalidArgument) on anything
// else.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The executable's path with the extension of its file name replaced by
// ".cfg", or ".cfg" appended when it has none.
std::string DefaultConfigPath(const std::string& exe_path);

// The three gateway servers of one process, in start-up order.
enum TServerId { sidNNTP = 0, sidSMTP = 1, sidPOP3 = 2 };

// The configuration objects and the three servers of one process. Each
// server has its own twit list object (they are refreshed under each
// server's own lock).
class TServiceHost {
 public:
  TServiceHost() = default;
  ~TServiceHost();  // closes the servers
  TServiceHost(const TServiceHost&) = delete;
  TServiceHost& operator=(const TServiceHost&) = delete;

  // Reads the main configuration (an absolute path) into one settings
  // snapshot, checks the area file and the users file, gives the snapshot to
  // the servers, reads the TLS credentials, attaches the twit lists and opens the
  // servers in that order, each followed by its TLS twin when configured.
  // Throws the first error ("AreasCfg: Unable open file '...'", "Unable
  // listen on port ..."); servers opened before it are closed again.
  void Start(const std::string& config_path);
  // Closes the servers (NNTP, SMTP, POP3 and their TLS twins).
  void Stop();

  // Starts one server again after Start: refreshes the main configuration
  // (re-read only if the file changed), loads the settings anew and gives
  // the server that snapshot, and opens it, with its TLS twin when that is configured. Throws what those throw ("Unable open file '...'",
  // "Unable listen on port ..."); the server stays closed then. Call only
  // while that server is closed, from one thread at a time.
  void StartServer(TServerId id);
  // Closes one server and its TLS twin; their sessions end.
  void StopServer(TServerId id);

  TkwServer& Server(TServerId id);
  // The implicit-TLS server beside a plain one (NNTPS, SMTPS, POP3S); open
  // when its port key is present and a certificate is configured.
  TkwServer& TlsServer(TServerId id);

  TTextCfg& MainCfg() { return main_cfg_; }
  // The settings of the last Start or StartServer.
  const TSettingsSnapshot& Settings() const { return settings_; }
  TkwBrelNNTPServer& NNTP() { return nntp_; }
  TkwBrelSMTPServer& SMTP() { return smtp_; }
  TkwBrelPOP3Server& POP3() { return pop3_; }

 private:
  // Gives one server and its TLS twin the current settings.
  void Configure(TServerId id);
  // Opens the server, then its TLS twin when configured.
  void Open(TServerId id);

  TTextCfg main_cfg_;
  TSettingsSnapshot settings_;
  TTwitIpCfg nntp_twits_, smtp_twits_, pop3_twits_;
  TTwitIpCfg nntps_twits_, smtps_twits_, pop3s_twits_;
  std::shared_ptr<TTlsServerContext> tls_;
  TScriptCfg script_cfg_;
  TkwBrelNNTPServer nntp_;
  TkwBrelSMTPServer smtp_;
  TkwBrelPOP3Server pop3_;
  TkwBrelNNTPServer nntps_{nntp_.Bases()};  // the plain server's bases, not a second copy
  TkwBrelSMTPServer smtps_;
  TkwBrelPOP3Server pop3s_;
};

// The whole program: parses the command line, changes to the configuration
// file's directory, starts the servers, waits for SIGTERM or SIGINT, stops
// them and returns 0. An error that escapes start-up is appended to
// brel_debug.log in that directory, printed to standard error, and gives
// exit status 1 (2 for a bad command line). With --check-config it only
// checks the configuration, prints the problems and exits 1 when any is an
// error.
int RunCorvane(int argc, char** argv);

}  // namespace corvane
