#include "comp/kwFTN/bases/JAMBase.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>

#include "comp/kwFTN/FTNAddress.h"
#include "comp/kwFTN/Kludges.h"
#include "platform/Error.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

constexpr size_t kFirstRead = 4096;
// Reading ahead for a pass over the index: at most this many headers, and
// texts this far beyond the one read, at once.
constexpr size_t kAheadMessages = 256;
constexpr int64_t kAheadTextBytes = int64_t{256} << 10;

[[noreturn]] void Damaged(const std::string& what) { throw TCorvaneError(what, ErrorKind::kCorruption); }
[[noreturn]] void CannotOpen() { throw TCorvaneError(kUnableOpenBase, ErrorKind::kNotFound); }

// Name and subject copies stop at a NUL inside the data and at the field width.
std::string FieldText(std::string_view data, size_t width) {
  data = data.substr(0, data.find('\0'));
  return std::string(data.substr(0, width));
}

// zone:net/node.point of an address subfield into four 16-bit numbers.
void ParseFtnAddress(std::string_view text, uint32_t out[4]) {
  TNetAddr a = TCommonAddress(text).GetAsFTSStruct();
  out[0] = a.Zone;
  out[1] = a.Net;
  out[2] = a.Node;
  out[3] = a.Point;
}

}  // namespace

// ---------------------------------------------------------------- structures

TJAMBaseHeader TJAMBaseHeader::Fresh(uint32_t now) {
  TJAMBaseHeader h;
  h.date_created = now;
  return h;
}

TJAMBaseHeader TJAMBaseHeader::Decode(const std::string& bytes) {
  if (bytes.size() < kSize || std::memcmp(bytes.data(), "JAM\0", 4) != 0) Damaged("Bad JAM base header");
  TJAMBaseHeader h;
  TByteReader r(bytes.data() + 4, 20);
  h.date_created = r.Get32();
  h.mod_counter = r.Get32();
  h.active_msgs = r.Get32();
  h.password_crc = r.Get32();
  h.base_msg_num = r.Get32();
  return h;
}

std::string TJAMBaseHeader::Encode() const {
  std::string out("JAM\0", 4);
  PutFixed32(&out, date_created);
  PutFixed32(&out, mod_counter);
  PutFixed32(&out, active_msgs);
  PutFixed32(&out, password_crc);
  PutFixed32(&out, base_msg_num);
  out.resize(kSize, '\0');
  return out;
}

TJAMMsgHeader TJAMMsgHeader::Decode(const char* p) {
  if (std::memcmp(p, "JAM\0", 4) != 0) Damaged("Bad JAM message header");
  TByteReader r(p + 4, kSize - 4);
  TJAMMsgHeader h;
  h.revision = r.Get16();
  h.reserved = r.Get16();
  for (uint32_t* f : {&h.subfield_len, &h.times_read, &h.msgid_crc, &h.reply_crc, &h.reply_to, &h.reply1st,
                      &h.reply_next, &h.date_written, &h.date_received, &h.date_processed, &h.msg_num, &h.attr,
                      &h.attr2, &h.txt_offset, &h.txt_len, &h.password_crc, &h.cost})
    *f = r.Get32();
  return h;
}

std::string TJAMMsgHeader::Encode() const {
  std::string out("JAM\0", 4);
  PutFixed16(&out, revision);
  PutFixed16(&out, reserved);
  for (uint32_t f : {subfield_len, times_read, msgid_crc, reply_crc, reply_to, reply1st, reply_next, date_written,
                     date_received, date_processed, msg_num, attr, attr2, txt_offset, txt_len, password_crc, cost})
    PutFixed32(&out, f);
  return out;
}

TJAMSubfield TJAMSubfield::Decode(TByteReader& r) {
  if (r.Left() < kHeaderSize) Damaged("Truncated subfield");
  TJAMSubfield s;
  s.lo_id = r.Get16();
  s.hi_id = r.Get16();
  uint32_t len = r.Get32();
  if (len > r.Left()) Damaged("Subfield length runs past its header");
  s.data = r.GetView(len);
  return s;
}

// ---------------------------------------------------------------- open

TJAMBase::~TJAMBase() = default;

void TJAMBase::PathChanged() {
  jhr_name_ = BasePath() + ".jhr";
  jdx_name_ = BasePath() + ".jdx";
  jdt_name_ = BasePath() + ".jdt";
}

