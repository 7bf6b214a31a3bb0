#pragma once
// The NNTP gateway server: the news server over the node's echo areas. It
// carries the settings the main configuration gives it; each news session
// (TkwBrelNNTPServerThread) gets a copy of them.
#include <memory>
#include <string>

#include "server/kwCustomNNTPServer.h"
#include "text/Recode.h"

namespace corvane {

class TNewsBaseCache;

// Which reader the area file is read with.
enum TAreasConfig { acUnknown = 0, acSquish = 1, acFastEcho = 2 };

class TkwBrelNNTPServer : public TkwCustomNNTPServer {
 public:
  TkwBrelNNTPServer();

  // The server's own FTN address, as configured (Address).
  const std::string& FTNAddress() const { return ftn_address_; }
  void SetDefaultAddres(const std::string& address) { ftn_address_ = address; }
  const std::string& PktOrigAddress() const { return pkt_orig_address_; }
  void SetPktOrigAddress(const std::string& v) { pkt_orig_address_ = v; }
  const std::string& DefaultGroups() const { return default_groups_; }
  void SetDefaultGroups(const std::string& v) { default_groups_ = v; }
  const std::string& DefaultROGroups() const { return default_ro_groups_; }
  void SetDefaultROGroups(const std::string& v) { default_ro_groups_ = v; }
  const std::string& PktDir() const { return pkt_dir_; }
  void SetPktDir(const std::string& v) { pkt_dir_ = v; }
  const std::string& PostFlag() const { return post_flag_; }
  void SetPostFlag(const std::string& v) { post_flag_ = v; }
  const std::string& TearLine() const { return tear_line_; }
  void SetTearLine(const std::string& v) { tear_line_ = v; }
  bool TryFoundTo() const { return try_found_to_; }
  void SetTryFoundTo(bool v) { try_found_to_ = v; }
  bool NeedSeenBy() const { return need_seen_by_; }
  void SetNeedSeenBy(bool v) { need_seen_by_ = v; }
  // The charset of readers who do not log in: KOI8-R unless NNTPDefaultCharset
  // names windows-1251, ibm866 or utf-8.
  TTranslitMode DefaultTranslit() const { return default_translit_; }
  void SetDefaultTranslit(TTranslitMode v) { default_translit_ = v; }
  bool DescriptionsInAnsi() const { return descriptions_in_ansi_; }
  void SetDescriptionsInAnsi(bool v) { descriptions_in_ansi_ = v; }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& v) { origin_ = v; }
  const std::string& DefaultInternetGate() const { return default_internet_gate_; }
  void SetDefaultInternetGate(const std::string& v) { default_internet_gate_ = v; }
  const std::string& AreasMasquerade() const { return areas_masquerade_; }
  void SetAreasMasquerade(const std::string& v) { areas_masquerade_ = v; }
  // Replaces non-alphanumeric characters of user names in addresses; "."
  // unless NameDelimiter says otherwise.
  char NameDelimiter() const { return name_delimiter_; }
  void SetNameDelimiter(char c) { name_delimiter_ = c; }
  // The area file (whatever its type) and its reader.
  const std::string& SquishCfgName() const { return squish_cfg_name_; }
  void SetSquishCfgName(const std::string& v) { squish_cfg_name_ = v; }
  TAreasConfig AreasConfigType() const { return areas_config_type_; }
  void SetAreasConfigType(TAreasConfig v) { areas_config_type_ = v; }
  const std::string& UsersCfgName() const { return users_cfg_name_; }
  void SetUsersCfgName(const std::string& v) { users_cfg_name_ = v; }
  bool PlainFido() const { return plain_fido_; }
  void SetPlainFido(bool v) { plain_fido_ = v; }

  std::unique_ptr<TkwServerClientThread> CreateClientThread() override;

 protected:
  // The base's checks, then the counters shown to the sysop are refreshed.
  bool Accept(const std::shared_ptr<TClientSocket>& client) override;
  void ClientDisconnect(const TClientSocket& client) override;

 private:
  std::string ftn_address_, pkt_orig_address_, default_groups_, default_ro_groups_, pkt_dir_, post_flag_, tear_line_;
  bool try_found_to_ = false;
  bool need_seen_by_ = false;
  bool descriptions_in_ansi_ = false;
  TTranslitMode default_translit_ = tmKoi;
  std::string origin_, default_internet_gate_, areas_masquerade_;
  char name_delimiter_ = '.';
  std::string squish_cfg_name_;
  TAreasConfig areas_config_type_ = acUnknown;
  std::string users_cfg_name_;
  bool plain_fido_ = false;
  // Bases, overview lines and identifier indexes shared by the sessions.
  std::shared_ptr<TNewsBaseCache> base_cache_;
};

}  // namespace corvane
