/*
 * Shared machinery of FTN message bases, shown as a record data set. It holds fixed field layouts
 * for echo and msg bases and conversions between unix seconds, TStamp day and millisecond stamps,
 * FTSC date text and packed DOS date-time. It also holds a memo stream over a record's text, the
 * browse and edit state machine, kludge line scanning, CR counting and a factory for the concrete
 * bases. Navigation calls Load, which asks the subclass's ReadMsg for one record into rec_. Edit
 * and Insert work on edit_ until Post hands it to DoPost or Cancel drops it.
 */
#include "comp/kwFTN/bases/FTNDataSet.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "comp/kwFTN/FTNDateTime.h"
#include "comp/kwFTN/Kludges.h"
#include "comp/kwFTN/bases/JAMBase.h"
#include "comp/kwFTN/bases/MsgBase.h"
#include "comp/kwFTN/bases/SquishBase.h"
#include "platform/Coding.h"
#include "platform/Error.h"
#include "text/Charset.h"
#include "text/Recode.h"
#include "text/TextUtil.h"

namespace corvane {

const char kUnableOpenBase[] = "Unable open base";

namespace {

struct TFieldSpec {
  const char* name;
  TFieldType type;
  uint16_t size;
  bool read_only;
};

// Offsets are the running sum of the data sizes of the fields before each one.
template <size_t N>
constexpr std::array<TFieldDef, N> Layout(const std::array<TFieldSpec, N>& spec) {
  std::array<TFieldDef, N> out{};
  uint16_t offset = 0;
  for (size_t i = 0; i < N; ++i) {
    out[i] = TFieldDef{spec[i].name, spec[i].type, spec[i].size, offset, spec[i].read_only};
    offset = static_cast<uint16_t>(offset + FieldDataSize(spec[i].type, spec[i].size));
  }
  return out;
}

using FT = TFieldType;
constexpr std::array<TFieldSpec, 24> kEchoSpec{{
    {"Attr", FT::ftInteger, 0, false},      {"From", FT::ftString, 35, false},
    {"To", FT::ftString, 35, false},        {"Subj", FT::ftString, 71, false},
    {"OrigZone", FT::ftWord, 0, false},     {"OrigNet", FT::ftWord, 0, false},
    {"OrigNode", FT::ftWord, 0, false},     {"OrigPoint", FT::ftWord, 0, false},
    {"DestZone", FT::ftWord, 0, false},     {"DestNet", FT::ftWord, 0, false},
    {"DestNode", FT::ftWord, 0, false},     {"DestPoint", FT::ftWord, 0, false},
    {"TimeWritten", FT::ftTime, 0, false},  {"DateWritten", FT::ftDate, 0, false},
    {"UTC_Offs", FT::ftSmallint, 0, false}, {"ReplyTo", FT::ftInteger, 0, false},
    {"Replies", FT::ftBytes, 40, false},    {"FTSC_date", FT::ftString, 19, false},
    {"TimeArrived", FT::ftTime, 0, false},  {"DateArrived", FT::ftDate, 0, false},
    {"MsgNo", FT::ftAutoInc, 0, true},      {"MsgID", FT::ftInteger, 0, false},
    {"Kludges", FT::ftMemo, 0, false},      {"Text", FT::ftMemo, 0, false},
}};
constexpr std::array<TFieldSpec, 22> kMsgSpec{{
    {"From", FT::ftString, 35, false},     {"To", FT::ftString, 35, false},
    {"Subj", FT::ftString, 71, false},     {"FTSC_date", FT::ftString, 19, false},
    {"TimesRead", FT::ftWord, 0, false},   {"DestNode", FT::ftWord, 0, false},
    {"OrigNode", FT::ftWord, 0, false},    {"Cost", FT::ftWord, 0, false},
    {"OrigNet", FT::ftWord, 0, false},     {"DestNet", FT::ftWord, 0, false},
    {"DestZone", FT::ftWord, 0, false},    {"OrigZone", FT::ftWord, 0, false},
    {"DestPoint", FT::ftWord, 0, false},   {"OrigPoint", FT::ftWord, 0, false},
    {"ReplyTo", FT::ftWord, 0, false},     {"Attr", FT::ftWord, 0, false},
    {"ReplyNext", FT::ftWord, 0, false},   {"MsgNo", FT::ftInteger, 0, false},
    {"Kludges", FT::ftMemo, 0, false},     {"Text", FT::ftMemo, 0, false},
    {"MsgSize", FT::ftInteger, 0, false},  {"FileName", FT::ftString, 8, false},
}};
constexpr auto kEchoFields = Layout(kEchoSpec);
constexpr auto kMsgFields = Layout(kMsgSpec);
// The build fails unless the running offsets agree with the record constants. The last field of
// each record ends 4 (echo Text) or 9 (msg FileName) bytes after its start.
static_assert(kEchoFields[20].offset == echo_rec::kMsgNo && kEchoFields[23].offset == echo_rec::kText);
static_assert(kEchoFields[23].offset + 4 == echo_rec::kFieldsSize);
static_assert(kMsgFields[17].offset == msg_rec::kMsgNo && kMsgFields[21].offset == msg_rec::kFileName);
static_assert(kMsgFields[21].offset + 9 == msg_rec::kSize);

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gregorian leap rule: 2000 gives 29 days in February, 1900 gives 28. m must be 1 to 12.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

TFieldTable EchoBaseFields() { return TFieldTable(kEchoFields); }
TFieldTable MsgFolderFields() { return TFieldTable(kMsgFields); }

// ---------------------------------------------------------------- time stamps

TStamp StampFromUnix(int64_t seconds) {
  TStamp s;
  // Zero seconds gives the empty stamp (date 0). 90000 gives date kUnixEpochDate + 1 and time
  // 3600000 ms, and -1 gives day -1 with 86399000 ms.
  if (seconds == 0) return s;
  int64_t days = FloorDiv(seconds, 86400);
  s.date = static_cast<int32_t>(days + kUnixEpochDate);
  s.time = static_cast<int32_t>((seconds - days * 86400) * 1000);
  return s;
}

int64_t UnixFromStamp(TStamp s) {
  if (s.date == 0) return 0;
  // Milliseconds are truncated to whole seconds, and an empty stamp gives 0.
  return (static_cast<int64_t>(s.date) - kUnixEpochDate) * 86400 + s.time / 1000;
}

std::string StampText(TStamp s) {
  if (s.date == 0) return std::string();
  int64_t y;
  unsigned m, d;
  CivilFromDays(static_cast<int64_t>(s.date) - kUnixEpochDate, &y, &m, &d);
  int secs = s.time / 1000;
  char buf[48];
  // The result has the form "YYYY-MM-DD hh:mm:ss".
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d,
                secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::string FtscDateText(int64_t unix_seconds) {
  int64_t days = FloorDiv(unix_seconds, 86400);
  int64_t secs = unix_seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // Every field has two digits ("%02d" without printf: a text per message).
  auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  // Fixed 19 characters with two blanks before the hour. Unix time 0 gives "01 Jan 70  00:00:00".
  // The year is taken mod 100 and kept non-negative for years before zero.
  std::string t = "dd mmm yy  hh:nn:ss";
  two(&t[0], d);
  t.replace(3, 3, kMonths[m - 1], 3);
  two(&t[7], static_cast<unsigned>(((y % 100) + 100) % 100));
  two(&t[11], static_cast<unsigned>(secs / 3600));
  two(&t[14], static_cast<unsigned>(secs / 60 % 60));
  two(&t[17], static_cast<unsigned>(secs % 60));
  return t;
}

int64_t ParseFtscDate(std::string_view t) {
  // "dd mmm yy  hh:nn:ss"
  if (t.size() < 19) return 0;
  // Each two-digit field may start with a blank, so " 5 Jan 99" reads day 5. Any other non-digit
  // makes the whole date 0.
  auto num = [&](size_t pos, size_t len, unsigned* out) {
    unsigned v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      char c = t[i];
      if (c == ' ' && i == pos) continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *out = v;
    return true;
  };
  unsigned d, yy, hh, mi, ss;
  if (!num(0, 2, &d) || !num(7, 2, &yy) || !num(11, 2, &hh) || !num(14, 2, &mi) || !num(17, 2, &ss))
    return 0;
  unsigned m = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (t.substr(3, 3) == kMonths[i]) m = i + 1;
  // Two-digit years 80 to 99 mean 19xx, all others 20xx. "05 Mar 24  13:07:00" is 2024-03-05
  // 13:07:00.
  int64_t y = yy >= 80 ? 1900 + yy : 2000 + yy;
  if (m == 0 || d == 0 || d > DaysInMonth(y, m) || hh > 23 || mi > 59 || ss > 59) return 0;
  return DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mi * 60 + ss;
}

TStamp StampFromPacked(uint32_t packed) {
  // The low 16 bits hold day (5 bits), month (4) and year since 1980 (7); the high 16 hold
  // two-second units (5), minutes (6) and hours (5). 2024-03-05 13:07:00 is 0x68E05865, and a zero
  // or invalid value gives the empty stamp.
  unsigned date = packed & 0xFFFF, time = packed >> 16;
  unsigned d = date & 0x1F, m = (date >> 5) & 0x0F;
  int64_t y = 1980 + (date >> 9);
  unsigned s2 = time & 0x1F, mi = (time >> 5) & 0x3F, h = time >> 11;
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m) || h > 23 || mi > 59 || s2 > 29) return TStamp{};
  return StampFromUnix(DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s2 * 2);
}

uint32_t PackedFromStamp(TStamp s) {
  if (s.date == 0) return 0;
  int64_t y;
  unsigned m, d;
  CivilFromDays(static_cast<int64_t>(s.date) - kUnixEpochDate, &y, &m, &d);
  // Years outside 1980 to 2107 cannot be packed and give 0. Odd seconds round down to even.
  if (y < 1980 || y > 1980 + 127) return 0;
  unsigned secs = static_cast<unsigned>(s.time / 1000);
  uint32_t date = d | (m << 5) | (static_cast<uint32_t>(y - 1980) << 9);
  uint32_t time = (secs % 60) / 2 | ((secs / 60 % 60) << 5) | ((secs / 3600) << 11);
  return date | (time << 16);
}

// ---------------------------------------------------------------- memo stream

size_t TSpecMemStream::Read(char* buf, size_t n) {
  size_t size = Size();
  if (pos_ >= size) return 0;
  size_t k = std::min(n, size - pos_);
  // The byte after the text is its terminating NUL.
  size_t from_text = pos_ < memo_->size() ? std::min(k, memo_->size() - pos_) : 0;
  if (from_text > 0) std::memcpy(buf, memo_->data() + pos_, from_text);
  if (k > from_text) std::memset(buf + from_text, 0, k - from_text);
  pos_ += k;
  return k;
}

size_t TSpecMemStream::Write(const char* buf, size_t n) {
  if (read_only_) throw TCorvaneError("Base is not in Edit mode", ErrorKind::kInvalidArgument);
  std::string kept;
  kept.reserve(n);
  // LF bytes are dropped, so line ends stay CR only. The return value counts the kept bytes and
  // can be less than n.
  for (size_t i = 0; i < n; ++i)
    if (buf[i] != '\n') kept.push_back(buf[i]);
  // Writing cuts the memo at the position, padding with NULs when the position lies past its end,
  // so the old text after it is lost. Writing "a\r\nb" at 0 into "xyz" gives "a\rb" and returns 3.
  if (pos_ > memo_->size()) memo_->resize(pos_, '\0');
  memo_->resize(pos_);
  memo_->append(kept);
  pos_ += kept.size();
  return kept.size();
}

size_t TSpecMemStream::Seek(int64_t offset, Origin origin) {
  int64_t base = origin == Origin::kBeginning ? 0
                 : origin == Origin::kCurrent ? static_cast<int64_t>(pos_)
                                              : static_cast<int64_t>(Size());
  int64_t p = base + offset;
  // A seek before the start stops at 0. A seek past the end is kept, and a later Write pads to it.
  pos_ = p < 0 ? 0 : static_cast<size_t>(p);
  return pos_;
}

// ---------------------------------------------------------------- data set

void TFTNDataSet::SetPath(const std::string& path) {
  if (Active()) throw TCorvaneError("Unable change path in Active state", ErrorKind::kInvalidArgument);
  base_path_ = path;
  PathChanged();
}

void TFTNDataSet::Open() {
  if (Active()) return;
  DoOpen();
  // A negative count is treated as none. No record is loaded yet (cur_ -1, bof), and RecordSize is
  // asked only after DoOpen.
  count_ = std::max(0, DoRecordCount());
  state_ = TDataSetState::dsBrowse;
  cur_ = -1;
  bof_ = true;
  eof_ = count_ == 0;
  record_error_.clear();
  rec_.Reset(RecordSize());
  stamps_.clear();
  // The stamps of the watched files taken here are what FilesChanged compares against.
  for (const auto& f : WatchedFiles()) stamps_.emplace_back(f, StampOf(f));
  AfterOpen();
}

void TFTNDataSet::Close() {
  if (!Active()) return;
  // Pending edits are dropped, not posted.
  DoClose();
  state_ = TDataSetState::dsInactive;
  count_ = 0;
  cur_ = -1;
  bof_ = true;
  eof_ = false;
  rec_ = TFTNRecord();
  edit_ = TFTNRecord();
  record_error_.clear();
}

void TFTNDataSet::RequireActive() const {
  if (!Active()) throw TCorvaneError("Base is not open", ErrorKind::kInvalidArgument);
}

void TFTNDataSet::Load(int index) {
  cur_ = index;
  record_error_.clear();
  rec_.Reset(RecordSize());
  // A read error is kept in record_error_ with a blank record instead of thrown, so one damaged
  // message does not stop browsing. ActiveRecord then returns nullptr for it.
  try {
    ReadMsg(index, rec_);
  } catch (const TCorvaneError& e) {
    record_error_ = e.what();
    if (record_error_.empty()) record_error_ = "Unable read message";
    rec_.Reset(RecordSize());
  }
}

void TFTNDataSet::First() {
  RequireActive();
  // A pending edit or insert is cancelled, not posted. An empty set ends with cur_ -1 and both bof
  // and eof set.
  if (state_ != TDataSetState::dsBrowse) Cancel();
  bof_ = true;
  eof_ = count_ == 0;
  if (count_ == 0) {
    cur_ = -1;
    return;
  }
  Load(0);
}

void TFTNDataSet::Last() {
  RequireActive();
  if (state_ != TDataSetState::dsBrowse) Cancel();
  eof_ = true;
  bof_ = count_ == 0;
  if (count_ == 0) {
    cur_ = -1;
    return;
  }
  Load(count_ - 1);
}

void TFTNDataSet::Next() {
  RequireActive();
  if (state_ != TDataSetState::dsBrowse) Cancel();
  // At the last record only eof is set, and the current record stays loaded: with count 3 and cur
  // 2, cur stays 2.
  if (cur_ + 1 >= count_) {
    eof_ = true;
    return;
  }
  bof_ = false;
  eof_ = false;
  Load(cur_ + 1);
}

void TFTNDataSet::Prior() {
  RequireActive();
  if (state_ != TDataSetState::dsBrowse) Cancel();
  if (cur_ - 1 < 0) {
    bof_ = true;
    return;
  }
  bof_ = false;
  eof_ = false;
  Load(cur_ - 1);
}

void TFTNDataSet::MoveTo(int n, bool /*exact*/) {
  RequireActive();
  if (state_ != TDataSetState::dsBrowse) Cancel();
  if (BeforeScroll) BeforeScroll(*this);
  if (count_ == 0) {
    cur_ = -1;
    bof_ = eof_ = true;
  } else {
    // n counts from 1 and is clamped, while bof or eof show the overrun. With 5 records, n 0 loads
    // index 0 with bof, and n 9 loads index 4 with eof.
    int index = std::clamp(n - 1, 0, count_ - 1);
    bof_ = n < 1;
    eof_ = n > count_;
    Load(index);
  }
  if (AfterScroll) AfterScroll(*this);
}

void TFTNDataSet::Resync(int index) {
  // Re-reads the count after a change and loads the nearest index that still exists.
  count_ = std::max(0, DoRecordCount());
  if (count_ == 0) {
    cur_ = -1;
    bof_ = eof_ = true;
    rec_.Reset(RecordSize());
    record_error_.clear();
    return;
  }
  bof_ = eof_ = false;
  Load(std::clamp(index, 0, count_ - 1));
}

const TFTNRecord* TFTNDataSet::ActiveRecord() const {
  // While editing, the accessors see edit_. In browse they see rec_ only when it is loaded without
  // error. Otherwise they get nullptr and read 0 or empty.
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return &edit_;
  if (state_ == TDataSetState::dsBrowse && HasRecord() && record_error_.empty()) return &rec_;
  return nullptr;
}

const TFieldDef* TFTNDataSet::FindField(std::string_view name) const {
  for (const auto& f : Fields()) {
    std::string_view fn(f.name);
    // Names must match in full, with ASCII case ignored.
    if (fn.size() == name.size() &&
        std::equal(fn.begin(), fn.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &f;
  }
  return nullptr;
}

const TFieldDef& TFTNDataSet::FieldByName(std::string_view name) const {
  const TFieldDef* f = FindField(name);
  if (f == nullptr)
    throw TCorvaneError("Field '" + std::string(name) + "' not found", ErrorKind::kInvalidArgument);
  return *f;
}

namespace {
bool IsKludgeMemo(const TFieldDef& f) { return std::strcmp(f.name, "Kludges") == 0; }
}  // namespace

int64_t TFTNDataSet::FieldAsInteger(std::string_view name) const {
  const TFieldDef& f = FieldByName(name);
  const TFTNRecord* r = ActiveRecord();
  // A record too short for the field reads as 0.
  if (r == nullptr || r->data.size() < static_cast<size_t>(f.offset) + FieldDataSize(f.type, f.size)) return 0;
  const char* p = r->data.data() + f.offset;
  switch (f.type) {
    case TFieldType::ftWord: return DecodeFixed16(p);
    // ftWord is unsigned and ftSmallint sign-extended, so 0xFFFF reads as 65535 or -1. The 32-bit
    // types are read as signed.
    case TFieldType::ftSmallint: return static_cast<int16_t>(DecodeFixed16(p));
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
    case TFieldType::ftTime:
    case TFieldType::ftDate: return static_cast<int32_t>(DecodeFixed32(p));
    default: return 0;
  }
}

std::string TFTNDataSet::FieldAsString(std::string_view name) const {
  const TFieldDef& f = FieldByName(name);
  const TFTNRecord* r = ActiveRecord();
  if (r == nullptr) return std::string();
  switch (f.type) {
    // The field named "Kludges" maps to the kludge text, every other memo to the message text.
    case TFieldType::ftMemo: return IsKludgeMemo(f) ? r->kludges : r->text;
    case TFieldType::ftString: return FixedText(r->data.data() + f.offset, f.size);
    case TFieldType::ftBytes: return r->data.substr(f.offset, f.size);
    default: return std::to_string(FieldAsInteger(name));
  }
}

TFTNRecord* TFTNDataSet::WritableRecord(const TFieldDef& f) {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
    throw TCorvaneError("Base is not in Edit mode", ErrorKind::kInvalidArgument);
  // Only edit and insert may write, and read-only fields such as the echo MsgNo are refused.
  if (f.read_only) throw TCorvaneError(std::string(f.name) + " - is readonly field", ErrorKind::kInvalidArgument);
  return &edit_;
}

void TFTNDataSet::SetFieldAsInteger(std::string_view name, int64_t value) {
  const TFieldDef& f = FieldByName(name);
  TFTNRecord* r = WritableRecord(f);
  char* p = r->data.data() + f.offset;
  switch (f.type) {
    case TFieldType::ftWord:
    // Values are truncated to the field width: 70000 stored in an ftWord becomes 4464.
    case TFieldType::ftSmallint: EncodeFixed16(p, static_cast<uint16_t>(value)); break;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
    case TFieldType::ftTime:
    case TFieldType::ftDate: EncodeFixed32(p, static_cast<uint32_t>(value)); break;
    default: SetFieldAsString(name, std::to_string(value)); break;
  }
}

void TFTNDataSet::SetFieldAsString(std::string_view name, std::string_view value) {
  const TFieldDef& f = FieldByName(name);
  TFTNRecord* r = WritableRecord(f);
  switch (f.type) {
    case TFieldType::ftMemo: (IsKludgeMemo(f) ? r->kludges : r->text).assign(value); break;
    case TFieldType::ftString:
    case TFieldType::ftBytes: {
      size_t width = FieldDataSize(f.type, f.size);
      // The field is zeroed first and gets at most f.size bytes of value, so the bytes after a
      // shorter value stay zero.
      size_t n = std::min(value.size(), static_cast<size_t>(f.size));
      std::memset(r->data.data() + f.offset, 0, width);
      std::memcpy(r->data.data() + f.offset, value.data(), n);
      break;
    }
    default: {
      int64_t v = 0;
      // Only leading digits count: "12ab" stores 12, and "-5" stores 0.
      for (char c : value) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      SetFieldAsInteger(name, v);
    }
  }
}

TSpecMemStream TFTNDataSet::MemoStream(std::string_view name) {
  const TFieldDef& f = FieldByName(name);
  if (f.type != TFieldType::ftMemo) throw TCorvaneError("Field is not a memo", ErrorKind::kInvalidArgument);
  bool editing = state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert;
  TFTNRecord* r = editing ? &edit_ : &rec_;
  // The stream points at the record's own string, not a copy. It can write only while editing.
  return TSpecMemStream(IsKludgeMemo(f) ? &r->kludges : &r->text, !editing);
}

void TFTNDataSet::Edit() {
  RequireActive();
  // Outside browse mode Edit does nothing, and it needs a current record that was read without
  // error.
  if (state_ != TDataSetState::dsBrowse) return;
  if (!HasRecord() || !record_error_.empty())
    throw TCorvaneError("No record to edit", ErrorKind::kInvalidArgument);
  edit_ = rec_;
  state_ = TDataSetState::dsEdit;
}

void TFTNDataSet::Insert() {
  RequireActive();
  // Insert switches state even from edit, dropping that edit.
  edit_.Reset(RecordSize());
  state_ = TDataSetState::dsInsert;
}

void TFTNDataSet::Post() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
  bool insert = state_ == TDataSetState::dsInsert;
  // When DoPost throws, the set stays in edit or insert, so the caller can retry or Cancel.
  DoPost(edit_, insert, cur_);  // throws: the set stays in its state
  state_ = TDataSetState::dsBrowse;
  edit_ = TFTNRecord();
  count_ = std::max(0, DoRecordCount());
  // An inserted record is shown at the last index when the base can be modified. Otherwise the
  // current index is reloaded.
  if (insert && CanModify()) {
    Resync(count_ - 1);
  } else if (cur_ >= 0) {
    Resync(cur_);
  }
}

void TFTNDataSet::Cancel() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
    state_ = TDataSetState::dsBrowse;
    edit_ = TFTNRecord();
  }
}

