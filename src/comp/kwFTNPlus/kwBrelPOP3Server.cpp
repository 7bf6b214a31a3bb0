/*
 * The POP3 gateway's server and its sessions over a folder of netmail messages. The server keeps
 * the own address, the attach policy and a users file, shared by sessions under a mutex. It opens
 * that file itself on first lookup unless one was set with SetUsersCfg. A session remembers the
 * USER name, and PASS checks it through the script hook or the users file, which sets the address,
 * password, charset and foreign flag. LockMailDrop then opens the filtered base, where
 * FilterRecord accepts each record, and lists every accepted message with the size of its rendered
 * text. RetriveMsg renders it again, and DeleteMsg finds it by file name.
 */
#include "comp/kwFTNPlus/kwBrelPOP3Server.h"

#include <charconv>
#include <exception>

#include "comp/kwFTN/Kludges.h"
#include "comp/kwFTN/UsersCfg.h"
#include "script/ScriptUserDescription.h"
#include "comp/kwFTNPlus/kwNetmailMessage.h"
#include "platform/Error.h"
#include "text/CharCase.h"
#include "text/Recode.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

// A decimal number filling the whole text; 0 for anything else.
uint32_t NumberOrZero(std::string_view text) {
  // Trimming first lets " 5 " parse as 5, while "", "5x" or an overflowing value give 0: a TOPT of
  // "12abc" means point 0.
  text = TrimView(text);
  uint32_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return (ec == std::errc() && p == text.data() + text.size()) ? value : 0;
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

bool SameFtnAddress(const TCommonAddress& a, const TCommonAddress& b) {
  // Only these four parts are compared.
  return a.Zone == b.Zone && a.Net == b.Net && a.Node == b.Node && a.Point == b.Point;
}

}  // namespace

// ---------------------------------------------------------------------------
// Server

TkwBrelPOP3Server::TkwBrelPOP3Server() = default;

void TkwBrelPOP3Server::SettingsChanged() {
  const TSettings& s = Settings();
  // Starts from an empty address so that parts the new setting does not give are not kept from the
  // old one.
  ftnAddress_ = TCommonAddress();
  ftnAddress_.SetAsString(s.Node.Address);
  attachPolicy_ = TAttachPolicy();
  attachPolicy_.SetFolders(s.MailDrop.AttachFolders);
  attachPolicy_.SetMaxSize(s.MailDrop.AttachMaxSize);
  std::lock_guard<std::mutex> guard(usersMutex_);
  // Only a file the server opened itself is dropped; one given by SetUsersCfg stays even when the
  // settings name another path.
  if (ownUsersCfg_ && usersCfg_ == ownUsersCfg_.get() && ownUsersCfg_->Path() != s.Node.UsersCfg) {
    usersCfg_ = nullptr;  // read again under the new name
    ownUsersCfg_.reset();
  }
}

TkwBrelPOP3Server::~TkwBrelPOP3Server() { Close(); }

std::unique_ptr<TkwServerClientThread> TkwBrelPOP3Server::CreateClientThread() {
  return std::make_unique<TkwBrelPOP3ServerThread>(*this);
}

bool TkwBrelPOP3Server::FindUser(const std::string& upperName, TPop3UserRecord* user) {
  std::lock_guard<std::mutex> guard(usersMutex_);
  // Created lazily, so the first lookup after a drop reads the path now in the settings.
  if (usersCfg_ == nullptr) {
    ownUsersCfg_ = std::make_unique<TCustomUsersCfg>();
    usersCfg_ = ownUsersCfg_.get();
    usersCfg_->SetPath(Settings().Node.UsersCfg);
  }
  // Re-read on every lookup, so edits to the users file apply from the next login.
  usersCfg_->Refresh();
  const TUserInfo* u = usersCfg_->FindUser(upperName);
  if (u == nullptr) return false;
  // Takes only the address part of the user's entry.
  user->Address = static_cast<const TCommonAddress&>(*u);
  user->Password = u->Password;
  user->Charset = u->Charset;
  return true;
}

// ---------------------------------------------------------------------------
// Session

TkwBrelPOP3ServerThread::TkwBrelPOP3ServerThread(TkwBrelPOP3Server& server)
    : TkwCustomPOP3ServerThread(server), server_(server) {
  // The filter reads address_, foreign_ and userName_, so these must be set before LockMailDrop
  // opens the base.
  base_.OnFilterRecord = [this](TFTNDataSet& set, bool& accept) { FilterRecord(set, accept); };
  // Texts stay as stored: each message is recoded from its own charset.
  base_.OnTransliterate = [](TFTNDataSet&, std::string&, bool) {};
  base_.SetFiltered(true);
}

TkwBrelPOP3ServerThread::~TkwBrelPOP3ServerThread() = default;

void TkwBrelPOP3ServerThread::Prepare() {
  base_.Close();
  base_.SetDeletedPath(WithoutTrailingSeparators(server_.Settings().MailDrop.TrashFolder));
  // Per-connection state is cleared so that each connection starts without a user.
  userName_.clear();
  password_.clear();
  address_.Clear();
  charsetMode_ = 0;
  foreign_ = false;
  TkwCustomPOP3ServerThread::Prepare();
}

