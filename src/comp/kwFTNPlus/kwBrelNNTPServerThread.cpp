#include "comp/kwFTNPlus/kwBrelNNTPServerThread.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "comp/kwFTN/AreasCfg.h"
#include "comp/kwFTN/FTNDateTime.h"
#include "comp/kwFTN/Kludges.h"
#include "comp/kwScript/ScriptUserDescription.h"
#include "text/CharCase.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

std::string LowerKey(const std::string& name) {
  std::string k = name;
  for (char& c : k) c = AsciiLower(c);
  return k;
}

// Record time stamp as days since 1899-12-30 (local time, as written).
double StampDays(int64_t date, int64_t time_ms) {
  constexpr int64_t kDay1899 = kUnixEpochDate - 25569;  // stamp date of 1899-12-30
  return static_cast<double>(date - kDay1899) + static_cast<double>(time_ms) / 86400000.0;
}

}  // namespace

// The configuration readers of the session (users file, area file).
struct TkwBrelNNTPServerThread::TReaders {
  TCustomUsersCfg users;
  std::unique_ptr<TCustomAreasCfg> areas;
};

TkwBrelNNTPServerThread::TkwBrelNNTPServerThread(TkwServer& server, TBrelNNTPSettings settings)
    : TkwCustomNNTPServerThread(server), settings_(std::move(settings)), readers_(std::make_unique<TReaders>()) {
  if (settings_.NameDelimiter == '\0') settings_.NameDelimiter = '.';
}

TkwBrelNNTPServerThread::~TkwBrelNNTPServerThread() = default;

// ---------------------------------------------------------------------------
// Session set-up

void TkwBrelNNTPServerThread::Prepare() {
  TkwCustomNNTPServerThread::Prepare();
  masquerade_.SetMasqueradeFile(settings_.AreasMasquerade);
  if (!readers_->areas) {
    if (settings_.AreasConfigType == acSquish)
      readers_->areas = std::make_unique<TSquishCfg>();
    else
      readers_->areas = std::make_unique<TFastechoCfg>();
  }
  {
    std::lock_guard<std::mutex> guard(Lock());
    if (!settings_.UsersCfgName.empty()) readers_->users.SetPath(settings_.UsersCfgName);
    if (!settings_.SquishCfgName.empty()) readers_->areas->SetPath(settings_.SquishCfgName);
  }
  BuildNewsGroupList();
  translit_ = tmKoi;
  SetAuthenticated(false);
  auth_accepted_ = false;
  current_user_ = TUserInfo();
  static_cast<TCommonAddress&>(current_user_) = settings_.FTNAddress;
  current_user_.Groups = settings_.DefaultGroups;
  current_user_.ROGroups = settings_.DefaultROGroups;
}

void TkwBrelNNTPServerThread::UnPrepare() {
  CloseBase();
  TkwCustomNNTPServerThread::UnPrepare();
}

bool TkwBrelNNTPServerThread::BuildNewsGroupList() {
  Newsgroups().clear();
  areas_.clear();
  if (!readers_->areas) return false;
  if (readers_->areas->Path().empty()) return true;
  readers_->areas->Refresh();
  for (const auto& a : readers_->areas->EchoAreas) {
    if (a->Passthrough) continue;
    std::string group_text = a->Group == 0 ? std::string() : std::string(1, a->Group);
    std::string name = masquerade_.GetGroupName(a->Tag, group_text);
    // The first area keeps a name that two areas would share.
    if (!AddNewsgroup(name)) continue;
    areas_[LowerKey(name)] = TNewsArea{a->Tag, a->Path, a->Description, a->BaseType, a->Group};
  }
  return true;
}

// ---------------------------------------------------------------------------
// Groups

const TNewsArea* TkwBrelNNTPServerThread::AreaOf(const std::string& newsgroup) const {
  auto it = areas_.find(LowerKey(newsgroup));
  return it == areas_.end() ? nullptr : &it->second;
}

void TkwBrelNNTPServerThread::CloseBase() {
  message_base_.reset();
  active_group_.clear();
  id_index_.clear();
  id_index_built_ = false;
}

void TkwBrelNNTPServerThread::OpenBase(const TNewsArea& area) {
  auto base = CreateBase(area.BaseType == 3 ? TBaseType::btJAM : TBaseType::btSquish);
  base->OnTransliterate = [this](TFTNDataSet&, std::string& text, bool) { Transliterate(text); };
  base->SetPath(area.Path);
  base->Open();
  message_base_ = std::move(base);
}