void TFTNDataSet::Delete() {
  RequireActive();
  Cancel();
  if (!HasRecord()) throw TCorvaneError("No record to delete", ErrorKind::kInvalidArgument);
  DoDelete(cur_, rec_);
  // Reloading the same index makes the following record current, or the last one when the deleted
  // record was last.
  Resync(cur_);
}

// Base versions for sets without these features: post and delete do nothing, lookups find nothing,
// and header reads report "Not supported".
void TFTNDataSet::DoPost(TFTNRecord&, bool, int) {}
void TFTNDataSet::DoDelete(int, const TFTNRecord&) {}
bool TFTNDataSet::FindByMsgNom(uint32_t) { return false; }

int TFTNDataSet::IndexOfMsgNo(uint32_t msgno, bool at_or_after) {
  if (!Active() || count_ == 0) return -1;
  if (MsgNosAscending()) {
    // Numbers mostly run on without gaps: the place they would have then is
    // tried first (what the search below would find, when it holds).
    const uint32_t first = GetMsgNo(0);
    // msgno must be above the first number, so guess is at least 1 and guess - 1 is valid. With
    // first 100, count 50 and msgno 120, index 20 is accepted when it holds 120 and index 19 holds
    // less.
    if (msgno > first && msgno - first < static_cast<uint32_t>(count_)) {
      const int guess = static_cast<int>(msgno - first);
      if (GetMsgNo(guess) == msgno && GetMsgNo(guess - 1) < msgno) return guess;
    }
    // Binary search for the first index whose number is at least msgno. at_or_after accepts it
    // even when it holds a larger number.
    int lo = 0, hi = count_;  // first index whose number is >= msgno
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (GetMsgNo(mid) < msgno) lo = mid + 1;
      else hi = mid;
    }
    if (lo >= count_) return -1;
    return (at_or_after || GetMsgNo(lo) == msgno) ? lo : -1;
  }
  int best = -1;
  // For unordered numbers: an exact match wins, otherwise the index of the smallest number above
  // msgno when at_or_after is set.
  for (int i = 0; i < count_; ++i) {
    uint32_t n = GetMsgNo(i);
    if (n == msgno) return i;
    if (at_or_after && n > msgno && (best < 0 || n < GetMsgNo(best))) best = i;
  }
  return best;
}
uint32_t TFTNDataSet::GetMsgNo(int) { return 0; }
bool TFTNDataSet::ReadMsgHeaderInto(int, TMsgHeaderInfo&, std::string&, std::string* error) const {
  if (error) *error = "Not supported";
  return false;
}