void TkwBrelPOP3ServerThread::UnPrepare() {
  base_.Close();
  TkwCustomPOP3ServerThread::UnPrepare();
}

void TkwBrelPOP3ServerThread::Transliterate(std::string& text) const {
  RecodeToClient(&text, static_cast<TTranslitMode>(charsetMode_));
}

std::string TkwBrelPOP3ServerThread::HeaderCharset() const {
  return std::string(CharsetOfTranslit(static_cast<TTranslitMode>(charsetMode_)));
}

// Only remembers the name; the lookup waits for PASS, so every USER is accepted.
bool TkwBrelPOP3ServerThread::CheckUser(const std::string& name) {
  userName_ = name;
  address_.Clear();
  return true;
}

bool TkwBrelPOP3ServerThread::CheckPassword(const std::string& password) {
  // The script hook is asked before the users file, and its answer overrides it.
  if (server_.Settings().Script.Enable && Script() != nullptr) {
    std::string answer = Script()->RunTextHook("IsUserValid");
    if (!answer.empty()) {
      // The script vouches for the user, whatever the password.
      address_.SetAsString(ParseScriptUserDescription(answer).Address);
      // A foreign user is never filtered by BBS mode, only by address.
      foreign_ = !SameFtnAddress(address_, server_.OwnAddress());
      return true;
    }
  }
  // When the name is not found, address_ stays as CheckUser cleared it, so the test below refuses.
  FindUser();
  TCommonAddress address = address_;
  // An entry without a password lets nobody in (it would take an empty one).
  return !address.GetAsString().empty() && !password_.empty() && password == password_;
}

void TkwBrelPOP3ServerThread::FindUser() {
  TPop3UserRecord user;
  try {
    // The name is looked up upper-cased, so USER "sysop" finds "SYSOP".
    if (!server_.FindUser(UpperCase1251(userName_), &user)) return;
  } catch (const std::exception& e) {
    // An unreadable users file lets nobody in; the session goes on.
    Log(std::string(e.what()) + "\n");
    return;
  }
  address_ = user.Address;
  // A user without an address reads the system's own mail and so is not foreign.
  if (TCommonAddress(address_).GetAsString().empty()) address_ = server_.OwnAddress();
  foreign_ = !SameFtnAddress(address_, server_.OwnAddress());
  password_ = user.Password;
  // charsetMode_ drives Transliterate, HeaderCharset and RenderCurrent.
  charsetMode_ = TranslitModeOf(user.Charset);
}

void TkwBrelPOP3ServerThread::FilterRecord(TFTNDataSet& set, bool& accept) {
  if (!set.RecordError().empty()) {
    // A damaged file is nobody's message; it stays in the folder.
    accept = false;
    Server().Log(set.RecordError() + "\n");
    return;
  }
  auto attr = static_cast<uint16_t>(set.FieldAsInteger("Attr"));
  // Any set bit of the hold mask hides a message: mask 0x0200 with Attr 0x0201 rejects it.
  accept = (attr & server_.Settings().MailDrop.HoldFlagsMask) == 0;
  if (!accept) return;
  // BBS mode matches the To field exactly against the name as typed at USER, case included.
  if (!foreign_ && server_.Settings().MailDrop.BBSMode) {
    accept = set.FieldAsString("To") == userName_;
    return;
  }
  TKludges kludges(set.FieldAsString("Kludges"));
  // A message without TOPT counts as point 0, the node itself.
  uint32_t point = NumberOrZero(kludges.ValueOf("TOPT"));
  // The destination zone is the INTL kludge's; a message without one stays
  // in the system's own zone.
  uint32_t zone = server_.OwnAddress().Zone;
  std::string_view intl = TrimView(kludges.ValueOf("INTL"));
  if (!intl.empty()) {
    // INTL reads "dest orig", so the first word is the destination; a parsed zone of 0 keeps the
    // own zone.
    TCommonAddress dest(intl.substr(0, intl.find(' ')));
    if (dest.Zone != 0) zone = dest.Zone;
  }
  // The record's DestZone field is not used; the zone comes from INTL or the own address.
  accept = address_.Zone == zone && address_.Net == static_cast<uint32_t>(set.FieldAsInteger("DestNet")) &&
           address_.Node == static_cast<uint32_t>(set.FieldAsInteger("DestNode")) && address_.Point == point;
}

