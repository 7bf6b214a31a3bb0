#pragma once
// The SMTP gateway server: mail from Internet clients becomes netmail. It
// carries the settings the main configuration gives it.
#include <cstdint>
#include <memory>
#include <string>

#include "server/kwServer.h"

namespace corvane {

class TkwBrelSMTPServer : public TkwServer {
 public:
  TkwBrelSMTPServer();

  const std::string& RemoteReadRequestFlags() const { return remote_read_request_flags_; }
  void SetRemoteReadRequestFlags(const std::string& v) { remote_read_request_flags_ = v; }
  const std::string& RemoteRequest() const { return remote_request_; }
  void SetRemoteRequest(const std::string& v) { remote_request_ = v; }
  const std::string& UsersCfgName() const { return users_cfg_name_; }
  void SetUsersCfgName(const std::string& v) { users_cfg_name_ = v; }
  // The server's own FTN address, as configured (Address).
  const std::string& FTNAddress() const { return ftn_address_; }
  void SetDefaultAddres(const std::string& address) { ftn_address_ = address; }
  const std::string& PktOrigAddress() const { return pkt_orig_address_; }
  void SetPktOrigAddress(const std::string& v) { pkt_orig_address_ = v; }
  const std::string& PktDir() const { return pkt_dir_; }
  void SetPktDir(const std::string& v) { pkt_dir_ = v; }
  const std::string& PostFlag() const { return post_flag_; }
  void SetPostFlag(const std::string& v) { post_flag_ = v; }
  const std::string& TearLine() const { return tear_line_; }
  void SetTearLine(const std::string& v) { tear_line_ = v; }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& v) { origin_ = v; }
  const std::string& DefaultInternetGate() const { return default_internet_gate_; }
  void SetDefaultInternetGate(const std::string& v) { default_internet_gate_ = v; }
  bool ForceINTL() const { return force_intl_; }
  void SetForceINTL(bool v) { force_intl_ = v; }
  bool AuthRequired() const { return auth_required_; }
  void SetAuthRequired(bool v) { auth_required_ = v; }
  // Largest accepted message text in octets.
  int32_t MaxMsgSize() const { return max_msg_size_; }
  void SetMaxMsgSize(int32_t v) { max_msg_size_ = v; }
  bool PlainFido() const { return plain_fido_; }
  void SetPlainFido(bool v) { plain_fido_ = v; }

  std::unique_ptr<TkwServerClientThread> CreateClientThread() override;

 private:
  std::string remote_read_request_flags_, remote_request_, users_cfg_name_, ftn_address_, pkt_orig_address_, pkt_dir_,
      post_flag_, tear_line_, origin_, default_internet_gate_;
  bool force_intl_ = false;
  bool auth_required_ = false;
  int32_t max_msg_size_ = 2147483647;
  bool plain_fido_ = false;
};

}  // namespace corvane
