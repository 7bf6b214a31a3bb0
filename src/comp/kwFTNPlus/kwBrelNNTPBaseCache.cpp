#include "comp/kwFTNPlus/kwBrelNNTPBaseCache.h"

#include <algorithm>
#include <filesystem>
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

TFTNArticleSource ArticleSourceOf(TMsgHeaderInfo& info, TTranslitMode mode) {
  TFTNArticleSource s;
  s.Number = static_cast<int32_t>(info.msg_id);
  s.From = std::move(info.from);
  s.To = std::move(info.to);
  s.Subj = std::move(info.subject);
  // The record's date field holds at most 19 characters.
  s.FtscDate = std::move(info.ftsc_date);
  if (s.FtscDate.size() > 19) s.FtscDate.resize(19);
  // The written time stands in only for a missing date text.
  if (info.written != 0 && s.FtscDate.empty()) s.WrittenDate = FtscDateText(info.written);
  s.Kludges = std::move(info.kludges);
  const std::string charset = MessageCharset(s.Kludges);
  if (info.load_text) {
    s.Text = std::move(info.text);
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

TSharedNewsBase::TSharedNewsBase(TBaseType type, const std::string& path, std::shared_ptr<TOverviewStore> store)
    : base_(CreateBase(type)), store_(std::move(store)) {
  if (!base_) throw TCorvaneError(kUnableOpenBase);
  if (store_) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    store_key_ = std::to_string(static_cast<int>(type)) + ':' + (ec ? path : absolute.lexically_normal().string());
  }
  // Texts stay as stored: each session recodes for its own client.
  base_->OnTransliterate = [](TFTNDataSet&, std::string&, bool) {};
  base_->SetPath(path);
  // Taken before the files are read: a change while they are read shows.
  stamps_ = base_->FileStamps();
  base_->Open();
  count_ = CompleteCount(*base_);
  chunks_ = (count_ + kOverviewChunk - 1) / kOverviewChunk;
}

TSharedNewsBase::~TSharedNewsBase() {
  // A copy being written still reads the chunks and the identifiers.
  for (auto& [key, ov] : overviews_)
    if (ov->saving.valid()) ov->saving.wait();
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
  if (!slot) {
    slot = std::make_unique<TOverview>(static_cast<size_t>(chunks_));
    if (store_ && count_ > 0) {
      slot->key = store_key_ + '\n' + style.Key();
      LoadStored(*slot);
    }
  }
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
  info.read_ahead = true;  // the chunk's messages one after the other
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
        src.Index = i;
        renderer.FillOverview(src, kludges, &h);
        nntp::AppendOverviewLine(&c->lines, h);
        c->lines += "\r\n";
      }
      // The buffers go back for the next message.
      info.text.swap(src.Text);
      info.kludges.swap(src.Kludges);
    }
    c->offsets.push_back(static_cast<uint32_t>(c->lines.size()));
  }
  if (c->Count() > 0) line_size_hint_.store(c->lines.size() / static_cast<size_t>(c->Count()), std::memory_order_relaxed);
  if (c->lines.capacity() > c->lines.size() + c->lines.size() / 4) c->lines.shrink_to_fit();
  c->text = c->lines;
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
  ov.built_here.store(true, std::memory_order_relaxed);
  Publish(ov, c, std::move(built));
  return chunk;
}

