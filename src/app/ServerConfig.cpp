/*
 * Builds the TLS server context from the certificate and key files, and points the MSGID serial at
 * its state file and packet folder, both resolved against the configuration directory.
 */
#include "app/ServerConfig.h"

#include <filesystem>

namespace corvane {

std::shared_ptr<TTlsServerContext> MakeTlsContext(const TTlsSettings& tls) {
  if (tls.CertificateFile.empty() && tls.KeyFile.empty()) return nullptr;
  return std::make_shared<TTlsServerContext>(tls.CertificateFile, tls.KeyFile);
}

void ConfigureMsgIdSerial(TMsgIdSerial& serial, const TNodeSettings& node, const std::string& config_dir) {
  auto in_config_dir = [&](std::string name) {
    for (char& c : name)
      if (c == '\\') c = '/';
    // Backslashes are turned into slashes first so Windows-style names split into components, and
    // an absolute name replaces config_dir entirely under path's operator/.
    return (std::filesystem::path(config_dir) / name).lexically_normal().string();
  };
  serial.SetStateFile(in_config_dir(node.MsgIdStateFile), in_config_dir(node.PktDir));
}

}  // namespace corvane
