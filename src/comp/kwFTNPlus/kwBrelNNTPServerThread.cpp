#include "comp/kwFTNPlus/kwBrelNNTPServerThread.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>

#include "comp/kwFTN/AreasCfg.h"
#include "comp/kwFTN/FTNDateTime.h"
#include "comp/kwFTN/Kludges.h"
#include "script/ScriptUserDescription.h"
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

// Views of a base one command may take while the tosser keeps changing it.
constexpr int kMaxViews = 4;

// The configuration readers of the session (users file, area file).
struct TkwBrelNNTPServerThread::TReaders {
  TCustomUsersCfg users;
  std::unique_ptr<TCustomAreasCfg> areas;
};

TkwBrelNNTPServerThread::TkwBrelNNTPServerThread(TkwServer& server, std::shared_ptr<TNewsBaseCache> base_cache)
    : TkwCustomNNTPServerThread(server),
      settings_(server.SettingsSnapshot()),
      node_(settings_->Node),
      news_(settings_->News),
      ftn_address_(node_.Address),
      name_delimiter_(node_.NameDelimiter == '\0' ? '.' : node_.NameDelimiter),
      base_cache_(base_cache ? std::move(base_cache) : std::make_shared<TNewsBaseCache>()),
      readers_(std::make_unique<TReaders>()) {}

TkwBrelNNTPServerThread::~TkwBrelNNTPServerThread() = default;

// ---------------------------------------------------------------------------
// Session set-up

void TkwBrelNNTPServerThread::Prepare() {
  TkwCustomNNTPServerThread::Prepare();
  masquerade_.SetMasqueradeFile(news_.AreasMasquerade);
  if (!readers_->areas) {
    if (news_.AreaFileType == acSquish)
      readers_->areas = std::make_unique<TSquishCfg>();
    else
      readers_->areas = std::make_unique<TFastechoCfg>();
  }
  {
    std::lock_guard<std::mutex> guard(Lock());
    if (!node_.UsersCfg.empty()) readers_->users.SetPath(node_.UsersCfg);
    if (!news_.AreaFile.empty()) readers_->areas->SetPath(news_.AreaFile);
  }
  BuildNewsGroupList();
  translit_ = news_.DefaultTranslit;
  SetAuthenticated(false);
  auth_accepted_ = false;
  login_upper_name_.clear();
  current_user_ = TUserInfo();
  static_cast<TCommonAddress&>(current_user_) = ftn_address_;
  current_user_.Groups = news_.DefaultGroups;
  current_user_.ROGroups = news_.DefaultROGroups;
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
}

bool TkwBrelNNTPServerThread::RefreshChangedBase() {
  if (!message_base_ || !message_base_->FilesChanged()) return false;
  try {
    OpenBase(active_area_);
  } catch (const std::exception& e) {
    Log("Group " + active_group_ + ": " + e.what() + "\n");
    return false;
  }
  return true;
}

void TkwBrelNNTPServerThread::OpenBase(const TNewsArea& area) {
  const TBaseType type = area.BaseType == 3 ? TBaseType::btJAM : TBaseType::btSquish;
  base_cache_->SetStoreFolder(Settings().News.OverviewCacheDir);
  message_base_ = base_cache_->Acquire(type, area.Path);
  // The base is read, never made: a mistyped path shows as an empty group
  // and one line in the log.
  if (message_base_->BaseMissing() && base_cache_->FirstReportOfMissing(type, area.Path))
    Log("Area " + area.Tag + ": base '" + area.Path + "' is missing; the group is empty\n");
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
  // The group's own spelling, whatever case the client used: Xref and
  // Newsgroups name it so.
  int at = FindNewsgroup(name);
  active_group_ = at >= 0 ? Newsgroups()[static_cast<size_t>(at)] : name;
  active_area_ = *area;
  return true;
}

