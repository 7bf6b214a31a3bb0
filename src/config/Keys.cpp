/*
 * Holds the table of every main-configuration key: its name, type, default text, the servers using
 * it, section, meaning, sample value and an Apply function that stores the value into TSettings.
 * LoadSettings walks the table in order. It builds a TKeyValue for each key that has Apply and
 * calls it, then Finish derives the area file choice and the TLS twin servers. The same table also
 * produces the Markdown key reference and the commented sample configuration, so a key added to it
 * appears in both. FindKey looks a key up without regard to case.
 */
#include "config/Keys.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/Error.h"
#include "text/CharCase.h"
#include "text/TextUtil.h"

namespace corvane {
namespace {

using S = TSettings;
using V = TKeyValue;

// The keys read by all three servers; kuPanel is not part of it, and the panel keys name it on
// their own.
constexpr unsigned kAll = kuNNTP | kuSMTP | kuPOP3;
// The two gateways that write outbound packets (news posting and SMTP netmail); POP3 only reads.
constexpr unsigned kGates = kuNNTP | kuSMTP;

// The three plain servers; their implicit-TLS twins are copied from them
// once every key is read.
void ForServers(S& s, void (*set)(TServerSettings&, const V&), const V& v) {
  set(s.NNTP, v);
  set(s.SMTP, v);
  set(s.POP3, v);
}

// ThreadTimeout is given in seconds, the servers take milliseconds; large
// values saturate instead of overflowing.
int SecondsToMs(int seconds) {
  // The product is formed in 64 bits, so no int input overflows: 30 gives 30000, while 3000000
  // gives 3000000000, which is clamped to 2147483647; negative seconds clamp toward INT_MIN.
  int64_t ms = static_cast<int64_t>(seconds) * 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, INT_MIN, INT_MAX));
}

// Presence decides, not the number: an absent NNTPSPort leaves TlsPort empty, while "NNTPSPort 0"
// (or a non-number read as 0) gives 0, meaning any free port.
std::optional<int> PortIfPresent(const V& v) { return v.Present ? std::optional<int>(v.Number) : std::nullopt; }

// Section titles. KeysSample compares these pointers, not their text, so keys of one section must
// stay next to each other in the table and use the same constant.
const char kNode[] = "the node";
const char kPorts[] = "ports";
const char kTls[] = "TLS";
const char kLogs[] = "logs";
const char kSessions[] = "sessions";
const char kTwits[] = "refused client addresses";
const char kNews[] = "news (NNTP)";
const char kMail[] = "mail (SMTP to netmail)";
const char kDrop[] = "mail drop (POP3 from a *.MSG folder)";
const char kScripts[] = "script hooks";
const char kPanel[] = "control panel (desktop mode: corvane -c FILE Win9X)";

