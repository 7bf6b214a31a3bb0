#include "comp/kwFTN/bases/SquishBase.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/Coding.h"
#include "platform/Error.h"

namespace corvane {

namespace {

// A message is read with one read of its frame when the frame's length can
// be guessed (frames usually follow each other in index order); otherwise
// with a read of this size and, for a longer message, a second one.
constexpr size_t kFirstRead = 4096;
constexpr size_t kMaxGuess = 65536;
constexpr size_t kHeaderRead = 1024;
// Reading ahead for a pass over the index: at most this many messages at once.
constexpr size_t kAheadMessages = 256;

[[noreturn]] void Damaged(const std::string& what) { throw TCorvaneError(what, ErrorKind::kCorruption); }
[[noreturn]] void CannotOpen() { throw TCorvaneError(kUnableOpenBase, ErrorKind::kNotFound); }

std::string TextUpToNul(const char* p, size_t n) {
  const void* z = std::memchr(p, 0, n);
  return std::string(p, z ? static_cast<size_t>(static_cast<const char*>(z) - p) : n);
}

}  // namespace

// ---------------------------------------------------------------- structures

TSquishBaseHeader TSquishBaseHeader::Fresh(const std::string& base_name) {
  TSquishBaseHeader h;
  h.base_name = base_name.substr(0, 79);
  h.raw.assign(kSize, '\0');
  return h;
}

TSquishBaseHeader TSquishBaseHeader::Decode(const std::string& bytes) {
  if (bytes.size() < kSize) Damaged("Truncated base header");
  TSquishBaseHeader h;
  TByteReader r(bytes.data(), kSize);
  h.len = r.Get16();
  r.Skip(2);
  h.num_msg = r.Get32();
  h.high_msg = r.Get32();
  h.skip_msg = r.Get32();
  h.high_water = r.Get32();
  h.uid = r.Get32();
  h.base_name = r.GetFixedText(80);
  h.begin_frame = r.Get32();
  h.last_frame = r.Get32();
  h.free_frame = r.Get32();
  h.last_free_frame = r.Get32();
  h.end_frame = r.Get32();
  h.max_msg = r.Get32();
  h.keep_days = r.Get16();
  h.sz_sqhdr = r.Get16();
  h.raw = bytes.substr(0, kSize);
  if (h.sz_sqhdr == 0) h.sz_sqhdr = TSquishFrameHeader::kSize;
  if (h.len < kSize || h.sz_sqhdr != TSquishFrameHeader::kSize) Damaged("Bad base header");
  return h;
}

std::string TSquishBaseHeader::Encode() const {
  std::string out = raw.size() == kSize ? raw : std::string(kSize, '\0');
  char* p = out.data();
  EncodeFixed16(p + 0, len);
  EncodeFixed32(p + 4, num_msg);
  EncodeFixed32(p + 8, high_msg);
  EncodeFixed32(p + 12, skip_msg);
  EncodeFixed32(p + 16, high_water);
  EncodeFixed32(p + 20, uid);
  std::memset(p + 24, 0, 80);
  std::memcpy(p + 24, base_name.data(), std::min<size_t>(base_name.size(), 79));
  EncodeFixed32(p + 104, begin_frame);
  EncodeFixed32(p + 108, last_frame);
  EncodeFixed32(p + 112, free_frame);
  EncodeFixed32(p + 116, last_free_frame);
  EncodeFixed32(p + 120, end_frame);
  EncodeFixed32(p + 124, max_msg);
  EncodeFixed16(p + 128, keep_days);
  EncodeFixed16(p + 130, sz_sqhdr);
  return out;
}

TSquishFrameHeader TSquishFrameHeader::Decode(const char* p) {
  TSquishFrameHeader f;
  f.id = DecodeFixed32(p);
  f.next = DecodeFixed32(p + 4);
  f.prev = DecodeFixed32(p + 8);
  f.frame_length = DecodeFixed32(p + 12);
  f.msg_length = DecodeFixed32(p + 16);
  f.clen = DecodeFixed32(p + 20);
  f.frame_type = DecodeFixed16(p + 24);
  f.reserved = DecodeFixed16(p + 26);
  return f;
}

std::string TSquishFrameHeader::Encode() const {
  std::string out;
  out.reserve(kSize);
  PutFixed32(&out, id);
  PutFixed32(&out, next);
  PutFixed32(&out, prev);
  PutFixed32(&out, frame_length);
  PutFixed32(&out, msg_length);
  PutFixed32(&out, clen);
  PutFixed16(&out, frame_type);
  PutFixed16(&out, reserved);
  return out;
}

TSquishIndexRecord TSquishIndexRecord::Decode(const char* p) {
  return TSquishIndexRecord{DecodeFixed32(p), DecodeFixed32(p + 4), DecodeFixed32(p + 8)};
}

std::string TSquishIndexRecord::Encode() const {
  std::string out;
  out.reserve(kSize);
  PutFixed32(&out, ofs);
  PutFixed32(&out, umsgid);
  PutFixed32(&out, hash);
  return out;
}

// The index hash of a to-name. Bytes count as unsigned values, as every
// other Squish writer takes them: a signed reading would give names with
// bytes above 127 (Cyrillic in code page 866) hashes no other program finds.
uint32_t SquishHash(std::string_view name) {
  uint32_t h = 0;
  for (char ch : name) {
    uint32_t c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h |= (g >> 24) | g;
  }
  return h & 0x7FFFFFFFu;
}

// ---------------------------------------------------------------- reading

TSquishBase::~TSquishBase() = default;

void TSquishBase::PathChanged() {
  sqd_name_ = BasePath() + ".sqd";
  sqi_name_ = BasePath() + ".sqi";
  sql_name_ = BasePath() + ".sql";
}

void TSquishBase::SetIndex(std::vector<TSquishIndexRecord> index, const TSquishBaseHeader& hdr) {
  hdr_ = hdr;
  // Only the first "number of messages" records are the index.
  if (index.size() > hdr.num_msg) index.resize(hdr.num_msg);
  index_ = std::move(index);
  sorted_ = std::is_sorted(index_.begin(), index_.end(),
                           [](const auto& a, const auto& b) { return a.umsgid < b.umsgid; });
}

namespace {

// Reads the first `limit` records of the index file (fewer when the file is
// shorter; a partial record at its end does not count), a block at a time:
// a large index is never held twice in memory.
bool ReadIndex(const TBaseFile& f, uint32_t limit, std::vector<TSquishIndexRecord>* out) {
  constexpr size_t kSize = TSquishIndexRecord::kSize, kBlock = 8192;  // records per read
  int64_t size = f.Size();
  if (size < 0) return false;
  const size_t records = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size) / kSize, limit));
  out->clear();
  out->reserve(records);
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock * kSize);
  for (size_t done = 0; done < records;) {
    size_t n = std::min(kBlock, records - done);
    if (!f.ReadExact(static_cast<int64_t>(done * kSize), buf.get(), n * kSize)) return false;
    for (size_t k = 0; k < n; ++k) out->push_back(TSquishIndexRecord::Decode(buf.get() + k * kSize));
    done += n;
  }
  return true;
}

