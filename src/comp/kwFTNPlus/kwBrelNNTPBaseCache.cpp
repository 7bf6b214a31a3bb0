#include "comp/kwFTNPlus/kwBrelNNTPBaseCache.h"

#include <algorithm>
#include <future>
#include <limits>

#include "comp/kwFTN/Kludges.h"
#include "platform/Coding.h"
#include "platform/Error.h"
#include "server/kwCustomNNTPServer.h"
#include "text/Charset.h"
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

// The messages up to the newest readable one. A tosser writes the index
// entry, the frame and the base header one after another, so the newest
// messages of a base it appends to may not be complete yet; a few
// unreadable messages at the end are left out of the view (a later view has
// them). More than that is damage, not an append in progress: every message
// keeps its place then and reports its own error.
int CompleteCount(const TFTNDataSet& base) {
  constexpr int kAppendWindow = 16;
  const int count = base.RecordCount();
  TMsgHeaderInfo info;
  std::string scratch;
  for (int i = count - 1; i >= 0 && i >= count - kAppendWindow; --i)
    if (base.ReadMsgHeaderInto(i, info, scratch)) return i + 1;
  return count;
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
  const std::string charset = MessageCharset(s.Kludges);
  for (std::string* t : {&s.From, &s.To, &s.Subj, &s.Kludges, &s.Text}) RecodeToClient(t, charset, mode);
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
  // The written time stands in only for a missing date text.
  if (info.written != 0 && s.FtscDate.empty()) s.WrittenDate = FtscDateText(info.written);
  s.Kludges = info.kludges;
  const std::string charset = MessageCharset(s.Kludges);
  if (info.load_text) {
    s.Text = info.text;
    if (!RecodesByteForByte(charset, mode, &s.TextTable)) {
      RecodeToClient(&s.Text, charset, mode);
      s.TextTable = nullptr;
    }
  } else {
    s.TextBytes = static_cast<int32_t>(std::min<uint32_t>(info.text_size, std::numeric_limits<int32_t>::max()));
    s.TextLines = static_cast<int32_t>(std::min<uint32_t>(info.lines, std::numeric_limits<int32_t>::max()));
  }
  for (std::string* t : {&s.From, &s.To, &s.Subj, &s.Kludges}) RecodeToClient(t, charset, mode);
  return s;
}

// ---------------------------------------------------------------------------
// TSharedNewsBase

TSharedNewsBase::TSharedNewsBase(TBaseType type, const std::string& path) : base_(CreateBase(type)) {
  if (!base_) throw TCorvaneError(kUnableOpenBase);
  // Texts stay as stored: each session recodes for its own client.
  base_->OnTransliterate = [](TFTNDataSet&, std::string&, bool) {};
  base_->SetPath(path);
  // Taken before the files are read: a change while they are read shows.
  stamps_ = base_->FileStamps();
  base_->Open();
  count_ = CompleteCount(*base_);
  chunks_ = (count_ + kOverviewChunk - 1) / kOverviewChunk;
}

bool TSharedNewsBase::FilesChanged() const {
  std::vector<TFileStamp> now = base_->FileStamps();
  {
    std::lock_guard<std::mutex> guard(stamps_mu_);
    if (now == stamps_) return false;
  }
  // A view that left out half-written messages is not judged by content:
  // the rest of a frame may be written without any size or header changing.
  if (count_ != base_->RecordCount() || !base_->SameContentOnDisk()) return true;
  // Rewritten with the same bytes: judged by size and time again from here.
  std::lock_guard<std::mutex> guard(stamps_mu_);
  stamps_ = std::move(now);
  return false;
}

uint32_t TSharedNewsBase::MsgNo(int index) {
  if (index < 0 || index >= count_) return 0;
  uint32_t n = 0;
  if (base_->MsgNoInMemory(index, &n)) return n;  // no lock needed
  std::lock_guard<std::mutex> guard(cursor_mu_);
  return base_->GetMsgNo(index);
}

TSharedNewsBase::TOverview& TSharedNewsBase::OverviewOf(const TOverviewStyle& style) {
  std::lock_guard<std::mutex> guard(overviews_mu_);
  auto& slot = overviews_[style.Key()];
  if (!slot) slot = std::make_unique<TOverview>(static_cast<size_t>(chunks_));
  return *slot;
}