// clang-format off
const TKeyDef kKeys[] = {
  {"Address", TKeyType::kText, "", kAll, kNode, "the node's own FTN address", "2:5020/9999", true,
   [](S& s, const V& v) { s.Node.Address = v.Text; }},
  {"PktOrigAddress", TKeyType::kText, "", kGates, kNode, "origin address written into packet headers", "2:5020/9999", true,
   [](S& s, const V& v) { s.Node.PktOrigAddress = v.Text; }},
  {"AreasCfg", TKeyType::kPath, "", kuNNTP, kNode,
   "the tosser's area file, Squish-style text; the first non-empty of AreasCfg, SquishCfg and FastechoCfg is read, and it must exist at start-up (none at all: start-up fails)",
   "/etc/fido/squish.cfg", true, [](S& s, const V& v) { s.News.AreasCfg = v.Text; }},
  {"SquishCfg", TKeyType::kPath, "", kuNNTP, kNode, "the same, used when AreasCfg is empty", "/etc/fido/squish.cfg", false,
   [](S& s, const V& v) { s.News.SquishCfg = v.Text; }},
  {"FastechoCfg", TKeyType::kPath, "", kuNNTP, kNode, "a Fastecho binary area file, used when both above are empty",
   "/etc/fido/fastecho.cfg", false, [](S& s, const V& v) { s.News.FastechoCfg = v.Text; }},
  {"UsersCfg", TKeyType::kPath, "", kAll, kNode,
   "the users file (names, passwords, addresses, groups, charset); must exist at start-up when given", "users.cfg", true,
   [](S& s, const V& v) { s.Node.UsersCfg = v.Text; }},
  {"AreasMasquerade", TKeyType::kPath, "", kuNNTP, kNode, "newsgroup names and access per area (INI file)", "groups.ini", false,
   [](S& s, const V& v) { s.News.AreasMasquerade = v.Text; }},
  {"PktDir", TKeyType::kPath, "", kGates, kNode, "directory for outbound packets", "/var/spool/fido/outbound", true,
   [](S& s, const V& v) { s.Node.PktDir = v.Text; }},
  {"PostFlag", TKeyType::kPath, "", kGates, kNode, "empty flag file created after each packet", "/var/spool/fido/toss.flg", true,
   [](S& s, const V& v) { s.Node.PostFlag = v.Text; }},
  {"MsgIdStateFile", TKeyType::kPath, TNodeSettings::kDefaultMsgIdStateFile, kGates, kNode,
   "state file holding the highest MSGID serial given out, so that serials never repeat across restarts and across gateway "
   "processes sharing it (relative names are relative to the configuration's folder; a missing or damaged file is logged in "
   "brel_debug.log and the serials continue above the clock and above the newest serial in PktDir's packets)",
   nullptr, true,
   [](S& s, const V& v) { s.Node.MsgIdStateFile = v.Text.empty() ? TNodeSettings::kDefaultMsgIdStateFile : v.Text; }},

  {"NNTPPort", TKeyType::kNumber, "0", kuNNTP, kPorts, "TCP port of the NNTP server; every server is always opened (0: any free port)", "119", true,
   [](S& s, const V& v) { s.NNTP.Port = v.Number; }},
  {"SMTPPort", TKeyType::kNumber, "0", kuSMTP, kPorts, "TCP port of the SMTP server, as NNTPPort", "25", true,
   [](S& s, const V& v) { s.SMTP.Port = v.Number; }},
  {"POP3Port", TKeyType::kNumber, "0", kuPOP3, kPorts, "TCP port of the POP3 server, as NNTPPort", "110", true,
   [](S& s, const V& v) { s.POP3.Port = v.Number; }},

  {"TLSCertificateFile", TKeyType::kPath, "", kAll, kTls,
   "PEM certificate chain (the server's certificate first); with it the plain servers offer STARTTLS (NNTP, SMTP) and STLS "
   "(POP3); re-read when the file changes, for new connections",
   "/etc/letsencrypt/live/news.example.org/fullchain.pem", false,
   [](S& s, const V& v) { s.Tls.CertificateFile = v.Text; }},
  {"TLSKeyFile", TKeyType::kPath, "", kAll, kTls,
   "PEM private key of that certificate (unencrypted); a missing file or a key that does not match stops start-up",
   "/etc/letsencrypt/live/news.example.org/privkey.pem", false, [](S& s, const V& v) { s.Tls.KeyFile = v.Text; }},
  {"NNTPSPort", TKeyType::kNumber, "", kuNNTP, kTls,
   "port of NNTP over TLS (by convention 563), opened only when the key is present and a certificate is configured; same "
   "sessions, log and limits as the plain server (0: any free port)",
   "563", false, [](S& s, const V& v) { s.NNTP.TlsPort = PortIfPresent(v); }},
  {"SMTPSPort", TKeyType::kNumber, "", kuSMTP, kTls, "port of SMTP over TLS (by convention 465), as NNTPSPort", "465", false,
   [](S& s, const V& v) { s.SMTP.TlsPort = PortIfPresent(v); }},
  {"POP3SPort", TKeyType::kNumber, "", kuPOP3, kTls, "port of POP3 over TLS (by convention 995), as NNTPSPort", "995", false,
   [](S& s, const V& v) { s.POP3.TlsPort = PortIfPresent(v); }},
  {"TLSRequiredForAuth", TKeyType::kFlag, "", kAll, kTls,
   "while TLS is offered, logins on connections without TLS are refused (NNTP 483, POP3 -ERR, SMTP 538) and not advertised",
   nullptr, false, [](S& s, const V& v) { s.Tls.RequiredForAuth = v.Present; }},

  {"NNTPLogFileName", TKeyType::kPath, "", kuNNTP, kLogs, "log file of the NNTP server (empty: none)", "nntp.log", true,
   [](S& s, const V& v) { s.NNTP.LogFileName = v.Text; }},
  {"SMTPLogFileName", TKeyType::kPath, "", kuSMTP, kLogs, "log file of the SMTP server (empty: none)", "smtp.log", true,
   [](S& s, const V& v) { s.SMTP.LogFileName = v.Text; }},
  {"POP3LogFileName", TKeyType::kPath, "", kuPOP3, kLogs, "log file of the POP3 server (empty: none)", "pop3.log", true,
   [](S& s, const V& v) { s.POP3.LogFileName = v.Text; }},
  {"NNTPLogLevel", TKeyType::kNumber, "0", kuNNTP, kLogs,
   "0 nothing; 1 connections and errors; 2-3 also the first line of each command and reply; 4 full traffic (passwords masked)",
   "1", true, [](S& s, const V& v) { s.NNTP.LogLevel = v.Number; }},
  {"SMTPLogLevel", TKeyType::kNumber, "0", kuSMTP, kLogs, "the same for the SMTP server", "1", true,
   [](S& s, const V& v) { s.SMTP.LogLevel = v.Number; }},
  {"POP3LogLevel", TKeyType::kNumber, "0", kuPOP3, kLogs, "the same for the POP3 server", "1", true,
   [](S& s, const V& v) { s.POP3.LogLevel = v.Number; }},

  {"ThreadTimeout", TKeyType::kNumber, "0", kAll, kSessions,
   "seconds a reply may take to be accepted by a client before the connection is dropped (0: no limit)", "30", true,
   [](S& s, const V& v) { ForServers(s, [](TServerSettings& t, const V& x) { t.TimeOutMs = SecondsToMs(x.Number); }, v); }},
  {"IdleTimeout", TKeyType::kNumber, "600", kAll, kSessions,
   "seconds a client may take to send a whole command line (or, inside an article or DATA text, the next piece of it); then "
   "the session sends the protocol's farewell and closes (0 or less: no limit)",
   nullptr, false,
   [](S& s, const V& v) { ForServers(s, [](TServerSettings& t, const V& x) { t.IdleTimeout = x.Number; }, v); }},
  {"MaxConnections", TKeyType::kNumber, "1000", kAll, kSessions,
   "most simultaneous connections of each server; one beyond it gets the protocol's busy reply (NNTP 400, SMTP 421, POP3 "
   "-ERR) and is closed (0 or less: the default)",
   nullptr, false, [](S& s, const V& v) {
     // All three plain servers get one value; the key's own default "1000" covers absence.
     ForServers(s, [](TServerSettings& t, const V& x) {
       // 0, a negative number or text that is not a number (read as 0) falls back to
       // kDefaultMaxConnections.
       t.MaxConnections = x.Number > 0 ? x.Number : TServerSettings::kDefaultMaxConnections;
     }, v);
   }},
  {"NNTPAddress", TKeyType::kText, "", kuNNTP, kSessions,
   "local IP address (IPv4 or IPv6 literal) the NNTP server listens on (empty: every interface)", "127.0.0.1", false,
   [](S& s, const V& v) { s.NNTP.ListenAddress = v.Text; }},
  {"SMTPAddress", TKeyType::kText, "", kuSMTP, kSessions,
   "the same for SMTP; an SMTP port open beyond loopback should set SMTPAuthRequired", "127.0.0.1", false,
   [](S& s, const V& v) { s.SMTP.ListenAddress = v.Text; }},
  {"POP3Address", TKeyType::kText, "", kuPOP3, kSessions, "the same for POP3", "127.0.0.1", false,
   [](S& s, const V& v) { s.POP3.ListenAddress = v.Text; }},
  {"ThreadCacheSize", TKeyType::kNumber, "0", kAll, kSessions, "idle session threads kept for reuse, per server", "7", true,
   [](S& s, const V& v) {
     // A negative count is raised to 0, so no cache is kept.
     ForServers(s, [](TServerSettings& t, const V& x) { t.ThreadCacheSize = std::max(x.Number, 0); }, v);
   }},
  {"NNTPNumSameConnections", TKeyType::kNumber, "0", kuNNTP, kSessions,
   "most simultaneous NNTP connections from one address (0: unlimited)", "4", false,
   [](S& s, const V& v) { s.NNTP.NumSameConnections = v.Number; }},
  {"SMTPNumSameConnections", TKeyType::kNumber, "0", kuSMTP, kSessions, "the same for SMTP", "4", false,
   [](S& s, const V& v) { s.SMTP.NumSameConnections = v.Number; }},
  {"POP3NumSameConnections", TKeyType::kNumber, "0", kuPOP3, kSessions, "the same for POP3", "4", false,
   [](S& s, const V& v) { s.POP3.NumSameConnections = v.Number; }},

  {"TwitIpAddr", TKeyType::kList, "", kAll, kTwits,
   "refused client addresses, one mask per line (*, ?, [...]); re-read when the file changes", "10.0.0.*", false, nullptr},
  {"NNTPTwitIp", TKeyType::kList, "", kuNNTP, kTwits, "per-protocol twit masks (read, not applied: use TwitIpAddr)",
   "192.0.2.*", false, nullptr},
  {"SMTPTwitIp", TKeyType::kList, "", kuSMTP, kTwits, "the same for SMTP", "192.0.2.*", false, nullptr},
  {"POP3TwitIp", TKeyType::kList, "", kuPOP3, kTwits, "the same for POP3", "192.0.2.*", false, nullptr},

  {"DefaultGroups", TKeyType::kText, "", kuNNTP, kNews, "group letters readable without login", "A", false,
   [](S& s, const V& v) { s.News.DefaultGroups = v.Text; }},
  {"DefaultROGroups", TKeyType::kText, "", kuNNTP, kNews, "group letters read-only without login", "B", false,
   [](S& s, const V& v) { s.News.DefaultROGroups = v.Text; }},
  {"TearLine", TKeyType::kText, "", kGates, kNews, "tear line of posted messages", "Corvane", true,
   [](S& s, const V& v) { s.Node.TearLine = v.Text; }},
  {"Origin", TKeyType::kText, "", kGates, kNews, "origin text of posted messages", "My Node, Somewhere", true,
   [](S& s, const V& v) { s.Node.Origin = v.Text; }},
  {"OverviewCacheDir", TKeyType::kPath, TNewsSettings::kDefaultOverviewCacheDir, kuNNTP, kNews,
   "folder where the overview lines of each base are kept between restarts and checked against the base before use "
   "(relative names are relative to the configuration's folder; never a folder of the message bases; off: not kept)",
   nullptr, true, [](S& s, const V& v) {
     // Three cases: an empty value (absent keys take the default constant as their text) gives the
     // default folder; "off" in any ASCII case gives an empty string, meaning no cache; anything
     // else is used as given.
     s.News.OverviewCacheDir = v.Text.empty() ? TNewsSettings::kDefaultOverviewCacheDir
                               : SameTextAscii(v.Text, "off") ? std::string() : v.Text;
   }},
  {"NNTPTryFoundTo", TKeyType::kFlag, "", kuNNTP, kNews, "look up the recipient of a news reply", nullptr, false,
   [](S& s, const V& v) { s.News.TryFoundTo = v.Present; }},
  {"NeedSeenBy", TKeyType::kFlag, "", kuNNTP, kNews, "write SEEN-BY lines into posted echomail", nullptr, false,
   [](S& s, const V& v) { s.News.NeedSeenBy = v.Present; }},
  {"NNTPDescriptionsInAnsi", TKeyType::kFlag, "", kuNNTP, kNews,
   "readers who have not logged in get area descriptions in windows-1251 (others get them in their own charset)", nullptr,
   false, [](S& s, const V& v) { s.News.DescriptionsInAnsi = v.Present; }},
  {"NNTPDefaultCharset", TKeyType::kText, "koi8-r", kuNNTP, kNews,
   "charset of news readers who do not log in: koi8-r, windows-1251, ibm866 or utf-8 (a user's own is the users file's "
   "&charset: ANSI, OEM, UTF-8)",
   "utf-8", false, [](S& s, const V& v) {
     // An empty value keeps KOI8-R; an absent key gets "koi8-r" from its default and passes
     // through the same lookup.
     TTranslitMode mode = tmKoi;
     // The throw becomes a problem entry or a key-named error in LoadSettings, not a crash of the
     // table walk.
     if (!v.Text.empty() && !TranslitModeOfCharset(v.Text, &mode))
       throw TCorvaneError("not one of koi8-r, windows-1251, ibm866, utf-8: " + v.Text, ErrorKind::kInvalidArgument);
     s.News.DefaultTranslit = mode;
   }},
  {"PlainTextInHeaders", TKeyType::kFlag, "", kuNNTP | kuPOP3, kNews,
   "send 8-bit header texts as they are instead of RFC 2047 encoded words", nullptr, false, [](S& s, const V& v) {
     // One flag sets the header coding of both NNTP and POP3; the SMTP settings are left as they
     // are.
     THeadersTypeCode code = v.Present ? htcPlain : htcQuotedPrintable;
     s.NNTP.HeadersTypeCode = code;
     s.POP3.HeadersTypeCode = code;
   }},
  {"NameDelimiter", TKeyType::kText, ".", kAll, kNews,
   "its first character replaces the blanks and other non-alphanumeric characters of FTN names in mail addresses (NNTP, "
   "POP3); in the local part of an SMTP recipient it (and _) stands for a blank",
   nullptr, false, [](S& s, const V& v) {
     // Only the first character counts ("_-" gives '_'); an empty value keeps the delimiter
     // TSettings starts with, and absence gives '.' through the default.
     if (!v.Text.empty()) s.Node.NameDelimiter = v.Text[0];
   }},
  {"PlainFido", TKeyType::kFlag, "", kGates, kNews, "plain FTN messages without RFC kludges", nullptr, false,
   [](S& s, const V& v) { s.Node.PlainFido = v.Present; }},

  {"DefaultInternetGate", TKeyType::kText, "", kGates, kMail,
   "FTN address of the Internet gate for non-FTN recipients (empty: the node's Address)", "2:5020/1", false,
   [](S& s, const V& v) { s.Node.DefaultInternetGate = v.Text; }},
  {"ForceINTL", TKeyType::kFlag, "", kuSMTP, kMail, "always write the INTL kludge into netmail", nullptr, false,
   [](S& s, const V& v) { s.Mail.ForceINTL = v.Present; }},
  {"SMTPAuthRequired", TKeyType::kFlag, "", kuSMTP, kMail, "SMTP clients must AUTH before sending", nullptr, false,
   [](S& s, const V& v) { s.Mail.AuthRequired = v.Present; }},
  {"SMTPMaxMessageSize", TKeyType::kNumber, "10485760", kuSMTP, kMail, "largest accepted SMTP message in bytes (larger: 552)",
   nullptr, false, [](S& s, const V& v) { s.Mail.MaxMessageSize = v.Number; }},
  {"SMTPMaxRecipients", TKeyType::kNumber, "100", kuSMTP, kMail,
   "most recipients of one mail, To:/Cc:/Bcc: and envelope together (more RCPT: 550; a mail naming more: 554; 0 or less: "
   "the default)",
   nullptr, false, [](S& s, const V& v) {
     // The sign is checked before the cast, so a negative number never wraps into a huge size_t; 0
     // or less gives kDefaultMaxRecipients.
     s.Mail.MaxRecipients = v.Number > 0 ? static_cast<size_t>(v.Number) : TMailSettings::kDefaultMaxRecipients;
   }},
  {"RemoteReadRequestFlags", TKeyType::kText, "", kuSMTP, kMail, "flags appended to FLAGS for a read receipt", "RRQ", false,
   [](S& s, const V& v) { s.Mail.RemoteReadRequestFlags = v.Text; }},
  {"RemoteRequest", TKeyType::kText, "", kuSMTP, kMail, "header name asking for a read receipt",
   "Disposition-Notification-To", false, [](S& s, const V& v) { s.Mail.RemoteRequest = v.Text; }},

  {"POP3MailBox", TKeyType::kPath, "", kuPOP3, kDrop, "folder of *.MSG netmail served by POP3", "/var/spool/fido/netmail",
   true, [](S& s, const V& v) { s.MailDrop.MailBox = v.Text; }},
  {"POP3TrashFolder", TKeyType::kPath, "", kuPOP3, kDrop, "where deleted POP3 messages are moved (empty: deleted)", "trash",
   false, [](S& s, const V& v) { s.MailDrop.TrashFolder = v.Text; }},
  {"POP3BBSMode", TKeyType::kFlag, "", kuPOP3, kDrop, "users at the node's own address see the messages to their name",
   nullptr, false, [](S& s, const V& v) { s.MailDrop.BBSMode = v.Present; }},
  {"POP3HoldFlagsMask", TKeyType::kNumber, "0", kuPOP3, kDrop,
   "messages whose attribute word has any of these bits are not listed", nullptr, false,
   [](S& s, const V& v) { s.MailDrop.HoldFlagsMask = static_cast<uint16_t>(v.Number); }},
  {"POP3AttachFolder", TKeyType::kList, "", kuPOP3, kDrop,
   "a folder whose files a file-attach netmail may hand to its POP3 user, one line per folder; only regular files whose real "
   "path (symbolic links followed) lies inside one of them are sent (none: no attach is sent)",
   "/var/spool/fido/outfiles", false, [](S& s, const V& v) { s.MailDrop.AttachFolders = v.Values; }},
  {"POP3AttachMaxSize", TKeyType::kNumber, "10485760", kuPOP3, kDrop, "largest attached file sent, in bytes (0: the default)",
   nullptr, false, [](S& s, const V& v) {
     // Checked before the cast as with SMTPMaxRecipients; 0 or a negative size gives
     // kDefaultAttachMaxSize.
     s.MailDrop.AttachMaxSize = v.Number > 0 ? static_cast<size_t>(v.Number) : TMailDropSettings::kDefaultAttachMaxSize;
   }},
  {"POP3AttachAsUUE", TKeyType::kFlag, "", kuPOP3, kDrop,
   "a netmail's file attach is appended uuencoded to the text instead of sent as a base64 MIME part", nullptr, false,
   [](S& s, const V& v) { s.MailDrop.AttachAsUUE = v.Present; }},

  {"EnableWshSupport", TKeyType::kFlag, "", kAll, kScripts,
   "run the script hooks (a connection is refused when scripting is on and no IsIpValid hook is bound)", nullptr, false,
   [](S& s, const V& v) { s.Script.Enable = v.Present; }},
  {"WshTimeout", TKeyType::kNumber, "20", kAll, kScripts, "seconds a script may run before it is stopped (0 or less: 20)",
   nullptr, false, [](S& s, const V& v) { s.Script.Timeout = v.Number; }},
  {"WshFunction", TKeyType::kList, "", kAll, kScripts,
   "a script binding: hook,language,file,function[,argument...]; hooks IsIpValid and IsUserValid, languages JScript and "
   "JavaScript, arguments SERVICENAME, REMOTE_IP, THREAD_ID, COMMAND, ACC_NAME, ACC_PASSWORD",
   "IsUserValid,JScript,hooks.js,IsUserValid,ACC_NAME,ACC_PASSWORD", false, nullptr},

  {"ControlPort", TKeyType::kNumber, "8119", kuPanel, kPanel, "TCP port of the control panel page (0: any free port)",
   nullptr, false, [](S& s, const V& v) { s.Panel.Port = v.Number; }},
  {"ControlAddress", TKeyType::kText, "127.0.0.1", kuPanel, kPanel,
   "address the control panel binds; see the README before changing it", nullptr, false,
   [](S& s, const V& v) { s.Panel.Address = v.Text.empty() ? std::string("127.0.0.1") : v.Text; }},
};
// clang-format on

