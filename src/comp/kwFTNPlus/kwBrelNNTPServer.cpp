#include "comp/kwFTNPlus/kwBrelNNTPServer.h"

#include "comp/kwFTNPlus/kwBareSession.h"

namespace corvane {

TkwBrelNNTPServer::TkwBrelNNTPServer() { SetPort(119); }

std::unique_ptr<TkwServerClientThread> TkwBrelNNTPServer::CreateClientThread() {
  return std::make_unique<TkwBareSession>(*this, "NNTP", "201 Corvane news server ready - no posting allowed",
                                          "205 closing connection - goodbye!", "500 command not recognized");
}

}  // namespace corvane
