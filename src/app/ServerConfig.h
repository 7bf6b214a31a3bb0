#pragma once
// What start-up makes from the settings besides the servers' snapshot: the
// TLS credentials and the MSGID serial state file.
#include <memory>
#include <string>

#include "comp/kwFTNPlus/MsgIdSerial.h"
#include "config/Settings.h"
#include "platform/TlsContext.h"

namespace corvane {

// The TLS credentials of TLSCertificateFile and TLSKeyFile, or nullptr when
// neither is given. Throws TCorvaneError naming the key at fault (a file
// that is missing or unusable, a key that does not match the certificate).
std::shared_ptr<TTlsServerContext> MakeTlsContext(const TTlsSettings& tls);

// The MSGID serial state file: MsgIdStateFile; packets are looked for in
// PktDir. Relative names are taken relative to `config_dir`.
void ConfigureMsgIdSerial(TMsgIdSerial& serial, const TNodeSettings& node, const std::string& config_dir);

}  // namespace corvane
