/*
 * Creates one news session per client connection, giving each the server's shared base cache, and
 * refreshes the counters shown to the sysop after every accepted connection and every disconnect.
 */
#include "comp/kwFTNPlus/kwBrelNNTPServer.h"

#include <utility>

#include "comp/kwFTNPlus/kwBrelNNTPServerThread.h"

namespace corvane {

// A server built this way gets a cache of its own, shared only by its sessions.
TkwBrelNNTPServer::TkwBrelNNTPServer() : base_cache_(std::make_shared<TNewsBaseCache>()) {}

TkwBrelNNTPServer::TkwBrelNNTPServer(std::shared_ptr<TNewsBaseCache> bases) : base_cache_(std::move(bases)) {}

std::unique_ptr<TkwServerClientThread> TkwBrelNNTPServer::CreateClientThread() {
  return std::make_unique<TkwBrelNNTPServerThread>(*this, base_cache_);
}

bool TkwBrelNNTPServer::Accept(const std::shared_ptr<TClientSocket>& client) {
  bool run = TkwCustomNNTPServer::Accept(client);
  UpdateServerInfo();
  return run;
}

void TkwBrelNNTPServer::ClientDisconnect(const TClientSocket& client) {
  TkwCustomNNTPServer::ClientDisconnect(client);
  UpdateServerInfo();
}

}  // namespace corvane