std::vector<TFileStamp> TFTNDataSet::FileStamps() const {
  std::vector<TFileStamp> out;
  for (const auto& f : WatchedFiles()) out.push_back(StampOf(f));
  return out;
}

bool TFTNDataSet::FilesChanged() const {
  // Any change in existence, size or modification time since Open counts.
  for (const auto& [path, stamp] : stamps_)
    if (!(StampOf(path) == stamp)) return true;
  return false;
}

void TFTNDataSet::Translate(std::string& text, bool to_oem) {
  // A set OnTransliterate hook replaces the built-in OEM and ANSI conversion.
  if (OnTransliterate) {
    OnTransliterate(*this, text, to_oem);
  } else if (to_oem) {
    AnsiToOem(&text);
  } else {
    OemToAnsi(&text);
  }
}

// ---------------------------------------------------------------- kludge scan

std::string MessageCharset(std::string_view kludges) {
  // CHRS is tried first, then CODEPAGE. A missing or unknown charset gives "ibm866".
  std::string value = FindKludgeValue(kludges, "CHRS");
  if (value.empty()) value = FindKludgeValue(kludges, "CODEPAGE");
  std::string charset = value.empty() ? std::string() : CharsetOfChrs(value);
  return charset.empty() ? std::string("ibm866") : charset;
}

