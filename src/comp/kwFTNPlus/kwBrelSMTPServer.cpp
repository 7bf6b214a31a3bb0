#include "comp/kwFTNPlus/kwBrelSMTPServer.h"

#include "comp/kwFTNPlus/kwBareSession.h"

namespace corvane {

TkwBrelSMTPServer::TkwBrelSMTPServer() { SetPort(25); }

std::unique_ptr<TkwServerClientThread> TkwBrelSMTPServer::CreateClientThread() {
  return std::make_unique<TkwBareSession>(*this, "SMTP", "220 Corvane SMTP server ready", "221 closing connection",
                                          "500 command not recognized");
}

}  // namespace corvane
