#include "app/ServerConfig.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>

#include "platform/Error.h"
#include "text/Recode.h"

namespace corvane {
namespace {

bool Flag(const TTextCfg& cfg, const char* key) { return cfg.ExistParam(key) > 0; }

// ThreadTimeout is given in seconds; the servers take milliseconds. Large
// values saturate instead of overflowing.
int TimeOutMs(const TTextCfg& cfg) {
  int64_t ms = static_cast<int64_t>(cfg.ParamAsInt("ThreadTimeout")) * 1000;
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

THeadersTypeCode HeadersType(const TTextCfg& cfg) {
  return Flag(cfg, "PlainTextInHeaders") ? htcPlain : htcQuotedPrintable;
}

// What every server takes alike: the idle time-out, the connection cap
// and the listen address of this protocol.
void ConfigureListener(TkwServer& s, const TTextCfg& cfg, const std::string& proto) {
  s.SetIdleTimeout(Flag(cfg, "IdleTimeout") ? cfg.ParamAsInt("IdleTimeout") : TkwServer::kDefaultIdleTimeout);
  s.SetMaxConnections(cfg.ParamAsInt("MaxConnections"));
  s.SetListenAddress(cfg.ParamAsString(proto + "Address"));
}

}  // namespace

std::shared_ptr<TTlsServerContext> MakeTlsContext(const TTextCfg& cfg) {
  std::string certificate = cfg.ParamAsString("TLSCertificateFile");
  std::string key = cfg.ParamAsString("TLSKeyFile");
  if (certificate.empty() && key.empty()) return nullptr;
  return std::make_shared<TTlsServerContext>(certificate, key);
}

TAreaFileChoice ChooseAreaFile(const TTextCfg& cfg) {
  TAreaFileChoice c;
  c.name = cfg.ParamAsString("AreasCfg");
  if (c.name.empty()) c.name = cfg.ParamAsString("SquishCfg");
  if (c.name.empty()) {
    c.name = cfg.ParamAsString("FastechoCfg");
    c.type = acFastEcho;
  } else {
    c.type = acSquish;
  }
  return c;
}

void ConfigureNNTPServer(TkwBrelNNTPServer& s, const TTextCfg& cfg) {
  s.SetLogName(cfg.ParamAsString("NNTPLogFileName"));
  s.SetLogLevel(cfg.ParamAsInt("NNTPLogLevel"));
  s.SetPort(cfg.ParamAsInt("NNTPPort"));
  ConfigureListener(s, cfg, "NNTP");
  s.SetTimeOut(TimeOutMs(cfg));
  s.SetThreadCacheSize(cfg.ParamAsInt("ThreadCacheSize"));
  s.SetDefaultAddres(cfg.ParamAsString("Address"));
  s.SetPktOrigAddress(cfg.ParamAsString("PktOrigAddress"));
  s.SetDefaultGroups(cfg.ParamAsString("DefaultGroups"));
  s.SetDefaultROGroups(cfg.ParamAsString("DefaultROGroups"));
  s.SetPktDir(cfg.ParamAsString("PktDir"));
  s.SetPostFlag(cfg.ParamAsString("PostFlag"));
  s.SetTearLine(cfg.ParamAsString("TearLine"));
  s.SetTryFoundTo(Flag(cfg, "NNTPTryFoundTo"));
  s.SetNeedSeenBy(Flag(cfg, "NeedSeenBy"));
  s.SetDescriptionsInAnsi(Flag(cfg, "NNTPDescriptionsInAnsi"));
  if (std::string charset = cfg.ParamAsString("NNTPDefaultCharset"); !charset.empty()) {
    TTranslitMode mode = tmKoi;
    if (!TranslitModeOfCharset(charset, &mode))
      throw TCorvaneError("NNTPDefaultCharset: not one of koi8-r, windows-1251, ibm866, utf-8: " + charset,
                          ErrorKind::kInvalidArgument);
    s.SetDefaultTranslit(mode);
  }
  s.SetHeadersTypeCode(HeadersType(cfg));
  s.SetOrigin(cfg.ParamAsString("Origin"));
  s.SetDefaultInternetGate(cfg.ParamAsString("DefaultInternetGate"));
  s.SetNumSameConnections(cfg.ParamAsInt("NNTPNumSameConnections"));
  s.SetTlsRequiredForAuth(Flag(cfg, "TLSRequiredForAuth"));
  s.SetAreasMasquerade(cfg.ParamAsString("AreasMasquerade"));
  std::string delimiter = cfg.ParamAsString("NameDelimiter");
  if (!delimiter.empty()) s.SetNameDelimiter(delimiter[0]);
  s.SetScriptingEnable(Flag(cfg, "EnableWshSupport"));
  s.SetWshTimeout(cfg.ParamAsInt("WshTimeout"));
  TAreaFileChoice areas = ChooseAreaFile(cfg);
  s.SetSquishCfgName(areas.name);
  s.SetAreasConfigType(areas.type);
  s.SetUsersCfgName(cfg.ParamAsString("UsersCfg"));
  s.SetPlainFido(Flag(cfg, "PlainFido"));
}

void ConfigureSMTPServer(TkwBrelSMTPServer& s, const TTextCfg& cfg) {
  s.SetRemoteReadRequestFlags(cfg.ParamAsString("RemoteReadRequestFlags"));
  s.SetRemoteRequest(cfg.ParamAsString("RemoteRequest"));
  s.SetUsersCfgName(cfg.ParamAsString("UsersCfg"));
  s.SetLogName(cfg.ParamAsString("SMTPLogFileName"));
  s.SetLogLevel(cfg.ParamAsInt("SMTPLogLevel"));
  s.SetPort(cfg.ParamAsInt("SMTPPort"));
  ConfigureListener(s, cfg, "SMTP");
  s.SetTimeOut(TimeOutMs(cfg));
  s.SetThreadCacheSize(cfg.ParamAsInt("ThreadCacheSize"));
  s.SetDefaultAddres(cfg.ParamAsString("Address"));
  s.SetPktOrigAddress(cfg.ParamAsString("PktOrigAddress"));
  s.SetPktDir(cfg.ParamAsString("PktDir"));
  s.SetPostFlag(cfg.ParamAsString("PostFlag"));
  s.SetTearLine(cfg.ParamAsString("TearLine"));
  s.SetOrigin(cfg.ParamAsString("Origin"));
  s.SetDefaultInternetGate(cfg.ParamAsString("DefaultInternetGate"));
  s.SetNumSameConnections(cfg.ParamAsInt("SMTPNumSameConnections"));
  s.SetTlsRequiredForAuth(Flag(cfg, "TLSRequiredForAuth"));
  s.SetForceINTL(Flag(cfg, "ForceINTL"));
  s.SetAuthRequired(Flag(cfg, "SMTPAuthRequired"));
  s.SetScriptingEnable(Flag(cfg, "EnableWshSupport"));
  if (Flag(cfg, "SMTPMaxMessageSize")) s.SetMaxMsgSize(cfg.ParamAsInt("SMTPMaxMessageSize"));
  s.SetWshTimeout(cfg.ParamAsInt("WshTimeout"));
  s.SetPlainFido(Flag(cfg, "PlainFido"));
  s.SetMaxRecipients(cfg.ParamAsInt("SMTPMaxRecipients"));
  std::string delimiter = cfg.ParamAsString("NameDelimiter");
  if (!delimiter.empty()) s.SetNameDelimiter(delimiter[0]);
}

void ConfigurePOP3Server(TkwBrelPOP3Server& s, const TTextCfg& cfg) {
  s.SetUsersCfgName(cfg.ParamAsString("UsersCfg"));
  s.SetAddress(cfg.ParamAsString("Address"));
  s.SetLogName(cfg.ParamAsString("POP3LogFileName"));
  s.SetLogLevel(cfg.ParamAsInt("POP3LogLevel"));
  s.SetPort(cfg.ParamAsInt("POP3Port"));
  ConfigureListener(s, cfg, "POP3");
  s.SetTimeOut(TimeOutMs(cfg));
  s.SetThreadCacheSize(cfg.ParamAsInt("ThreadCacheSize"));
  s.SetBoxesPath(cfg.ParamAsString("POP3MailBox"));
  s.SetTrashPath(cfg.ParamAsString("POP3TrashFolder"));
  s.SetHeadersTypeCode(HeadersType(cfg));
  s.SetBBSMode(Flag(cfg, "POP3BBSMode"));
  s.SetNumSameConnections(cfg.ParamAsInt("POP3NumSameConnections"));
  s.SetTlsRequiredForAuth(Flag(cfg, "TLSRequiredForAuth"));
  s.SetScriptingEnable(Flag(cfg, "EnableWshSupport"));
  s.SetWshTimeout(cfg.ParamAsInt("WshTimeout"));
  s.SetHoldFlagsMask(static_cast<uint16_t>(cfg.ParamAsInt("POP3HoldFlagsMask")));
  s.SetAttachFolders(cfg.ParamValues("POP3AttachFolder"));
  s.SetAttachMaxSize(static_cast<size_t>(std::max(cfg.ParamAsInt("POP3AttachMaxSize"), 0)));
  std::string delimiter = cfg.ParamAsString("NameDelimiter");
  if (!delimiter.empty()) s.SetNameDelimiter(delimiter[0]);
  s.SetAttachAsUUE(Flag(cfg, "POP3AttachAsUUE"));
}

void ConfigureMsgIdSerial(TMsgIdSerial& serial, const TTextCfg& cfg, const std::string& config_dir) {
  auto in_config_dir = [&](std::string name) {
    for (char& c : name)
      if (c == '\\') c = '/';
    return (std::filesystem::path(config_dir) / name).lexically_normal().string();
  };
  std::string name = cfg.ParamAsString("MsgIdStateFile");
  if (name.empty()) name = kDefaultMsgIdStateFile;
  serial.SetStateFile(in_config_dir(name), in_config_dir(cfg.ParamAsString("PktDir")));
}

}  // namespace corvane