int64_t TkwBrelNNTPServerThread::GroupCreated(const std::string& name) {
  const TNewsArea* area = AreaOf(name);
  if (area == nullptr) return 0;
  // The birth time of the base's main file, where the file system keeps one.
  std::string file = area->Path + (area->BaseType == 3 ? ".jhr" : ".sqd");
  struct statx st {};
  if (statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<int64_t>(st.stx_btime.tv_sec);
}

int32_t TkwBrelNNTPServerThread::GetArticleNom(int32_t index) {
  if (index < 0 || !message_base_) return 0;
  return static_cast<int32_t>(message_base_->MsgNo(index));
}

int32_t TkwBrelNNTPServerThread::GetArticlesCount() { return message_base_ ? message_base_->Count() : 0; }

bool TkwBrelNNTPServerThread::ReadArticleOnce(int32_t number, TFTNArticleSource* source, std::string* error) {
  error->clear();
  bool found = message_base_->Read([&](TFTNDataSet& base) {
    if (!base.FindByMsgNom(static_cast<uint32_t>(number))) return false;
    *error = base.RecordError();
    if (error->empty()) {
      *source = ArticleSourceOf(base, translit_);
      source->Index = base.RecNo() - 1;
    }
    return true;
  });
  return found && error->empty();
}

bool TkwBrelNNTPServerThread::ReadArticle(int32_t number, TFTNArticleSource* source) {
  if (!message_base_ || number <= 0) return false;
  std::string error;
  if (ReadArticleOnce(number, source, &error)) return true;
  for (int views = 1; views < kMaxViews && RefreshChangedBase(); ++views)
    if (ReadArticleOnce(number, source, &error)) return true;
  if (!error.empty()) Log("Article " + std::to_string(number) + ": " + error + "\n");
  return false;
}

bool TkwBrelNNTPServerThread::ReadArticleAtOnce(int index, TFTNArticleSource* source) {
  return message_base_->Read([&](TFTNDataSet& base) {
    base.MoveTo(index + 1, true);
    if (!base.RecordError().empty() || base.RecNo() != index + 1) return false;
    *source = ArticleSourceOf(base, translit_);
    source->Index = index;
    return true;
  });
}

bool TkwBrelNNTPServerThread::ReadArticleAt(int index, TFTNArticleSource* source) {
  if (!message_base_) return false;
  return ReadArticleAtOnce(index, source);
}

void TkwBrelNNTPServerThread::SendNewsListDesc(const std::vector<std::string>& groups) {
  for (const auto& name : groups) {
    const TNewsArea* area = AreaOf(name);
    // Only the groups LIST ACTIVE shows: a group the user may not read keeps
    // its description to itself.
    if (area == nullptr || !CanReadGroup(area->Group, current_user_.Groups)) continue;
    // In the reader's charset, like the articles. The old switch to ANSI
    // still holds for readers who have not logged in.
    std::string desc = area->Description;
    RecodeToClient(&desc, news_.DescriptionsInAnsi && !auth_accepted_ ? tmAnsi : translit_);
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
      TFTNArticleSource src;
      bool take = false, stop = false;
      message_base_->Read([&](TFTNDataSet& base) {
        base.MoveTo(i + 1, true);
        if (!base.RecordError().empty()) return;
        // When the message arrived; a base that keeps no arrival time (JAM
        // often does not) is judged by the time the message was written.
        int64_t date = base.FieldAsInteger("DateArrived");
        int64_t time = base.FieldAsInteger("TimeArrived");
        if (date == 0) {
          date = base.FieldAsInteger("DateWritten");
          time = base.FieldAsInteger("TimeWritten");
        }
        stop = StampDays(date, time) < since_days;
        take = !stop;
        if (take) src = ArticleSourceOf(base, translit_);
      });
      if (stop) break;
      if (take) SendDataLine(renderer.MessageIdOf(src, TKludges(src.Kludges)));
    }
  }
}

// ---------------------------------------------------------------------------
// Articles

