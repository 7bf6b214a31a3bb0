#pragma once
// The NNTP gateway server: the news server over the node's echo areas. Each
// news session (TkwBrelNNTPServerThread) gets the settings of the server's
// snapshot as it starts.
#include <memory>
#include <string>

#include "server/kwCustomNNTPServer.h"
#include "comp/kwFTNPlus/kwBrelNNTPServerThread.h"

namespace corvane {

class TkwBrelNNTPServer : public TkwCustomNNTPServer {
 public:
  TkwBrelNNTPServer();
  // A server over bases shared with another one (the implicit-TLS twin of
  // a plain server): one copy of each overview and index serves both.
  explicit TkwBrelNNTPServer(std::shared_ptr<TNewsBaseCache> bases);

  const std::shared_ptr<TNewsBaseCache>& Bases() const { return base_cache_; }

  std::unique_ptr<TkwServerClientThread> CreateClientThread() override;

 protected:
  // The base's checks, then the counters shown to the sysop are refreshed.
  bool Accept(const std::shared_ptr<TClientSocket>& client) override;
  void ClientDisconnect(const TClientSocket& client) override;

 private:
  // Bases, overview lines and identifier indexes shared by the sessions.
  std::shared_ptr<TNewsBaseCache> base_cache_;
};

}  // namespace corvane
