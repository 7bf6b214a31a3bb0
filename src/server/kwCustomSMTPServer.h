#pragma once
// SMTP protocol engine: the listening server with its SMTP settings and the
// session that parses commands, runs AUTH LOGIN, reads DATA and writes every
// reply. What a recipient is, how a login is checked and what becomes of a
// received message are abstract operations; the gateway session supplies them.
// Nothing here knows FTN.
//
// Session rules:
// - A session is "authorised" from the start when AuthRequired is off, and
//   becomes so by HELO or EHLO (AuthRequired off) or by a successful AUTH.
//   EHLO sets it anew (with AuthRequired on, a client logs in after EHLO).
//   MAIL, RCPT and DATA need it (530 otherwise). HELO with AuthRequired on is
//   refused with 502 and the connection is closed.
// - MAIL empties the recipient list and opens a transaction; a second MAIL
//   before DATA, RSET, HELO or EHLO answers 503. A SIZE=n parameter over
//   MaxMsgSize answers 552 at once. RCPT adds to the list; RSET answers 250
//   and keeps it (the next MAIL clears it).
// - AUTH LOGIN and AUTH PLAIN (RFC 4616; an authorisation identity other
//   than the user's own is refused). VRFY answers 252, HELP 214.
// - DATA reads the text up to the line holding a single dot, removes the
//   dot-stuffing and hands the text, without the dot line, to SaveMsg. A text
//   longer than MaxMsgSize (counted as received, terminating dot line
//   included) is not kept in memory past the limit: the rest is read and
//   dropped, and the reply after the dot line is 552.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "server/kwServer.h"
#include "server/kwServerClientThread.h"

namespace corvane {

// SMTP reply codes used by this engine.
enum class TSmtpCode : int {
  kServiceReady = 220,
  kHelp = 214,
  kClosing = 221,
  kAuthSuccessful = 235,
  kOk = 250,
  kCannotVerify = 252,
  kAuthContinue = 334,
  kStartMailInput = 354,
  kServiceNotAvailable = 421,
  kLocalError = 451,
  kSyntaxError = 500,
  kSyntaxErrorInParameters = 501,
  kCommandNotImplemented = 502,
  kBadSequence = 503,
  kParameterNotImplemented = 504,
  kAuthRequired = 530,
  kAuthFailed = 535,
  kEncryptionRequired = 538,
  kMailboxUnavailable = 550,
  kExceededStorage = 552,
  kTransactionFailed = 554,
};

class TkwCustomSMTPServerThread;

class TkwCustomSMTPServer : public TkwServer {
 public:
  TkwCustomSMTPServer();

  std::unique_ptr<TkwServerClientThread> CreateClientThread() override;
  std::string BusyReply() const override { return "421 Too many connections, try again later\r\n"; }

  // Settings().Mail: AuthRequired (clients must log in before MAIL, RCPT
  // and DATA; HELO is refused) and MaxMessageSize (largest accepted DATA
  // text in octets; a negative value accepts nothing).
};

class TkwCustomSMTPServerThread : public TkwServerClientThread {
 public:
  // One row of the command table.
  using THandler = void (TkwCustomSMTPServerThread::*)(const std::string& arg);
  struct TCommand {
    const char* name;
    THandler handler;
    bool needs_auth;  // MAIL, RCPT, DATA: 530 while not authorised
  };
  // The table, in matching order: a line matches the first row whose name
  // begins it, compared without regard to case.
  static const TCommand kCommands[];
  static const size_t kCommandCount;
  static const TCommand* FindCommand(const std::string& line);

  explicit TkwCustomSMTPServerThread(TkwCustomSMTPServer& server);

  bool Authorised() const { return authorised_; }

 protected:
  // authorised = not AuthRequired, then the session base's preparation.
  void Prepare() override;
  // 220 and the host name.
  void SendGreeting() override;
  void HandleRecivedCommand(const std::string& line) override;
  void HandleLineTooLong() override;
  void HandleIdleTimeout() override;

  virtual void ProcessHELO(const std::string& arg);
  virtual void ProcessEHLO(const std::string& arg);
  virtual void ProcessAUTH(const std::string& arg);
  virtual void ProcessMAIL(const std::string& arg);
  virtual void ProcessRCPT(const std::string& arg);
  virtual void ProcessDATA(const std::string& arg);
  virtual void ProcessRSET(const std::string& arg);
  virtual void ProcessNOOP(const std::string& arg);
  virtual void ProcessQUIT(const std::string& arg);
  virtual void ProcessVRFY(const std::string& arg);
  virtual void ProcessHELP(const std::string& arg);
  // 220, then TLS; 501 with an argument, 503 inside TLS or after AUTH.
  virtual void ProcessSTARTTLS(const std::string& arg);
  // Back to the state after the greeting: EHLO and AUTH again, no recipients.
  void TlsStarted() override;

  // Gateway operations.
  // true when user and password identify a user; the engine's own answer is no.
  virtual bool CheckLogin(const std::string& user, const std::string& password);
  // Stores one received message: `text` is the DATA text with the
  // dot-stuffing removed and without the terminating dot line (CR LF line
  // ends). true: the engine answers 250. false: SaveMsg has sent its own
  // reply. A TCorvaneError means nothing was stored: the engine answers 554
  // with the error's text for a fault of the message itself
  // (ErrorKind::kInvalidArgument), 451 with the text for anything else, and
  // the session goes on.
  // The text is handed over (moved), so a gateway can work on it in place.
  virtual bool SaveMsg(std::string text) = 0;
  virtual void ClearRecipientsList() = 0;
  // `arg` is the whole RCPT argument ("TO:<addr>"); false answers 550.
  virtual bool AddRecipient(const std::string& arg) = 0;

  void SendReply(TSmtpCode code, const std::string& text);
  void SendReplyContinued(TSmtpCode code, const std::string& text);  // "250-..."
  const std::string& HostName() const { return host_name_; }
  TkwCustomSMTPServer& SmtpServer() const { return smtp_server_; }

 private:
  // The one place that turns a failed store into a reply.
  void ReplyStoreError(const TCorvaneError& e);
  // Reads one AUTH LOGIN answer line and decodes it; false when the
  // connection is gone.
  bool ReadAuthLine(std::string* decoded);
  // AUTH PLAIN with its initial response (may be empty: then asked for).
  void AuthPlain(const std::string& initial);
  // Checks the login and answers 235 or 535.
  void FinishLogin(const std::string& user, const std::string& password);
  TkwCustomSMTPServer& smtp_server_;
  std::string host_name_;
  bool authorised_ = false;
  bool in_transaction_ = false;  // between an accepted MAIL and DATA or RSET
  bool logged_in_ = false;  // a successful AUTH
};

// Decodes one base64 line of an AUTH exchange (blanks and control
// characters at its end trimmed). Text that is not valid base64 gives "".
std::string DecodeAuthLine(const std::string& line);

// The SIZE=n parameter of a MAIL argument (RFC 1870), saturated at the
// largest value; false when there is none or it is not a number.
bool DeclaredSize(const std::string& mail_arg, uint64_t* size);

}  // namespace corvane
