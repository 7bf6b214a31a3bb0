/*
 * Keeps mailbox locks and runs POP3 sessions. Locks live in a mutex-guarded set keyed by the
 * upper-cased mailbox name, so they are shared by every session of one server. A session splits
 * each command line, finds its handler by prefix in a fixed table, and runs it over a per-session
 * list of mail drop items. USER stores the name, and PASS checks the password and takes the lock.
 * DELE only marks items; the marked ones are deleted at QUIT, and the lock is released at QUIT or
 * when the connection ends.
 */
#include "server/kwCustomPOP3Server.h"

#include <charconv>

#include "platform/Error.h"
#include "text/CharCase.h"
#include "text/TextUtil.h"

namespace corvane {

// ---------------------------------------------------------------------------
// Lock table

bool TMailDropLockTable::Lock(const std::string& name) {
  // Upper-casing makes names that differ only in case share one lock.
  std::lock_guard<std::mutex> guard(mutex_);
  // insert's second is false when the name is already held by another session, so the second
  // locker gets false.
  return names_.insert(UpperCase1251(name)).second;
}

void TMailDropLockTable::UnLock(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Erasing a name that is not held does nothing.
  names_.erase(UpperCase1251(name));
}

bool TMailDropLockTable::IsLocked(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return names_.count(UpperCase1251(name)) != 0;
}

size_t TMailDropLockTable::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return names_.size();
}

// ---------------------------------------------------------------------------
// Server

TkwCustomPOP3Server::TkwCustomPOP3Server() { SetDefaultSettings(&TSettings::POP3, 110); }

void TkwCustomPOP3Server::GetThread(TkwServerClientThread& thread) {
  TkwServer::GetThread(thread);
  // Each session receives the mailbox path after the base server has set it up.
  thread.SetBoxesPath(Settings().MailDrop.MailBox);
}

bool TkwCustomPOP3Server::LockMailDrop(const std::string& name) { return lockTable_.Lock(name); }

void TkwCustomPOP3Server::UnLockMailDrop(const std::string& name) { lockTable_.UnLock(name); }

// ---------------------------------------------------------------------------
// Session

TkwCustomPOP3ServerThread::TkwCustomPOP3ServerThread(TkwCustomPOP3Server& server)
    : TkwServerClientThread(server), server_(server) {
  SetServiceName("POP3");
}

TkwCustomPOP3ServerThread::~TkwCustomPOP3ServerThread() = default;

void TkwCustomPOP3ServerThread::ClientExecute() {
  if (!Connected()) return;
  // locked_ is reset before the command loop, and the check after the loop returns releases a lock
  // left by a dropped connection.
  locked_ = false;
  TkwServerClientThread::ClientExecute();
  // A client that leaves without QUIT keeps its messages: only the lock goes.
  if (locked_) UnLockMailDrop();
}

void TkwCustomPOP3ServerThread::SendGreeting() { SendOk("POP3 Server ready"); }

void TkwCustomPOP3ServerThread::HandleLineTooLong() { SendErr("Line too long"); }

// Nothing marked for deletion is deleted: the session did not end by QUIT.
void TkwCustomPOP3ServerThread::HandleIdleTimeout() { SendErr("Idle timeout, closing connection"); }

void TkwCustomPOP3ServerThread::HandleRecivedCommand(const std::string& line) {
  // The base handler runs first; if it ended or disconnected the session, the command is not
  // dispatched.
  TkwServerClientThread::HandleRecivedCommand(line);
  if (Terminated() || !Connected()) return;
  if (TrimBlanks(line).empty()) return;
  std::string arg;
  size_t blank = line.find(' ');
  // The argument is everything after the first blank, trimmed: "LIST  2 " gives "2".
  if (blank != std::string::npos) arg = TrimBlanks(line.substr(blank + 1));
  // Matching is by prefix of the upper-cased whole line, so "list 2" finds LIST.
  const TCommand* cmd = FindCommand(UpperCase1251(line));
  // When TLS is not offered, STLS is answered as an unknown command rather than refused.
  if (cmd != nullptr && cmd->handler == &TkwCustomPOP3ServerThread::ProcessSTLS && !TlsOffered()) cmd = nullptr;
  if (cmd == nullptr) {
    SendErr("Unknown command");
    return;
  }
  // USER, PASS and AUTH are refused while LoginNeedsTls holds, before their handlers see the
  // secret.
  if ((cmd->handler == &TkwCustomPOP3ServerThread::ProcessUSER ||
       cmd->handler == &TkwCustomPOP3ServerThread::ProcessPASS ||
       cmd->handler == &TkwCustomPOP3ServerThread::ProcessAUTH) &&
      LoginNeedsTls()) {
    SendErr("Login only over TLS: use STLS");
    return;
  }
  (this->*(cmd->handler))(arg);
  // The connection is closed only after QUIT's handler has sent its reply and applied the
  // deletions.
  if (cmd->handler == &TkwCustomPOP3ServerThread::ProcessQUIT) CloseConnection();
}

