#pragma once
// The main configuration as typed settings, grouped by what they are about.
// LoadSettings (Keys.h) fills one TSettings from the key table; the servers
// and their sessions share it as an immutable snapshot (TSettingsSnapshot)
// that a start of the servers replaces whole. The member initialisers are
// what a server has before any configuration is applied (tests build
// servers that way); what an absent key gives is the key table's default.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/Recode.h"

namespace corvane {

// How header texts with 8-bit bytes are sent to clients.
enum THeadersTypeCode { htcPlain = 0, htcQuotedPrintable = 1 };

// Which reader the area file is read with.
enum TAreasConfig { acUnknown = 0, acSquish = 1, acFastEcho = 2 };

// One listening server (NNTP, SMTP, POP3 and their implicit-TLS twins).
struct TServerSettings {
  int Port = 0;
  std::string ListenAddress;  // empty: every interface
  std::string LogFileName;    // empty: no log file
  int LogLevel = 0;
  int TimeOutMs = 30000;      // send time-out of a session's socket; 0 none
  int ThreadCacheSize = 7;
  int NumSameConnections = 0;  // per remote address; 0 unlimited
  static constexpr int kDefaultIdleTimeout = 600;
  int IdleTimeout = kDefaultIdleTimeout;  // seconds; 0 or less: no limit
  static constexpr int kDefaultMaxConnections = 1000;
  int MaxConnections = kDefaultMaxConnections;
  THeadersTypeCode HeadersTypeCode = htcQuotedPrintable;
  // The port of the implicit-TLS twin; none: the twin is not opened.
  std::optional<int> TlsPort;
  // Every connection begins with the TLS handshake (the twins).
  bool ImplicitTls = false;
};

// The node's FTN identity and packet output, shared by the NNTP and SMTP
// gateways (POP3 takes the address, the users file and the delimiter).
struct TNodeSettings {
  std::string Address;
  std::string PktOrigAddress;
  std::string PktDir;
  std::string PostFlag;
  std::string TearLine;
  std::string Origin;
  std::string DefaultInternetGate;
  bool PlainFido = false;
  std::string UsersCfg;
  // Replaces non-alphanumeric characters of FTN names in mail addresses.
  char NameDelimiter = '.';
  static constexpr const char* kDefaultMsgIdStateFile = "corvane.msgid";
  std::string MsgIdStateFile = kDefaultMsgIdStateFile;
};

// The news gateway's own settings.
struct TNewsSettings {
  std::string AreasCfg, SquishCfg, FastechoCfg;
  // The area file chosen from the three above (AreasCfg, else SquishCfg,
  // both read as Squish area files, else FastechoCfg), the key it came
  // from, and its reader.
  std::string AreaFile;
  std::string AreaFileKey = "AreasCfg";
  TAreasConfig AreaFileType = acUnknown;
  std::string AreasMasquerade;
  std::string DefaultGroups;
  std::string DefaultROGroups;
  bool TryFoundTo = false;
  bool NeedSeenBy = false;
  bool DescriptionsInAnsi = false;
  TTranslitMode DefaultTranslit = tmKoi;  // readers who do not log in
  // Where the overview lines are kept between restarts; empty: nowhere.
  static constexpr const char* kDefaultOverviewCacheDir = "overview-cache";
  std::string OverviewCacheDir;
};

// The SMTP gateway's own settings.
struct TMailSettings {
  std::string RemoteReadRequestFlags;
  std::string RemoteRequest;
  bool ForceINTL = false;
  bool AuthRequired = false;
  static constexpr int32_t kDefaultMaxMessageSize = 10 * 1024 * 1024;
  int32_t MaxMessageSize = kDefaultMaxMessageSize;
  static constexpr size_t kDefaultMaxRecipients = 100;
  size_t MaxRecipients = kDefaultMaxRecipients;
};

// POP3's mailbox settings.
struct TMailDropSettings {
  std::string MailBox;
  std::string TrashFolder;  // empty: deleted messages are erased
  bool BBSMode = false;
  uint16_t HoldFlagsMask = 0;
  std::vector<std::string> AttachFolders;
  static constexpr size_t kDefaultAttachMaxSize = 10 * 1024 * 1024;
  size_t AttachMaxSize = kDefaultAttachMaxSize;
  bool AttachAsUUE = false;
};

// The script hooks.
struct TScriptSettings {
  bool Enable = false;
  int Timeout = 20;  // seconds
};

struct TTlsSettings {
  std::string CertificateFile;
  std::string KeyFile;
  bool RequiredForAuth = false;
};

// The control panel of desktop mode.
struct TPanelSettings {
  int Port = 8119;
  std::string Address = "127.0.0.1";
};

struct TSettings {
  TServerSettings NNTP, SMTP, POP3;
  TServerSettings NNTPS, SMTPS, POP3S;
  TNodeSettings Node;
  TNewsSettings News;
  TMailSettings Mail;
  TMailDropSettings MailDrop;
  TScriptSettings Script;
  TTlsSettings Tls;
  TPanelSettings Panel;
};

using TSettingsSnapshot = std::shared_ptr<const TSettings>;
// Which of the six servers of TSettings one server is.
using TServerSlot = TServerSettings TSettings::*;

}  // namespace corvane