TBrelArticleRenderer TkwBrelNNTPServerThread::Renderer() const {
  // Small enough a capture for std::function to keep without an allocation.
  TBrelArticleRenderer renderer(LocalHostName(), name_delimiter_, translit_,
                                [this, mode = translit_](const std::string& s) {
                                  return RecodeLine(s, std::string(CharsetOfTranslit(mode)));
                                });
  renderer.SetGroup(active_group_);
  if (message_base_) {
    // The renderer keeps the base it was made for, even when the session
    // moves on to a newer view of it meanwhile.
    renderer.SetAncestors(
        [base = message_base_](const std::string& parent, int index) { return base->ReferencesOf(parent, index); });
  }
  return renderer;
}

TOverviewStyle TkwBrelNNTPServerThread::OverviewStyle() const {
  TOverviewStyle style;
  style.mode = translit_;
  style.delimiter = name_delimiter_;
  style.headers_code = static_cast<int>(HeadersTypeCode());
  style.group = active_group_;
  return style;
}

bool TkwBrelNNTPServerThread::PrepareHeader(TArticleHeader& header) {
  TFTNArticleSource src;
  if (!ReadArticle(header.Number, &src)) return false;
  Renderer().FillOverview(src, &header);
  return true;
}

void TkwBrelNNTPServerThread::SendOverview(int32_t first, int32_t last) {
  if (!message_base_) return;
  // A line is missing and the base changed: the rest from the newest view.
  // Each view resumes after the lines sent, so a tosser that keeps changing
  // the base costs a few views at most.
  int32_t resume_at = first;
  for (int views = 1; views < kMaxViews; ++views) {
    if (SendOverviewOnce(resume_at, last, &resume_at, true)) return;
    if (!RefreshChangedBase()) break;
  }
  SendOverviewOnce(resume_at, last, &resume_at, false);
}

bool TkwBrelNNTPServerThread::SendOverviewOnce(int32_t first, int32_t last, int32_t* resume_at,
                                               bool stop_at_stale) {
  const TBrelArticleRenderer renderer = Renderer();
  const TOverviewStyle style = OverviewStyle();
  const int count = message_base_->Count();
  const int start = IndexOfArticle(first);
  if (start >= count) return true;
  // The last index the range can reach (numbers normally ascend).
  const int until = last >= static_cast<int32_t>(GetArticleNom(count - 1)) ? count - 1 : std::max(start, IndexOfArticle(last));
  // A long range over lines nobody asked for yet gets a second builder; the
  // future waits for it before the session goes on.
  std::future<void> ahead;
  if (until / TSharedNewsBase::kOverviewChunk > start / TSharedNewsBase::kOverviewChunk &&
      !message_base_->HasOverviewChunk(style, start)) {
    TSharedNewsBase* base = message_base_.get();
    ahead = std::async(std::launch::async, [base, style, &renderer, start, until] {
      base->BuildAhead(style, start + TSharedNewsBase::kOverviewChunk, until, renderer);
    });
  }
  // Whole runs of prepared lines, chunk by chunk, up to the first article
  // numbered above `last`.
  bool complete = true;
  int32_t unsent = first;  // no line below this number is sent again
  for (int i = start; i < count && Connected() && !Terminated();) {
    const TOverviewChunk* chunk = message_base_->OverviewChunk(style, i, renderer, until);
    const int from = i - chunk->first;
    int to = from;
    while (to < chunk->Count() && chunk->numbers[static_cast<size_t>(to)] <= static_cast<uint32_t>(last)) {
      // A message the view cannot read any more, in a base that changed
      // since: send what comes before it; the caller takes a new view.
      if (stop_at_stale && chunk->offsets[static_cast<size_t>(to)] == chunk->offsets[static_cast<size_t>(to) + 1] &&
          message_base_->FilesChanged()) {
        complete = false;
        *resume_at = std::max(unsent, static_cast<int32_t>(chunk->numbers[static_cast<size_t>(to)]));
        break;
      }
      unsent = std::max(unsent, static_cast<int32_t>(chunk->numbers[static_cast<size_t>(to)]) + 1);
      ++to;
    }
    SendStuffedDataLines(chunk->Lines(from, to));
    if (!complete || to < chunk->Count()) break;
    i = chunk->first + chunk->Count();
  }
  if (ahead.valid()) ahead.wait();
  return complete;
}

