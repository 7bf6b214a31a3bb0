/*
 * Writes a JAM message base as three files. The .jhr file holds a fixed base header followed by a
 * header and subfields for each message, .jdx holds each message's recipient CRC and header
 * offset, and .jdt holds the texts. The constructor writes the base header with zero messages, and
 * Close rewrites it at offset 0 with the final count, so Close is needed for the counts to be
 * right. Append numbers the messages from 1 in call order.
 */
#include "JamWriter.h"

#include "platform/Coding.h"

namespace corvane::tool {

namespace {

// Set in every message's attribute word alongside the caller's own attributes.
constexpr uint32_t kMsgTypeEcho = 0x01000000;

// A subfield is a 16-bit id, a 16-bit zero, a 32-bit length and then the data.
void PutSubfield(std::string* dst, uint16_t id, const std::string& data) {
  PutFixed16(dst, id);
  PutFixed16(dst, 0);
  PutFixed32(dst, static_cast<uint32_t>(data.size()));
  dst->append(data);
}

}  // namespace

// Table-driven reflected CRC-32 that starts from all ones, with no final inversion; ASCII capitals
// are lowered first, so names that differ only in ASCII case hash alike.
uint32_t JamCrc(const std::string& s) {
  static const auto table = [] {
    struct {
      uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    crc = table.v[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

TJamWriter::TJamWriter(const std::string& path, int64_t created)
    : jhr_(path + ".jhr"), jdx_(path + ".jdx"), jdt_(path + ".jdt"), created_(created) {
  jhr_.Write(BaseHeader());
}

std::string TJamWriter::BaseHeader() const {
  std::string h;
  h.append("JAM\0", 4);
  PutFixed32(&h, static_cast<uint32_t>(created_));
  PutFixed32(&h, count_ + 1);  // modification counter
  PutFixed32(&h, count_);      // active messages
  PutFixed32(&h, 0xFFFFFFFFu);  // password CRC: none
  PutFixed32(&h, 1);            // base message number
  // The 1000 zero bytes of reserved space keep the header the same size, so Close can rewrite it
  // in place.
  h.append(1000, '\0');
  return h;
}

void TJamWriter::Append(const TSynthMessage& m) {
  std::string sub;
  PutSubfield(&sub, 0, m.orig.Text());
  PutSubfield(&sub, 2, m.from);
  PutSubfield(&sub, 3, m.to);
  PutSubfield(&sub, 6, m.subject);
  for (const auto& [name, value] : m.kludges) {
    if (name == "MSGID:") PutSubfield(&sub, 4, value);
    else if (name == "REPLY:") PutSubfield(&sub, 5, value);
    else if (name == "PID:") PutSubfield(&sub, 7, value);
    else PutSubfield(&sub, 2000, name + ' ' + value);
  }
  for (const auto& v : m.seenBy) PutSubfield(&sub, 2001, v);
  for (const auto& v : m.path) PutSubfield(&sub, 2002, v);

  // count_ is raised before use, so the first message gets number 1, matching base number 1.
  uint32_t number = ++count_;
  std::string h;
  h.append("JAM\0", 4);
  PutFixed16(&h, 1);  // revision
  PutFixed16(&h, 0);
  PutFixed32(&h, static_cast<uint32_t>(sub.size()));
  PutFixed32(&h, 0);  // times read
  PutFixed32(&h, JamCrc(m.msgid));
  // A message that replies to nothing gets all ones here.
  PutFixed32(&h, m.reply.empty() ? 0xFFFFFFFFu : JamCrc(m.reply));
  PutFixed32(&h, m.replyTo);
  PutFixed32(&h, 0);  // first reply
  PutFixed32(&h, 0);  // next reply
  PutFixed32(&h, static_cast<uint32_t>(m.written));
  PutFixed32(&h, static_cast<uint32_t>(m.arrived));
  PutFixed32(&h, static_cast<uint32_t>(m.arrived));  // processed
  PutFixed32(&h, number);
  PutFixed32(&h, kMsgTypeEcho | m.attr);
  PutFixed32(&h, 0);
  // The text's offset in .jdt is taken before this message's text is appended at the end of
  // Append.
  PutFixed32(&h, static_cast<uint32_t>(jdt_.Tell()));
  PutFixed32(&h, static_cast<uint32_t>(m.text.size()));
  PutFixed32(&h, 0xFFFFFFFFu);
  PutFixed32(&h, 0);  // cost

  std::string idx;
  // The index entry records the .jhr offset before this message's header is written, so it must be
  // built ahead of the two writes below.
  PutFixed32(&idx, JamCrc(m.to));
  PutFixed32(&idx, static_cast<uint32_t>(jhr_.Tell()));
  jdx_.Write(idx);
  jhr_.Write(h);
  jhr_.Write(sub);
  jdt_.Write(m.text);
}

// Rewrites the base header first so its counts match the messages appended, then closes all three
// files.
void TJamWriter::Close() {
  jhr_.WriteAt(0, BaseHeader());
  jhr_.Close();
  jdx_.Close();
  jdt_.Close();
}

}  // namespace corvane::tool
