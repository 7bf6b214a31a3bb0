#include "comp/kwFTNPlus/kwBrelSMTPServer.h"

#include <algorithm>
#include <ctime>

#include "comp/kwFTNPlus/RfcHeaders.h"
#include "comp/kwFTNPlus/ScriptUser.h"
#include "platform/Error.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {
// The packet of one mail may be four times the message size (a few
// recipients of a large mail), and never less than this.
constexpr size_t kMinPacketBound = 64 * 1024 * 1024;
}  // namespace

TkwBrelSMTPServer::TkwBrelSMTPServer() = default;

TSmtpNetmailSettings TkwBrelSMTPServer::NetmailSettings() const {
  const TNodeSettings& node = Settings().Node;
  const TMailSettings& mail = Settings().Mail;
  TSmtpNetmailSettings s;
  s.FTNAddress = GetFtnAddress();
  s.PktDir = node.PktDir;
  s.PostFlag = node.PostFlag;
  s.PktOrigAddress = node.PktOrigAddress;
  s.TearLine = node.TearLine;
  s.Origin = node.Origin;
  s.DefaultInternetGate = node.DefaultInternetGate;
  s.RemoteRequest = mail.RemoteRequest;
  s.RemoteReadRequestFlags = mail.RemoteReadRequestFlags;
  s.ForceINTL = mail.ForceINTL;
  s.PlainFido = node.PlainFido;
  s.MaxRecipients = mail.MaxRecipients;
  s.MaxPacketSize = std::max<size_t>(kMinPacketBound, 4 * static_cast<size_t>(std::max(mail.MaxMessageSize, 0)));
  s.NameDelimiter = node.NameDelimiter;
  return s;
}

bool TkwBrelSMTPServer::FindUser(const std::string& user, TUserInfo* found) {
  std::lock_guard<std::mutex> lock(users_lock_);
  const std::string& name = Settings().Node.UsersCfg;
  if (own_users_cfg_ && users_cfg_ == own_users_cfg_.get() && own_users_cfg_->Path() != name) {
    users_cfg_ = nullptr;  // a start with another UsersCfg
    own_users_cfg_.reset();
  }
  if (!users_cfg_) {
    if (name.empty()) return false;
    auto own = std::make_unique<TCustomUsersCfg>();
    own->SetPath(name);
    own_users_cfg_ = std::move(own);
    users_cfg_ = own_users_cfg_.get();
  } else {
    users_cfg_->Refresh();
  }
  const TUserInfo* u = users_cfg_->FindUser(user);
  if (!u) return false;
  *found = *u;
  return true;
}

std::unique_ptr<TkwServerClientThread> TkwBrelSMTPServer::CreateClientThread() {
  return std::make_unique<TkwBrelSMTPServerThread>(*this);
}

TkwBrelSMTPServerThread::TkwBrelSMTPServerThread(TkwBrelSMTPServer& server)
    : TkwCustomSMTPServerThread(server), gate_(server) {}

void TkwBrelSMTPServerThread::Prepare() {
  charset_ = tmKoi;
  sender_ = TUserInfo();
  static_cast<TCommonAddress&>(sender_) = gate_.GetFtnAddress();
  recipients_.clear();
  TkwCustomSMTPServerThread::Prepare();
}

bool TkwBrelSMTPServerThread::CheckLogin(const std::string& user, const std::string& password) {
  if (gate_.Settings().Script.Enable && Script()) {
    std::string answer = Script()->RunTextHook("IsUserValid");
    if (!answer.empty()) {
      TUserInfo s = sender_;
      ApplyScriptUserDescription(s, answer);
      if (s.GetAsString().empty()) static_cast<TCommonAddress&>(s) = gate_.GetFtnAddress();
      s.SetUserName(user);
      sender_ = s;
      return true;
    }
  }
  TUserInfo found;
  try {
    if (!gate_.FindUser(user, &found)) return false;
  } catch (const TCorvaneError& e) {
    Log(std::string(e.what()) + "\n");
    return false;
  }
  // A wrong password changes nothing: the session keeps sending as before.
  // An entry without a password lets nobody in (it would take an empty one).
  if (found.Password.empty() || password != found.Password) return false;
  TUserInfo s = sender_;
  static_cast<TCommonAddress&>(s) = found;
  if (s.GetAsString().empty()) static_cast<TCommonAddress&>(s) = gate_.GetFtnAddress();
  s.Password = found.Password;
  s.SetUserName(found.UserName);
  sender_ = s;
  charset_ = TranslitModeOf(found.Charset);
  return true;
}

bool TkwBrelSMTPServerThread::SaveMsg(std::string text) {
  // The text is moved from step to step and worked on in its own memory:
  // header split, decoding (a plain body), the netmail's body, the packet
  // written from it. A large plain mail is held once; a MIME mail twice
  // while it is decoded.
  std::vector<std::string> raw_headers;
  std::string raw_body = SplitRfcMessage(std::move(text), raw_headers);
  TDecodedMessage decoded = DecodeForFtn(raw_headers, std::move(raw_body), charset_);
  const std::vector<std::string>& headers = decoded.Headers;
  std::string body = std::move(decoded.Body);

  const TSmtpNetmailSettings settings = gate_.NetmailSettings();
  TSmtpNetmail netmail(settings, sender_);
  std::vector<TCommonAddress> envelope = recipients_;
  auto msgs = netmail.Build(headers, std::move(body), envelope, std::time(nullptr));
  std::string flag_error;
  try {
    netmail.Write(std::move(msgs), &flag_error);
  } catch (const TCorvaneError& e) {
    // A mail that cannot be packed is refused as it is; other failures are
    // the server's: the full text (with paths) goes to the log, the reason
    // to the client.
    if (e.Kind() == ErrorKind::kInvalidArgument) throw;
    Log(std::string(e.what()) + "\n");
    throw TCorvaneError("Unable create .PKT file", ErrorKind::kIOError);
  }
  if (!flag_error.empty()) Log(flag_error + "\n");
  recipients_ = std::move(envelope);
  return true;
}

void TkwBrelSMTPServerThread::ClearRecipientsList() { recipients_.clear(); }

bool TkwBrelSMTPServerThread::AddRecipient(const std::string& arg) {
  // Keeps a session's memory bounded; RFC 5321 asks servers for 100.
  if (recipients_.size() >= gate_.MaxRecipients()) return false;
  std::string a = arg;
  size_t lt = a.rfind('<');
  if (lt != std::string::npos)
    a = a.substr(lt + 1);
  else if (StartsWithAsciiNoCase(a, "TO:"))
    a = a.substr(3);  // "RCPT TO: addr" without brackets
  size_t gt = a.find('>');
  if (gt != std::string::npos) a.resize(gt);
  recipients_.emplace_back(a);
  return true;
}

}  // namespace corvane
