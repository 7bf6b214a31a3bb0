#pragma once
// The SMTP gateway: mail from Internet clients becomes FTN netmail, one
// message per recipient, written into one new outbound packet in PktDir per
// received mail, followed by the PostFlag file (see SmtpNetmail.h).
//
// Logins (AUTH LOGIN) are checked by the IsUserValid script hook when
// scripting is on, else against the users file; a logged-in user's address
// becomes the origin of his netmail and his charset decides the recoding of
// his text. Sessions that did not log in send as the node's own Address.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/UsersCfg.h"
#include "comp/kwFTNPlus/SmtpNetmail.h"
#include "server/kwCustomSMTPServer.h"
#include "text/Recode.h"

namespace corvane {

class TkwBrelSMTPServer : public TkwCustomSMTPServer {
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
  TCommonAddress GetFtnAddress() const { return TCommonAddress(ftn_address_); }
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
  bool PlainFido() const { return plain_fido_; }
  void SetPlainFido(bool v) { plain_fido_ = v; }
  // Most recipients of one mail, envelope and header together (RCPT beyond
  // it is answered 550, a mail whose header names more 554); 0 or less:
  // the default.
  size_t MaxRecipients() const { return max_recipients_; }
  void SetMaxRecipients(int v) { max_recipients_ = v > 0 ? static_cast<size_t>(v) : kDefaultMaxRecipients; }
  static constexpr size_t kDefaultMaxRecipients = 100;
  // Stands for blanks in the local part of FTN recipients; "." unless
  // NameDelimiter says otherwise.
  char NameDelimiter() const { return name_delimiter_; }
  void SetNameDelimiter(char c) { name_delimiter_ = c; }

  // The users file shared by all sessions; given by the owner or made from
  // UsersCfgName on first use. Not owned when given.
  void SetUsersCfg(TCustomUsersCfg* cfg) { users_cfg_ = cfg; }

  // The settings a netmail is made with, as one snapshot.
  TSmtpNetmailSettings NetmailSettings() const;

  // Looks `user` up in the users file (refreshed first) under the server's
  // lock and copies the record into *found. false when the file has no such
  // user. Throws when the users file cannot be read.
  bool FindUser(const std::string& user, TUserInfo* found);

  std::unique_ptr<TkwServerClientThread> CreateClientThread() override;

 private:
  std::string remote_read_request_flags_, remote_request_, users_cfg_name_, ftn_address_,
      pkt_orig_address_, pkt_dir_, post_flag_, tear_line_, origin_, default_internet_gate_;
  bool force_intl_ = false;
  bool plain_fido_ = false;
  size_t max_recipients_ = kDefaultMaxRecipients;
  char name_delimiter_ = '.';

  std::mutex users_lock_;
  TCustomUsersCfg* users_cfg_ = nullptr;
  std::unique_ptr<TCustomUsersCfg> own_users_cfg_;
};

class TkwBrelSMTPServerThread : public TkwCustomSMTPServerThread {
 public:

  explicit TkwBrelSMTPServerThread(TkwBrelSMTPServer& server);

  const TUserInfo& Sender() const { return sender_; }
  TTranslitMode CharsetMode() const { return charset_; }

 protected:
  // Charset KOI8-R, sender = the node's Address without name or password.
  void Prepare() override;
  bool CheckLogin(const std::string& user, const std::string& password) override;
  bool SaveMsg(std::string text) override;
  void ClearRecipientsList() override;
  // Takes the address after the last "<" up to ">" (or the argument after
  // "TO:"); every recipient is accepted, up to the server's MaxRecipients:
  // what is not FTN goes to the gate.
  bool AddRecipient(const std::string& arg) override;

 private:
  TkwBrelSMTPServer& gate_;
  TTranslitMode charset_ = tmKoi;
  TUserInfo sender_;
  std::vector<TCommonAddress> recipients_;
};

}  // namespace corvane