void CreateFreshBase(const std::string& sqd, const std::string& sqi) {
  TBaseFile d, i;
  if (!d.Open(sqd, TBaseFile::Mode::kCreate)) CannotOpen();
  if (!d.WriteAt(0, TSquishBaseHeader::Fresh(sqd).Encode())) CannotOpen();
  if (!i.Open(sqi, TBaseFile::Mode::kCreate)) CannotOpen();
}

}  // namespace

void TSquishBase::OpenSquishFiles(bool create) {
  if (!FileExists(sqd_name_)) {
    if (!create) {
      SetBaseMissing(true);
      sqd_.Close();
      SetIndex({}, TSquishBaseHeader::Fresh(sqd_name_));
      index_valid_ = false;
      signature_.valid = false;
      return;
    }
    CreateFreshBase(sqd_name_, sqi_name_);
  }
  SetBaseMissing(false);
  TBaseFile sqd, sqi;
  if (!sqd.Open(sqd_name_, TBaseFile::Mode::kRead)) CannotOpen();
  std::string bytes;
  if (!sqd.ReadString(0, TSquishBaseHeader::kSize, &bytes)) CannotOpen();
  TSquishBaseHeader hdr;
  try {
    hdr = TSquishBaseHeader::Decode(bytes);
  } catch (const TCorvaneError&) {
    CannotOpen();
  }
  const int64_t sqd_size = sqd.Size();
  const bool have_sqi = FileExists(sqi_name_);
  if (!have_sqi && create) {
    if (!sqi.Open(sqi_name_, TBaseFile::Mode::kCreate)) CannotOpen();
  } else if (have_sqi && !sqi.Open(sqi_name_, TBaseFile::Mode::kRead)) {
    CannotOpen();
  }
  // The index in memory is still the one on disk when neither the base
  // header nor the index file changed since this object last read or wrote
  // them; otherwise it is read again.
  const int64_t sqi_size = sqi.IsOpen() ? sqi.Size() : -1;
  TFileStamp stamp = StampOf(sqi_name_);
  if (index_valid_ && hdr.raw == hdr_.raw && stamp == sqi_stamp_) {
    hdr_ = hdr;
  } else {
    // Only the first "number of messages" records are the index.
    std::vector<TSquishIndexRecord> index;
    if (sqi.IsOpen() && !ReadIndex(sqi, hdr.num_msg, &index)) CannotOpen();
    SetIndex(std::move(index), hdr);
  }
  sqi_stamp_ = stamp;
  index_valid_ = true;
  signature_ = TSignature{true, sqd_size, sqi_size, hdr.raw};
  sqd_ = std::move(sqd);
}