std::unique_ptr<TOverviewChunk> TSharedNewsBase::BuildChunk(int chunk, TTranslitMode mode,
                                                            const TBrelArticleRenderer& renderer) {
  auto c = std::make_unique<TOverviewChunk>();
  c->first = chunk * kOverviewChunk;
  const int end = std::min(count_, c->first + kOverviewChunk);
  c->numbers.reserve(static_cast<size_t>(end - c->first));
  c->offsets.reserve(static_cast<size_t>(end - c->first) + 1);
  c->offsets.push_back(0);
  // Room for the lines at the size the last chunk had per line: one
  // allocation, no regrowth and no shrinking copy.
  c->lines.reserve(static_cast<size_t>(end - c->first) * (line_size_hint_.load(std::memory_order_relaxed) + 16));
  TMsgHeaderInfo info;
  // The text too: :bytes and :lines are those of the article as rendered.
  info.load_text = true;
  std::string scratch;
  for (int i = c->first; i < end; ++i) {
    // Header reads need no lock: several builders run at once.
    bool readable = base_->ReadMsgHeaderInto(i, info, scratch);
    uint32_t number = readable ? info.msg_id : MsgNo(i);
    if (number == 0) readable = false;  // no article number, no article
    c->numbers.push_back(number);
    if (readable) {
      TFTNArticleSource src = ArticleSourceOf(info, mode);
      TKludges kludges(src.Kludges);
      if (!TBrelArticleRenderer::HasFullMsgId(kludges)) {
        // The identifier made up for a message without a full MSGID hashes
        // the text: read the whole message.
        readable = Read([&](TFTNDataSet& base) {
          base.MoveTo(i + 1, true);
          if (!base.RecordError().empty()) return false;
          src = ArticleSourceOf(base, mode);
          return true;
        });
        if (readable) kludges = TKludges(src.Kludges);
      }
      if (readable) {
        TArticleHeader h;
        h.Number = static_cast<int32_t>(number);
        renderer.FillOverview(src, kludges, &h);
        c->lines += nntp::FormatOverviewLine(h);
        c->lines += "\r\n";
      }
    }
    c->offsets.push_back(static_cast<uint32_t>(c->lines.size()));
  }
  if (c->Count() > 0) line_size_hint_.store(c->lines.size() / static_cast<size_t>(c->Count()), std::memory_order_relaxed);
  if (c->lines.capacity() > c->lines.size() + c->lines.size() / 4) c->lines.shrink_to_fit();
  return c;
}

bool TSharedNewsBase::Claim(TOverview& ov, int c) {
  std::lock_guard<std::mutex> guard(ov.mu);
  TSlot& slot = ov.slots[static_cast<size_t>(c)];
  if (slot.claimed) return false;
  slot.claimed = true;
  return true;
}