void TJAMBase::CreateBase() {
  auto create = [](const std::string& path, const std::string& bytes) {
    TBaseFile f;
    if (!f.Open(path, TBaseFile::Mode::kCreate) || !f.WriteAt(0, bytes))
      throw TCorvaneError("Unable create file: " + path, ErrorKind::kIOError);
  };
  create(jdt_name_, std::string());
  create(jhr_name_, TJAMBaseHeader::Fresh(static_cast<uint32_t>(std::time(nullptr))).Encode());
  create(jdx_name_, std::string());
}

void TJAMBase::DoOpen() {
  table_.clear();
  if (CreateMissing() && !FileExists(jdt_name_)) CreateBase();
  if (!FileExists(jhr_name_)) {
    // Nothing to read: an empty base, and no file made for it.
    SetBaseMissing(true);
    hdr_ = TJAMBaseHeader();
    signature_ = TSignature();
    jhr_.Close();
    jdt_.Close();
    return;
  }
  SetBaseMissing(false);
  // A missing index or text file reads as an empty one.
  TBaseFile jhr, jdx, jdt;
  if (!jhr.Open(jhr_name_, TBaseFile::Mode::kRead) ||
      (FileExists(jdx_name_) && !jdx.Open(jdx_name_, TBaseFile::Mode::kRead)) ||
      (FileExists(jdt_name_) && !jdt.Open(jdt_name_, TBaseFile::Mode::kRead)))
    CannotOpen();
  std::string bytes;
  if (!jhr.ReadString(0, TJAMBaseHeader::kSize, &bytes)) CannotOpen();
  try {
    hdr_ = TJAMBaseHeader::Decode(bytes);
  } catch (const TCorvaneError&) {
    CannotOpen();
  }
  signature_ = TSignature();
  signature_.header = bytes;
  int64_t jhr_size = jhr.Size(), jdx_size = jdx.IsOpen() ? jdx.Size() : 0;
  if (jhr_size < 0 || jdx_size < 0 || !jdx.ReadString(0, static_cast<size_t>(jdx_size), &bytes)) CannotOpen();
  // The text file's size after the index: the texts of the messages it
  // lists were written before it.
  signature_.jhr_size = jhr_size;
  signature_.jdx_size = jdx.IsOpen() ? jdx_size : -1;
  signature_.jdt_size = jdt.IsOpen() ? jdt.Size() : -1;
  signature_.jdx_hash = std::hash<std::string_view>()(bytes);

  // The message table: index entries in order, skipping deleted messages,
  // until as many as the header's active count (or the index ends).
  table_.clear();
  size_t entries = bytes.size() / TJAMIndexRecord::kSize;
  table_.reserve(std::min<size_t>(entries, hdr_.active_msgs));
  char head[TJAMMsgHeader::kSize];
  for (size_t i = 0; i < entries && table_.size() < hdr_.active_msgs; ++i) {
    TJAMIndexRecord r = TJAMIndexRecord::Decode(bytes.data() + i * TJAMIndexRecord::kSize);
    if (r.user_crc == 0xFFFFFFFFu) {
      if (static_cast<int64_t>(r.hdr_offset) >= jhr_size) continue;
      if (!jhr.ReadExact(r.hdr_offset, head, sizeof head)) continue;
      if (DecodeFixed32(head + 52) & TJAMMsgHeader::kDeleted) continue;
    }
    table_.push_back(TEntry{0, r.hdr_offset, static_cast<uint32_t>(i)});
  }
  jhr_ = std::move(jhr);
  jdt_ = std::move(jdt);
}

bool TJAMBase::SameContentOnDisk() const {
  if (!Active() || BaseMissing()) return false;
  // The base header holds the modification counter and the active count:
  // every append, delete or relink changes it or a file size.
  TBaseFile jhr;
  std::string header;
  if (!jhr.Open(jhr_name_, TBaseFile::Mode::kRead) || jhr.Size() != signature_.jhr_size ||
      !jhr.ReadString(0, TJAMBaseHeader::kSize, &header) || header != signature_.header)
    return false;
  const TFileStamp jdt = StampOf(jdt_name_);
  if ((jdt.exists ? jdt.size : -1) != signature_.jdt_size) return false;
  if (!FileExists(jdx_name_)) return signature_.jdx_size < 0;
  TBaseFile jdx;
  if (!jdx.Open(jdx_name_, TBaseFile::Mode::kRead) || jdx.Size() != signature_.jdx_size) return false;
  // The whole index: 8 bytes a message, read once per change of its time.
  std::string index;
  return jdx.ReadString(0, static_cast<size_t>(signature_.jdx_size), &index) &&
         std::hash<std::string_view>()(index) == signature_.jdx_hash;
}

void TJAMBase::DoClose() {
  jhr_.Close();
  jdt_.Close();
  table_.clear();
  table_.shrink_to_fit();
}

