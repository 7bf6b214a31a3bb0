#include "comp/kwFTNPlus/kwBrelNNTPServer.h"

#include "comp/kwFTNPlus/kwBrelNNTPServerThread.h"

namespace corvane {

TkwBrelNNTPServer::TkwBrelNNTPServer() : base_cache_(std::make_shared<TNewsBaseCache>()) {}

TBrelNNTPSettings TkwBrelNNTPServer::SessionSettings() const {
  const TNodeSettings& node = Settings().Node;
  const TNewsSettings& news = Settings().News;
  TBrelNNTPSettings s;
  s.SquishCfgName = news.AreaFile;
  s.UsersCfgName = node.UsersCfg;
  s.BaseCache = base_cache_;
  s.FTNAddress.SetAsString(node.Address);
  s.DefaultGroups = news.DefaultGroups;
  s.DefaultROGroups = news.DefaultROGroups;
  s.PostFlag = node.PostFlag;
  s.PktOrigAddress = node.PktOrigAddress;
  s.PktDir = node.PktDir;
  s.TearLine = node.TearLine;
  s.Origin = node.Origin;
  s.TryFoundTo = news.TryFoundTo;
  s.DescriptionsInAnsi = news.DescriptionsInAnsi;
  s.DefaultTranslit = news.DefaultTranslit;
  s.PlainFido = node.PlainFido;
  s.NeedSeenBy = news.NeedSeenBy;
  s.AreasConfigType = news.AreaFileType;
  s.DefaultInternetGate = node.DefaultInternetGate;
  s.AreasMasquerade = news.AreasMasquerade;
  s.NameDelimiter = node.NameDelimiter;
  return s;
}

std::unique_ptr<TkwServerClientThread> TkwBrelNNTPServer::CreateClientThread() {
  return std::make_unique<TkwBrelNNTPServerThread>(*this, SessionSettings());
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