const TOverviewChunk* TSharedNewsBase::BuildClaimed(TOverview& ov, int c, TTranslitMode mode,
                                                    const TBrelArticleRenderer& renderer) {
  std::unique_ptr<TOverviewChunk> built;
  try {
    built = BuildChunk(c, mode, renderer);
  } catch (...) {
    // Give the chunk back so that a later call tries again.
    std::lock_guard<std::mutex> guard(ov.mu);
    ov.slots[static_cast<size_t>(c)].claimed = false;
    ov.built.notify_all();
    throw;
  }
  const TOverviewChunk* chunk = built.get();
  cached_bytes_.fetch_add(chunk->Bytes(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(ov.mu);
    TSlot& slot = ov.slots[static_cast<size_t>(c)];
    slot.owner = std::move(built);
    slot.ready.store(chunk, std::memory_order_release);
  }
  ov.built.notify_all();
  return chunk;
}

bool TSharedNewsBase::HasOverviewChunk(const TOverviewStyle& style, int index) {
  if (index < 0 || index >= count_) return false;
  TOverview& ov = OverviewOf(style);
  return ov.slots[static_cast<size_t>(index / kOverviewChunk)].ready.load(std::memory_order_acquire) != nullptr;
}

const TOverviewChunk* TSharedNewsBase::OverviewChunk(const TOverviewStyle& style, int index,
                                                     const TBrelArticleRenderer& renderer, int ahead_until) {
  if (index < 0 || index >= count_) return nullptr;
  const int c = index / kOverviewChunk;
  TOverview& ov = OverviewOf(style);
  TSlot& slot = ov.slots[static_cast<size_t>(c)];
  if (const TOverviewChunk* ready = slot.ready.load(std::memory_order_acquire)) return ready;
  if (Claim(ov, c)) return BuildClaimed(ov, c, style.mode, renderer);
  // Another thread builds it: build what comes after it meanwhile.
  const int last = std::min(chunks_ - 1, ahead_until < 0 ? c : std::min(ahead_until, count_ - 1) / kOverviewChunk);
  for (int next = c + 1; next <= last && slot.ready.load(std::memory_order_acquire) == nullptr; ++next)
    if (Claim(ov, next)) BuildClaimed(ov, next, style.mode, renderer);
  std::unique_lock<std::mutex> lock(ov.mu);
  ov.built.wait(lock, [&] { return slot.ready.load(std::memory_order_acquire) != nullptr || !slot.claimed; });
  if (const TOverviewChunk* ready = slot.ready.load(std::memory_order_acquire)) return ready;
  lock.unlock();
  // Its builder failed: try once more here.
  if (Claim(ov, c)) return BuildClaimed(ov, c, style.mode, renderer);
  return OverviewChunk(style, index, renderer, ahead_until);
}

void TSharedNewsBase::BuildAhead(const TOverviewStyle& style, int from, int until,
                                 const TBrelArticleRenderer& renderer) {
  if (count_ == 0) return;
  TOverview& ov = OverviewOf(style);
  const int first = std::max(0, from) / kOverviewChunk;
  const int last = std::min(count_ - 1, until) / kOverviewChunk;
  for (int c = first; c <= last; ++c)
    if (Claim(ov, c)) BuildClaimed(ov, c, style.mode, renderer);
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
    std::lock_guard<std::mutex> guard(ov.ids_mu);
    if (ov.ids_built) {
      auto it = ov.ids.find(message_id);
      return it == ov.ids.end() ? -1 : it->second;
    }
  }
  // Two builders for the whole overview: a second thread from the far end.
  std::vector<const TOverviewChunk*> chunks(static_cast<size_t>(chunks_));
  {
    auto ahead = std::async(std::launch::async, [&] { BuildAhead(style, count_ / 2, count_ - 1, renderer); });
    for (int c = 0; c < chunks_; ++c)
      chunks[static_cast<size_t>(c)] = OverviewChunk(style, c * kOverviewChunk, renderer, count_ - 1);
    ahead.get();
  }
  std::lock_guard<std::mutex> guard(ov.ids_mu);
  if (!ov.ids_built) {
    ov.ids.reserve(static_cast<size_t>(count_));
    for (const TOverviewChunk* c : chunks)
      for (int k = 0; k < c->Count(); ++k) {
        std::string_view line = c->Lines(k, k + 1);
        if (line.empty()) continue;
        std::string_view id = MessageIdField(line.substr(0, line.size() - 2));
        if (!id.empty()) ov.ids[id] = c->first + k;  // the newest message wins
      }
    ov.ids_built = true;
    cached_bytes_.fetch_add(ov.ids.size() * 48, std::memory_order_relaxed);
  }
  auto it = ov.ids.find(message_id);
  return it == ov.ids.end() ? -1 : it->second;
}

