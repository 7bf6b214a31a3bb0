#include "app/Startup.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>

#include "Version.h"
#include "app/ConfigCheck.h"
#include "app/ControlPanel.h"
#include "app/ServerConfig.h"
#include "config/Keys.h"
#include "script/kwScriptControl.h"
#include "platform/Error.h"
#include "text/CharCase.h"

namespace corvane {
namespace {

// A configuration file that is only opened, to find out at start-up whether
// it can be read at all (the sessions read it for themselves).
class TFileCheckCfg : public TCustomCfg {
 protected:
  void Clear() override {}
  void ImportCfgLine(char*) override {}
};

// Throws "<key>: Unable open file '<path>'" when the file cannot be read.
void CheckReadable(const std::string& key, const std::string& path) {
  TFileCheckCfg check;
  try {
    check.SetPath(path);
  } catch (const TCorvaneError& e) {
    throw TCorvaneError(key + ": " + e.what(), e.Kind());
  }
}

std::string ExecutablePath(const char* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.string();
  return std::filesystem::absolute(argv0, ec).string();
}

// One line "dd.mm.yyyy hh:nn:ss:zzz message", as in the servers' logs.
void AppendDebugLog(const std::string& dir, const std::string& message) {
  std::string path = (std::filesystem::path(dir) / "brel_debug.log").string();
  if (std::FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs((LogTimeStamp() + message + "\n").c_str(), f);
    std::fclose(f);
  }
}

const char* kUsage =
    "usage: corvane [-c FILE | --config FILE] [Win9X [notimer]]\n"
    "       corvane --check-config [-c FILE]\n"
    "       corvane --version | --help\n";

// The upper-cased name of a switch word: "Win9X", "-win9x" and "/WIN9X" all
// give "WIN9X" (the usage text and the README write it without a prefix).
std::string SwitchName(const std::string& a) {
  bool prefixed = !a.empty() && (a[0] == '-' || a[0] == '/');
  return UpperCase1251(prefixed ? a.substr(1) : a);
}

// The port key of a server's implicit-TLS twin.
const char* TlsPortKey(TServerId id) {
  switch (id) {
    case sidNNTP:
      return "NNTPSPort";
    case sidSMTP:
      return "SMTPSPort";
    case sidPOP3:
      break;
  }
  return "POP3SPort";
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--config") {
      if (i + 1 >= args.size()) throw TCorvaneError("Option " + a + " needs a file name", ErrorKind::kInvalidArgument);
      cl.config = args[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      cl.config = a.substr(9);
    } else if (a == "--check-config") {
      cl.check_config = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == "--help" || a == "-h") {
      cl.help = true;
    } else if (SwitchName(a) == "WIN9X") {
      cl.win9x = true;
    } else if (SwitchName(a) == "NOTIMER") {
      cl.notimer = true;
    } else {
      throw TCorvaneError("Unknown argument '" + a + "'", ErrorKind::kInvalidArgument);
    }
  }
  if (cl.config.empty() && std::find(args.begin(), args.end(), std::string("-c")) != args.end())
    throw TCorvaneError("Option -c needs a file name", ErrorKind::kInvalidArgument);
  return cl;
}

std::string DefaultConfigPath(const std::string& exe_path) {
  std::filesystem::path p(exe_path);
  p.replace_extension(".cfg");
  return p.string();
}

TServiceHost::~TServiceHost() { Stop(); }

void TServiceHost::Start(const std::string& config_path) {
  main_cfg_.SetPath(config_path);
  nntp_twits_.SetPath(config_path);
  smtp_twits_.SetPath(config_path);
  pop3_twits_.SetPath(config_path);
  // Script bindings (WSHFUNCTION lines), shared by the three servers; each
  // server makes its sessions' script objects with its default factory.
  script_cfg_.SetPath(config_path);

  settings_ = LoadSettingsSnapshot(main_cfg_);

  // The area file and the users file must be readable before anything opens.
  CheckReadable(settings_->News.AreaFileKey, settings_->News.AreaFile);
  if (!settings_->Node.UsersCfg.empty()) CheckReadable("UsersCfg", settings_->Node.UsersCfg);

  tls_ = MakeTlsContext(settings_->Tls);
  for (TServerId id : {sidNNTP, sidSMTP, sidPOP3}) Configure(id);
  // Serials are shared by NNTP and SMTP; a missing or damaged state file
  // is reported in the debug log beside the configuration.
  const std::string dir = std::filesystem::path(config_path).parent_path().string();
  ConfigureMsgIdSerial(TMsgIdSerial::Process(), settings_->Node, dir);
  TMsgIdSerial::Process().SetLog([dir](const std::string& line) { AppendDebugLog(dir, line.substr(0, line.find('\n'))); });
  nntp_.SetTwitIpCfg(&nntp_twits_);
  smtp_.SetTwitIpCfg(&smtp_twits_);
  pop3_.SetTwitIpCfg(&pop3_twits_);
  nntps_twits_.SetPath(config_path);
  smtps_twits_.SetPath(config_path);
  pop3s_twits_.SetPath(config_path);
  nntps_.SetTwitIpCfg(&nntps_twits_);
  smtps_.SetTwitIpCfg(&smtps_twits_);
  pop3s_.SetTwitIpCfg(&pop3s_twits_);
  for (TServerId id : {sidNNTP, sidSMTP, sidPOP3}) {
    Server(id).SetScriptCfg(&script_cfg_);
    TlsServer(id).SetScriptCfg(&script_cfg_);
  }

  try {
    for (TServerId id : {sidNNTP, sidSMTP, sidPOP3}) Open(id);
  } catch (...) {
    Stop();
    throw;
  }
}

void TServiceHost::Stop() {
  for (TServerId id : {sidNNTP, sidSMTP, sidPOP3}) StopServer(id);
}

TkwServer& TServiceHost::Server(TServerId id) {
  switch (id) {
    case sidNNTP:
      return nntp_;
    case sidSMTP:
      return smtp_;
    case sidPOP3:
      break;
  }
  return pop3_;
}

TkwServer& TServiceHost::TlsServer(TServerId id) {
  switch (id) {
    case sidNNTP:
      return nntps_;
    case sidSMTP:
      return smtps_;
    case sidPOP3:
      break;
  }
  return pop3s_;
}

void TServiceHost::Configure(TServerId id) {
  static constexpr TServerSlot kPlain[] = {&TSettings::NNTP, &TSettings::SMTP, &TSettings::POP3};
  static constexpr TServerSlot kTwin[] = {&TSettings::NNTPS, &TSettings::SMTPS, &TSettings::POP3S};
  Server(id).SetSettings(settings_, kPlain[id]);
  Server(id).SetTlsContext(tls_);
  TkwServer& twin = TlsServer(id);
  twin.SetSettings(settings_, kTwin[id]);
  twin.SetTlsContext(tls_);
}

void TServiceHost::Open(TServerId id) {
  Server(id).Open();
  if (tls_ && Server(id).Own().TlsPort) TlsServer(id).Open();
}

void TServiceHost::StartServer(TServerId id) {
  main_cfg_.Refresh();
  settings_ = LoadSettingsSnapshot(main_cfg_);
  Configure(id);
  try {
    Open(id);
  } catch (...) {
    StopServer(id);
    throw;
  }
}

void TServiceHost::StopServer(TServerId id) {
  Server(id).Close();
  TlsServer(id).Close();
}

int RunCorvane(int argc, char** argv) {
  TCommandLine cl;
  try {
    cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "corvane: " << e.what() << '\n' << kUsage;
    return 2;
  }
  if (cl.help) {
    std::cout << kUsage;
    return 0;
  }
  if (cl.version) {
    std::cout << CORVANE_INTERNAL_NAME << ' ' << CORVANE_VERSION << '\n';
    return 0;
  }

  std::error_code ec;
  std::string config = cl.config.empty() ? DefaultConfigPath(ExecutablePath(argv[0])) : cl.config;
  config = std::filesystem::absolute(config, ec).lexically_normal().string();
  std::string dir = std::filesystem::path(config).parent_path().string();

  if (cl.check_config) {
    // Relative paths are taken from the configuration's folder, as when the
    // servers run.
    if (chdir(dir.c_str()) != 0) {
      std::cout << config << ": error: Unable open file '" << config << "'\n1 error(s), 0 warning(s)\n";
      return 1;
    }
    return ReportProblems(CheckConfiguration(config), std::cout);
  }

  // Signals are taken by sigwait below; block them before any thread starts
  // so that no server thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto host = std::make_unique<TServiceHost>();
  try {
    // Relative paths in the configuration are relative to its directory.
    if (chdir(dir.c_str()) != 0) throw TCorvaneError("Unable open file '" + config + "'", ErrorKind::kNotFound);
    if (cl.win9x) {
      RunDesktop(*host, config, !cl.notimer, stop_signals);
      return 0;
    }
    host->Start(config);
  } catch (const std::exception& e) {
    AppendDebugLog(dir, e.what());
    std::cerr << "corvane: " << e.what() << '\n';
    return 1;
  }
  std::cout << CORVANE_INTERNAL_NAME << ' ' << CORVANE_VERSION << ": NNTP port " << host->NNTP().BoundPort()
            << ", SMTP port " << host->SMTP().BoundPort() << ", POP3 port " << host->POP3().BoundPort();
  for (TServerId id : {sidNNTP, sidSMTP, sidPOP3}) {
    const TkwServer& twin = host->TlsServer(id);
    if (twin.Active()) std::cout << ", " << std::string(TlsPortKey(id), 5) << " port " << twin.BoundPort();
  }
  std::cout << std::endl;

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  // A hook still running must not hold the sessions (and the stop) up.
  TkwScriptControl::StopAllScripts();
  host->Stop();
  return 0;
}

}  // namespace corvane