void TSharedNewsBase::Publish(TOverview& ov, int c, std::unique_ptr<TOverviewChunk> chunk) {
  cached_bytes_.fetch_add(chunk->Bytes(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(ov.mu);
    TSlot& slot = ov.slots[static_cast<size_t>(c)];
    slot.ready.store(chunk.get(), std::memory_order_release);
    slot.owner = std::move(chunk);
    slot.claimed = true;
  }
  ov.built.notify_all();
  // The whole overview is there and some of it is new: the store gets a
  // copy, written meanwhile by a thread of its own.
  if (ov.ready.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks_ && !ov.key.empty() &&
      ov.built_here.load(std::memory_order_relaxed))
    ov.saving = std::async(std::launch::async, [this, &ov] { Save(ov); });
}

void TSharedNewsBase::LoadStored(TOverview& ov) {
  std::shared_ptr<const TOverviewFile> file = store_->Load(ov.key);
  if (!file) return;
  // The lines hold for the messages the file has when the base still has
  // those messages where they were: only appended to since.
  const int n = static_cast<int>(file->Count());
  uint64_t fingerprint = 0;
  if (n > count_ || !base_->IndexFingerprint(n, &fingerprint) || fingerprint != file->Fingerprint()) return;
  if (n < count_) {
    // The new messages need the identifiers anyway: the old ones come from
    // the file, so only the new ones are read.
    if (!parents_built_.load(std::memory_order_acquire)) BuildParents(file.get());
    if (!OldLinesStand(*file)) return;
  }
  // Whole chunks only: a chunk the file has in part is built again.
  const auto numbers = file->Numbers();
  const auto offsets = file->Offsets();
  for (int c = 0; c < chunks_; ++c) {
    const int first = c * kOverviewChunk;
    const int end = std::min(count_, first + kOverviewChunk);
    if (end > n) break;
    auto chunk = std::make_unique<TOverviewChunk>();
    chunk->first = first;
    chunk->numbers.assign(numbers.begin() + first, numbers.begin() + end);
    chunk->offsets.assign(offsets.begin() + first, offsets.begin() + end + 1);
    chunk->text = file->Lines();
    Publish(ov, c, std::move(chunk));
  }
  ov.file = std::move(file);
}

void TSharedNewsBase::Save(TOverview& ov) {
  try {
    // A base that changed while its lines were built may have given some
    // of them from messages it was moving: those are not kept.
    if (FilesChanged()) return;
    BuildParents();
    TOverviewData d;
    d.count = static_cast<uint32_t>(count_);
    if (!base_->IndexFingerprint(count_, &d.fingerprint)) return;
    std::vector<uint32_t> numbers, offsets;
    numbers.reserve(static_cast<size_t>(count_));
    offsets.reserve(static_cast<size_t>(count_) + 1);
    offsets.push_back(0);
    uint64_t size = 0;
    for (int c = 0; c < chunks_; ++c) {
      const TOverviewChunk* chunk = ov.slots[static_cast<size_t>(c)].ready.load(std::memory_order_acquire);
      const int n = chunk->Count();
      const std::string_view lines = chunk->Lines(0, n);
      for (int k = 0; k < n; ++k) {
        numbers.push_back(chunk->numbers[static_cast<size_t>(k)]);
        offsets.push_back(static_cast<uint32_t>(size + chunk->offsets[static_cast<size_t>(k) + 1] - chunk->offsets[0]));
      }
      size += lines.size();
      if (size > UINT32_MAX) return;  // beyond what the file's offsets can say
      d.lines.push_back(lines);
    }
    d.numbers = numbers;
    d.offsets = offsets;
    d.id_ends = parent_ends_;
    d.ids = parent_ids_;
    store_->Save(ov.key, d);
  } catch (const std::exception&) {
    // The copy on disk is a saving of time, never a need: left as it was.
  }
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

void TSharedNewsBase::BuildParents(const TOverviewFile* seed) {
  std::lock_guard<std::mutex> guard(parents_mu_);
  if (parents_built_.load(std::memory_order_acquire)) return;
  // The identifiers one after the other in one buffer per part of the base
  // (read by two threads), then the map over them: one allocation for the
  // text, not two per message.
  struct TPart {
    std::string ids;
    std::vector<uint32_t> ends;  // two per message, as parent_ends_
  };
  auto read = [this](int from, int to, TPart* part) {
    part->ends.reserve(2 * static_cast<size_t>(std::max(0, to - from)));
    part->ids.reserve(static_cast<size_t>(std::max(0, to - from)) * 64);
    TMsgHeaderInfo info;
    info.ids_only = true;  // MSGID and REPLY are all it needs
    info.read_ahead = true;
    std::string scratch;
    for (int i = from; i < to; ++i) {
      if (base_->ReadMsgHeaderInto(i, info, scratch)) {
        std::string_view msgid = TrimView(info.msgid);
        // Only a full MSGID can be named as a parent; REPLY of any message.
        if (msgid.find(' ') != std::string_view::npos) part->ids += MSGID2MessageId(msgid);
        part->ends.push_back(static_cast<uint32_t>(part->ids.size()));
        std::string_view reply = TrimView(info.reply);
        if (reply.find(' ') != std::string_view::npos) part->ids += MSGID2MessageId(reply);
      } else {
        part->ends.push_back(static_cast<uint32_t>(part->ids.size()));
      }
      part->ends.push_back(static_cast<uint32_t>(part->ids.size()));
    }
  };
  TPart parts[3];
  int known = 0;
  if (seed != nullptr && seed->Count() <= static_cast<uint32_t>(count_)) {
    known = static_cast<int>(seed->Count());
    parts[0].ids.assign(seed->Ids());
    parts[0].ends.assign(seed->IdEnds().begin(), seed->IdEnds().end());
  }
  const int middle = known + (count_ - known) / 2;
  {
    auto second = std::async(std::launch::async, read, middle, count_, &parts[2]);
    read(known, middle, &parts[1]);
    second.get();
  }
  parent_ids_.clear();
  parent_ends_.clear();
  parent_ends_.reserve(2 * static_cast<size_t>(count_));
  for (const TPart& part : parts) {
    const auto at = static_cast<uint32_t>(parent_ids_.size());
    parent_ids_ += part.ids;
    for (uint32_t e : part.ends) parent_ends_.push_back(at + e);
  }
  // The table at most half full; of two messages with one identifier,
  // the newer one answers.
  const int total = static_cast<int>(parent_ends_.size() / 2);
  size_t slots = 16;
  while (slots < 2 * static_cast<size_t>(total)) slots *= 2;
  id_table_.assign(slots, TIdSlot{});
  const std::hash<std::string_view> hash;
  for (int k = 0; k < total; ++k) {
    const std::string_view id = OwnId(k);
    if (id.empty()) continue;
    const size_t h = hash(id);
    for (size_t i = h & (slots - 1);; i = (i + 1) & (slots - 1)) {
      TIdSlot& slot = id_table_[i];
      if (slot.msg < 0) {
        slot = TIdSlot{h, k};
        break;
      }
      if (slot.hash == h && OwnId(slot.msg) == id) {
        slot.msg = k;
        break;
      }
    }
  }
  // Each message linked to the one its parent identifier names: a chain is
  // followed without hashing.
  up_.assign(static_cast<size_t>(total), -1);
  for (int k = 0; k < total; ++k) {
    const std::string_view parent = ParentId(k);
    if (!parent.empty()) up_[static_cast<size_t>(k)] = FindId(parent);
  }
  cached_bytes_.fetch_add(parent_ids_.capacity() + parent_ends_.capacity() * 4 + id_table_.capacity() * sizeof(TIdSlot) +
                              up_.capacity() * 4,
                          std::memory_order_relaxed);
  parents_built_.store(true, std::memory_order_release);
}

std::string_view TSharedNewsBase::OwnId(int k) const {
  const size_t at = k == 0 ? 0 : parent_ends_[2 * static_cast<size_t>(k) - 1];
  return std::string_view(parent_ids_).substr(at, parent_ends_[2 * static_cast<size_t>(k)] - at);
}

std::string_view TSharedNewsBase::ParentId(int k) const {
  const size_t at = parent_ends_[2 * static_cast<size_t>(k)];
  return std::string_view(parent_ids_).substr(at, parent_ends_[2 * static_cast<size_t>(k) + 1] - at);
}

int TSharedNewsBase::FindId(std::string_view id) const {
  if (id_table_.empty()) return -1;
  const size_t h = std::hash<std::string_view>()(id), mask = id_table_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const TIdSlot& slot = id_table_[i];
    if (slot.msg < 0) return -1;
    if (slot.hash == h && OwnId(slot.msg) == id) return slot.msg;
  }
}

bool TSharedNewsBase::OldLinesStand(const TOverviewFile& file) const {
  if (!parents_built_.load(std::memory_order_acquire)) return false;
  const int old = static_cast<int>(file.Count());
  // Every step of a chain goes from a message to the one its parent
  // identifier names: an old chain changed only where an old message's
  // parent is now a new one (a late parent, or a new message that took
  // over the identifier).
  for (int k = 0; k < old && k < static_cast<int>(up_.size()); ++k)
    if (up_[static_cast<size_t>(k)] >= old) return false;
  return true;
}

std::string TSharedNewsBase::ReferencesOf(const std::string& parent_id, int index) {
  // The first call reads every message's MSGID and REPLY once.
  if (!parents_built_.load(std::memory_order_acquire)) BuildParents();
  // Up the chain from the parent; a loop in it ends at the depth limit.
  // Every identifier after the first was found to go on, so a repeated
  // one is a repeated message.
  std::string_view chain[kMaxReferences];
  int nodes[kMaxReferences];
  int depth = 0;
  chain[depth] = parent_id;
  // up_[index] is the parent found when the identifiers were read: it
  // holds when that message still names this parent.
  const bool known = index >= 0 && static_cast<size_t>(index) < up_.size() && ParentId(index) == parent_id;
  int node = known ? up_[static_cast<size_t>(index)] : FindId(parent_id);
  nodes[depth++] = node;
  while (node >= 0 && !ParentId(node).empty() && depth < kMaxReferences) {
    const int next = up_[static_cast<size_t>(node)];
    bool seen = false;
    for (int c = 0; c < depth && next >= 0; ++c) seen = seen || nodes[c] == next;
    if (seen) break;
    chain[depth] = ParentId(node);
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

void TNewsBaseCache::SetStoreFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(mu_);
  if (folder.empty()) {
    store_.reset();
  } else if (!store_ || store_->Folder() != folder) {
    store_ = std::make_shared<TOverviewStore>(folder);
  }
}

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
  std::shared_ptr<TOverviewStore> store;
  {
    std::lock_guard<std::mutex> guard(mu_);
    store = store_;
  }
  auto fresh = std::make_shared<TSharedNewsBase>(type, path, std::move(store));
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
