#include "comp/kwFTNPlus/kwBrelNNTPServer.h"

#include "comp/kwFTNPlus/kwBrelNNTPServerThread.h"

namespace corvane {

TkwBrelNNTPServer::TkwBrelNNTPServer() : base_cache_(std::make_shared<TNewsBaseCache>()) { SetPort(119); }

std::unique_ptr<TkwServerClientThread> TkwBrelNNTPServer::CreateClientThread() {
  TBrelNNTPSettings s;
  s.SquishCfgName = squish_cfg_name_;
  s.UsersCfgName = users_cfg_name_;
  s.BaseCache = base_cache_;
  s.FTNAddress.SetAsString(ftn_address_);
  s.DefaultGroups = default_groups_;
  s.DefaultROGroups = default_ro_groups_;
  s.PostFlag = post_flag_;
  s.PktOrigAddress = pkt_orig_address_;
  s.PktDir = pkt_dir_;
  s.TearLine = tear_line_;
  s.Origin = origin_;
  s.TryFoundTo = try_found_to_;
  s.DescriptionsInAnsi = descriptions_in_ansi_;
  s.DefaultTranslit = default_translit_;
  s.PlainFido = plain_fido_;
  s.NeedSeenBy = need_seen_by_;
  s.AreasConfigType = areas_config_type_;
  s.DefaultInternetGate = default_internet_gate_;
  s.AreasMasquerade = areas_masquerade_;
  s.NameDelimiter = name_delimiter_;
  return std::make_unique<TkwBrelNNTPServerThread>(*this, std::move(s));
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
