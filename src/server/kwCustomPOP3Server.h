#pragma once
// POP3 protocol engine: the listening server with its table of locked mail
// drops, and the session that parses POP3 commands, keeps the session's list
// of messages and writes every reply. Everything that touches the mail itself
// (who a user is, which messages a mail drop holds, how a message is rendered
// and removed) is an abstract operation that a gateway session supplies.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/kwServer.h"
#include "server/kwServerClientThread.h"

namespace corvane {

// One message of a session's mail drop.
//
// Numbering: the client names messages 1..Count, the positions in the
// session's list; the item at position n is MailDrop()[n - 1] (ItemByArg is
// the only conversion). `Number` is the gateway's own index of the message
// and is what RetriveMsg receives; it need not equal the position.
struct TMailDropItem {
  int32_t Number = 0;
  int32_t Size = 0;  // octets of the message as RETR sends it (CR LF line ends, before dot-stuffing)
  std::string Uid;   // what UIDL reports and DeleteMsg receives
  bool Deleted = false;
};

// Names of the mail drops in use. Names compare without regard to letter
// case; a name is held by at most one session at a time.
class TMailDropLockTable {
 public:
  // Adds the name; false when it is already held.
  bool Lock(const std::string& name);
  // Removes the name if it is held.
  void UnLock(const std::string& name);
  bool IsLocked(const std::string& name) const;
  size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;  // upper-cased
};

// The POP3 server: port 110 and the lock table of its mail drops. Sessions
// get HeadersTypeCode through the base's GetThread.
class TkwCustomPOP3Server : public TkwServer {
 public:
  TkwCustomPOP3Server();
  std::string BusyReply() const override { return "-ERR Too many connections, try again later\r\n"; }
  // The base's settings, and the mail drop folder (POP3MailBox) as the
  // session's BoxesPath.
  void GetThread(TkwServerClientThread& thread) override;

  // The server-wide lock of a mail drop name. Safe from any session thread.
  virtual bool LockMailDrop(const std::string& name);
  virtual void UnLockMailDrop(const std::string& name);
  const TMailDropLockTable& LockTable() const { return lockTable_; }

 private:
  TMailDropLockTable lockTable_;
};

class TkwCustomPOP3ServerThread : public TkwServerClientThread {
 public:
  // Authorization until a PASS has locked a mail drop, transaction while the
  // session holds that lock.
  enum class TPop3State { Authorization, Transaction };

  explicit TkwCustomPOP3ServerThread(TkwCustomPOP3Server& server);
  ~TkwCustomPOP3ServerThread() override;

  // The whole connection; a session that ends holding its lock (no QUIT)
  // gives the lock back and deletes nothing.
  void ClientExecute() override;
  void HandleRecivedCommand(const std::string& line) override;

  TPop3State State() const { return locked_ ? TPop3State::Transaction : TPop3State::Authorization; }
  const std::string& UserName() const { return userName_; }
  const std::vector<TMailDropItem>& MailDrop() const { return mailDrop_; }

 protected:
  // Command handlers; each gets the argument text of its command line.
  virtual void ProcessAUTH(const std::string& arg);
  virtual void ProcessUSER(const std::string& arg);
  virtual void ProcessPASS(const std::string& arg);
  virtual void ProcessSTAT(const std::string& arg);
  virtual void ProcessLIST(const std::string& arg);
  virtual void ProcessRETR(const std::string& arg);
  virtual void ProcessDELE(const std::string& arg);
  virtual void ProcessRSET(const std::string& arg);
  virtual void ProcessNOOP(const std::string& arg);
  virtual void ProcessQUIT(const std::string& arg);
  virtual void ProcessUIDL(const std::string& arg);
  virtual void ProcessTOP(const std::string& arg);
  virtual void ProcessCAPA(const std::string& arg);
  // "+OK", then TLS; refused inside TLS and after login.
  virtual void ProcessSTLS(const std::string& arg);
  // Forgets the user name given in clear.
  void TlsStarted() override;

  // Operations of the mail drop.
  virtual bool CheckPassword(const std::string& password) = 0;
  virtual bool CheckUser(const std::string& name) = 0;
  // Takes the server lock on the user name and empties the list; the gateway
  // extends it to fill the list. A session that already holds a lock gives
  // it back first, so a second PASS never leaks an entry.
  virtual bool LockMailDrop();
  // Empties the list and gives back the lock this session took.
  virtual void UnLockMailDrop();
  // Removes the message with this uid (called at QUIT for marked messages).
  virtual void DeleteMsg(const std::string& uid) = 0;
  // The message as RFC text with CR LF line ends, without the terminating
  // dot line and without dot-stuffing; empty when there is no such message.
  // A TCorvaneError names why a listed message cannot be rendered: RETR and
  // TOP answer -ERR with it.
  virtual std::string RetriveMsg(int number);
  // Octets of the mail drop: the sum of the sizes of the messages not
  // marked deleted.
  virtual int64_t GetTotalMsgSize();

  void AddMailDropItem(int32_t number, int32_t size, const std::string& uid);
  void ClearMailDrop() { mailDrop_.clear(); }

  void SendGreeting() override;
  void HandleLineTooLong() override;
  void HandleIdleTimeout() override;

  void SendOk(const std::string& text);
  void SendErr(const std::string& text);

  TkwCustomPOP3Server& Pop3Server() { return server_; }

 private:
  // Item named by a message number argument, or nullptr when it is not 1..Count.
  TMailDropItem* ItemByArg(int n);
  // The same for a command that needs a message not marked deleted: answers
  // "-ERR <no_such>" or "-ERR Message <n> already deleted" itself and gives
  // nullptr then.
  TMailDropItem* LiveItemByArg(int n, const std::string& no_such);
  // Messages not marked deleted.
  size_t LiveCount() const;
  std::string NoSuchMessageText(int n) const;
  // A status line followed by a dot-stuffed text block and the "." line.
  void SendMultiLine(const std::string& status, const std::string& text);
  void LogRetr(int n);
  // RETR and TOP: logs the request and gives the text of message n, or
  // answers the error itself and gives an empty text.
  std::string FetchForClient(int n);

  // The dispatch table: a command matches when the upper-cased line begins
  // with its name, so the order decides between names sharing a beginning.
  struct TCommand {
    const char* name;
    void (TkwCustomPOP3ServerThread::*handler)(const std::string& arg);
  };
  static const TCommand* FindCommand(const std::string& upperLine);

  TkwCustomPOP3Server& server_;
  bool locked_ = false;
  std::string lockedName_;  // the name this session's lock was taken under
  std::string userName_;
  std::vector<TMailDropItem> mailDrop_;
};

// Number argument of a POP3 command: a decimal integer with an optional sign;
// anything else (or a value out of range) counts as 0.
int ParsePop3Number(const std::string& text);

// The first `lines` body lines of a message (header block, empty line, body
// lines), each ending CR LF; the whole message when its body is that short.
std::string Pop3TopOfMessage(const std::string& message, int lines);

}  // namespace corvane
