#include "comp/kwFTNPlus/kwBrelNNTPBaseCache.h"

#include <algorithm>
#include <limits>

#include "comp/kwFTN/Kludges.h"
#include "platform/Coding.h"
#include "platform/Error.h"
#include "server/kwCustomNNTPServer.h"
#include "text/Recode.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

// The fields looked up by name: a data set of another record layout.
void ReadFieldsByName(const TFTNDataSet& b, TFTNArticleSource* s) {
  s->Number = static_cast<int32_t>(b.FieldAsInteger("MsgID"));
  s->From = b.FieldAsString("From");
  s->To = b.FieldAsString("To");
  s->Subj = b.FieldAsString("Subj");
  s->FtscDate = b.FieldAsString("FTSC_date");
  if (s->FtscDate.empty()) {
    int64_t written = UnixFromStamp(TStamp{static_cast<int32_t>(b.FieldAsInteger("TimeWritten")),
                                           static_cast<int32_t>(b.FieldAsInteger("DateWritten"))});
    if (written != 0) s->WrittenDate = FtscDateText(written);
  }
  s->Kludges = b.FieldAsString("Kludges");
  s->Text = b.FieldAsString("Text");
}

// The same read at the fixed offsets of a Squish or JAM record (a news area
// is always one), without a name search per field and article.
void ReadEchoFields(const TFTNRecord& r, TFTNArticleSource* s) {
  using namespace echo_rec;
  const char* d = r.data.data();
  // A fixed text field runs up to the next field, less its NUL.
  auto text_at = [d](size_t offset, size_t next) { return FixedText(d + offset, next - offset - 1); };
  s->Number = static_cast<int32_t>(DecodeFixed32(d + kMsgId));
  s->From = text_at(kFrom, kTo);
  s->To = text_at(kTo, kSubj);
  s->Subj = text_at(kSubj, kOrigZone);
  s->FtscDate = text_at(kFtscDate, kTimeArrived);
  if (s->FtscDate.empty()) {
    int64_t written = UnixFromStamp(TStamp{static_cast<int32_t>(DecodeFixed32(d + kTimeWritten)),
                                           static_cast<int32_t>(DecodeFixed32(d + kDateWritten))});
    if (written != 0) s->WrittenDate = FtscDateText(written);
  }
  s->Kludges = r.kludges;
  s->Text = r.text;
}

}  // namespace

TFTNArticleSource ArticleSourceOf(const TFTNDataSet& b, TTranslitMode mode) {
  TFTNArticleSource s;
  const TFTNRecord* r = b.ActiveRecord();
  if (b.Fields().data() != EchoBaseFields().data()) {
    ReadFieldsByName(b, &s);
  } else if (r != nullptr && r->data.size() >= echo_rec::kFieldsSize) {
    ReadEchoFields(*r, &s);
  }  // no readable record: every field empty, as the names would give
  for (std::string* t : {&s.From, &s.To, &s.Subj, &s.Kludges, &s.Text}) RecodeToClient(t, mode);
  return s;
}

TFTNArticleSource ArticleSourceOf(const TMsgHeaderInfo& info, TTranslitMode mode) {
  TFTNArticleSource s;
  s.Number = static_cast<int32_t>(info.msg_id);
  s.From = info.from;
  s.To = info.to;
  s.Subj = info.subject;
  // The record's date field holds at most 19 characters.
  s.FtscDate = info.ftsc_date.substr(0, 19);
  if (info.written != 0) s.WrittenDate = FtscDateText(info.written);
  s.Kludges = info.kludges;
  s.TextBytes = static_cast<int32_t>(std::min<uint32_t>(info.text_size, std::numeric_limits<int32_t>::max()));
  s.TextLines = static_cast<int32_t>(std::min<uint32_t>(info.lines, std::numeric_limits<int32_t>::max()));
  for (std::string* t : {&s.From, &s.To, &s.Subj, &s.Kludges}) RecodeToClient(t, mode);
  return s;
}

// ---------------------------------------------------------------------------
// TSharedNewsBase

TSharedNewsBase::TSharedNewsBase(TBaseType type, const std::string& path) : base_(CreateBase(type)) {
  if (!base_) throw TCorvaneError(kUnableOpenBase);
  // Texts stay as stored: each session recodes for its own client.
  base_->OnTransliterate = [](TFTNDataSet&, std::string&, bool) {};
  base_->SetPath(path);
  base_->Open();
  count_ = base_->RecordCount();
}

uint32_t TSharedNewsBase::MsgNo(int index) {
  std::lock_guard<std::mutex> guard(mu_);
  return base_->GetMsgNo(index);
}

TSharedNewsBase::TOverview& TSharedNewsBase::OverviewOf(const TOverviewStyle& style) {
  std::lock_guard<std::mutex> guard(mu_);
  auto& slot = overviews_[style.Key()];
  if (!slot) {
    slot = std::make_unique<TOverview>();
    slot->chunks.resize(static_cast<size_t>((count_ + kOverviewChunk - 1) / kOverviewChunk));
  }
  return *slot;
}

std::shared_ptr<const TOverviewChunk> TSharedNewsBase::FindChunk(TOverview& ov, int chunk) {
  std::lock_guard<std::mutex> guard(mu_);
  return ov.chunks[static_cast<size_t>(chunk)];
}