// ---------------------------------------------------------------- reading

uint32_t TJAMBase::CurrentHeaderOffset(uint32_t jdx_pos) const {
  TBaseFile jdx;
  char entry[TJAMIndexRecord::kSize];
  if (!jdx.Open(jdx_name_, TBaseFile::Mode::kRead) ||
      !jdx.ReadExact(static_cast<int64_t>(jdx_pos) * TJAMIndexRecord::kSize, entry, sizeof entry))
    return 0xFFFFFFFFu;
  return TJAMIndexRecord::Decode(entry).hdr_offset;
}

TJAMBase::TDecoded TJAMBase::Decode(int index, TPart part, std::string& scratch, TMsgHeaderInfo* ahead) const {
  const bool whole = part != TPart::kIds;
  if (!Active() || index < 0 || static_cast<size_t>(index) >= table_.size()) Damaged("No such message");
  const size_t i = static_cast<size_t>(index);
  const TEntry& e = table_[i];
  uint32_t offset = e.hdr_offset;
  // The place named in errors, made only for one.
  auto at = [&offset] { return " at " + std::to_string(offset); };
  // Headers are mostly written one after the other: the next one's place
  // bounds the first read.
  size_t first = kFirstRead;
  if (i + 1 < table_.size() && table_[i + 1].hdr_offset > offset)
    first = std::clamp<size_t>(table_[i + 1].hdr_offset - offset, TJAMMsgHeader::kSize, kFirstRead);
  // Up to the header of a message further on, while the headers between
  // follow each other: never past the headers the index names now, never a
  // block per message of a base whose headers were relinked out of order.
  int64_t until = -1;
  if (ahead != nullptr && !ahead->ahead.Holds(offset, first))
    until = ReadAheadLimit(i, table_.size(), kAheadMessages, [this](size_t k) { return int64_t{table_[k].hdr_offset}; });
  // `base` is where the header's bytes begin in the scratch buffer, `got`
  // how many of them are there.
  int64_t got = 0;
  size_t base = jhr_.ReadRecord(offset, first, until, scratch, ahead != nullptr ? &ahead->ahead : nullptr, &got);
  if (got < static_cast<int64_t>(TJAMMsgHeader::kSize)) Damaged("Message header" + at() + " past the end of the file");
  TDecoded m;
  m.hdr = TJAMMsgHeader::Decode(scratch.data() + base);
  // A linker rewrites a header by appending a new one, pointing the index
  // entry at it, and only then marking the old one deleted: a deleted header
  // is followed once to where the index entry points now. One that is still
  // deleted, or no longer what the index promised, is not read as the message.
  if (m.hdr.attr & TJAMMsgHeader::kDeleted) {
    uint32_t moved = CurrentHeaderOffset(e.jdx_pos);
    if (moved != offset && moved != 0xFFFFFFFFu) {
      offset = moved;
      if (ahead != nullptr) ahead->ahead.at = -1;
      base = 0;
      if (scratch.size() < kFirstRead) scratch.resize(kFirstRead);
      got = jhr_.ReadAt(offset, scratch.data(), kFirstRead);
      if (got < static_cast<int64_t>(TJAMMsgHeader::kSize))
        Damaged("Message header" + at() + " past the end of the file");
      m.hdr = TJAMMsgHeader::Decode(scratch.data());
    }
    if (m.hdr.attr & TJAMMsgHeader::kDeleted) Damaged("Message header" + at() + " is deleted");
  }
  if (e.msg_num != 0 && m.hdr.msg_num != e.msg_num)
    Damaged("Message header" + at() + " holds number " + std::to_string(m.hdr.msg_num) + ", not " +
            std::to_string(e.msg_num));
  size_t need = TJAMMsgHeader::kSize + m.hdr.subfield_len;
  if (static_cast<int64_t>(need) > got) {
    int64_t size = jhr_.Size();
    if (size < 0 || static_cast<int64_t>(offset) + static_cast<int64_t>(need) > size)
      Damaged("Subfields" + at() + " run past the end of the file");
    if (base != 0) {
      // Read ahead in part only: the rest is read on its own.
      std::memmove(scratch.data(), scratch.data() + base, static_cast<size_t>(got));
      base = 0;
    }
    if (ahead != nullptr) ahead->ahead.at = -1;
    if (scratch.size() < need) scratch.resize(need);
    if (!jhr_.ReadExact(offset + static_cast<int64_t>(got), scratch.data() + got,
                        need - static_cast<size_t>(got)))
      Damaged("Subfields" + at() + " run past the end of the file");
  }
  TByteReader r(scratch.data() + base + TJAMMsgHeader::kSize, m.hdr.subfield_len);
  // The kludge text as TKludges would export the subfields' kludges, written
  // directly: no object per kludge.
  auto kludge = [&m](std::string_view name, std::string_view value) {
    value = TrimView(value);
    if (value.empty()) return;  // as Export leaves out a kludge without a value
    AppendKludgeText(&m.kludges, TrimView(name), value);
    m.kludges.push_back('\r');
  };
  // Only MSGID and REPLY are wanted of the identifiers: a kludge of another
  // fixed name is left out unless a line break in it would end its line
  // early (the rest may then read as one of those two, as it does in the
  // whole text). Free kludge lines are kept: any of them may be one.
  auto wanted = [whole](std::string_view data) {
    if (whole) return true;
    for (char c : data)
      if (c == '\x01' || c == '\r' || c == '\n') return true;
    return false;
  };
  while (!r.AtEnd()) {
    TJAMSubfield s = TJAMSubfield::Decode(r);
    switch (s.lo_id) {
      case 0: if (part == TPart::kRecord) ParseFtnAddress(s.data, m.orig); break;
      case 1: if (part == TPart::kRecord) ParseFtnAddress(s.data, m.dest); break;
      case 2: if (whole) m.from = FieldText(s.data, 35); break;
      case 3: if (whole) m.to = FieldText(s.data, 35); break;
      case 4: kludge("MSGID:", s.data); break;
      case 5: kludge("REPLY:", s.data); break;
      case 6: if (whole) m.subject = FieldText(s.data, 71); break;
      case 7: if (wanted(s.data)) kludge("PID:", s.data); break;
      case 8: if (wanted(s.data)) kludge("Via", s.data); break;
      case 2000: {
        // A line: its name before the first blank (none: no value, left out).
        const size_t blank = s.data.find(' ');
        if (blank != std::string_view::npos) kludge(s.data.substr(0, blank), s.data.substr(blank + 1));
        break;
      }
      case 2001: if (wanted(s.data)) kludge("SEEN-BY:", s.data); break;
      case 2002: if (wanted(s.data)) kludge("PATH:", s.data); break;
      case 2003: if (wanted(s.data)) kludge("FLAGS", s.data); break;
      case 2004: if (wanted(s.data)) kludge("TZUTC:", s.data); break;
      default: break;
    }
  }
  if (whole && m.hdr.txt_len > 0) {
    // Checked against the size the text file had at Open (no system call
    // per message); only a text past it asks for the size now.
    const int64_t end = static_cast<int64_t>(m.hdr.txt_offset) + m.hdr.txt_len;
    int64_t size = end <= signature_.jdt_size ? signature_.jdt_size : jdt_.Size();
    if (size < 0 || end > size) Damaged("Text" + at() + " runs past the end of the text file");
    if (ahead != nullptr && end <= signature_.jdt_size) {
      // When this text follows the one read before, the texts after it come
      // along, up to the size the text file had at Open (what a writer
      // appends since is not read ahead); texts out of order are read one by one.
      const TBaseFile::TBlock& last = ahead->text_ahead;
      const bool in_order = last.at >= 0 && m.hdr.txt_offset >= last.at &&
                            m.hdr.txt_offset <= last.at + static_cast<int64_t>(last.size);
      const int64_t until = in_order ? std::min<int64_t>(signature_.jdt_size, end + kAheadTextBytes) : -1;
      int64_t got = 0;
      const size_t pos =
          jdt_.ReadRecord(m.hdr.txt_offset, m.hdr.txt_len, until, ahead->text_block, &ahead->text_ahead, &got);
      if (got < static_cast<int64_t>(m.hdr.txt_len)) Damaged("Text" + at() + " runs past the end of the text file");
      m.text.assign(ahead->text_block, pos, m.hdr.txt_len);
    } else if (!jdt_.ReadString(m.hdr.txt_offset, m.hdr.txt_len, &m.text)) {
      Damaged("Text" + at() + " runs past the end of the text file");
    }
    size_t z = m.text.find('\0');
    if (z != std::string::npos) m.text.resize(z);
  }
  return m;
}