void TSharedNewsBase::BuildParents() {
  std::lock_guard<std::mutex> guard(parents_mu_);
  if (parents_built_.load(std::memory_order_acquire)) return;
  // The identifiers one after the other in one buffer per half of the base
  // (read by two threads), then the map over them: one allocation for the
  // text, not two per message.
  struct THalf {
    std::string ids;
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // id end, parent end
  };
  auto read = [this](int from, int to, THalf* half) {
    half->spans.reserve(static_cast<size_t>(to - from));
    half->ids.reserve(static_cast<size_t>(to - from) * 64);
    TMsgHeaderInfo info;
    info.header_only = true;  // MSGID and REPLY are all it needs
    std::string scratch;
    for (int i = from; i < to; ++i) {
      if (!base_->ReadMsgHeaderInto(i, info, scratch)) continue;
      std::string_view msgid = TrimView(info.msgid);
      if (msgid.find(' ') == std::string_view::npos) continue;  // nobody can name it as a parent
      half->ids += MSGID2MessageId(msgid);
      const auto id_end = static_cast<uint32_t>(half->ids.size());
      std::string_view reply = TrimView(info.reply);
      if (reply.find(' ') != std::string_view::npos) half->ids += MSGID2MessageId(reply);
      half->spans.emplace_back(id_end, static_cast<uint32_t>(half->ids.size()));
    }
  };
  THalf halves[2];
  const int middle = count_ / 2;
  {
    auto second = std::async(std::launch::async, read, middle, count_, &halves[1]);
    read(0, middle, &halves[0]);
    second.get();
  }
  parent_ids_ = std::move(halves[0].ids);
  const auto second_at = static_cast<uint32_t>(parent_ids_.size());
  parent_ids_ += halves[1].ids;
  parents_.reserve(halves[0].spans.size() + halves[1].spans.size());
  // In base order: of two messages with one identifier, the newer counts.
  const std::string_view all(parent_ids_);
  uint32_t at = 0;
  for (const THalf& half : halves) {
    const uint32_t base = &half == &halves[0] ? 0 : second_at;
    for (auto [id_end, parent_end] : half.spans) {
      parents_[all.substr(base + at, id_end - at)].id = all.substr(base + id_end, parent_end - id_end);
      at = parent_end;
    }
    at = 0;
  }
  // Each entry linked to its parent's: a chain is followed without hashing.
  for (auto& [id, parent] : parents_) {
    auto up = parent.id.empty() ? parents_.end() : parents_.find(parent.id);
    if (up != parents_.end()) parent.up = &up->second;
  }
  cached_bytes_.fetch_add(parent_ids_.capacity() + parents_.size() * 56, std::memory_order_relaxed);
  parents_built_.store(true, std::memory_order_release);
}

std::string TSharedNewsBase::ReferencesOf(const std::string& parent_id) {
  // The first call reads every message's MSGID and REPLY once.
  if (!parents_built_.load(std::memory_order_acquire)) BuildParents();
  // Up the chain from the parent; a loop in it ends at the depth limit.
  // Every identifier after the first was found in the map to go on, so a
  // repeated one is a repeated entry.
  std::string_view chain[kMaxReferences];
  const TParent* nodes[kMaxReferences];
  int depth = 0;
  chain[depth++] = parent_id;
  auto first = parents_.find(parent_id);
  const TParent* node = first == parents_.end() ? nullptr : &first->second;
  nodes[0] = node;
  while (node != nullptr && !node->id.empty() && depth < kMaxReferences) {
    const TParent* next = node->up;
    bool seen = false;
    for (int c = 0; c < depth && next != nullptr; ++c) seen = seen || nodes[c] == next;
    if (seen) break;
    chain[depth] = node->id;
    nodes[depth++] = next;
    node = next;
  }
  size_t size = 0;
  for (int c = 0; c < depth; ++c) size += chain[c].size() + 1;
  std::string refs;
  refs.reserve(size);
  for (int c = depth; c-- > 0;) {
    if (!refs.empty()) refs += ' ';
    refs += chain[c];
  }
  return refs;
}

// ---------------------------------------------------------------------------
// TNewsBaseCache

namespace {

std::string CacheKey(TBaseType type, const std::string& path) {
  return std::to_string(static_cast<int>(type)) + ':' + path;
}

}  // namespace

bool TNewsBaseCache::FirstReportOfMissing(TBaseType type, const std::string& path) {
  std::lock_guard<std::mutex> guard(mu_);
  return reported_missing_.insert(CacheKey(type, path)).second;
}

std::shared_ptr<TSharedNewsBase> TNewsBaseCache::Acquire(TBaseType type, const std::string& path) {
  const std::string key = CacheKey(type, path);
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
  if (!fresh->BaseMissing()) reported_missing_.erase(key);  // a later absence is news again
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
