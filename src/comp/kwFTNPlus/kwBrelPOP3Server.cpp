#include "comp/kwFTNPlus/kwBrelPOP3Server.h"

#include "comp/kwFTNPlus/kwBareSession.h"

namespace corvane {

TkwBrelPOP3Server::TkwBrelPOP3Server() { SetPort(110); }

std::unique_ptr<TkwServerClientThread> TkwBrelPOP3Server::CreateClientThread() {
  return std::make_unique<TkwBareSession>(*this, "POP3", "+OK Corvane POP3 server ready", "+OK closing connection",
                                          "-ERR command not recognized");
}

}  // namespace corvane