bool TkwBrelNNTPServerThread::SetActiveGroup(const std::string& name) {
  CloseBase();
  const TNewsArea* area = AreaOf(name);
  if (area == nullptr) return false;
  if (!CanReadGroup(area->Group, current_user_.Groups)) return false;
  SetPostingAllowed(!IsReadOnlyGroup(area->Group, current_user_.ROGroups));
  try {
    OpenBase(*area);
  } catch (const std::exception& e) {
    // One unreadable base makes its group unavailable, not the session.
    Log("Group " + name + ": " + e.what() + "\n");
    CloseBase();
    return false;
  }
  active_group_ = name;
  return true;
}

int32_t TkwBrelNNTPServerThread::GetArticleNom(int32_t index) {
  if (index < 0 || !message_base_) return 0;
  return static_cast<int32_t>(message_base_->GetMsgNo(index));
}

int32_t TkwBrelNNTPServerThread::GetArticlesCount() { return message_base_ ? message_base_->RecordCount() : 0; }

bool TkwBrelNNTPServerThread::FindArticle(int32_t number) {
  if (!message_base_ || number <= 0) return false;
  if (!message_base_->FindByMsgNom(static_cast<uint32_t>(number))) return false;
  if (!message_base_->RecordError().empty()) {
    Log("Article " + std::to_string(number) + ": " + message_base_->RecordError() + "\n");
    return false;
  }
  return true;
}

void TkwBrelNNTPServerThread::SendNewsListDesc(const std::vector<std::string>& groups) {
  for (const auto& name : groups) {
    const TNewsArea* area = AreaOf(name);
    if (area == nullptr) continue;
    std::string desc = area->Description;
    if (settings_.DescriptionsInAnsi)
      OemToAnsi(&desc);
    else
      RecodeDosKoi(&desc);
    SendDataLine(name + " " + desc);
  }
}

void TkwBrelNNTPServerThread::SendNewNewsList(const std::vector<std::string>& groups, const TNNTPDateTime& since) {
  const double since_days = since.AsDays();
  for (const auto& name : groups) {
    if (!Connected()) break;
    if (!SetActiveGroup(name) || GetArticlesCount() == 0) continue;
    TBrelArticleRenderer renderer = Renderer();
    for (int i = GetArticlesCount(); i-- > 0;) {
      message_base_->MoveTo(i + 1, true);
      if (!message_base_->RecordError().empty()) continue;
      // When the message arrived; a base that keeps no arrival time (JAM
      // often does not) is judged by the time the message was written.
      int64_t date = message_base_->FieldAsInteger("DateArrived");
      int64_t time = message_base_->FieldAsInteger("TimeArrived");
      if (date == 0) {
        date = message_base_->FieldAsInteger("DateWritten");
        time = message_base_->FieldAsInteger("TimeWritten");
      }
      double arrived = StampDays(date, time);
      if (arrived < since_days) break;
      TFTNArticleSource src = ReadSource();
      TKludges k(src.Kludges);
      SendDataLine(renderer.MessageIdOf(src, k));
    }
  }
}

// ---------------------------------------------------------------------------
// Articles

void TkwBrelNNTPServerThread::Transliterate(std::string& text) const { RecodeToClient(&text, translit_); }

TBrelArticleRenderer TkwBrelNNTPServerThread::Renderer() const {
  const std::string charset(CharsetOfTranslit(translit_));
  return TBrelArticleRenderer(LocalHostName(), settings_.NameDelimiter, translit_,
                              [this, charset](const std::string& s) { return RecodeLine(s, charset); });
}

TFTNArticleSource TkwBrelNNTPServerThread::ReadSource() const {
  const TFTNDataSet& b = *message_base_;
  TFTNArticleSource s;
  s.Number = static_cast<int32_t>(b.FieldAsInteger("MsgID"));
  // The base recodes the memos through Transliterate; the header fields are
  // recoded here.
  s.From = b.FieldAsString("From");
  s.To = b.FieldAsString("To");
  s.Subj = b.FieldAsString("Subj");
  RecodeToClient(&s.From, translit_);
  RecodeToClient(&s.To, translit_);
  RecodeToClient(&s.Subj, translit_);
  s.FtscDate = b.FieldAsString("FTSC_date");
  int64_t written = UnixFromStamp(
      TStamp{static_cast<int32_t>(b.FieldAsInteger("TimeWritten")), static_cast<int32_t>(b.FieldAsInteger("DateWritten"))});
  if (written != 0) s.WrittenDate = FtscDateText(written);
  s.Kludges = b.FieldAsString("Kludges");
  s.Text = b.FieldAsString("Text");
  return s;
}

bool TkwBrelNNTPServerThread::PrepareHeader(TArticleHeader& header) {
  if (!FindArticle(header.Number)) return false;
  Renderer().FillOverview(ReadSource(), &header);
  return true;
}

