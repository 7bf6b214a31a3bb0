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

  // The node's own FTN address (Address).
  TCommonAddress GetFtnAddress() const { return TCommonAddress(Settings().Node.Address); }
  // Most recipients of one mail, envelope and header together (RCPT beyond
  // it is answered 550, a mail whose header names more 554).
  size_t MaxRecipients() const { return Settings().Mail.MaxRecipients; }

  // The users file shared by all sessions; given by the owner or made from
  // UsersCfg on first use. Not owned when given.
  void SetUsersCfg(TCustomUsersCfg* cfg) { users_cfg_ = cfg; }

  // The settings a netmail is made with, as one snapshot.
  TSmtpNetmailSettings NetmailSettings() const;

  // Looks `user` up in the users file (refreshed first) under the server's
  // lock and copies the record into *found. false when the file has no such
  // user. Throws when the users file cannot be read.
  bool FindUser(const std::string& user, TUserInfo* found);

  std::unique_ptr<TkwServerClientThread> CreateClientThread() override;

 private:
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
