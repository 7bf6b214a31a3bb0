#pragma once
// The main configuration's keys applied to the three gateway servers. Each
// function reads its server's keys in table order and sets the property at
// once: an absent text key gives "", an absent number key 0 (overriding the
// built-in value unless noted), a flag is on when the key is present at all.
// Start-up calls them in the order NNTP, SMTP, POP3; the control panel calls
// one again before it reopens that server. The implicit-TLS server beside a
// plain one (NNTPS, SMTPS, POP3S) is configured by the same function; the
// caller then gives it its own port and the TLS credentials.
#include <memory>
#include <string>

#include "comp/kwFTN/cfgbase/TextCfg.h"
#include "comp/kwFTNPlus/MsgIdSerial.h"
#include "comp/kwFTNPlus/kwBrelNNTPServer.h"
#include "comp/kwFTNPlus/kwBrelPOP3Server.h"
#include "comp/kwFTNPlus/kwBrelSMTPServer.h"
#include "platform/TlsContext.h"

namespace corvane {

// The area file: AreasCfg, else SquishCfg (both read as Squish area files),
// else FastechoCfg (a Fastecho file; also when all three are empty).
struct TAreaFileChoice {
  std::string name;
  TAreasConfig type = acUnknown;
};
TAreaFileChoice ChooseAreaFile(const TTextCfg& cfg);

// The TLS credentials of TLSCertificateFile and TLSKeyFile, or nullptr when
// neither is given. Throws TCorvaneError naming the key at fault (a file
// that is missing or unusable, a key that does not match the certificate).
std::shared_ptr<TTlsServerContext> MakeTlsContext(const TTextCfg& cfg);

void ConfigureNNTPServer(TkwBrelNNTPServer& server, const TTextCfg& cfg);
void ConfigureSMTPServer(TkwBrelSMTPServer& server, const TTextCfg& cfg);
void ConfigurePOP3Server(TkwBrelPOP3Server& server, const TTextCfg& cfg);

// The MSGID serial state file: MsgIdStateFile, or kDefaultMsgIdStateFile
// when the key is absent or empty; packets are looked for in PktDir.
// Relative names are taken relative to `config_dir`.
constexpr const char* kDefaultMsgIdStateFile = "corvane.msgid";
void ConfigureMsgIdSerial(TMsgIdSerial& serial, const TTextCfg& cfg, const std::string& config_dir);

}  // namespace corvane
