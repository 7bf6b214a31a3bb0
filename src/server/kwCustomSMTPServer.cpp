/*
 * Implements the SMTP engine. The server uses SMTP defaults on port 25 and creates bare sessions.
 * Each received line goes through HandleRecivedCommand, which trims it, takes the first matching
 * row of kCommands, applies the authorisation and TLS gates and then calls the handler. AUTH reads
 * its further answer lines itself before FinishLogin sets authorised_ and logged_in_. MAIL opens a
 * transaction that DATA, RSET, HELO, EHLO and TlsStarted close. DATA hands the size-limited text
 * to SaveMsg, and ReplyStoreError turns a thrown TCorvaneError into 554 or 451.
 */
#include "server/kwCustomSMTPServer.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>

#include "text/Encoders.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

constexpr const char kPromptUsername[] = "VXNlcm5hbWU6";  // "Username:"
constexpr const char kPromptPassword[] = "UGFzc3dvcmQ6";  // "Password:"

// The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays a
// terminator even when the name is cut short. A failing call gives "localhost".
std::string LocalHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string Trim(const std::string& s) { return TrimBlanks(s); }

}  // namespace

std::string DecodeAuthLine(const std::string& line) { return Base64Decode(Trim(line)); }

bool DeclaredSize(const std::string& mail_arg, uint64_t* size) {
  // The parameters follow the path: "FROM:<a@b> SIZE=123 BODY=8BITMIME".
  size_t gt = mail_arg.find('>');
  // Parameters start after the '>' of the path, or after the first blank when there is none. For
  // "FROM:<a@b> SIZE=123", gt is 9 and scanning starts at 10.
  size_t pos = gt == std::string::npos ? mail_arg.find(' ') : gt + 1;
  while (pos != std::string::npos && pos < mail_arg.size()) {
    while (pos < mail_arg.size() && mail_arg[pos] == ' ') ++pos;
    size_t end = mail_arg.find(' ', pos);
    // When no blank follows, the parameter runs to the end of the argument.
    std::string_view param = std::string_view(mail_arg).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // A bare "SIZE=" is passed over like any other parameter, and the scan goes on.
    if (StartsWithAsciiNoCase(param, "SIZE=") && param.size() > 5) {
      uint64_t v = 0;
      for (char c : param.substr(5)) {
        // One non-digit makes the whole answer false rather than skipping the parameter.
        if (!IsAsciiDigit(c)) return false;
        // Once v passes (UINT64_MAX - 9) / 10 it is pinned at UINT64_MAX. Every later digit keeps
        // it there, since UINT64_MAX is itself above the threshold.
        v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(c - '0');
      }
      *size = v;
      return true;
    }
    // With end at npos the outer loop stops after the last parameter.
    pos = end;
  }
  return false;
}

TkwCustomSMTPServer::TkwCustomSMTPServer() { SetDefaultSettings(&TSettings::SMTP, 25); }

// A bare engine session: it accepts nothing (SaveMsg refuses); gateways
// override this with their own session.
std::unique_ptr<TkwServerClientThread> TkwCustomSMTPServer::CreateClientThread() {
  // SaveMsg throws kNotSupported, so ProcessDATA answers 451 through ReplyStoreError.
  // AddRecipient's false makes every RCPT answer 550.
  class TNoGatewaySession final : public TkwCustomSMTPServerThread {
   public:
    using TkwCustomSMTPServerThread::TkwCustomSMTPServerThread;

   protected:
    bool SaveMsg(std::string) override {
      throw TCorvaneError("No message store", ErrorKind::kNotSupported);
    }
    void ClearRecipientsList() override {}
    bool AddRecipient(const std::string&) override { return false; }
  };
  return std::make_unique<TNoGatewaySession>(*this);
}