// Every command is answered in both states: before a PASS the mail drop is
// simply empty.
const TkwCustomPOP3ServerThread::TCommand* TkwCustomPOP3ServerThread::FindCommand(
    const std::string& upperLine) {
  using T = TkwCustomPOP3ServerThread;
  static const TCommand kCommands[] = {
      {"AUTH", &T::ProcessAUTH}, {"USER", &T::ProcessUSER}, {"PASS", &T::ProcessPASS},
      {"STAT", &T::ProcessSTAT}, {"LIST", &T::ProcessLIST}, {"RETR", &T::ProcessRETR},
      {"DELE", &T::ProcessDELE}, {"RSET", &T::ProcessRSET}, {"NOOP", &T::ProcessNOOP},
      {"UIDL", &T::ProcessUIDL}, {"TOP", &T::ProcessTOP},   {"QUIT", &T::ProcessQUIT},
      {"CAPA", &T::ProcessCAPA}, {"STLS", &T::ProcessSTLS},
  };
  for (const auto& c : kCommands) {
    // No separator is required after the name, so "USERX a" also matches USER; the first matching
    // row wins.
    if (upperLine.compare(0, std::char_traits<char>::length(c.name), c.name) == 0) return &c;
  }
  return nullptr;
}

void TkwCustomPOP3ServerThread::SendOk(const std::string& text) { WriteLn("+OK " + text); }

void TkwCustomPOP3ServerThread::SendErr(const std::string& text) { WriteLn("-ERR " + text); }

void TkwCustomPOP3ServerThread::SendMultiLine(const std::string& status, const std::string& text) {
  WriteLn(status);
  WriteDotted(text);
}

// Client numbers are 1-based positions: with 3 items, n=3 gives index 2, while 0 and 4 give null.
TMailDropItem* TkwCustomPOP3ServerThread::ItemByArg(int n) {
  if (n < 1 || static_cast<size_t>(n) > mailDrop_.size()) return nullptr;
  return &mailDrop_[static_cast<size_t>(n) - 1];
}

// This sends the error reply itself, so callers only test for null; a marked item counts as
// absent.
TMailDropItem* TkwCustomPOP3ServerThread::LiveItemByArg(int n, const std::string& no_such) {
  TMailDropItem* item = ItemByArg(n);
  if (item == nullptr) {
    SendErr(no_such);
  } else if (item->Deleted) {
    SendErr("Message " + std::to_string(n) + " already deleted");
    return nullptr;
  }
  return item;
}

size_t TkwCustomPOP3ServerThread::LiveCount() const {
  size_t n = 0;
  // Only unmarked items are counted, which is the count STAT and LIST report.
  for (const auto& item : mailDrop_) n += item.Deleted ? 0 : 1;
  return n;
}

// Append order fixes the client number (position + 1); Number is the store's own number handed to
// RetriveMsg.
void TkwCustomPOP3ServerThread::AddMailDropItem(int32_t number, int32_t size, const std::string& uid) {
  TMailDropItem item;
  item.Number = number;
  item.Size = size;
  item.Uid = uid;
  mailDrop_.push_back(std::move(item));
}

void TkwCustomPOP3ServerThread::LogRetr(int n) {
  if (LogLevel() > 2) {
    server_.Log("Retr " + std::to_string(n) + "-" + std::to_string(mailDrop_.size()) + "\r\n");
  }
}

bool TkwCustomPOP3ServerThread::LockMailDrop() {
  mailDrop_.clear();
  if (locked_) {
    // Any earlier lock is released first, so a second PASS never holds two mailboxes.
    server_.UnLockMailDrop(lockedName_);
    locked_ = false;
  }
  if (server_.LockMailDrop(userName_)) {
    locked_ = true;
    // The locked name is kept apart from userName_ so that a later USER cannot make the unlock
    // miss.
    lockedName_ = userName_;
  }
  return locked_;
}

void TkwCustomPOP3ServerThread::UnLockMailDrop() {
  mailDrop_.clear();
  if (locked_) server_.UnLockMailDrop(lockedName_);
  locked_ = false;
  lockedName_.clear();
}

std::string TkwCustomPOP3ServerThread::RetriveMsg(int) { return std::string(); }