// What the area file keys and the TLS ports give once all keys are read.
void Finish(TSettings& s) {
  // The order of preference is AreasCfg, then SquishCfg, both read as Squish text, then
  // FastechoCfg. Example: with AreasCfg empty and SquishCfg "/etc/squish.cfg", AreaFile is that
  // path, the key is "SquishCfg" and the type is acSquish.
  TNewsSettings& n = s.News;
  n.AreaFile = n.AreasCfg;
  n.AreaFileKey = "AreasCfg";
  if (n.AreaFile.empty() && !n.SquishCfg.empty()) {
    n.AreaFile = n.SquishCfg;
    n.AreaFileKey = "SquishCfg";
  }
  // When all three are empty, AreaFile stays empty with type acFastEcho, and AreaFileKey keeps
  // "AreasCfg" for messages about the missing file.
  if (n.AreaFile.empty()) {
    n.AreaFile = n.FastechoCfg;
    n.AreaFileType = acFastEcho;
    if (!n.FastechoCfg.empty()) n.AreaFileKey = "FastechoCfg";
  } else {
    n.AreaFileType = acSquish;
  }
  // The TLS twin copies every plain setting, including timeouts, limits and the log set through
  // ForServers. It then takes TlsPort as its own port (0 when the key is absent) and is marked
  // implicit TLS. This must run after every Apply so the copy sees the final values.
  auto twin = [](const TServerSettings& plain, TServerSettings& tls) {
    tls = plain;
    tls.Port = plain.TlsPort.value_or(0);
    tls.ImplicitTls = true;
  };
  twin(s.NNTP, s.NNTPS);
  twin(s.SMTP, s.SMTPS);
  twin(s.POP3, s.POP3S);
}