bool TSquishBase::SameContentOnDisk() const {
  if (!Active() || BaseMissing() || !signature_.valid) return false;
  // The base header holds the counters, the chain ends and the end of the
  // data: every append, delete or pack changes it.
  TBaseFile sqd;
  std::string header;
  if (!sqd.Open(sqd_name_, TBaseFile::Mode::kRead) || sqd.Size() != signature_.sqd_size ||
      !sqd.ReadString(0, TSquishBaseHeader::kSize, &header) || header != signature_.header)
    return false;
  TBaseFile sqi;
  if (!FileExists(sqi_name_)) return signature_.sqi_size < 0;
  if (!sqi.Open(sqi_name_, TBaseFile::Mode::kRead) || sqi.Size() != signature_.sqi_size) return false;
  // The index as loaded, entry by entry (a few milliseconds for 100,000
  // messages), the ends first: an append or a pack shows there.
  if (index_.empty()) return true;
  constexpr size_t kSize = TSquishIndexRecord::kSize, kBlock = 8192;
  char rec[kSize];
  const size_t last = index_.size() - 1;
  if (!sqi.ReadExact(static_cast<int64_t>(last * kSize), rec, kSize) || !(TSquishIndexRecord::Decode(rec) == index_[last]))
    return false;
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock * kSize);
  for (size_t done = 0; done < index_.size();) {
    const size_t n = std::min(kBlock, index_.size() - done);
    if (!sqi.ReadExact(static_cast<int64_t>(done * kSize), buf.get(), n * kSize)) return false;
    for (size_t k = 0; k < n; ++k)
      if (!(TSquishIndexRecord::Decode(buf.get() + k * kSize) == index_[done + k])) return false;
    done += n;
  }
  return true;
}

void TSquishBase::DoOpen() { OpenSquishFiles(CreateMissing()); }

void TSquishBase::DoClose() {
  sqd_.Close();
  signature_.valid = false;
  index_valid_ = false;
  index_.clear();
  index_.shrink_to_fit();
}

int TSquishBase::DoRecordCount() const { return static_cast<int>(std::min<size_t>(index_.size(), 0x7FFFFFFF)); }