void TkwBrelNNTPServerThread::RetriveCurrentArticle(const TFTNArticleSource& source) {
  Renderer().FillArticle(source, active_group_, &Current());
}

void TkwBrelNNTPServerThread::ForEachOverviewLine(int32_t first, int32_t last,
                                                  const std::function<void(int32_t, std::string_view)>& f) {
  if (!message_base_) return;
  const TBrelArticleRenderer renderer = Renderer();
  const TOverviewStyle style = OverviewStyle();
  const int count = message_base_->Count();
  for (int i = IndexOfArticle(first); i < count && Connected() && !Terminated();) {
    const TOverviewChunk* chunk = message_base_->OverviewChunk(style, i, renderer);
    int k = i - chunk->first;
    for (; k < chunk->Count(); ++k) {
      const uint32_t n = chunk->numbers[static_cast<size_t>(k)];
      if (n > static_cast<uint32_t>(last)) return;
      std::string_view line = chunk->Lines(k, k + 1);
      if (line.size() > 2) f(static_cast<int32_t>(n), line.substr(0, line.size() - 2));
    }
    i = chunk->first + chunk->Count();
  }
}

bool TkwBrelNNTPServerThread::ReadArticleHeaders(int32_t number, std::string* headers) {
  TFTNArticleSource src;
  if (!ReadArticle(number, &src)) return false;
  TNNTPArticle article;
  Renderer().FillArticle(src, active_group_, &article);
  *headers = std::move(article.Headers);
  return true;
}

bool TkwBrelNNTPServerThread::RetriveArticle(int32_t number) {
  if (!message_base_) {
    Reply(TNNTPReply::kNoGroupSelected, "no newsgroup has been selected");
    return false;
  }
  TFTNArticleSource src;
  if (!ReadArticle(number, &src)) return TkwCustomNNTPServerThread::RetriveArticle(number);
  RetriveCurrentArticle(src);
  return true;
}

bool TkwBrelNNTPServerThread::RetriveArticle(const std::string& message_id) {
  if (!message_base_) {
    Reply(TNNTPReply::kNoGroupSelected, "no newsgroup has been selected");
    return false;
  }
  // The base's identifier index is built at the first lookup and shared by
  // every session reading the same base the same way.
  int index = message_base_->IndexOfMessageId(OverviewStyle(), message_id, Renderer());
  TFTNArticleSource src;
  if (index >= 0 && ReadArticleAt(index, &src)) {
    RetriveCurrentArticle(src);
    return true;
  }
  // Gone from this view but maybe moved in the base: once more in the newest.
  if (index >= 0 && RefreshChangedBase()) {
    index = message_base_->IndexOfMessageId(OverviewStyle(), message_id, Renderer());
    if (index >= 0 && ReadArticleAt(index, &src)) {
      RetriveCurrentArticle(src);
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
  login_upper_name_ = ok ? current_user_.UpperName : std::string();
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
  // An entry without a password lets nobody in (it would take an empty one).
  if (entry == nullptr || entry->Password.empty() || entry->Password != user.Password) return false;
  user.Groups = entry->Groups;
  user.ROGroups = entry->ROGroups;
  static_cast<TCommonAddress&>(user) = static_cast<const TCommonAddress&>(*entry);
  user.SetUserName(entry->UserName);  // as the users file writes it
  translit_ = TranslitModeOf(entry->Charset);
  return true;
}

std::string TkwBrelNNTPServerThread::RunUserValidHook() {
  if (!Server().Settings().Script.Enable || Script() == nullptr) return std::string();
  return Script()->RunTextHook("IsUserValid");
}

}  // namespace corvane