// Lists the servers a key's bit mask names, always in the order NNTP, SMTP, POP3, panel; kGates
// gives "NNTP, SMTP".
std::string UsersText(unsigned users) {
  std::string text;
  for (auto [bit, name] : {std::pair{kuNNTP, "NNTP"}, {kuSMTP, "SMTP"}, {kuPOP3, "POP3"}, {kuPanel, "panel"}}) {
    if ((users & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// The Markdown default column: a non-empty default is shown in backticks. With an empty one, flags
// show "off", numbers and lists show "none", and text and paths show "empty". NNTPSPort therefore
// reads "none", matching its meaning of no TLS port.
std::string DefaultText(const TKeyDef& k) {
  if (*k.Default != '\0') return std::string("`") + k.Default + "`";
  switch (k.Type) {
    case TKeyType::kFlag:
      return "off";
    case TKeyType::kNumber:
      return "none";
    case TKeyType::kList:
      return "none";
    case TKeyType::kText:
    case TKeyType::kPath:
      break;
  }
  return "empty";
}

// Wraps `text` into comment lines of at most 78 characters.
void AppendComment(std::string& out, const std::string& text) {
  // Each chunk is at most 76 characters, and the "; " prefix brings the line to 78. The break goes
  // at the last blank at or before pos+76 when one lies after pos; a run of more than 76
  // characters without a blank is cut hard at 76.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t room = 76;
    size_t end = pos + room;
    if (end >= text.size()) {
      end = text.size();
    } else {
      // Example: in a 100-character text with blanks at 70 and 80, the first line takes characters
      // 0-69, and the blank at 70 is skipped before the next line.
      size_t blank = text.rfind(' ', end);
      if (blank != std::string::npos && blank > pos) end = blank;
    }
    out += "; " + text.substr(pos, end - pos) + "\n";
    pos = end;
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
}

}  // namespace

// kList falls through to the final return, which also answers for any value outside the enum.
const char* KeyTypeName(TKeyType type) {
  switch (type) {
    case TKeyType::kText:
      return "text";
    case TKeyType::kNumber:
      return "number";
    case TKeyType::kFlag:
      return "flag";
    case TKeyType::kPath:
      return "path";
    case TKeyType::kList:
      break;
  }
  return "list";
}

// The whole table in declaration order; the span refers to the static array and so stays valid.
std::span<const TKeyDef> KeyTable() { return kKeys; }

// Both names go through UpperCase1251 and must match in full, so unlike the configuration file's
// own lookup a prefix does not match; nullptr when nothing matches.
const TKeyDef* FindKey(const std::string& name) {
  const std::string upper = UpperCase1251(name);
  for (const TKeyDef& k : kKeys)
    if (UpperCase1251(k.Name) == upper) return &k;
  return nullptr;
}

TSettings LoadSettings(const TTextCfg& cfg, std::vector<TConfigProblem>* problems) {
  TSettings s;
  for (const TKeyDef& k : kKeys) {
    // Keys without Apply (the twit masks and WshFunction) are skipped here and only appear in the
    // reference and the sample.
    if (k.Apply == nullptr) continue;
    TKeyValue v;
    v.Present = cfg.ExistParam(k.Name) > 0;
    // An absent key takes its default text through the same parsing: SMTPMaxMessageSize absent
    // gives "10485760" and so the number 10485760.
    v.Text = v.Present ? cfg.ParamAsString(k.Name) : std::string(k.Default);
    if (k.Type == TKeyType::kNumber) {
      // Text that is not a number becomes 0. It is reported only when the key was actually given
      // and a problem list exists; an absent key's default is never reported.
      bool numeric = CfgStrToInt(v.Text, &v.Number);
      if (!numeric) v.Number = 0;
      if (!numeric && v.Present && problems != nullptr)
        problems->push_back({cfg.Path(), cfg.LineOfParam(k.Name), k.Name, "not a number: '" + v.Text + "' (read as 0)", true});
    }
    // List values are fetched whether or not Present is set; an absent list key gets what
    // ParamValues returns for it.
    if (k.Type == TKeyType::kList) v.Values = cfg.ParamValues(k.Name);
    // With a problem list, a failing Apply is recorded with its line and loading goes on with the
    // next key; without one, the error is re-thrown with the key name in front and its Kind kept.
    // Only TCorvaneError is caught this way.
    try {
      k.Apply(s, v);
    } catch (const TCorvaneError& e) {
      if (problems == nullptr) throw TCorvaneError(std::string(k.Name) + ": " + e.what(), e.Kind());
      problems->push_back({cfg.Path(), cfg.LineOfParam(k.Name), k.Name, e.what(), true});
    }
  }
  // Runs after every key has been applied, because the area file choice and the TLS twins read
  // values set by several keys.
  Finish(s);
  return s;
}

TSettingsSnapshot LoadSettingsSnapshot(const TTextCfg& cfg) {
  // Calls LoadSettings with only cfg and wraps the result as const, so holders of the snapshot
  // cannot change it.
  return std::make_shared<const TSettings>(LoadSettings(cfg));
}

// One table row per key in table order; the Meaning text goes in as it is written.
std::string KeysMarkdown() {
  std::string out = "| Key | Type | Default (key absent) | Servers | Meaning |\n|---|---|---|---|---|\n";
  for (const TKeyDef& k : kKeys)
    out += std::string("| `") + k.Name + "` | " + KeyTypeName(k.Type) + " | " + DefaultText(k) + " | " +
           UsersText(k.Users) + " | " + k.Meaning + " |\n";
  return out;
}

std::string KeysSample() {
  std::string out =
      "; Corvane main configuration (sample). Install as /etc/corvane/corvane.cfg\n"
      "; (the path dist/corvane.service gives with -c) and edit to suit the node.\n"
      "; Made by `corvane-tool keys --sample` from the key table.\n"
      ";\n"
      "; Format: one \"Key value\" per line. Keys are matched without regard to case;\n"
      "; the first line carrying a key wins; \";\" starts a comment anywhere on a line\n"
      "; (values cannot contain \";\"). A line whose key begins with another key's\n"
      "; name is found by that key too (\"NNTPPort\" finds \"NNTPPortX\"). A flag key\n"
      "; is on when its line is present at all, whatever the value: comment it out\n"
      "; to switch it off. Relative paths are relative to this file's directory.\n"
      "; An absent key gives the default shown with it (text: empty, number: 0).\n";
  // A heading is written whenever the section pointer changes, so the first key always opens one.
  const char* section = nullptr;
  for (const TKeyDef& k : kKeys) {
    if (section != k.Section) {
      section = k.Section;
      out += std::string("\n; ---- ") + section + " ----\n";
    }
    std::string meaning = k.Meaning;
    // Flags are marked as such, since their value is ignored, and a non-empty default is appended,
    // for example "[default 600]" for IdleTimeout.
    if (k.Type == TKeyType::kFlag) meaning = "flag: " + meaning;
    if (*k.Default != '\0') meaning += " [default " + std::string(k.Default) + "]";
    AppendComment(out, meaning);
    // Keys whose ExampleActive is false come out commented with ';', so the sample does not switch
    // them on.
    std::string line = k.ExampleActive ? "" : ";";
    line += k.Name;
    // The example value is used, or the default when there is none. A flag writes only its name,
    // since its presence alone turns it on: ControlPort gives ";ControlPort 8119" and
    // NNTPTryFoundTo gives ";NNTPTryFoundTo".
    const char* value = k.Example != nullptr ? k.Example : k.Default;
    if (k.Type != TKeyType::kFlag && *value != '\0') line += std::string(" ") + value;
    out += line + "\n";
  }
  return out;
}

}  // namespace corvane