TSquishBase::TFrame TSquishBase::LoadMessageFrame(size_t index, std::string& scratch, bool header_only,
                                                  TMsgHeaderInfo* ahead) const {
  const uint32_t ofs = index_[index].ofs;
  if (ofs < hdr_.len) Damaged("Frame offset " + std::to_string(ofs) + " out of range");
  size_t first = kFirstRead;
  if (index + 1 < index_.size() && index_[index + 1].ofs > ofs)
    first = std::clamp<size_t>(index_[index + 1].ofs - ofs, TSquishFrameHeader::kSize + kSquishMsgHeaderSize, kMaxGuess);
  // The header and control information of most messages fit a small read.
  if (header_only) first = std::min<size_t>(first, kHeaderRead);
  // Up to the frame of a message further on, while the frames between follow
  // each other: never past the frames the index has now (a tosser may be
  // writing after them), never a block per message of a base whose frames
  // were moved or reused.
  int64_t until = -1;
  if (ahead != nullptr && !ahead->ahead.Holds(ofs, first))
    until = ReadAheadLimit(index, index_.size(), kAheadMessages, [this](size_t k) { return int64_t{index_[k].ofs}; });
  // `at` is where the frame's bytes begin in the scratch buffer, `got` how
  // many of them are there.
  int64_t got = 0;
  size_t at = sqd_.ReadRecord(ofs, first, until, scratch, ahead != nullptr ? &ahead->ahead : nullptr, &got);
  if (got < static_cast<int64_t>(TSquishFrameHeader::kSize))
    Damaged("Frame at " + std::to_string(ofs) + " past the end of the file");
  TFrame f;
  f.hdr = TSquishFrameHeader::Decode(scratch.data() + at);
  if (f.hdr.id != TSquishFrameHeader::kId) Damaged("Bad frame identifier at " + std::to_string(ofs));
  if (f.hdr.frame_type != TSquishFrameHeader::kMessage)
    Damaged("Frame at " + std::to_string(ofs) + " is not a message");
  if (f.hdr.msg_length < kSquishMsgHeaderSize || f.hdr.clen > f.hdr.msg_length - kSquishMsgHeaderSize)
    Damaged("Bad message length at " + std::to_string(ofs));
  const size_t msg_size = header_only ? kSquishMsgHeaderSize + f.hdr.clen : f.hdr.msg_length;
  const size_t need = TSquishFrameHeader::kSize + msg_size;
  if (static_cast<int64_t>(need) > got) {
    // Longer than the first read: check the length against the file first.
    int64_t size = sqd_.Size();
    if (size < 0 || static_cast<int64_t>(ofs) + static_cast<int64_t>(need) > size)
      Damaged("Message at " + std::to_string(ofs) + " runs past the end of the file");
    if (at != 0) {
      // Read ahead in part only: the whole frame is read on its own.
      std::memmove(scratch.data(), scratch.data() + at, static_cast<size_t>(got));
      at = 0;
    }
    if (ahead != nullptr) ahead->ahead.at = -1;
    scratch.resize(need);
    if (!sqd_.ReadExact(static_cast<int64_t>(ofs) + got, scratch.data() + got, need - static_cast<size_t>(got)))
      Damaged("Message at " + std::to_string(ofs) + " runs past the end of the file");
  }
  f.msg = std::string_view(scratch.data() + at + TSquishFrameHeader::kSize, msg_size);
  // A message header that carries its UMSGID must carry the index's: a frame
  // reused for another message is not read as this one.
  constexpr uint32_t kHasUmsgid = 0x00020000;
  constexpr size_t kUmsgid = 214;
  if ((DecodeFixed32(f.msg.data()) & kHasUmsgid) != 0 && DecodeFixed32(f.msg.data() + kUmsgid) != index_[index].umsgid)
    Damaged("Frame at " + std::to_string(ofs) + " holds message " + std::to_string(DecodeFixed32(f.msg.data() + kUmsgid)) +
            ", not " + std::to_string(index_[index].umsgid));
  return f;
}

void TSquishBase::ReadMsg(int index, TFTNRecord& rec) {
  if (index < 0 || static_cast<size_t>(index) >= index_.size()) Damaged("No such message");
  const TSquishIndexRecord& ix = index_[static_cast<size_t>(index)];
  TFrame f = LoadMessageFrame(static_cast<size_t>(index), scratch_);
  char* d = rec.data.data();
  std::memcpy(d, f.msg.data(), kSquishMsgHeaderSize);
  if (d[echo_rec::kFrom] == '\0' && d[echo_rec::kTo] == '\0') Damaged("Message without names");
  // The two packed dates become the record's time stamps.
  uint32_t written = DecodeFixed32(d + 164), arrived = DecodeFixed32(d + 168);
  TStamp w = StampFromPacked(written), a = StampFromPacked(arrived);
  EncodeFixed32(d + echo_rec::kTimeWritten, static_cast<uint32_t>(w.time));
  EncodeFixed32(d + echo_rec::kDateWritten, static_cast<uint32_t>(w.date));
  EncodeFixed32(d + echo_rec::kTimeArrived, static_cast<uint32_t>(a.time));
  EncodeFixed32(d + echo_rec::kDateArrived, static_cast<uint32_t>(a.date));
  // Strings end within their fields even when the writer filled them up.
  d[echo_rec::kFrom + 35] = d[echo_rec::kTo + 35] = d[echo_rec::kSubj + 71] = d[echo_rec::kFtscDate + 19] = '\0';
  EncodeFixed32(d + echo_rec::kMsgNo, static_cast<uint32_t>(index + 1));
  EncodeFixed32(d + echo_rec::kMsgId, ix.umsgid);
  std::memcpy(d + kIndexCopy, ix.Encode().data(), TSquishIndexRecord::kSize);
  std::memcpy(d + kFrameCopy, f.hdr.Encode().data(), TSquishFrameHeader::kSize);
  const char* ctrl = f.msg.data() + kSquishMsgHeaderSize;
  rec.kludges = TextUpToNul(ctrl, f.hdr.clen);
  rec.text = TextUpToNul(ctrl + f.hdr.clen, f.hdr.msg_length - kSquishMsgHeaderSize - f.hdr.clen);
  Translate(rec.kludges, false);
  Translate(rec.text, false);
}

