/*
 * Keeps an FTN message as a stored header record plus a body of CR-ended Lines and a raw Rest
 * tail, and writes it in two forms. The stored form is the header bytes, the text and a NUL, and
 * LoadFromStream reads it back. The packed form is a type-2 head with NUL-terminated names, then
 * kludges, body lines, Rest, tear line, origin and tail kludges; NULs are stripped from that text
 * and one NUL ends it. The message setters keep Header fields in step with the address, name and
 * time members. WritePacked streams these parts, and AppendPacked builds them in one string.
 */
#include "comp/kwFTN/FTNMsg.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/Coding.h"
#include "platform/Error.h"
#include "text/TextUtil.h"

namespace corvane {

// Each text is cut to one byte less than its field size, leaving room in the field for a
// terminator. The order of the numeric fields must match the list in DecodeFrom.
void TFTNMsgHeader::AppendTo(std::string* out) const {
  out->reserve(out->size() + kSize);
  PutFixedText(out, FromName.substr(0, kFromSize - 1), kFromSize);
  PutFixedText(out, ToName.substr(0, kToSize - 1), kToSize);
  PutFixedText(out, Subject.substr(0, kSubjectSize - 1), kSubjectSize);
  PutFixedText(out, DateTime.substr(0, kDateSize - 1), kDateSize);
  for (uint16_t v : {TimesRead, DestNode, OrigNode, Cost, OrigNet, DestNet, DestZone, OrigZone,
                     DestPoint, OrigPoint, ReplyTo, Attr, NextReply})
    PutFixed16(out, v);
}

// The text fields start at offsets 0, 36, 72 and 144, and thirteen 16-bit fields start at 164.
// These literals must agree with the sizes AppendTo uses.
TFTNMsgHeader TFTNMsgHeader::DecodeFrom(const char* p) {
  TFTNMsgHeader h;
  h.FromName = FixedText(p, kFromSize);
  h.ToName = FixedText(p + 36, kToSize);
  h.Subject = FixedText(p + 72, kSubjectSize);
  h.DateTime = FixedText(p + 144, kDateSize);
  uint16_t* fields[] = {&h.TimesRead, &h.DestNode, &h.OrigNode, &h.Cost,      &h.OrigNet,
                        &h.DestNet,   &h.DestZone, &h.OrigZone, &h.DestPoint, &h.OrigPoint,
                        &h.ReplyTo,   &h.Attr,     &h.NextReply};
  const char* q = p + 164;
  for (uint16_t* f : fields) {
    *f = DecodeFixed16(q);
    q += 2;
  }
  return h;
}

// ---- body ----

void TFTNMsgBody::AppendLines(std::string* out) const {
  for (const auto& l : Lines) {
    out->append(l);
    out->push_back('\r');
  }
}

// Rest is appended as is, after the CR-ended Lines.
void TFTNMsgBody::AppendText(std::string* out) const {
  AppendLines(out);
  out->append(Rest);
}

std::string TFTNMsgBody::GetText() const {
  std::string s;
  AppendText(&s);
  return s;
}

void TFTNMsgBody::SetText(std::string_view text) {
  // Text after the first NUL is dropped.
  if (size_t z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
  Lines.clear();
  Rest.clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t e = i;
    while (e < text.size() && text[e] != '\r' && text[e] != '\n') ++e;
    Lines.emplace_back(text.substr(i, e - i));
    // CR LF counts as a single break, and a final break adds no empty line: "a\r\nb\nc" gives a,
    // b, c, "a\r" gives a, and "a\r\r" gives a and an empty line.
    if (e < text.size() && text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n') ++e;
    i = e + 1;
  }
}

// The whole text goes into Rest, and Lines ends up empty.
void TFTNMsgBody::TakeText(std::string text) {
  Lines.clear();
  if (size_t z = text.find('\0'); z != std::string::npos) text.resize(z);
  // CR LF and LF become CR; the text only shrinks, so it is rewritten where
  // it is.
  size_t w = 0;
  for (size_t r = 0; r < text.size(); ++r) {
    char c = text[r];
    if (c == '\r' && r + 1 < text.size() && text[r + 1] == '\n') ++r;
    text[w++] = c == '\n' ? '\r' : c;
  }
  text.resize(w);
  // "a\r\nb" becomes "a\rb\r"; empty text stays empty.
  if (!text.empty() && text.back() != '\r') text.push_back('\r');
  Rest = std::move(text);
}

void TFTNMsgBody::SaveToStream(std::ostream& out) const {
  std::string s = GetText();
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

void TFTNMsgBody::LoadFromStreamEx(std::istream& in, size_t size) {
  std::string buf(size, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(size));
  // A short read throws kCorruption; the bytes read are split by SetText, which stops at a NUL.
  if (static_cast<size_t>(in.gcount()) != size)
    throw TCorvaneError("Unable read message text", ErrorKind::kCorruption);
  SetText(buf);
}

// ---- message ----

void TCustomFTNMsg::Clear() {
  // Only the header and body are reset; the address, origin and kludge members keep their values.
  Header = TFTNMsgHeader();
  Body.Clear();
}

void TCustomFTNMsg::SetFromName(std::string_view name) {
  // Names and subject are cut to fit the header fields, as in AppendTo.
  Header.FromName = name.substr(0, TFTNMsgHeader::kFromSize - 1);
}
void TCustomFTNMsg::SetToName(std::string_view name) {
  Header.ToName = name.substr(0, TFTNMsgHeader::kToSize - 1);
}
void TCustomFTNMsg::SetSubject(std::string_view subject) {
  Header.Subject = subject.substr(0, TFTNMsgHeader::kSubjectSize - 1);
}

void TCustomFTNMsg::SetOrigAddr(const TCommonAddress& address) {
  OrigAddr = address;
  // Only node and net go into the header, each truncated to 16 bits; a nonzero point goes into the
  // FMPT kludge.
  Header.OrigNode = static_cast<uint16_t>(address.Node);
  Header.OrigNet = static_cast<uint16_t>(address.Net);
  if (address.Point != 0) Kludges.KludgeByName("FMPT").Value = std::to_string(address.Point);
}

void TCustomFTNMsg::SetDestAddr(const TCommonAddress& address) {
  DestAddr = address;
  Header.DestNode = static_cast<uint16_t>(address.Node);
  Header.DestNet = static_cast<uint16_t>(address.Net);
  if (address.Point != 0) Kludges.KludgeByName("TOPT").Value = std::to_string(address.Point);
}

void TCustomFTNMsg::SetOrigTime(TDateTime time) {
  OrigTime = time;
  // The header holds the same moment as 19-byte FTN text.
  Header.DateTime = FormatFTNDate(time);
}

namespace {
constexpr std::string_view kOriginMark = " * Origin:";

std::string WithoutNuls(std::string_view text) {
  std::string s(text);
  std::erase(s, '\0');
  return s;
}
}  // namespace

std::string TCustomFTNMsg::GetOrigin() const {
  for (size_t i = Body.Count(); i-- > 0;) {
    std::string_view line = Body[i];
    size_t at = line.find(kOriginMark);
    if (at == std::string_view::npos) continue;
    // Skips the mark and the blank after it.
    std::string s(line.substr(std::min(line.size(), at + kOriginMark.size() + 1)));
    // The "(" of the address: searched backwards from the second-last byte;
    // the 32 bytes from the one before it (normally the blank) are dropped.
    if (s.size() >= 2) {
      // For "My BBS (3:33/44)" the '(' at 7 is found, and 32 bytes from the blank at 6 are erased,
      // leaving "My BBS".
      size_t lp = s.rfind('(', s.size() - 2);
      if (lp != std::string::npos) s.erase(lp > 0 ? lp - 1 : 0, 32);
    }
    return TrimBlanks(s);
  }
  return {};
}

void TCustomFTNMsg::SetOrigin(std::string_view text) {
  std::string line(kOriginMark);
  line.push_back(' ');
  line.append(text);
  line.append(" (");
  line.append(OrigAddr.GetAsString());
  line.push_back(')');
  // The last line carrying the mark is replaced; a line is appended only when none has it. The
  // address is printed with GetAsString, so an FTN address appears in 5D form.
  for (size_t i = Body.Count(); i-- > 0;) {
    if (Body[i].find(kOriginMark) != std::string::npos) {
      Body[i] = std::move(line);
      return;
    }
  }
  Body.Add(line);
}

namespace {

// InvalidateOldTechInfo of one line of `len` bytes at `p`.
void InvalidateTechLine(char* p, size_t len) {
  const std::string_view line(p, len);
  // A line starting with ^A would be read back as a kludge.
  if (len > 0 && p[0] == '\x01') p[0] = '@';
  if (size_t o = line.find("* Origin:"); o != std::string_view::npos) {
    // Only the first matching case is changed: "* Origin:" becomes "+ Origin:", "--- " becomes
    // "-+- " and "SEEN-BY" becomes "SEEN+BY", so none of them is read back as a tech line.
    p[o] = '+';
  } else if (size_t t = line.find("--- "); t != std::string_view::npos) {
    p[t + 1] = '+';
  } else if (size_t s = line.find("SEEN-BY"); s != std::string_view::npos) {
    p[s + 4] = '+';
  }
}

}  // namespace

void TCustomFTNMsg::InvalidateOldTechInfo() {
  for (auto& line : Body.Lines) InvalidateTechLine(line.data(), line.size());
  std::string& rest = Body.Rest;
  // Rest is edited in place, one CR-separated segment at a time.
  for (size_t start = 0; start < rest.size();) {
    size_t end = rest.find('\r', start);
    if (end == std::string::npos) end = rest.size();
    InvalidateTechLine(rest.data() + start, end - start);
    start = end + 1;
  }
}

void TCustomFTNMsg::SaveToStream(std::ostream& out) const {
  std::string s;
  Header.AppendTo(&s);
  Body.AppendText(&s);
  // NULs inside the text are not stripped in the stored form, so a reader stops at the first one.
  s.push_back('\0');
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

void TCustomFTNMsg::AppendPackedHead(std::string* out) const {
  // The head is the message type word 2, then the numbers in packed order, then the date in a
  // fixed field. To, from and subject follow as NUL-terminated strings, in that order.
  PutFixed16(out, 2);
  PutFixed16(out, Header.OrigNode);
  PutFixed16(out, Header.DestNode);
  PutFixed16(out, Header.OrigNet);
  PutFixed16(out, Header.DestNet);
  PutFixed16(out, Header.Attr);
  PutFixed16(out, Header.Cost);
  PutFixedText(out, WithoutNuls(Header.DateTime).substr(0, TFTNMsgHeader::kDateSize - 1),
               TFTNMsgHeader::kDateSize);
  const std::pair<const std::string*, size_t> names[] = {
      {&Header.ToName, TFTNMsgHeader::kToSize},
      {&Header.FromName, TFTNMsgHeader::kFromSize},
      {&Header.Subject, TFTNMsgHeader::kSubjectSize}};
  for (const auto& [text, size] : names) {
    // NULs dropped, then the same limit as the stored header: the field's
    // own terminator is the only NUL it carries.
    std::string t = WithoutNuls(*text);
    if (t.size() > size - 1) t.resize(size - 1);
    out->append(t);
    out->push_back('\0');
  }
  // The text ends at its NUL: none of the parts may hold one, or what
  // follows would be read as further messages.
  const size_t text_start = out->size();
  Kludges.AppendExport(out);
  Body.AppendLines(out);
  // Only the text part is stripped, so the NULs that end the head fields survive.
  out->erase(std::remove(out->begin() + static_cast<std::ptrdiff_t>(text_start), out->end(), '\0'),
             out->end());
}

void TCustomFTNMsg::AppendPackedTail(std::string* out) const {
  const size_t text_start = out->size();
  out->append("--- ");
  out->append(TearLine);
  out->push_back('\r');
  out->append(kOriginMark);
  out->push_back(' ');
  out->append(Origin);
  out->append(" (");
  // The origin line carries the 4D address, unlike SetOrigin's form.
  OrigAddr.AppendAs4d(out);
  out->append(")\r");
  TailKludges.AppendExport(out);
  TailKludges2.AppendExport(out);
  out->erase(std::remove(out->begin() + static_cast<std::ptrdiff_t>(text_start), out->end(), '\0'),
             out->end());
  // This single NUL is the only one in the packed text.
  out->push_back('\0');
}

void TCustomFTNMsg::AppendPacked(std::string* out) const {
  AppendPackedHead(out);
  // Same bytes as WritePacked, with Rest copied into out.
  WritePackedRest([out](std::string_view part) { out->append(part); });
  AppendPackedTail(out);
}

void TCustomFTNMsg::WritePacked(const std::function<void(std::string_view)>& write) const {
  std::string part;
  AppendPackedHead(&part);
  // The view refers to a buffer that is reused afterwards, so write must consume or copy it before
  // returning.
  write(part);
  WritePackedRest(write);
  part.clear();
  AppendPackedTail(&part);
  write(part);
}

void TCustomFTNMsg::WritePackedRest(const std::function<void(std::string_view)>& write) const {
  std::string_view rest = Body.Rest;
  // Rest holds no NUL when TakeText made it; one put there otherwise is
  // dropped like those of the other parts.
  for (size_t z; (z = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(z + 1))
    if (z > 0) write(rest.substr(0, z));
  if (!rest.empty()) write(rest);
}

void TCustomFTNMsg::SaveToStreamPacked(std::ostream& out) const {
  std::string s;
  AppendPacked(&s);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

void TCustomFTNMsg::LoadFromStream(std::istream& in) {
  char buf[TFTNMsgHeader::kSize];
  in.read(buf, sizeof buf);
  if (static_cast<size_t>(in.gcount()) != sizeof buf)
    throw TCorvaneError("Unable read message header", ErrorKind::kCorruption);
  Header = TFTNMsgHeader::DecodeFrom(buf);
  std::string text;
  // The text runs to the first NUL or to the end of the stream; a missing NUL is accepted.
  std::getline(in, text, '\0');
  Body.SetText(text);
}

void TCustomFTNMsg::LoadFromStreamPacked(std::istream&) {
  // Always throws kNotSupported.
  throw TCorvaneError("function LoadFromStreamPacked is not designed", ErrorKind::kNotSupported);
}

void TCustomFTNMsg::SaveToFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The file is truncated on open, and failures report errno.
  if (!out) throw ErrnoError("Unable create file '" + path + "'", errno);
  SaveToStream(out);
  out.flush();
  if (!out) throw ErrnoError("Unable write file '" + path + "'", errno);
}

void TCustomFTNMsg::LoadFromFile(const std::string& path) {
  // The message is cleared first, so a failed open leaves it empty.
  Clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ErrnoError("Unable open file '" + path + "'", errno);
  LoadFromStream(in);
}

}  // namespace corvane