std::shared_ptr<const TOverviewChunk> TSharedNewsBase::BuildChunk(int chunk, TTranslitMode mode,
                                                                  const TBrelArticleRenderer& renderer) {
  auto c = std::make_shared<TOverviewChunk>();
  c->first = chunk * kOverviewChunk;
  const int end = std::min(count_, c->first + kOverviewChunk);
  c->numbers.reserve(static_cast<size_t>(end - c->first));
  c->offsets.reserve(static_cast<size_t>(end - c->first) + 1);
  c->offsets.push_back(0);
  TMsgHeaderInfo info;
  for (int i = c->first; i < end; ++i) {
    uint32_t number = 0;
    bool readable;
    {
      std::lock_guard<std::mutex> guard(mu_);
      readable = base_->ReadMsgHeader(i, info);
      number = base_->GetMsgNo(i);
    }
    if (number == 0) readable = false;  // no article number, no article
    TFTNArticleSource src;
    if (readable) src = ArticleSourceOf(info, mode);
    if (readable && !TBrelArticleRenderer::HasFullMsgId(TKludges(src.Kludges))) {
      // The identifier made up for a message without a full MSGID hashes
      // the text: read the whole message.
      std::lock_guard<std::mutex> guard(mu_);
      base_->MoveTo(i + 1, true);
      readable = base_->RecordError().empty();
      if (readable) src = ArticleSourceOf(*base_, mode);
    }
    c->numbers.push_back(number);
    if (readable) {
      TArticleHeader h;
      h.Number = static_cast<int32_t>(number);
      renderer.FillOverview(src, &h);
      c->lines += nntp::FormatOverviewLine(h);
      c->lines += "\r\n";
    }
    c->offsets.push_back(static_cast<uint32_t>(c->lines.size()));
  }
  c->lines.shrink_to_fit();
  return c;
}

std::shared_ptr<const TOverviewChunk> TSharedNewsBase::OverviewChunk(const TOverviewStyle& style, int index,
                                                                     const TBrelArticleRenderer& renderer) {
  if (index < 0 || index >= count_) return nullptr;
  const int chunk = index / kOverviewChunk;
  TOverview& ov = OverviewOf(style);
  if (auto c = FindChunk(ov, chunk)) return c;
  std::lock_guard<std::mutex> building(ov.build);
  if (auto c = FindChunk(ov, chunk)) return c;  // built while this one waited
  auto c = BuildChunk(chunk, style.mode, renderer);
  std::lock_guard<std::mutex> guard(mu_);
  ov.chunks[static_cast<size_t>(chunk)] = c;
  cached_bytes_ += c->Bytes();
  return c;
}

namespace {

// The Message-ID field of an overview line (the fifth, after four tabs).
std::string_view MessageIdField(std::string_view line) {
  size_t at = 0;
  for (int tabs = 0; tabs < 4; ++tabs) {
    at = line.find('\t', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  size_t end = line.find('\t', at);
  return line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

}  // namespace

int TSharedNewsBase::IndexOfMessageId(const TOverviewStyle& style, const std::string& message_id,
                                      const TBrelArticleRenderer& renderer) {
  TOverview& ov = OverviewOf(style);
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (ov.ids_built) {
      auto it = ov.ids.find(message_id);
      return it == ov.ids.end() ? -1 : it->second;
    }
  }
  std::vector<std::shared_ptr<const TOverviewChunk>> chunks;
  for (int i = 0; i < count_; i += kOverviewChunk) chunks.push_back(OverviewChunk(style, i, renderer));
  std::lock_guard<std::mutex> building(ov.build);
  std::lock_guard<std::mutex> guard(mu_);
  if (!ov.ids_built) {
    ov.ids.reserve(static_cast<size_t>(count_));
    for (const auto& c : chunks)
      for (int k = 0; k < c->Count(); ++k) {
        std::string_view line = c->Lines(k, k + 1);
        if (line.empty()) continue;
        std::string_view id = MessageIdField(line.substr(0, line.size() - 2));
        if (!id.empty()) ov.ids[id] = c->first + k;  // the newest message wins
      }
    ov.ids_built = true;
    cached_bytes_ += ov.ids.size() * 48;
  }
  auto it = ov.ids.find(message_id);
  return it == ov.ids.end() ? -1 : it->second;
}

size_t TSharedNewsBase::CachedBytes() const {
  std::lock_guard<std::mutex> guard(mu_);
  return cached_bytes_;
}

// ---------------------------------------------------------------------------
// TNewsBaseCache

std::shared_ptr<TSharedNewsBase> TNewsBaseCache::Acquire(TBaseType type, const std::string& path) {
  const std::string key = std::to_string(static_cast<int>(type)) + ':' + path;
  std::shared_ptr<TSharedNewsBase> known;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      it->second.used = ++clock_;
      known = it->second.base;
    }
  }
  // The files are looked at, and a base opened, without the lock.
  if (known && !known->FilesChanged()) return known;
  auto fresh = std::make_shared<TSharedNewsBase>(type, path);
  std::lock_guard<std::mutex> guard(mu_);
  TSlot& slot = slots_[key];
  // Another session may have opened the new state meanwhile: keep one.
  if (slot.base && slot.base != known && !slot.base->FilesChanged()) {
    slot.used = ++clock_;
    return slot.base;
  }
  slot.base = fresh;
  slot.used = ++clock_;
  Trim(key);
  return fresh;
}

void TNewsBaseCache::Trim(const std::string& keep) {
  size_t total = 0;
  for (const auto& [key, slot] : slots_) total += slot.base->CachedBytes();
  while (total > budget_) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it)
      if (it->first != keep && (oldest == slots_.end() || it->second.used < oldest->second.used)) oldest = it;
    if (oldest == slots_.end()) break;
    total -= std::min(total, oldest->second.base->CachedBytes());
    slots_.erase(oldest);
  }
}

}  // namespace corvane