bool TSquishBase::ReadMsgHeaderInto(int index, TMsgHeaderInfo& info, std::string& scratch, std::string* error) const {
  try {
    if (!Active() || index < 0 || static_cast<size_t>(index) >= index_.size()) Damaged("No such message");
    const TSquishIndexRecord& ix = index_[static_cast<size_t>(index)];
    TFrame f = LoadMessageFrame(static_cast<size_t>(index), scratch, info.ids_only, info.read_ahead ? &info : nullptr);
    const char* d = f.msg.data();
    if (d[echo_rec::kFrom] == '\0' && d[echo_rec::kTo] == '\0') Damaged("Message without names");
    info.msg_id = ix.umsgid;
    std::string_view ctrl(d + kSquishMsgHeaderSize, f.hdr.clen);
    ctrl = ctrl.substr(0, ctrl.find('\0'));
    FindKludgeValues(ctrl, "MSGID", &info.msgid, "REPLY", &info.reply);
    if (info.ids_only) return true;
    info.from = FixedText(d + echo_rec::kFrom, 35);
    info.to = FixedText(d + echo_rec::kTo, 35);
    info.subject = FixedText(d + echo_rec::kSubj, 71);
    info.ftsc_date = FixedText(d + echo_rec::kFtscDate, 19);
    info.written = UnixFromStamp(StampFromPacked(DecodeFixed32(d + 164)));
    info.arrived = UnixFromStamp(StampFromPacked(DecodeFixed32(d + 168)));
    info.kludges.assign(ctrl);
    std::string_view text(d + kSquishMsgHeaderSize + f.hdr.clen,
                          f.hdr.msg_length - kSquishMsgHeaderSize - f.hdr.clen);
    if (info.load_text) {
      // The reader measures the text itself: only where it ends is needed.
      text = text.substr(0, text.find('\0'));
      info.text_size = static_cast<uint32_t>(text.size());
      info.lines = 0;
      info.text.assign(text);
      return true;
    }
    std::string_view body = TextBeforeNul(text, &info.lines);
    info.text_size = static_cast<uint32_t>(body.size());
    return true;
  } catch (const TCorvaneError& e) {
    if (error) *error = e.what();
    return false;
  }
}

bool TSquishBase::FindByMsgNom(uint32_t umsgid) {
  // The first record, in index order, with that UMSGID.
  int i = IndexOfMsgNo(umsgid);
  if (i < 0) return false;
  MoveTo(i + 1, true);
  return true;
}

bool TSquishBase::MsgNoInMemory(int index, uint32_t* msgno) const {
  *msgno = Active() && index >= 0 && static_cast<size_t>(index) < index_.size() ? index_[static_cast<size_t>(index)].umsgid : 0;
  return true;
}

uint32_t TSquishBase::GetMsgNo(int index) {
  if (!Active() || index < 0 || static_cast<size_t>(index) >= index_.size()) return 0;
  return index_[static_cast<size_t>(index)].umsgid;
}

// ---------------------------------------------------------------- writing

