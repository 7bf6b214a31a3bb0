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

std::string LocalHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string Trim(const std::string& s) { return TrimBlanks(s); }

}  // namespace

std::string DecodeAuthLine(const std::string& line) { return Base64Decode(Trim(line)); }

TkwCustomSMTPServer::TkwCustomSMTPServer() { SetPort(25); }

// A bare engine session: it accepts nothing (SaveMsg refuses); gateways
// override this with their own session.
std::unique_ptr<TkwServerClientThread> TkwCustomSMTPServer::CreateClientThread() {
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
};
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
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d-", static_cast<int>(code));
  WriteLn(buf + text);
}

void TkwCustomSMTPServerThread::Prepare() {
  authorised_ = !smtp_server_.AuthRequired();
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
  if (Terminated() || !Connected()) return;
  std::string trimmed = Trim(line);
  if (trimmed.empty()) return;
  size_t blank = trimmed.find(' ');
  std::string arg = blank == std::string::npos ? std::string() : Trim(trimmed.substr(blank + 1));
  const TCommand* cmd = FindCommand(trimmed);
  if (!cmd) {
    SendReply(TSmtpCode::kSyntaxError, "Syntax error, command unrecognized");
    return;
  }
  if (cmd->needs_auth && !authorised_) {
    SendReply(TSmtpCode::kAuthRequired, "Authentication required");
    return;
  }
  (this->*cmd->handler)(arg);
  if (cmd->handler == &TkwCustomSMTPServerThread::ProcessQUIT) CloseConnection();
}

void TkwCustomSMTPServerThread::ProcessHELO(const std::string&) {
  if (smtp_server_.AuthRequired()) {
    SendReply(TSmtpCode::kCommandNotImplemented,
              "Extended SMTP mode (EHLO) and AUTH command required");
    CloseConnection();
    return;
  }
  authorised_ = true;
  SendReply(TSmtpCode::kOk, host_name_);
}

void TkwCustomSMTPServerThread::ProcessEHLO(const std::string&) {
  authorised_ = !smtp_server_.AuthRequired();
  SendReplyContinued(TSmtpCode::kOk, host_name_ + " says hello");
  SendReplyContinued(TSmtpCode::kOk, "SIZE " + std::to_string(smtp_server_.MaxMsgSize()));
  SendReplyContinued(TSmtpCode::kOk, "8BITMIME");
  SendReply(TSmtpCode::kOk, "AUTH LOGIN");
}

bool TkwCustomSMTPServerThread::ReadAuthLine(std::string* decoded) {
  MaskNextInbound();
  std::string line = ReadLn();
  if (Terminated() || !Connected()) return false;
  *decoded = DecodeAuthLine(line);
  return true;
}

void TkwCustomSMTPServerThread::ProcessAUTH(const std::string& arg) {
  if (!StartsWithAsciiNoCase(arg, "LOGIN")) {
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
  if (Script()) Script()->SetArgument("ACC_NAME", user);
  SendReply(TSmtpCode::kAuthContinue, kPromptPassword);
  if (!ReadAuthLine(&password)) return;
  if (Script()) Script()->SetArgument("ACC_PASSWORD", password);
  if (CheckLogin(user, password)) {
    authorised_ = true;
    SendReply(TSmtpCode::kAuthSuccessful, "Authentication successful");
  } else {
    SendReply(TSmtpCode::kAuthFailed, "Unknown user");
  }
}

void TkwCustomSMTPServerThread::ProcessMAIL(const std::string&) {
  ClearRecipientsList();
  SendReply(TSmtpCode::kOk, "OK");
}

void TkwCustomSMTPServerThread::ProcessRCPT(const std::string& arg) {
  if (AddRecipient(arg))
    SendReply(TSmtpCode::kOk, "OK");
  else
    SendReply(TSmtpCode::kMailboxUnavailable, "Invalid address");
}

void TkwCustomSMTPServerThread::ProcessDATA(const std::string&) {
  SendReply(TSmtpCode::kStartMailInput, "Start mail input; end with <CRLF>.<CRLF>");
  // The limit counts the dot line too; the block read has it removed.
  const int32_t max = smtp_server_.MaxMsgSize();
  const int32_t kDotLine = 3;
  std::string text = ReadMsg(max >= kDotLine ? static_cast<size_t>(max - kDotLine) : 0);
  if (Terminated() || !Connected()) {
    SendReply(TSmtpCode::kLocalError, "SMTP Server internal error 01");
    return;
  }
  if (BlockTooLarge() || max < kDotLine) {
    SendReply(TSmtpCode::kExceededStorage,
              "message exceeds fixed maximum message size - " + std::to_string(max) + " bytes");
    return;
  }
  try {
    if (SaveMsg(std::move(text))) SendReply(TSmtpCode::kOk, "OK");
  } catch (const TCorvaneError& e) {
    ReplyStoreError(e);
  }
}

void TkwCustomSMTPServerThread::ReplyStoreError(const TCorvaneError& e) {
  Log(std::string("Message not stored: ") + e.what() + "\n");
  if (e.Kind() == ErrorKind::kInvalidArgument)
    SendReply(TSmtpCode::kTransactionFailed, e.what());
  else
    SendReply(TSmtpCode::kLocalError, e.what());
}

void TkwCustomSMTPServerThread::ProcessRSET(const std::string&) { SendReply(TSmtpCode::kOk, "OK"); }

void TkwCustomSMTPServerThread::ProcessNOOP(const std::string&) { SendReply(TSmtpCode::kOk, "OK"); }

void TkwCustomSMTPServerThread::ProcessQUIT(const std::string&) {
  SendReply(TSmtpCode::kClosing, host_name_ + " Service closing transmission chanel");
}

bool TkwCustomSMTPServerThread::CheckLogin(const std::string&, const std::string&) { return false; }

}  // namespace corvane