// Rows match by prefix, so "NOOPX" runs NOOP. No name here begins another, so the order does not
// change which row matches. Only MAIL, RCPT and DATA need authorisation.
const TkwCustomSMTPServerThread::TCommand TkwCustomSMTPServerThread::kCommands[] = {
    {"HELO", &TkwCustomSMTPServerThread::ProcessHELO, false},
    {"EHLO", &TkwCustomSMTPServerThread::ProcessEHLO, false},
    {"MAIL", &TkwCustomSMTPServerThread::ProcessMAIL, true},
    {"RCPT", &TkwCustomSMTPServerThread::ProcessRCPT, true},
    {"DATA", &TkwCustomSMTPServerThread::ProcessDATA, true},
    {"RSET", &TkwCustomSMTPServerThread::ProcessRSET, false},
    {"NOOP", &TkwCustomSMTPServerThread::ProcessNOOP, false},
    {"QUIT", &TkwCustomSMTPServerThread::ProcessQUIT, false},
    {"AUTH", &TkwCustomSMTPServerThread::ProcessAUTH, false},
    {"VRFY", &TkwCustomSMTPServerThread::ProcessVRFY, false},
    {"HELP", &TkwCustomSMTPServerThread::ProcessHELP, false},
    {"STARTTLS", &TkwCustomSMTPServerThread::ProcessSTARTTLS, false},
};
// The count is derived from the array, so a new row needs no other change.
const size_t TkwCustomSMTPServerThread::kCommandCount =
    sizeof(TkwCustomSMTPServerThread::kCommands) / sizeof(TkwCustomSMTPServerThread::kCommands[0]);

const TkwCustomSMTPServerThread::TCommand* TkwCustomSMTPServerThread::FindCommand(
    const std::string& line) {
  for (size_t i = 0; i < kCommandCount; ++i)
    if (StartsWithAsciiNoCase(line, kCommands[i].name)) return &kCommands[i];
  return nullptr;
}

TkwCustomSMTPServerThread::TkwCustomSMTPServerThread(TkwCustomSMTPServer& server)
    : TkwServerClientThread(server), smtp_server_(server), host_name_(LocalHostName()) {
  SetServiceName("SMTP");
}

void TkwCustomSMTPServerThread::SendReply(TSmtpCode code, const std::string& text) {
  SendAnswer(static_cast<int>(code), text);
}

void TkwCustomSMTPServerThread::SendReplyContinued(TSmtpCode code, const std::string& text) {
  // Eight bytes hold the three digits, the dash and the terminator; 250 gives "250-".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d-", static_cast<int>(code));
  WriteLn(buf + text);
}

void TkwCustomSMTPServerThread::Prepare() {
  // With AuthRequired off a client may send MAIL without HELO or EHLO.
  authorised_ = !smtp_server_.Settings().Mail.AuthRequired;
  TkwServerClientThread::Prepare();
}

void TkwCustomSMTPServerThread::SendGreeting() { SendReply(TSmtpCode::kServiceReady, host_name_); }

void TkwCustomSMTPServerThread::HandleIdleTimeout() {
  SendReply(TSmtpCode::kServiceNotAvailable, host_name_ + " Idle timeout, closing transmission channel");
}

void TkwCustomSMTPServerThread::HandleLineTooLong() {
  SendReply(TSmtpCode::kSyntaxError, "Line too long");
}

