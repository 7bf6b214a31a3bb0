/*
 * Builds a Squish base in one forward pass. The constructor writes a 256-byte base header as a
 * placeholder. Each Append writes one frame to the .sqd and a 12-byte record to the .sqi. Close
 * zeroes the last frame's forward link and rewrites the header with the final counts. count_ and
 * lastFrame_ carry the state between these steps, and Close must follow the last Append.
 */
#include "SquishWriter.h"

#include <ctime>

#include "platform/Coding.h"

namespace corvane::tool {

namespace {
constexpr uint32_t kFrameId = 0xAFAE4453u;
// This is both the size of the header built by BaseHeader and the offset of the first frame; the
// fields of BaseHeader add up to exactly 256 bytes.
constexpr uint32_t kHeaderSize = 256;
constexpr uint32_t kFrameHeaderSize = 28;
// Field sizes in SquishMessageHeader: 4 + 36 + 36 + 72 + 16 + 4 + 4 + 2 + 4 + 40 + 20 = 238.
constexpr uint32_t kMessageHeaderSize = 238;
}  // namespace

uint32_t SquishNameHash(const std::string& name) {
  uint32_t h = 0;
  // ASCII capitals are folded to lower case, and bytes from 0x80 up go in unchanged. Example "ab":
  // h = 0x61, then 0x61 * 16 + 0x62 = 0x672.
  for (char ch : name) {
    uint32_t c = static_cast<unsigned char>(ch);  // unsigned, as Squish tossers hash
    if (c >= 'A' && c <= 'Z') c += 32;
    h = h * 16 + c;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h |= (g >> 24) | g;
  }
  // The top bit is cleared, so the hash never exceeds 0x7FFFFFFF.
  return h & 0x7FFFFFFFu;
}

uint32_t SquishPackedDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // Day goes in bits 0-4, month 1-12 in bits 5-8, and years since 1980 from bit 9.
  uint32_t date = static_cast<uint32_t>(tm.tm_mday) | (static_cast<uint32_t>(tm.tm_mon + 1) << 5) |
                  (static_cast<uint32_t>(tm.tm_year + 1900 - 1980) << 9);
  // Seconds are stored halved, so an odd second reads back one less.
  uint32_t time = static_cast<uint32_t>(tm.tm_sec / 2) | (static_cast<uint32_t>(tm.tm_min) << 5) |
                  (static_cast<uint32_t>(tm.tm_hour) << 11);
  return (date & 0xFFFF) | (time << 16);
}

std::string SquishMessageHeader(const TSynthMessage& m) {
  std::string h;
  PutFixed32(&h, m.attr);
  // At most 35 bytes of text go into each 36-byte name field, and at most 71 into the 72-byte
  // subject.
  PutFixedText(&h, m.from.substr(0, 35), 36);
  PutFixedText(&h, m.to.substr(0, 35), 36);
  PutFixedText(&h, m.subject.substr(0, 71), 72);
  for (const TSynthAddress* a : {&m.orig, &m.dest}) {
    PutFixed16(&h, a->zone);
    PutFixed16(&h, a->net);
    PutFixed16(&h, a->node);
    PutFixed16(&h, a->point);
  }
  PutFixed32(&h, SquishPackedDate(m.written));
  PutFixed32(&h, SquishPackedDate(m.arrived));
  PutFixed16(&h, 0);          // UTC offset
  PutFixed32(&h, m.replyTo);  // UMSGID of the message answered (UMSGID = number here)
  // Reply links stay zero, because threads are carried by the reply-to field only.
  h.append(40, '\0');         // replies
  PutFixedText(&h, m.FtsDate(), 20);
  return h;
}

TSquishWriter::TSquishWriter(const std::string& path)
    : sqdPath_(path + ".sqd"), sqd_(path + ".sqd"), sqi_(path + ".sqi") {
  sqd_.Write(BaseHeader());
}

std::string TSquishWriter::BaseHeader() const {
  // Before the first write Tell() is 0, so the constructor's header already gives 256 as the end
  // of file; when called from Close it is the real file size.
  uint32_t end = static_cast<uint32_t>(sqd_.Tell() < kHeaderSize ? kHeaderSize : sqd_.Tell());
  std::string h;
  PutFixed16(&h, kHeaderSize);
  PutFixed16(&h, 0);
  PutFixed32(&h, count_);      // number of messages
  PutFixed32(&h, count_);      // highest message number
  PutFixed32(&h, 0);           // messages to skip
  PutFixed32(&h, count_);      // high-water mark
  PutFixed32(&h, count_ + 1);  // next UMSGID
  PutFixedText(&h, sqdPath_.substr(0, 79), 80);
  // With no messages, first and last frame are both 0.
  PutFixed32(&h, count_ ? kHeaderSize : 0);  // first message frame
  PutFixed32(&h, lastFrame_);                // last message frame
  PutFixed32(&h, 0);                         // free chain: empty
  PutFixed32(&h, 0);
  PutFixed32(&h, end);  // end of file
  PutFixed32(&h, 0);    // maximum messages
  PutFixed16(&h, 0);    // keep days
  PutFixed16(&h, kFrameHeaderSize);
  h.append(124, '\0');
  return h;
}

void TSquishWriter::Append(const TSynthMessage& m) {
  std::string control = m.ControlText();
  std::string text = m.StoredText();
  uint32_t length =
      kMessageHeaderSize + static_cast<uint32_t>(control.size() + 1 + text.size() + 1);
  uint32_t offset = static_cast<uint32_t>(sqd_.Tell());
  // The frame links forward to where the next frame will start; Close() cuts
  // the last link.
  std::string f;
  PutFixed32(&f, kFrameId);
  // Example: a first frame at 256 with 50 bytes of control text and a 1000-byte body gives length
  // = 238 + 51 + 1001 = 1290, so next = 256 + 28 + 1290 = 1574.
  PutFixed32(&f, offset + kFrameHeaderSize + length);  // next
  PutFixed32(&f, lastFrame_);                          // previous
  PutFixed32(&f, length);                              // frame length
  PutFixed32(&f, length);                              // message length
  PutFixed32(&f, static_cast<uint32_t>(control.size() + 1));
  PutFixed16(&f, 0);  // message frame
  PutFixed16(&f, 0);
  f += SquishMessageHeader(m);
  f += control;
  f.push_back('\0');
  f += text;
  f.push_back('\0');
  sqd_.Write(f);

  // count_ is incremented before the index record is written, so UMSGIDs run from 1 and equal the
  // message number.
  ++count_;
  std::string idx;
  PutFixed32(&idx, offset);
  PutFixed32(&idx, count_);
  PutFixed32(&idx, SquishNameHash(m.to));
  sqi_.Write(idx);
  lastFrame_ = offset;
}

void TSquishWriter::Close() {
  // The first frame sits at 256, so lastFrame_ is nonzero exactly when something was appended;
  // offset 4 in a frame is its next link.
  if (lastFrame_ != 0) {
    std::string zero;
    PutFixed32(&zero, 0);
    sqd_.WriteAt(lastFrame_ + 4, zero);
  }
  sqd_.WriteAt(0, BaseHeader());
  sqd_.Close();
  sqi_.Close();
}

}  // namespace corvane::tool
