#pragma once
// The POP3 gateway: a folder of FTN netmail (*.MSG files) as POP3 mail drops.
// The server carries the gateway settings and the shared users file; each
// session decides whose messages are shown (hold mask, BBS mode, address
// match with TOPT), renders them as RFC mail and deletes or moves the marked
// ones at QUIT.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/bases/MsgBase.h"
#include "comp/kwFTNPlus/AttachPolicy.h"
#include "server/kwCustomPOP3Server.h"

namespace corvane {

class TCustomUsersCfg;
class TkwBrelPOP3ServerThread;

// What the users file says about one user, as a session needs it.
struct TPop3UserRecord {
  TCommonAddress Address;  // empty when the file gives none
  std::string Password;
  std::string Charset;
};

class TkwBrelPOP3Server : public TkwCustomPOP3Server {
 public:
  TkwBrelPOP3Server();
  ~TkwBrelPOP3Server() override;

  // The users file shared with other servers (not owned). Without one, the
  // server reads the settings' UsersCfg itself.
  TCustomUsersCfg* UsersCfg() const { return usersCfg_; }
  void SetUsersCfg(TCustomUsersCfg* cfg) { usersCfg_ = cfg; }

  // The system's own FTN address (Address).
  std::string FTNAddress() const { return ftnAddress_.GetAs5dString(); }
  const TCommonAddress& OwnAddress() const { return ftnAddress_; }

  // Which attached files are sent (the mail drop's folders and size cap).
  const TAttachPolicy& AttachPolicy() const { return attachPolicy_; }

  std::unique_ptr<TkwServerClientThread> CreateClientThread() override;

  // Looks a user up by his upper-cased name in the users file (re-read when
  // it changed). Serialised: sessions share the users file.
  bool FindUser(const std::string& upperName, TPop3UserRecord* user);

 protected:
  // The own address and the attach policy (folders resolved now).
  void SettingsChanged() override;

 private:
  std::mutex usersMutex_;
  TCustomUsersCfg* usersCfg_ = nullptr;
  std::unique_ptr<TCustomUsersCfg> ownUsersCfg_;
  TCommonAddress ftnAddress_;
  TAttachPolicy attachPolicy_;
};

class TkwBrelPOP3ServerThread : public TkwCustomPOP3ServerThread {
 public:
  explicit TkwBrelPOP3ServerThread(TkwBrelPOP3Server& server);
  ~TkwBrelPOP3ServerThread() override;

  // The record filter of the mail drop base.
  void FilterRecord(TFTNDataSet& set, bool& accept);
  // Recodes base text (code page 866) for this user.
  void Transliterate(std::string& text) const;

 protected:
  void Prepare() override;
  void UnPrepare() override;
  bool CheckUser(const std::string& name) override;
  bool CheckPassword(const std::string& password) override;
  bool LockMailDrop() override;
  void DeleteMsg(const std::string& uid) override;
  std::string RetriveMsg(int number) override;

  // Fills the current user from the users file.
  void FindUser();

 private:
  // The record the cursor stands on, rendered; throws on a damaged record.
  std::string RenderCurrent();
  // The header encoding's charset name for this user's recoding.
  std::string HeaderCharset() const;

  TkwBrelPOP3Server& server_;
  int charsetMode_ = 0;
  TMsgBase base_;
  std::string userName_;   // as typed at USER
  TCommonAddress address_;
  std::string password_;
  bool foreign_ = false;
};

}  // namespace corvane