void TJAMBase::ReadMsg(int index, TFTNRecord& rec) {
  TDecoded m = Decode(index, TPart::kRecord, scratch_);
  table_[static_cast<size_t>(index)].msg_num = m.hdr.msg_num;
  char* d = rec.data.data();
  std::memcpy(d + echo_rec::kFrom, m.from.data(), m.from.size());
  std::memcpy(d + echo_rec::kTo, m.to.data(), m.to.size());
  std::memcpy(d + echo_rec::kSubj, m.subject.data(), m.subject.size());
  for (int k = 0; k < 4; ++k) {
    EncodeFixed16(d + echo_rec::kOrigZone + 2 * k, static_cast<uint16_t>(m.orig[k]));
    EncodeFixed16(d + echo_rec::kDestZone + 2 * k, static_cast<uint16_t>(m.dest[k]));
  }
  TStamp w = StampFromUnix(m.hdr.date_written), a = StampFromUnix(m.hdr.date_received);
  EncodeFixed32(d + echo_rec::kTimeWritten, static_cast<uint32_t>(w.time));
  EncodeFixed32(d + echo_rec::kDateWritten, static_cast<uint32_t>(w.date));
  EncodeFixed32(d + echo_rec::kTimeArrived, static_cast<uint32_t>(a.time));
  EncodeFixed32(d + echo_rec::kDateArrived, static_cast<uint32_t>(a.date));
  std::string ftsc = FtscDateText(m.hdr.date_written);
  std::memcpy(d + echo_rec::kFtscDate, ftsc.data(), std::min<size_t>(ftsc.size(), 19));
  EncodeFixed32(d + echo_rec::kMsgNo, static_cast<uint32_t>(index + 1));
  EncodeFixed32(d + echo_rec::kMsgId, m.hdr.msg_num);
  std::string h = m.hdr.Encode();
  std::memcpy(d + kHeaderCopy, h.data(), h.size());
  rec.kludges = std::move(m.kludges);
  rec.text = std::move(m.text);
  Translate(rec.kludges, false);
  Translate(rec.text, false);
}