namespace {

// Calls found(name, value) for each kludge line of `text` until it returns
// false.
template <typename F>
void ForEachKludgeLine(std::string_view text, F&& found) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  size_t pos = 0;
  while (pos < text.size()) {
    // Kludge lines are short: a plain loop finds their end sooner than a
    // search per line-end byte.
    size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '\x01') ++end;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t b = 0;
    while (b < line.size() && blank(line[b])) ++b;
    line.remove_prefix(b);
    size_t sp = 0;
    while (sp < line.size() && line[sp] != ' ') ++sp;
    std::string_view v = line.substr(sp);
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    if (!found(line.substr(0, sp), v)) return;
  }
}

}  // namespace

std::string FindKludgeValue(std::string_view text, std::string_view name) {
  std::string value;
  ForEachKludgeLine(text, [&](std::string_view kludge, std::string_view v) {
    // Only the first match counts. A missing kludge and an empty value both give "".
    if (!KludgeNameMatches(kludge, name)) return true;
    value.assign(v);
    return false;
  });
  return value;
}

void FindKludgeValues(std::string_view text, std::string_view name1, std::string* value1, std::string_view name2,
                      std::string* value2) {
  bool found1 = false, found2 = false;
  value1->clear();
  value2->clear();
  ForEachKludgeLine(text, [&](std::string_view kludge, std::string_view v) {
    if (!found1 && KludgeNameMatches(kludge, name1)) {
      found1 = true;
      value1->assign(v);
    } else if (!found2 && KludgeNameMatches(kludge, name2)) {
      found2 = true;
      value2->assign(v);
    }
    return !(found1 && found2);
  });
}

