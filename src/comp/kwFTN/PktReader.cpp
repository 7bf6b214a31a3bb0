/*
 * Splits FTN message texts into kludges, body, tear and origin lines, and reads type 2 packets
 * message by message from owned or borrowed bytes. A reader decodes and checks the packet header
 * when it is made, and each Next call decodes one packed message starting at pos_. It then moves
 * pos_ past the text's NUL and counts the message. Reaching the end marker, and every error Next
 * throws, sets done_, so later calls just return false. Errors name the message number and the
 * offset where that message began.
 */
#include "comp/kwFTN/PktReader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/Coding.h"
#include "platform/Error.h"

namespace corvane {

// Lines are cut at each CR, and an LF right after it is swallowed. A final CR adds no empty last
// line, because the loop stops once i reaches the size: "a\r\nb\r" gives "a" and "b". Empty text
// gives no lines at all.
TMsgTextParts SplitMsgText(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find('\r', i);
    if (e == std::string_view::npos) e = text.size();
    lines.push_back(text.substr(i, e - i));
    if (e + 1 < text.size() && text[e + 1] == '\n') ++e;
    i = e + 1;
  }
  TMsgTextParts parts;
  size_t b = 0, e = lines.size();
  auto is_kludge = [](std::string_view l) { return !l.empty() && l[0] == '\x01'; };
  // The head takes ^A lines, plus an "AREA:" line only when it is the very first line. "AREA:TAG"
  // goes through the two-argument constructor as name "AREA:" and value "TAG".
  while (b < e && (is_kludge(lines[b]) || (b == 0 && lines[b].starts_with("AREA:")))) {
    if (is_kludge(lines[b]))
      parts.Kludges.emplace_back(lines[b].substr(1));
    else
      parts.Kludges.emplace_back("AREA:", lines[b].substr(5));
    ++b;
  }
  // The tail is scanned back from the end and stops at b, so head and tail never share a line. A
  // SEEN-BY line is passed whole to the one-line constructor, so its name is "SEEN-BY:".
  size_t tail = e;
  while (tail > b && (is_kludge(lines[tail - 1]) || lines[tail - 1].starts_with("SEEN-BY:"))) --tail;
  for (size_t t = tail; t < e; ++t)
    parts.Kludges.emplace_back(is_kludge(lines[t]) ? lines[t].substr(1) : lines[t]);
  e = tail;
  // The origin line and then the tear line are taken only when they sit just before the tail. "---
  // X" gives Tear "X", while "---" or "--- " give HasTear with an empty Tear.
  if (e > b && lines[e - 1].starts_with(" * Origin:")) {
    parts.OriginLine = lines[e - 1];
    --e;
  }
  if (e > b && (lines[e - 1] == "---" || lines[e - 1].starts_with("--- "))) {
    parts.HasTear = true;
    if (lines[e - 1].size() > 4) parts.Tear = lines[e - 1].substr(4);
    --e;
  }
  for (size_t k = b; k < e; ++k) parts.Body.emplace_back(lines[k]);
  return parts;
}

TPktReader::TPktReader(std::string data) : owned_(std::move(data)) { ReadHeader(); }

TPktReader TPktReader::Borrowing(std::string_view data) {
  TPktReader r;
  // A non-null view even for no bytes, so that Data() takes it.
  r.borrowed_ = data.data() ? data : std::string_view("", 0);
  r.ReadHeader();
  return r;
}

// The first message starts right after the header, so pos_ is set to the header size. Data that is
// too short, or a packet type other than 2, throws before any message is read.
void TPktReader::ReadHeader() {
  const std::string_view data = Data();
  if (data.size() < TPacketHeader::kSize)
    throw TCorvaneError("Packet header truncated (" + std::to_string(data.size()) + " bytes)",
                        ErrorKind::kCorruption);
  header_ = TPacketHeader::DecodeFrom(data.data());
  pos_ = TPacketHeader::kSize;
  if (header_.PacketType != 2)
    throw TCorvaneError("Not a type 2 packet (type " + std::to_string(header_.PacketType) + ")",
                        ErrorKind::kCorruption);
}

TPktReader TPktReader::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ErrnoError("Unable open file '" + path + "'", errno);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return TPktReader(std::move(data));
}

bool TPktReader::Next(TPackedMsg* msg, bool with_text) {
  if (done_) return false;
  const size_t start = pos_;
  auto fail = [&](const std::string& what) {
    done_ = true;
    return TCorvaneError("Damaged message " + std::to_string(count_ + 1) + " at offset " +
                             std::to_string(start) + ": " + what,
                         ErrorKind::kCorruption);
  };
  const std::string_view data = Data();
  // The byte reader only sees the bytes after pos_, so field reads cannot run past the data.
  TByteReader r(data.data() + pos_, data.size() - pos_);
  if (r.Left() < 2) {
    done_ = true;
    throw TCorvaneError("Packet ends without end-of-packet marker at offset " +
                            std::to_string(start),
                        ErrorKind::kCorruption);
  }
  // A zero type is the end-of-packet marker. It ends the reading without moving pos_.
  uint16_t type = r.Get16();
  if (type == 0) {
    done_ = true;
    return false;
  }
  if (type != 2) throw fail("unknown message type " + std::to_string(type));
  try {
    msg->OrigNode = r.Get16();
    msg->DestNode = r.Get16();
    msg->OrigNet = r.Get16();
    msg->DestNet = r.Get16();
    msg->Attr = r.Get16();
    msg->Cost = r.Get16();
    msg->DateTime = r.GetFixedText(20);
    msg->ToName = r.GetCString(36);
    msg->FromName = r.GetCString(36);
    msg->Subject = r.GetCString(72);
  } catch (const TCorvaneError& e) {
    throw fail(std::string("header: ") + e.what());
  }
  // The text runs to the first NUL among the bytes left; with no NUL the message counts as
  // damaged.
  const void* z = std::memchr(r.Pos(), 0, r.Left());
  if (z == nullptr) throw fail("text without terminating NUL");
  size_t n = static_cast<size_t>(static_cast<const char*>(z) - r.Pos());
  if (with_text)
    msg->Text.assign(r.Pos(), n);
  else
    msg->Text.clear();
  // pos_ moves past the text and its NUL even when the text is not copied. A text of 10 bytes that
  // starts at offset 200 puts the next message at 211.
  pos_ = static_cast<size_t>(r.Pos() - data.data()) + n + 1;
  ++count_;
  return true;
}

}  // namespace corvane