void TkwCustomSMTPServerThread::HandleRecivedCommand(const std::string& line) {
  TkwServerClientThread::HandleRecivedCommand(line);
  // The base handler may end the session or drop the connection; then no reply is written.
  if (Terminated() || !Connected()) return;
  std::string trimmed = Trim(line);
  if (trimmed.empty()) return;
  size_t blank = trimmed.find(' ');
  // The argument is the trimmed text after the first blank, so "MAIL FROM:<a>" gives "FROM:<a>".
  // With no blank it is empty.
  std::string arg = blank == std::string::npos ? std::string() : Trim(trimmed.substr(blank + 1));
  const TCommand* cmd = FindCommand(trimmed);
  // When TLS is not offered, STARTTLS is answered as an unknown command. EHLO and HELP only list
  // it when TLS is offered.
  if (cmd && cmd->handler == &TkwCustomSMTPServerThread::ProcessSTARTTLS && !TlsOffered()) cmd = nullptr;
  if (!cmd) {
    SendReply(TSmtpCode::kSyntaxError, "Syntax error, command unrecognized");
    return;
  }
  // The gates apply in order: 500 for an unknown command, then 530, then 538 for AUTH, all before
  // the handler reads anything.
  if (cmd->needs_auth && !authorised_) {
    SendReply(TSmtpCode::kAuthRequired, "Authentication required");
    return;
  }
  if (cmd->handler == &TkwCustomSMTPServerThread::ProcessAUTH && LoginNeedsTls()) {
    SendReply(TSmtpCode::kEncryptionRequired, "Encryption required for requested authentication mechanism");
    return;
  }
  (this->*cmd->handler)(arg);
  // The connection closes only after the 221 reply has been written.
  if (cmd->handler == &TkwCustomSMTPServerThread::ProcessQUIT) CloseConnection();
}

void TkwCustomSMTPServerThread::ProcessHELO(const std::string&) {
  // With AuthRequired on, login is reached only through EHLO, so HELO ends the session.
  if (smtp_server_.Settings().Mail.AuthRequired) {
    SendReply(TSmtpCode::kCommandNotImplemented,
              "Extended SMTP mode (EHLO) and AUTH command required");
    CloseConnection();
    return;
  }
  authorised_ = true;
  in_transaction_ = false;
  SendReply(TSmtpCode::kOk, host_name_);
}

void TkwCustomSMTPServerThread::ProcessEHLO(const std::string&) {
  // This resets authorisation even after a successful AUTH, so with AuthRequired on the client
  // must log in again.
  authorised_ = !smtp_server_.Settings().Mail.AuthRequired;
  in_transaction_ = false;
  SendReplyContinued(TSmtpCode::kOk, host_name_ + " says hello");
  SendReplyContinued(TSmtpCode::kOk, "SIZE " + std::to_string(smtp_server_.Settings().Mail.MaxMessageSize));
  SendReplyContinued(TSmtpCode::kOk, "8BITMIME");
  if (TlsOffered() && !TlsActive()) SendReplyContinued(TSmtpCode::kOk, "STARTTLS");
  // Earlier lines use "250-". This last line goes through SendReply and marks the end of the list.
  SendReply(TSmtpCode::kOk, "AUTH LOGIN PLAIN");
}

bool TkwCustomSMTPServerThread::ReadAuthLine(std::string* decoded) {
  MaskNextInbound();
  std::string line = ReadLn();
  // A lost connection returns false, and the caller stops without a reply.
  if (Terminated() || !Connected()) return false;
  *decoded = DecodeAuthLine(line);
  return true;
}

void TkwCustomSMTPServerThread::ProcessAUTH(const std::string& arg) {
  // With no blank, find gives npos and the whole argument is the mechanism.
  const std::string mechanism = arg.substr(0, arg.find(' '));
  if (SameTextAscii(mechanism, "PLAIN")) {
    AuthPlain(Trim(arg.substr(mechanism.size())));
    return;
  }
  if (!SameTextAscii(mechanism, "LOGIN")) {
    SendReply(TSmtpCode::kParameterNotImplemented, "Unrecognized authentication type");
    return;
  }
  // "AUTH LOGIN <base64 user>": the initial response is the user name and
  // the exchange goes straight to the password prompt.
  std::string initial = Trim(arg.substr(5));
  std::string user, password;
  if (!initial.empty()) {
    if (initial != "=") user = DecodeAuthLine(initial);  // "=": empty response
  } else {
    SendReply(TSmtpCode::kAuthContinue, kPromptUsername);
    if (!ReadAuthLine(&user)) return;
  }
  // The user name reaches the script before the password is prompted for.
  if (Script()) Script()->SetArgument("ACC_NAME", user);
  SendReply(TSmtpCode::kAuthContinue, kPromptPassword);
  if (!ReadAuthLine(&password)) return;
  FinishLogin(user, password);
}