std::string TkwCustomPOP3ServerThread::NoSuchMessageText(int n) const {
  // The count here includes marked items, because positions never shift.
  return "No such message: " + std::to_string(n) + " Only " + std::to_string(mailDrop_.size()) +
         " messages in maildrop";
}

int64_t TkwCustomPOP3ServerThread::GetTotalMsgSize() {
  int64_t total = 0;
  // Summed in 64 bits so that many large messages cannot overflow the total.
  for (const auto& item : mailDrop_)
    if (!item.Deleted) total += item.Size;
  return total;
}

// ---------------------------------------------------------------------------
// Commands

void TkwCustomPOP3ServerThread::ProcessAUTH(const std::string& arg) {
  // No SASL mechanism is offered: the bare form lists none, a named
  // mechanism is refused (a "+OK" would tell the client it is logged in).
  if (arg.empty()) {
    // A "+OK" with an empty list tells the client that no mechanism is offered.
    SendMultiLine("+OK ", std::string());
  } else {
    SendErr("Unsupported authentication mechanism");
  }
}

void TkwCustomPOP3ServerThread::ProcessUSER(const std::string& arg) {
  if (ISessionScript* script = Script()) script->SetArgument("ACC_NAME", arg);
  // userName_ changes only on success, so a failed USER keeps the previous name.
  if (CheckUser(arg)) {
    userName_ = arg;
    SendOk("Mailbox " + UpperCase1251(arg) + " was founded");
  } else {
    SendErr("Sorry, no mailbox for " + UpperCase1251(arg) + " here");
  }
}

void TkwCustomPOP3ServerThread::ProcessPASS(const std::string& arg) {
  // The list is cleared before the check, so a failed PASS leaves an empty mail drop.
  mailDrop_.clear();
  if (ISessionScript* script = Script()) script->SetArgument("ACC_PASSWORD", arg);
  if (!CheckPassword(arg)) {
    SendErr("Invalid password");
  } else if (LockMailDrop()) {
    SendOk("Maildrop locked and ready");
  } else {
    SendErr("Unable to lock maildrop");
  }
}

// A message marked deleted is out of the mail drop for the client until
// RSET (RFC 1939): not counted, not listed, not retrieved, but the others
// keep their numbers.
void TkwCustomPOP3ServerThread::ProcessSTAT(const std::string&) {
  SendOk(std::to_string(LiveCount()) + " " + std::to_string(GetTotalMsgSize()));
}

void TkwCustomPOP3ServerThread::ProcessLIST(const std::string& arg) {
  if (arg.empty()) {
    std::string lines;
    for (size_t i = 0; i < mailDrop_.size(); ++i) {
      // Marked items are skipped without renumbering: with 3 items and item 2 marked, the lines
      // are "1 …" and "3 …".
      if (mailDrop_[i].Deleted) continue;
      lines += std::to_string(i + 1) + " " + std::to_string(mailDrop_[i].Size) + "\r\n";
    }
    SendMultiLine("+OK " + std::to_string(LiveCount()) + " messages (" +
                      std::to_string(GetTotalMsgSize()) + " octets)",
                  lines);
    return;
  }
  int n = ParsePop3Number(arg);
  // The argument is echoed as typed, so "+2" answers "+2 size".
  if (const TMailDropItem* item = LiveItemByArg(n, NoSuchMessageText(n))) SendOk(arg + " " + std::to_string(item->Size));
}

void TkwCustomPOP3ServerThread::ProcessUIDL(const std::string& arg) {
  if (arg.empty()) {
    std::string lines;
    for (size_t i = 0; i < mailDrop_.size(); ++i) {
      if (mailDrop_[i].Deleted) continue;
      lines += std::to_string(i + 1) + " " + mailDrop_[i].Uid + "\r\n";
    }
    SendMultiLine("+OK ", lines);
    return;
  }
  int n = ParsePop3Number(arg);
  if (const TMailDropItem* item = LiveItemByArg(n, NoSuchMessageText(n))) SendOk(arg + " " + item->Uid);
}

void TkwCustomPOP3ServerThread::ProcessRETR(const std::string& arg) {
  std::string text = FetchForClient(ParsePop3Number(arg));
  // The octet count is the size of the text before WriteDotted processes it.
  if (!text.empty()) SendMultiLine("+OK " + std::to_string(text.size()) + " octets", text);
}

std::string TkwCustomPOP3ServerThread::FetchForClient(int n) {
  LogRetr(n);
  // An empty result means a reply has already been sent, either an error or the "No such message"
  // below.
  const TMailDropItem* item = LiveItemByArg(n, "No such message");
  if (item == nullptr) return std::string();
  std::string text;
  try {
    text = RetriveMsg(item->Number);
  } catch (const TCorvaneError& e) {
    // A listed message that cannot be rendered: the reason, and it stays
    // listed (DELE still removes it).
    SendErr(std::string("Message cannot be read: ") + e.what());
    return std::string();
  }
  // An empty rendering is reported the same way as a missing item.
  if (text.empty()) SendErr("No such message");
  return text;
}