bool TkwBrelPOP3ServerThread::LockMailDrop() {
  // A refused lock returns at once, before the base is touched.
  if (!TkwCustomPOP3ServerThread::LockMailDrop()) return false;
  try {
    base_.Close();
    base_.SetPath(BoxesPath());
    base_.Open();  // filtered: only this user's messages are listed
    // Records are numbered from 1 and file names indexed from 0; the file name is the message's
    // uid.
    for (int n = 1; n <= base_.RecordCount(); ++n) {
      base_.MoveTo(n, true);
      std::string uid = base_.FileNameOf(n - 1);
      std::string text;
      try {
        text = RenderCurrent();
      } catch (const std::exception& e) {
        // Still listed, so that the user sees it and can delete it; RETR
        // answers with the reason.
        Server().Log(uid + ": " + e.what() + "\n");
      }
      // The listed size is what RETR will send.
      auto size = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
      AddMailDropItem(n, size, uid);
    }
  } catch (const std::exception& e) {
    Server().Log(std::string(e.what()) + "\n");
  }
  // An exception in Open leaves the base inactive and the lock refused; one while listing keeps
  // the items listed so far.
  return base_.Active();
}

std::string TkwBrelPOP3ServerThread::RenderCurrent() {
  // A damaged record throws before any field is read.
  if (!base_.RecordError().empty()) throw TCorvaneError(base_.RecordError(), ErrorKind::kCorruption);
  TNetmailRecord rec;
  rec.From = base_.FieldAsString("From");
  rec.To = base_.FieldAsString("To");
  rec.Subj = base_.FieldAsString("Subj");
  rec.Date = base_.FieldAsString("FTSC_date");
  rec.Attr = static_cast<uint16_t>(base_.FieldAsInteger("Attr"));
  rec.OrigZone = static_cast<uint16_t>(base_.FieldAsInteger("OrigZone"));
  rec.OrigNet = static_cast<uint16_t>(base_.FieldAsInteger("OrigNet"));
  rec.OrigNode = static_cast<uint16_t>(base_.FieldAsInteger("OrigNode"));
  rec.OrigPoint = static_cast<uint16_t>(base_.FieldAsInteger("OrigPoint"));
  rec.DestZone = static_cast<uint16_t>(base_.FieldAsInteger("DestZone"));
  rec.DestNet = static_cast<uint16_t>(base_.FieldAsInteger("DestNet"));
  rec.DestNode = static_cast<uint16_t>(base_.FieldAsInteger("DestNode"));
  rec.Kludges = base_.FieldAsString("Kludges");
  rec.Text = base_.FieldAsString("Text");
  // Kept before recoding, since Attach must find the file by its stored name.
  const std::string attach_subject = rec.Subj;  // the file's name as stored
  // From the message's own charset (CHRS) to the user's.
  const std::string charset = MessageCharset(rec.Kludges);
  const auto mode = static_cast<TTranslitMode>(charsetMode_);
  // Every text field goes from the message's charset to the user's mode.
  for (std::string* t : {&rec.From, &rec.To, &rec.Subj, &rec.Kludges, &rec.Text}) RecodeToClient(t, charset, mode);
  TNetmailRenderOptions options;
  options.NameDelimiter = server_.Settings().Node.NameDelimiter;
  options.DefaultZone = server_.OwnAddress().Zone;
  options.Charset = HeaderCharset();
  options.Utf8 = mode == tmUtf8;
  options.AttachAsUUE = server_.Settings().MailDrop.AttachAsUUE;
  // Header words are encoded with the user's charset name, matching options.Charset.
  options.HeaderText = [this](const std::string& s) { return RecodeLine(s, HeaderCharset()); };
  // The file the stored subject names (not its recoded form).
  options.Attach = [this, attach_subject](const std::string&) {
    TAttachFile file = server_.AttachPolicy().Read(attach_subject);
    if (!file.Sent) Log("Attach '" + file.Name + "' not sent: " + file.Refusal + "\n");
    return file;
  };
  return RenderNetmail(rec, options);
}

std::string TkwBrelPOP3ServerThread::RetriveMsg(int number) {
  try {
    // An inactive base or an out-of-range number gives an empty text, not an error.
    if (!base_.Active() || number < 1 || number > base_.RecordCount()) return std::string();
    base_.MoveTo(number, true);
    return RenderCurrent();
  } catch (const std::exception& e) {
    // A file that vanished or went bad since PASS, or one that does not
    // render: the client gets the reason.
    Server().Log(std::string(e.what()) + "\n");
    // Every failure reaches the caller as kCorruption with the original reason.
    throw TCorvaneError(e.what(), ErrorKind::kCorruption);
  }
}

void TkwBrelPOP3ServerThread::DeleteMsg(const std::string& uid) {
  if (!base_.Active()) return;
  for (int n = 1; n <= base_.RecordCount(); ++n) {
    // A linear search by file name, acting on the first match only.
    if (base_.FileNameOf(n - 1) != uid) continue;
    base_.MoveTo(n, true);
    int before = base_.RecordCount();
    base_.Delete();
    // Success shows as a smaller record count; an unchanged count means the file was neither
    // deleted nor moved.
    if (base_.RecordCount() == before) {
      // The file stays in the folder; the client still gets its sign-off.
      if (base_.DeletedPath().empty()) {
        Log("Unable to delete message " + uid + "\n");
      } else {
        Log("Unable to move message " + uid + " to " + base_.DeletedPath() + "\n");
      }
    }
    return;
  }
}

}  // namespace corvane