void TkwCustomSMTPServerThread::FinishLogin(const std::string& user, const std::string& password) {
  if (Script()) Script()->SetArgument("ACC_PASSWORD", password);
  if (CheckLogin(user, password)) {
    authorised_ = true;
    // logged_in_ stays set for the session and makes STARTTLS answer 503.
    logged_in_ = true;
    SendReply(TSmtpCode::kAuthSuccessful, "Authentication successful");
  } else {
    // A failed login leaves authorised_ as it was.
    SendReply(TSmtpCode::kAuthFailed, "Unknown user");
  }
}

void TkwCustomSMTPServerThread::AuthPlain(const std::string& initial) {
  // RFC 4616: one base64 answer "authzid NUL authcid NUL password", given
  // with the command or after an empty challenge.
  std::string line = initial;
  if (line.empty()) {
    SendReply(TSmtpCode::kAuthContinue, "");
    MaskNextInbound();
    line = Trim(ReadLn());
    if (Terminated() || !Connected()) return;
  }
  // A single "*" cancels the exchange with 501.
  if (line == "*") {
    SendReply(TSmtpCode::kSyntaxErrorInParameters, "Authentication cancelled");
    return;
  }
  const std::string plain = line == "=" ? std::string() : Base64Decode(line);
  const size_t first = plain.find('\0');
  const size_t second = first == std::string::npos ? first : plain.find('\0', first + 1);
  // Exactly two NULs are required. For "\0bob\0pw", first is 0 and second is 4, so authzid is "",
  // user is "bob" and password is "pw". Fewer than two or a third NUL answers 501.
  if (second == std::string::npos || plain.find('\0', second + 1) != std::string::npos) {
    SendReply(TSmtpCode::kSyntaxErrorInParameters, "Invalid AUTH PLAIN response");
    return;
  }
  const std::string authzid = plain.substr(0, first);
  const std::string user = plain.substr(first + 1, second - first - 1);
  const std::string password = plain.substr(second + 1);
  if (Script()) Script()->SetArgument("ACC_NAME", user);
  // Acting for another user is not offered: only one's own name may be asked for.
  if (!authzid.empty() && authzid != user) {
    SendReply(TSmtpCode::kAuthFailed, "Unknown user");
    return;
  }
  FinishLogin(user, password);
}

void TkwCustomSMTPServerThread::ProcessMAIL(const std::string& arg) {
  if (in_transaction_) {
    SendReply(TSmtpCode::kBadSequence, "Sender already specified");
    return;
  }
  // RFC 1870: a declared size over the limit is refused before any data.
  const int32_t max = smtp_server_.Settings().Mail.MaxMessageSize;
  uint64_t declared = 0;
  // A negative limit counts as 0, so any declared size above 0 is refused. With a limit of 1000,
  // SIZE=2000 gets 552 before RCPT.
  if (DeclaredSize(arg, &declared) && declared > static_cast<uint64_t>(max < 0 ? 0 : max)) {
    SendReply(TSmtpCode::kExceededStorage,
              "message exceeds fixed maximum message size - " + std::to_string(max) + " bytes");
    return;
  }
  // Recipients are cleared here rather than at RSET.
  ClearRecipientsList();
  in_transaction_ = true;
  SendReply(TSmtpCode::kOk, "OK");
}

void TkwCustomSMTPServerThread::ProcessRCPT(const std::string& arg) {
  if (AddRecipient(arg))
    SendReply(TSmtpCode::kOk, "OK");
  else
    SendReply(TSmtpCode::kMailboxUnavailable, "Invalid address");
}