// One post or delete: the files opened for writing, the header and index as
// they are on disk now, and frame access by offset with checks.
class TSquishBase::TWriter {
 public:
  // Works on the base's own header and index; when the writer does not get
  // to Commit (an error), the base reads both again before its next use.
  explicit TWriter(TSquishBase& base) : base_(base), hdr_(base.hdr_), index_(base.index_) {
    base_.OpenSquishFiles(true);  // creates a missing base, re-reads header and index
    base_.index_valid_ = false;
    base_.signature_.valid = false;
    if (!sqd_.Open(base_.sqd_name_, TBaseFile::Mode::kReadWrite) ||
        !sqi_.Open(base_.sqi_name_, TBaseFile::Mode::kReadWrite))
      CannotOpen();
    file_size_ = sqd_.Size();
    // New frames go at the end of the file; a header that puts the end
    // elsewhere would make them overwrite frames or leave a hole.
    if (hdr_.end_frame < hdr_.len || hdr_.end_frame > file_size_) Damaged("Bad end of file in base header");
  }

  TSquishBaseHeader& Hdr() { return hdr_; }
  std::vector<TSquishIndexRecord>& Index() { return index_; }

  TSquishFrameHeader LoadFrame(uint32_t ofs) {
    if (ofs < hdr_.len || static_cast<int64_t>(ofs) + 28 > std::max<int64_t>(file_size_, hdr_.end_frame))
      Damaged("Frame offset " + std::to_string(ofs) + " out of range");
    char buf[TSquishFrameHeader::kSize];
    if (!sqd_.ReadExact(ofs, buf, sizeof buf)) Damaged("Frame at " + std::to_string(ofs) + " is truncated");
    TSquishFrameHeader f = TSquishFrameHeader::Decode(buf);
    if (f.id != TSquishFrameHeader::kId) Damaged("Bad frame identifier at " + std::to_string(ofs));
    return f;
  }
  void SaveFrame(uint32_t ofs, const TSquishFrameHeader& f) { Write(sqd_, ofs, f.Encode()); }
  void SaveBaseHeader() {
    hdr_.raw = hdr_.Encode();
    Write(sqd_, 0, hdr_.raw);
  }
  void SaveIndexEntry(size_t i) { Write(sqi_, static_cast<int64_t>(i * 12), index_[i].Encode()); }
  void SaveIndexes() {
    std::string all;
    all.reserve(index_.size() * 12);
    for (const auto& r : index_) all += r.Encode();
    Write(sqi_, 0, all);
    if (!sqi_.Truncate(static_cast<int64_t>(all.size()))) Damaged("Unable write index");
  }
  // Cuts stale records after the index (left by a deleting writer).
  void TrimIndexFile() {
    int64_t want = static_cast<int64_t>(index_.size() * 12);
    if (sqi_.Size() > want && !sqi_.Truncate(want)) Damaged("Unable write index");
  }

  // Walks the free chain for a frame of at least `need` bytes; a new frame at
  // the end of the file when none fits. The frame is not on any chain after.
  uint32_t TakeFrame(uint32_t need, TSquishFrameHeader* out) {
    uint32_t ofs = hdr_.free_frame;
    int64_t limit = std::max<int64_t>(file_size_, hdr_.end_frame) / 28 + 2;
    for (int64_t steps = 0; ofs != 0; ++steps) {
      if (steps > limit) Damaged("Free chain loops");
      TSquishFrameHeader f = LoadFrame(ofs);
      if (f.frame_type != TSquishFrameHeader::kFree) Damaged("Message frame on the free chain");
      if (f.frame_length >= need) {
        ExcludeFromFreeChain(ofs, f);
        *out = f;
        return ofs;
      }
      ofs = f.next;
    }
    // The end of the file, also when the header says less (a writer that
    // stopped before updating it).
    uint64_t at = std::max<uint64_t>(hdr_.end_frame, static_cast<uint64_t>(file_size_));
    uint64_t end = at + 28 + need;
    if (end > 0xFFFFFFFFu) Damaged("Base is full");
    ofs = static_cast<uint32_t>(at);
    hdr_.end_frame = static_cast<uint32_t>(end);
    *out = TSquishFrameHeader{};
    out->frame_length = need;
    return ofs;
  }

  // Takes frame `ofs` out of the doubly linked chain whose ends are
  // `first` and `last` (the message chain or the free chain).
  void Unlink(uint32_t ofs, const TSquishFrameHeader& f, uint32_t& first, uint32_t& last) {
    if (first == ofs) first = f.next;
    if (last == ofs) last = f.prev;
    if (f.prev != 0) {
      TSquishFrameHeader p = LoadFrame(f.prev);
      p.next = f.next;
      SaveFrame(f.prev, p);
    }
    if (f.next != 0) {
      TSquishFrameHeader n = LoadFrame(f.next);
      n.prev = f.prev;
      SaveFrame(f.next, n);
    }
  }