void TkwBrelNNTPServerThread::RetriveCurrentArticle() {
  Renderer().FillArticle(ReadSource(), CurrentGroupName(), &Current());
}

bool TkwBrelNNTPServerThread::RetriveArticle(int32_t number) {
  if (!message_base_) {
    Reply(TNNTPReply::kNoGroupSelected, "no newsgroup has been selected");
    return false;
  }
  if (!FindArticle(number)) return TkwCustomNNTPServerThread::RetriveArticle(number);
  RetriveCurrentArticle();
  return true;
}

bool TkwBrelNNTPServerThread::RetriveArticle(const std::string& message_id) {
  if (!message_base_) {
    Reply(TNNTPReply::kNoGroupSelected, "no newsgroup has been selected");
    return false;
  }
  if (!id_index_built_) {
    // One pass over the base's headers maps every Message-ID to its newest
    // message; later lookups in this group cost nothing.
    TBrelArticleRenderer renderer = Renderer();
    const int count = message_base_->RecordCount();
    TMsgHeaderInfo info;
    for (int i = 0; i < count; ++i) {
      if (!message_base_->ReadMsgHeader(i, info)) continue;
      std::string id;
      if (!info.msgid.empty() && info.msgid.find(' ') != std::string::npos) {
        id = MSGID2MessageId(info.msgid);
      } else {
        // Made-up identifiers depend on the rendered fields.
        message_base_->MoveTo(i + 1, true);
        if (!message_base_->RecordError().empty()) continue;
        TFTNArticleSource src = ReadSource();
        id = renderer.MessageIdOf(src, TKludges(src.Kludges));
      }
      id_index_[id] = i;
    }
    id_index_built_ = true;
  }
  auto it = id_index_.find(message_id);
  if (it != id_index_.end()) {
    message_base_->MoveTo(it->second + 1, true);
    if (message_base_->RecordError().empty()) {
      RetriveCurrentArticle();
      return true;
    }
  }
  return TkwCustomNNTPServerThread::RetriveArticle(message_id);
}

// ---------------------------------------------------------------------------
// Authentication

void TkwBrelNNTPServerThread::ProcessQUIT(const std::string& params) {
  TkwCustomNNTPServerThread::ProcessQUIT(params);
  CloseBase();
}

void TkwBrelNNTPServerThread::ProcessAUTHINFO_USER(const std::string& params) {
  if (params.empty()) {
    Reply(TNNTPReply::kAuthAccepted, "No username. Default permission granted");
    return;
  }
  current_user_.SetUserName(params);
  Reply(TNNTPReply::kMoreAuthRequired, "More authentication information required");
}

void TkwBrelNNTPServerThread::ProcessAUTHINFO_PASS(const std::string& params) {
  current_user_.Password = params;
  std::string answer = RunUserValidHook();
  bool ok;
  if (answer.empty()) {
    ok = ValidateUser(current_user_);
  } else {
    // The script vouches for the user and describes him; the charset
    // stays as it was.
    ok = true;
    TScriptUserDescription d = ParseScriptUserDescription(answer);
    static_cast<TCommonAddress&>(current_user_).SetAsString(d.Address);
    if (d.ReplyAddr) current_user_.ReplyAddr = *d.ReplyAddr;
    if (d.ReplyTo) current_user_.ReplyTo = *d.ReplyTo;
    if (d.Groups) current_user_.Groups = *d.Groups;
    if (d.ROGroups) current_user_.ROGroups = *d.ROGroups;
  }
  SetAuthenticated(ok);
  if (ok) {
    auth_accepted_ = true;
    Reply(TNNTPReply::kAuthAccepted, "Authentication accepted");
  } else {
    Reply(TNNTPReply::kNoPermission, "No permission");
  }
}

bool TkwBrelNNTPServerThread::ValidateUser(TUserInfo& user) {
  if (readers_->users.Path().empty()) return false;
  readers_->users.Refresh();
  const TUserInfo* entry = nullptr;
  for (const auto& u : readers_->users.Users)
    if (u.UpperName == user.UpperName) {
      entry = &u;  // only the first entry of a name counts
      break;
    }
  if (entry == nullptr || entry->Password != user.Password) return false;
  user.Groups = entry->Groups;
  user.ROGroups = entry->ROGroups;
  static_cast<TCommonAddress&>(user) = static_cast<const TCommonAddress&>(*entry);
  translit_ = TranslitModeOf(entry->Charset);
  return true;
}

std::string TkwBrelNNTPServerThread::RunUserValidHook() {
  if (!Server().ScriptingEnable() || Script() == nullptr) return std::string();
  return Script()->RunTextHook("IsUserValid");
}

}  // namespace corvane