void TkwCustomSMTPServerThread::ProcessDATA(const std::string&) {
  // Whatever becomes of the text, the transaction ends with it.
  in_transaction_ = false;
  SendReply(TSmtpCode::kStartMailInput, "Start mail input; end with <CRLF>.<CRLF>");
  // The limit counts the dot line too; the block read has it removed.
  const int32_t max = smtp_server_.Settings().Mail.MaxMessageSize;
  // The dot line is "." plus CR LF, three octets. A limit of 1000 lets ReadMsg keep 997 octets of
  // text.
  const int32_t kDotLine = 3;
  std::string text = ReadMsg(max >= kDotLine ? static_cast<size_t>(max - kDotLine) : 0);
  if (Terminated() || !Connected()) {
    SendReply(TSmtpCode::kLocalError, "SMTP Server internal error 01");
    return;
  }
  // A limit below 3 refuses every message, even an empty one.
  if (BlockTooLarge() || max < kDotLine) {
    SendReply(TSmtpCode::kExceededStorage,
              "message exceeds fixed maximum message size - " + std::to_string(max) + " bytes");
    return;
  }
  try {
    // On false SaveMsg has already sent its own reply, so nothing more is written.
    if (SaveMsg(std::move(text))) SendReply(TSmtpCode::kOk, "OK");
  } catch (const TCorvaneError& e) {
    ReplyStoreError(e);
  }
}

void TkwCustomSMTPServerThread::ReplyStoreError(const TCorvaneError& e) {
  Log(std::string("Message not stored: ") + e.what() + "\n");
  // A fault of the message itself is permanent (554); anything else is answered as a local error
  // (451).
  if (e.Kind() == ErrorKind::kInvalidArgument)
    SendReply(TSmtpCode::kTransactionFailed, e.what());
  else
    SendReply(TSmtpCode::kLocalError, e.what());
}

void TkwCustomSMTPServerThread::ProcessRSET(const std::string&) {
  in_transaction_ = false;
  SendReply(TSmtpCode::kOk, "OK");
}

void TkwCustomSMTPServerThread::ProcessVRFY(const std::string&) {
  // RFC 5321 3.5.3: no mailbox list is disclosed.
  SendReply(TSmtpCode::kCannotVerify, "Cannot VRFY user, but will accept message and attempt delivery");
}

void TkwCustomSMTPServerThread::ProcessHELP(const std::string&) {
  SendReply(TSmtpCode::kHelp, std::string("Commands: HELO EHLO AUTH MAIL RCPT DATA RSET NOOP VRFY HELP QUIT") +
                                  (TlsOffered() && !TlsActive() ? " STARTTLS" : ""));
}

void TkwCustomSMTPServerThread::ProcessNOOP(const std::string&) { SendReply(TSmtpCode::kOk, "OK"); }

void TkwCustomSMTPServerThread::ProcessQUIT(const std::string&) {
  SendReply(TSmtpCode::kClosing, host_name_ + " Service closing transmission chanel");
}

void TkwCustomSMTPServerThread::ProcessSTARTTLS(const std::string& arg) {
  if (!arg.empty()) {
    SendReply(TSmtpCode::kSyntaxErrorInParameters, "Syntax error (no parameters allowed)");
  } else if (TlsActive()) {
    SendReply(TSmtpCode::kBadSequence, "TLS already active");
  } else if (logged_in_) {
    SendReply(TSmtpCode::kBadSequence, "STARTTLS not permitted after AUTH");
  } else {
    // The 220 goes out in clear before StartTls, so the client reads it before the handshake.
    SendReply(TSmtpCode::kServiceReady, "Ready to start TLS");
    StartTls();
  }
}

void TkwCustomSMTPServerThread::TlsStarted() {
  // Authorisation, transaction and recipients go back to the state after the greeting. logged_in_
  // is left unchanged.
  authorised_ = !smtp_server_.Settings().Mail.AuthRequired;
  in_transaction_ = false;
  ClearRecipientsList();
}

// The engine accepts no login, so AUTH answers 535 unless a gateway overrides this.
bool TkwCustomSMTPServerThread::CheckLogin(const std::string&, const std::string&) { return false; }

}  // namespace corvane