  void ExcludeFromFreeChain(uint32_t ofs, TSquishFrameHeader& f) {
    Unlink(ofs, f, hdr_.free_frame, hdr_.last_free_frame);
    f.prev = f.next = 0;
    f.frame_type = TSquishFrameHeader::kMessage;
  }

  // Unlinks a message frame from the message chain.
  void UnlinkMessage(uint32_t ofs, const TSquishFrameHeader& f) {
    Unlink(ofs, f, hdr_.begin_frame, hdr_.last_frame);
  }

  void AddFrameToFreeChain(uint32_t ofs, TSquishFrameHeader f) {
    f.prev = hdr_.last_free_frame;
    f.next = 0;
    f.frame_type = TSquishFrameHeader::kFree;
    if (hdr_.last_free_frame != 0) {
      TSquishFrameHeader t = LoadFrame(hdr_.last_free_frame);
      t.next = ofs;
      SaveFrame(hdr_.last_free_frame, t);
    } else {
      hdr_.free_frame = ofs;
    }
    hdr_.last_free_frame = ofs;
    SaveFrame(ofs, f);
  }

  // Writes frame header, message header, control text and body in one write.
  void WriteMsg(uint32_t ofs, const TSquishFrameHeader& f, const std::string& msg) {
    std::string out = f.Encode();
    out += msg;
    Write(sqd_, ofs, out);
    if (static_cast<int64_t>(ofs) + static_cast<int64_t>(out.size()) > file_size_)
      file_size_ = static_cast<int64_t>(ofs) + static_cast<int64_t>(out.size());
  }

  // The header and index in memory are again those on disk.
  void Commit(bool appended = false) {
    size_t n = index_.size();
    if (appended && n >= 2 && index_[n - 2].umsgid >= index_[n - 1].umsgid) base_.sorted_ = false;
    base_.sqi_stamp_ = StampOf(base_.sqi_name_);
    base_.index_valid_ = true;
  }

 private:
  static void Write(TBaseFile& f, int64_t ofs, const std::string& bytes) {
    if (!f.WriteAt(ofs, bytes)) throw TCorvaneError("Unable write " + f.Path(), ErrorKind::kIOError);
  }
  TSquishBase& base_;
  TSquishBaseHeader& hdr_;
  std::vector<TSquishIndexRecord>& index_;
  TBaseFile sqd_, sqi_;
  int64_t file_size_ = 0;
};

