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
  // server reads UsersCfgName itself.
  TCustomUsersCfg* UsersCfg() const { return usersCfg_; }
  void SetUsersCfg(TCustomUsersCfg* cfg) { usersCfg_ = cfg; }
  const std::string& UsersCfgName() const { return usersCfgName_; }
  void SetUsersCfgName(const std::string& name) { usersCfgName_ = name; }

  // The system's own FTN address, read and written as text.
  std::string FTNAddress() const { return ftnAddress_.GetAs5dString(); }
  void SetAddress(const std::string& text) { ftnAddress_.SetAsString(text); }
  const TCommonAddress& OwnAddress() const { return ftnAddress_; }

  // Folder that receives deleted messages; empty: the files are erased.
  const std::string& TrashPath() const { return trashPath_; }
  void SetTrashPath(const std::string& path) { trashPath_ = path; }
  // Users at the system's own address see the messages to their name.
  bool BBSMode() const { return bbsMode_; }
  void SetBBSMode(bool on) { bbsMode_ = on; }
  // Messages whose attribute word has any of these bits are never shown.
  uint16_t HoldFlagsMask() const { return holdFlagsMask_; }
  void SetHoldFlagsMask(uint16_t mask) { holdFlagsMask_ = mask; }
  // Stands for the characters of a sender's name that a mailbox cannot hold.
  char NameDelimiter() const { return nameDelimiter_; }
  void SetNameDelimiter(char c) { nameDelimiter_ = c; }
  // A file attach is appended in uuencoded form instead of a MIME part.
  bool AttachAsUUE() const { return attachAsUUE_; }
  void SetAttachAsUUE(bool on) { attachAsUUE_ = on; }

  // Which attached files are sent (folders and size cap).
  const TAttachPolicy& AttachPolicy() const { return attachPolicy_; }
  void SetAttachFolders(const std::vector<std::string>& folders) { attachPolicy_.SetFolders(folders); }
  void SetAttachMaxSize(size_t bytes) { attachPolicy_.SetMaxSize(bytes); }

  std::unique_ptr<TkwServerClientThread> CreateClientThread() override;

  // Looks a user up by his upper-cased name in the users file (re-read when
  // it changed). Serialised: sessions share the users file.
  bool FindUser(const std::string& upperName, TPop3UserRecord* user);

 private:
  std::mutex usersMutex_;
  TCustomUsersCfg* usersCfg_ = nullptr;
  std::unique_ptr<TCustomUsersCfg> ownUsersCfg_;
  std::string usersCfgName_;
  TCommonAddress ftnAddress_;
  std::string trashPath_;
  bool bbsMode_ = false;
  uint16_t holdFlagsMask_ = 0;
  char nameDelimiter_ = '.';
  bool attachAsUUE_ = false;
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