void TkwCustomPOP3ServerThread::ProcessTOP(const std::string& arg) {
  int n = 0, lines = 0;
  size_t blank = arg.find(' ');
  // Only the number is required; a missing or malformed line count parses as 0, which sends the
  // headers and the blank line.
  n = ParsePop3Number(arg.substr(0, blank));
  if (blank != std::string::npos) lines = ParsePop3Number(TrimBlanks(arg.substr(blank + 1)));
  std::string text = FetchForClient(n);
  if (!text.empty()) SendMultiLine("+OK ", Pop3TopOfMessage(text, lines));
}

void TkwCustomPOP3ServerThread::ProcessDELE(const std::string& arg) {
  if (TMailDropItem* item = LiveItemByArg(ParsePop3Number(arg), "No such message")) {
    // DELE only marks the item; the item stays in place until QUIT, or RSET clears the mark.
    item->Deleted = true;
    SendOk("Message " + arg + " deleted");
  }
}

void TkwCustomPOP3ServerThread::ProcessRSET(const std::string&) {
  for (auto& item : mailDrop_) item.Deleted = false;
  // After RSET every item is live again, so the reply counts them all.
  SendOk("Maildrop has " + std::to_string(mailDrop_.size()) + " messages");
}

void TkwCustomPOP3ServerThread::ProcessNOOP(const std::string&) { SendOk(std::string()); }

void TkwCustomPOP3ServerThread::ProcessQUIT(const std::string&) {
  for (const auto& item : mailDrop_) {
    // Deletions go by Uid and happen only here, never on a timeout or a dropped connection.
    if (item.Deleted) DeleteMsg(item.Uid);
  }
  SendOk("Pellam POP3 Server signing off");
  if (locked_) UnLockMailDrop();
}

void TkwCustomPOP3ServerThread::ProcessCAPA(const std::string&) {
  // USER only where a login is accepted; STLS until used, and not after login.
  std::string list = LoginNeedsTls() ? "" : "USER\r\n";
  list += "UIDL\r\nTOP\r\n";
  // STLS is listed only while it would be accepted, matching the checks in ProcessSTLS.
  if (TlsOffered() && !TlsActive() && !locked_) list += "STLS\r\n";
  SendMultiLine("+OK Capability list follows", list);
}

void TkwCustomPOP3ServerThread::ProcessSTLS(const std::string&) {
  if (TlsActive()) {
    SendErr("Command not permitted when TLS active");
  } else if (locked_) {
    SendErr("Command not permitted after login");
  } else {
    SendOk("Begin TLS negotiation");
    // The "+OK" must go out before StartTls, because the client starts its handshake on reading
    // it.
    StartTls();
  }
}

// A name given before TLS is forgotten, so USER must be sent again over the secure channel.
void TkwCustomPOP3ServerThread::TlsStarted() { userName_.clear(); }

// ---------------------------------------------------------------------------
// Helpers

int ParsePop3Number(const std::string& text) {
  const char* b = text.data();
  const char* e = b + text.size();
  // One leading '+' is allowed; from_chars must then consume the whole rest, so "+7" gives 7,
  // while "7x", "" and out-of-range values give 0.
  if (b != e && *b == '+') ++b;
  if (b == e || (*b == '-' && b != text.data())) return 0;
  int value = 0;
  auto [p, ec] = std::from_chars(b, e, value);
  if (ec != std::errc() || p != e) return 0;
  return value;
}

std::string Pop3TopOfMessage(const std::string& message, int lines) {
  // Without a blank line ending the headers, the whole message is returned.
  size_t sep = message.find("\r\n\r\n");
  if (sep == std::string::npos) return message;
  size_t pos = sep + 4;  // start of the body
  if (lines < 0) lines = 0;
  // Each step passes one body line: for "H\r\n\r\nA\r\nB\r\n" and lines=1, pos moves from 5 to 8
  // and the result is "H\r\n\r\nA\r\n".
  for (int i = 0; i < lines; ++i) {
    size_t eol = message.find("\r\n", pos);
    if (eol == std::string::npos) return message;
    pos = eol + 2;
  }
  // When the requested lines reach the end (lines=2 above gives pos 11, the size), the whole
  // message is returned.
  if (pos >= message.size()) return message;
  return message.substr(0, pos);
}

}  // namespace corvane