void TSquishBase::DoPost(TFTNRecord& rec, bool insert, int index) {
  std::string kludges = rec.kludges, text = rec.text;
  Translate(kludges, true);
  Translate(text, true);
  kludges = kludges.substr(0, kludges.find('\0'));
  text = text.substr(0, text.find('\0'));

  // Message header: the record's first 238 bytes with the dates packed.
  std::string msg(rec.data.data(), kSquishMsgHeaderSize);
  auto stamp = [&](size_t t, size_t d) {
    return TStamp{static_cast<int32_t>(DecodeFixed32(rec.data.data() + t)),
                  static_cast<int32_t>(DecodeFixed32(rec.data.data() + d))};
  };
  EncodeFixed32(msg.data() + 164, PackedFromStamp(stamp(echo_rec::kTimeWritten, echo_rec::kDateWritten)));
  EncodeFixed32(msg.data() + 168, PackedFromStamp(stamp(echo_rec::kTimeArrived, echo_rec::kDateArrived)));
  msg += kludges;
  msg.push_back('\0');
  msg += text;
  msg.push_back('\0');
  const uint32_t need = static_cast<uint32_t>(msg.size());
  const uint32_t clen = static_cast<uint32_t>(kludges.size() + 1);
  const uint32_t hash = SquishHash(FixedText(rec.data.data() + echo_rec::kTo, 36));

  TWriter w(*this);
  auto& hdr = w.Hdr();
  auto& ix = w.Index();
  if (insert) {
    TSquishFrameHeader f;
    uint32_t ofs = w.TakeFrame(need, &f);
    f.prev = hdr.last_frame;
    f.next = 0;
    f.msg_length = need;
    f.clen = clen;
    w.WriteMsg(ofs, f, msg);
    if (hdr.last_frame != 0) {
      TSquishFrameHeader p = w.LoadFrame(hdr.last_frame);
      p.next = ofs;
      w.SaveFrame(hdr.last_frame, p);
    } else {
      hdr.begin_frame = ofs;
    }
    hdr.last_frame = ofs;
    ix.push_back(TSquishIndexRecord{ofs, hdr.uid, hash});
    w.SaveIndexEntry(ix.size() - 1);
    w.TrimIndexFile();
    ++hdr.num_msg;
    ++hdr.high_msg;
    ++hdr.high_water;
    ++hdr.uid;
    w.SaveBaseHeader();
    w.Commit(true);
    return;
  }

  // Edit of message `index`: only when it is still where it was read.
  if (index < 0 || static_cast<size_t>(index) >= ix.size())
    throw TCorvaneError("Message changed by another program", ErrorKind::kGeneral);
  size_t i = static_cast<size_t>(index);
  TSquishIndexRecord read_as = TSquishIndexRecord::Decode(rec.data.data() + kIndexCopy);
  if (!(ix[i].ofs == read_as.ofs && ix[i].umsgid == read_as.umsgid))
    throw TCorvaneError("Message changed by another program", ErrorKind::kGeneral);
  uint32_t old_ofs = ix[i].ofs;
  TSquishFrameHeader old = w.LoadFrame(old_ofs);
  if (old.frame_type != TSquishFrameHeader::kMessage) Damaged("Frame is not a message");
  if (old.frame_length >= need) {
    old.msg_length = need;
    old.clen = clen;
    w.WriteMsg(old_ofs, old, msg);
    ix[i].hash = hash;
    w.SaveIndexEntry(i);
    w.Commit();
    return;
  }
  // Relocate: the new frame takes the old one's place in the message chain.
  TSquishFrameHeader f;
  uint32_t ofs = w.TakeFrame(need, &f);
  old = w.LoadFrame(old_ofs);  // taking a frame may have rewritten neighbours
  f.prev = old.prev;
  f.next = old.next;
  f.msg_length = need;
  f.clen = clen;
  w.WriteMsg(ofs, f, msg);
  if (old.prev != 0) {
    TSquishFrameHeader p = w.LoadFrame(old.prev);
    p.next = ofs;
    w.SaveFrame(old.prev, p);
  } else {
    hdr.begin_frame = ofs;
  }
  if (old.next != 0) {
    TSquishFrameHeader n = w.LoadFrame(old.next);
    n.prev = ofs;
    w.SaveFrame(old.next, n);
  } else {
    hdr.last_frame = ofs;
  }
  w.AddFrameToFreeChain(old_ofs, old);
  ix[i] = TSquishIndexRecord{ofs, ix[i].umsgid, hash};
  w.SaveIndexEntry(i);
  w.SaveBaseHeader();
  w.Commit();
}

void TSquishBase::DoDelete(int index, const TFTNRecord& rec) {
  TWriter w(*this);
  auto& hdr = w.Hdr();
  auto& ix = w.Index();
  if (index < 0 || static_cast<size_t>(index) >= ix.size()) return w.Commit();
  size_t i = static_cast<size_t>(index);
  // Nothing is deleted when the base changed since the record was read.
  if (!(ix[i] == TSquishIndexRecord::Decode(rec.data.data() + kIndexCopy))) return w.Commit();
  uint32_t ofs = ix[i].ofs;
  TSquishFrameHeader f = w.LoadFrame(ofs);
  if (f.frame_type != TSquishFrameHeader::kMessage) Damaged("Frame is not a message");
  w.UnlinkMessage(ofs, f);
  w.AddFrameToFreeChain(ofs, f);
  ix.erase(ix.begin() + static_cast<std::ptrdiff_t>(i));
  w.SaveIndexes();
  if (hdr.num_msg > 0) --hdr.num_msg;
  if (hdr.high_msg > 0) --hdr.high_msg;
  w.SaveBaseHeader();
  w.Commit();
}

bool TSquishBase::IndexFingerprint(int count, uint64_t* fingerprint) const {
  if (!Active() || count < 0 || static_cast<size_t>(count) > index_.size()) return false;
  uint64_t h = 0x5157u;
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    const TSquishIndexRecord& r = index_[i];
    h = (h ^ (uint64_t{r.ofs} << 32 | r.umsgid)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  *fingerprint = h;
  return true;
}

}  // namespace corvane