uint32_t CountLines(std::string_view text) {
  // Eight bytes at a time: a byte equal to CR becomes zero after the xor.
  uint32_t n = 0;
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull, kCR = kOnes * '\r';
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    uint64_t x = w ^ kCR;
    // Exact zero-byte mask: high bit set in every byte of x that is zero.
    uint64_t zero = ~(((x & ~kHigh) + ~kHigh) | x | ~kHigh);
    // The 0 or 1 bytes are summed into the top byte by the multiply; at most 8 per word, so it
    // cannot overflow.
    n += static_cast<uint32_t>(((zero >> 7) * kOnes) >> 56);  // sum of the 0/1 bytes
  }
  for (; i < text.size(); ++i) n += text[i] == '\r';
  return n;
}

std::string_view TextBeforeNul(std::string_view text, uint32_t* lines) {
  // As CountLines, eight bytes at a time, until a word holds a NUL.
  uint32_t n = 0;
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull, kCR = kOnes * '\r';
  auto zero_mask = [](uint64_t x) { return ~(((x & ~kHigh) + ~kHigh) | x | ~kHigh); };
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // The word holding the first NUL is left for the byte loop, which stops exactly at the NUL.
    if (zero_mask(w) != 0) break;
    n += static_cast<uint32_t>(((zero_mask(w ^ kCR) >> 7) * kOnes) >> 56);
  }
  for (; i < text.size() && text[i] != '\0'; ++i) n += text[i] == '\r';
  *lines = n;
  return text.substr(0, i);
}

// ---------------------------------------------------------------- registry

std::unique_ptr<TFTNDataSet> CreateBase(TBaseType type) {
  switch (type) {
    case TBaseType::btSquish: return std::make_unique<TSquishBase>();
    case TBaseType::btJAM: return std::make_unique<TJAMBase>();
    case TBaseType::btMsg: return std::make_unique<TMsgBase>();
  }
  return nullptr;
}

bool BaseTypeFromName(std::string_view name, TBaseType* type) {
  std::string n(name);
  // Names are matched in any ASCII case. *type is left unchanged when the name is unknown.
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "squish") *type = TBaseType::btSquish;
  else if (n == "jam") *type = TBaseType::btJAM;
  else if (n == "msg") *type = TBaseType::btMsg;
  else return false;
  return true;
}

bool GuessBaseType(const std::string& path, TBaseType* type) {
  // The order decides: a .sqd file wins over .jhr, and both win over a directory.
  if (FileExists(path + ".sqd")) *type = TBaseType::btSquish;
  else if (FileExists(path + ".jhr")) *type = TBaseType::btJAM;
  else if (IsDirectory(path)) *type = TBaseType::btMsg;
  else return false;
  return true;
}

}  // namespace corvane