bool TJAMBase::ReadMsgHeaderInto(int index, TMsgHeaderInfo& info, std::string& scratch, std::string* error) const {
  try {
    TDecoded m = Decode(index, info.ids_only ? TPart::kIds : TPart::kHeader, scratch, info.read_ahead ? &info : nullptr);
    info.msg_id = m.hdr.msg_num;
    FindKludgeValues(m.kludges, "MSGID", &info.msgid, "REPLY", &info.reply);
    if (info.ids_only) return true;
    info.from = std::move(m.from);
    info.to = std::move(m.to);
    info.subject = std::move(m.subject);
    info.ftsc_date = FtscDateText(m.hdr.date_written);
    info.written = m.hdr.date_written;
    info.arrived = m.hdr.date_received;
    info.text_size = static_cast<uint32_t>(m.text.size());
    info.lines = info.load_text ? 0 : CountLines(m.text);
    if (info.load_text) info.text = std::move(m.text);
    info.kludges = std::move(m.kludges);
    return true;
  } catch (const TCorvaneError& e) {
    if (error) *error = e.what();
    return false;
  }
}

uint32_t TJAMBase::GetMsgNo(int index) {
  if (!Active() || index < 0 || static_cast<size_t>(index) >= table_.size()) return 0;
  TEntry& e = table_[static_cast<size_t>(index)];
  if (e.msg_num == 0) {
    char buf[4];
    if (jhr_.ReadExact(static_cast<int64_t>(e.hdr_offset) + 48, buf, 4)) e.msg_num = DecodeFixed32(buf);
  }
  return e.msg_num;
}

bool TJAMBase::FindByMsgNom(uint32_t msgno) {
  if (!Active() || msgno == 0) return false;
  // Message numbers are normally the base number plus the index position:
  // try that entry first, then walk the table.
  if (msgno >= hdr_.base_msg_num) {
    uint32_t pos = msgno - hdr_.base_msg_num;
    auto it = std::lower_bound(table_.begin(), table_.end(), pos,
                               [](const TEntry& e, uint32_t p) { return e.jdx_pos < p; });
    if (it != table_.end() && it->jdx_pos == pos) {
      int i = static_cast<int>(it - table_.begin());
      if (GetMsgNo(i) == msgno) {
        MoveTo(i + 1, true);
        return true;
      }
    }
  }
  for (size_t i = 0; i < table_.size(); ++i) {
    if (GetMsgNo(static_cast<int>(i)) == msgno) {
      MoveTo(static_cast<int>(i) + 1, true);
      return true;
    }
  }
  return false;
}

bool TJAMBase::IndexFingerprint(int count, uint64_t* fingerprint) const {
  if (!Active() || count < 0 || static_cast<size_t>(count) > table_.size()) return false;
  // Numbers are the base number plus the index position.
  uint64_t h = 0x4A414Du ^ (uint64_t{hdr_.base_msg_num} << 32);
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    const TEntry& e = table_[i];
    h = (h ^ (uint64_t{e.hdr_offset} << 32 | e.jdx_pos)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  *fingerprint = h;
  return true;
}

}  // namespace corvane
