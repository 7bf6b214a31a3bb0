#include "comp/kwFTNPlus/kwBrelNNTPArticle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "comp/kwFTN/FTNDateTime.h"
#include "comp/kwFTN/bases/FTNDataSet.h"
#include "text/MimeEncode.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

// Calls f(line) for each line of a memo, split at CR LF, CR or LF; a final
// line end adds no empty line.
template <typename F>
void ForEachLineScalar(std::string_view text, F& f) {
  size_t b = 0;
  for (size_t i; (i = FindLineBreak(text, b)) != std::string_view::npos;) {
    f(text.substr(b, i - b));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    b = i + 1;
  }
  if (b < text.size()) f(text.substr(b));
}

#if defined(__x86_64__)
// The same, the line ends of 64 bytes found at once (AVX-512 BW): a text is
// read once, not once per line.
template <typename F>
__attribute__((target("avx512f,avx512bw"))) void ForEachLineAvx512(std::string_view text, F& f) {
  const char* p = text.data();
  const size_t n = text.size();
  const __m512i cr = _mm512_set1_epi8('\r'), lf = _mm512_set1_epi8('\n');
  size_t b = 0;
  for (size_t block = 0; block < n; block += 64) {
    const size_t left = n - block;
    const __mmask64 in = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(in, p + block);  // no read past the text
    uint64_t ends = _mm512_mask_cmpeq_epi8_mask(in, v, cr) | _mm512_mask_cmpeq_epi8_mask(in, v, lf);
    for (; ends != 0; ends &= ends - 1) {
      size_t i = block + static_cast<size_t>(__builtin_ctzll(ends));
      if (i < b) continue;  // the LF of a CR LF taken with its CR
      f(text.substr(b, i - b));
      if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') ++i;
      b = i + 1;
    }
  }
  if (b < n) f(text.substr(b));
}
#endif

template <typename F>
void ForEachLine(std::string_view text, F&& f) {
#if defined(__x86_64__)
  if (text.size() >= 64 && HasAvx512Bw()) return ForEachLineAvx512(text, f);
#endif
  ForEachLineScalar(text, f);
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 32 + 4);  // most texts fit without a regrowth
  ForEachLine(text, [&lines](std::string_view line) { lines.push_back(line); });
  return lines;
}

bool IsSeenByLine(std::string_view line) { return line.substr(0, 8) == "SEEN-BY:"; }
bool IsPathLine(std::string_view line) { return line.substr(0, 5) == "\x01PATH"; }
bool IsOriginLine(std::string_view line) { return line.substr(0, 10) == " * Origin:"; }

// `v` in decimal, as std::to_string writes it, without an allocation.
std::string_view DecimalText(int64_t v, char (&buf)[24]) {
  char* end = buf + sizeof buf;
  char* p = end;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return std::string_view(p, static_cast<size_t>(end - p));
}

// Indices, ascending, of the SEEN-BY and PATH lines after the origin line
// (the last one; all of them in a text without an origin line).
std::vector<size_t> RoutingLines(const std::vector<std::string_view>& lines) {
  std::vector<size_t> routing;
  routing.reserve(8);
  for (size_t i = lines.size(); i-- > 0;) {
    if (IsSeenByLine(lines[i]) || IsPathLine(lines[i]))
      routing.push_back(i);
    else if (IsOriginLine(lines[i]))
      break;
  }
  std::reverse(routing.begin(), routing.end());
  return routing;
}

std::string_view DropFinalColon(std::string_view name) {
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  return name;
}

// Kludges that shape other headers (or would contradict the MIME headers the
// gateway writes itself) are shown under X-FTN- names. `name` is without its
// final colon.
bool IsReservedRfcKludge(std::string_view name) {
  static constexpr std::string_view kReserved[] = {
      "RFC-Newsgroups", "RFC-Date",         "RFC-Lines",        "RFC-To",
      "RFC-Message-ID", "RFC-References",   "RFC-From",         "RFC-MIME-Version",
      "RFC-Content-Type", "RFC-Content-Transfer-Encoding",
  };
  for (std::string_view r : kReserved)
    if (SameTextAscii(name, r)) return true;
  return false;
}

// Empties `s` and makes room for `size` bytes, keeping the buffer unless it
// has grown far larger than that (one huge article is not kept for good).
void ReuseBuffer(std::string* s, size_t size) {
  if (s->capacity() > 2 * size + 64 * 1024) std::string().swap(*s);
  s->clear();
  s->reserve(size);
}

// Appends one header line: the parts, then CR LF. A CR, LF or NUL in a
// part (from a message field) becomes a blank: it can start no header.
void AddHeader(std::string* h, std::initializer_list<std::string_view> parts) {
  const size_t at = h->size();
  for (std::string_view p : parts) h->append(p);
  // Looked for first (one fast scan), replaced rarely.
  if (HasControlByte(std::string_view(*h).substr(at)))
    for (size_t i = at; i < h->size(); ++i) {
      char& c = (*h)[i];
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
  h->append("\r\n");
}

// Header lines written into a text.
class THeaderText {
 public:
  explicit THeaderText(std::string* out) : out_(out) {}
  void Line(std::initializer_list<std::string_view> parts) { AddHeader(out_, parts); }
  void Raw(std::string_view line) { out_->append(line); }

 private:
  std::string* out_;
};

// Header lines only measured: the size they would have written, for the
// overview's :bytes.
class THeaderSize {
 public:
  void Line(std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) size_ += p.size();
    size_ += 2;
  }
  void Raw(std::string_view line) { size_ += line.size(); }
  size_t Size() const { return size_; }

 private:
  size_t size_ = 0;
};

// Writes the kludge header of `kl`, which has a name: an RFC- kludge
// (other than the reserved ones) as the RFC header it carries, any other
// as X-FTN-<name>.
// A value with 8-bit bytes goes out as `encode` makes it (encoded words).
template <typename Sink>
void AddKludgeHeader(Sink& out, const TKludge& kl, const std::function<std::string(const std::string&)>& encode) {
  std::string_view name = DropFinalColon(kl.Name);
  std::string encoded;
  std::string_view value = kl.Value;
  for (char c : kl.Value)
    if ((static_cast<unsigned char>(c) & 0x80) != 0) {
      encoded = encode(HeaderSafe(kl.Value));
      value = encoded;
      break;
    }
  if (kl.Name.find("RFC-") != std::string::npos && !IsReservedRfcKludge(name))
    out.Line({name.substr(std::min<size_t>(4, name.size())), ": ", value});
  else
    out.Line({"X-FTN-", name, ": ", value});
}

uint32_t Fnv1a(std::initializer_list<std::string_view> parts) {
  uint32_t h = 2166136261u;
  for (auto p : parts) {
    for (char c : p) {
      h ^= static_cast<unsigned char>(c);
      h *= 16777619u;
    }
    h ^= 0xff;  // separator, so ("ab","c") and ("a","bc") differ
    h *= 16777619u;
  }
  return h;
}

std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// The message with its text recoded for the client.
TFTNArticleSource WithClientText(const TFTNArticleSource& msg) {
  TFTNArticleSource m = msg;
  RecodeByTable(&m.Text, *msg.TextTable);
  m.TextTable = nullptr;
  return m;
}

}  // namespace

std::string MailboxLocalPart(std::string_view name, char delimiter) {
  if (delimiter == '\0') delimiter = '.';
  std::string r;
  bool any = false;
  for (char c : TrimView(name)) {
    any = any || IsAsciiAlnum(c);
    if (!IsAsciiAlnum(c)) c = delimiter;
    // A dot may not begin or end the local part nor follow another dot:
    // "Ivan  Petrov" gives Ivan.Petrov, a name without ASCII letters noname.
    if (delimiter == '.' && c == '.' && (r.empty() || r.back() == '.')) continue;
    r.push_back(c);
  }
  if (delimiter == '.')
    while (!r.empty() && r.back() == '.') r.pop_back();
  return any ? r : std::string("noname");
}

std::string_view OriginAddress(std::string_view text) {
  // "... (2:5020/1042.7)" on the origin line (from the body's start when
  // there is none), looked for within 80 bytes and before its line end.
  size_t o = text.find("* Origin");
  std::string_view tail = text.substr(o == std::string_view::npos ? 0 : o, 80);
  size_t cr = tail.find('\r');
  tail = cr == std::string_view::npos ? std::string_view() : tail.substr(0, cr + 1);
  size_t open = tail.rfind('(');
  if (open == std::string_view::npos) return {};
  size_t close = tail.find(')', open);
  return close == std::string_view::npos ? std::string_view() : tail.substr(open + 1, close - open - 1);
}


TBrelArticleRenderer::TBrelArticleRenderer(std::string host_name, char name_delimiter, TTranslitMode mode,
                                           TRecodeLine recode_line)
    : host_(std::move(host_name)),
      delimiter_(name_delimiter == '\0' ? '.' : name_delimiter),
      mode_(mode),
      utf8_(mode == tmUtf8),
      recode_line_(std::move(recode_line)) {}

std::string TBrelArticleRenderer::AuthorAddress(const std::string& name, const TKludges& k,
                                                const std::string& from_field, bool name_encoded,
                                                std::string_view origin_address) const {
  std::string_view reply_addr = TrimView(k.ValueOf("REPLYADDR"));
  std::string_view rfc_from = reply_addr.empty() ? TrimView(k.ValueOf("RFC-From")) : std::string_view();
  if (reply_addr.empty() && !rfc_from.empty()) return std::string(rfc_from);
  std::string r;
  r.reserve(name.size() + from_field.size() + 64);
  if (name_encoded) {
    r.append(name);
  } else {
    r.push_back('"');
    r.append(name);
    r.push_back('"');
  }
  r.append(" <");
  if (!reply_addr.empty()) {
    size_t lt = reply_addr.find('<');
    size_t gt = lt == std::string_view::npos ? std::string_view::npos : reply_addr.find('>', lt);
    if (lt != std::string_view::npos && reply_addr.find('>') != std::string_view::npos)
      r.append(reply_addr.substr(lt + 1, (gt == std::string_view::npos ? reply_addr.size() : gt) - lt - 1));
    else
      r.append(reply_addr);
    r += '>';
    return r;
  }
  r += MailboxLocalPart(from_field, delimiter_);
  r += '@';
  std::string host = ExtractFTNAddr(TrimView(k.ValueOf("MSGID")));
  // Without a MSGID address the origin line's, else this server: never an
  // address without a domain.
  if (host.empty()) host = ExtractFTNAddr(origin_address);
  r += host.empty() ? host_ : host;
  r += '>';
  return r;
}

std::string TBrelArticleRenderer::Author(const TFTNArticleSource& msg, const TKludges& k) const {
  std::string plain = HeaderSafe(msg.From);
  // A quote or backslash would end the quoted name early.
  for (char& c : plain)
    if (c == '"' || c == '\\') c = '\'';
  std::string name = recode_line_(plain);
  std::string_view origin = OriginAddress(msg.Text);
  std::string recoded;
  if (msg.TextTable != nullptr) {
    recoded.assign(origin);
    RecodeByTable(&recoded, *msg.TextTable);
    origin = recoded;
  }
  return AuthorAddress(name, k, plain, name != plain, origin);
}

std::string TBrelArticleRenderer::DateOf(const TFTNArticleSource& msg, const TKludges& k) {
  std::string_view tzutc = k.ValueOf("TZUTC");
  std::string date = Rfc5322DateOfFtn(msg.FtscDate, tzutc);
  if (date.empty() && !msg.WrittenDate.empty()) date = Rfc5322DateOfFtn(msg.WrittenDate, tzutc);
  return date;
}

std::string TBrelArticleRenderer::ReferencesOf(const TKludges& k, int index) const {
  std::string_view reply = TrimView(k.ValueOf("REPLY"));
  if (reply.find(' ') == std::string_view::npos) return std::string();
  std::string parent = MSGID2MessageId(reply);
  return ancestors_ ? ancestors_(parent, index) : parent;
}

bool TBrelArticleRenderer::HasFullMsgId(const TKludges& k) {
  return TrimBlanks(k.ValueOf("MSGID")).find(' ') != std::string::npos;
}

std::string TBrelArticleRenderer::MessageIdOf(const TFTNArticleSource& msg, const TKludges& k) const {
  std::string_view msgid = TrimView(k.ValueOf("MSGID"));
  if (msgid.find(' ') != std::string_view::npos) return MSGID2MessageId(msgid);
  if (msg.TextTable != nullptr) return MessageIdOf(WithClientText(msg), k);
  std::string serial = Hex8(Fnv1a({msg.From, msg.Subj, msg.FtscDate, msg.Text}));
  if (msgid.empty()) {
    return MSGID2MessageId(std::string(OriginAddress(msg.Text)) + " " + serial);
  }
  return MSGID2MessageId(std::string(msgid) + " " + serial);
}

void TBrelArticleRenderer::FillOverview(const TFTNArticleSource& msg, TArticleHeader* h) const {
  FillOverview(msg, TKludges(msg.Kludges), h);
}

void TBrelArticleRenderer::FillFields(const TFTNArticleSource& msg, const TKludges& k, TArticleHeader* h) const {
  h->Subject = recode_line_(HeaderSafe(msg.Subj));
  h->From = Author(msg, k);
  h->Date = DateOf(msg, k);
  h->MessageId = MessageIdOf(msg, k);
  h->References = ReferencesOf(k, msg.Index);
}

void TBrelArticleRenderer::FillOverview(const TFTNArticleSource& msg, const TKludges& k, TArticleHeader* h) const {
  FillFields(msg, k, h);
  h->Xref.clear();
  if (!group_.empty()) {
    h->Xref.append(host_).append(" ").append(group_).append(":");
    AppendDecimal(&h->Xref, msg.Number);
  }
  if (msg.TextBytes >= 0) {
    // Only the stored sizes are known (no text loaded).
    h->Lines = msg.TextLines;
    h->Bytes = msg.TextBytes;
    return;
  }
  // The counts of the article as sent, without building its body: each
  // line measured as FillArticle would wrap it. The routing lines after
  // the last origin line become headers, not body lines.
  thread_local std::vector<std::string_view> routing;
  routing.clear();
  size_t lines = 0, bytes = 0, routing_lines = 0, routing_bytes = 0;
  ForEachLine(msg.Text, [&](std::string_view line) {
    size_t size = 0;
    const size_t n = FlowedLineSize(line, utf8_, &size);
    lines += n;
    bytes += size;
    // Routing and origin lines begin with 'S', ^A or a blank.
    const char first = line.empty() ? '\0' : line[0];
    if (first != 'S' && first != '\x01' && first != ' ') return;
    if (IsSeenByLine(line) || IsPathLine(line)) {
      routing.push_back(line);
      routing_lines += n;
      routing_bytes += size;
    } else if (IsOriginLine(line)) {
      routing.clear();
      routing_lines = routing_bytes = 0;
    }
  });
  lines -= routing_lines;
  bytes -= routing_bytes;
  // The header block measured as FillArticle writes it, without writing it.
  THeaderSize headers;
  WriteHeaders(msg, k, group_, *h, lines, routing, headers);
  h->Lines = static_cast<int32_t>(std::min<size_t>(lines, INT32_MAX));
  h->Bytes = static_cast<int32_t>(std::min<size_t>(headers.Size() + 2 + bytes, INT32_MAX));
}

void TBrelArticleRenderer::FillArticle(const TFTNArticleSource& msg, const std::string& newsgroup,
                                       TNNTPArticle* a) const {
  FillArticle(msg, TKludges(msg.Kludges), newsgroup, a);
}

void TBrelArticleRenderer::FillArticle(const TFTNArticleSource& msg, const TKludges& k, const std::string& newsgroup,
                                       TNNTPArticle* a) const {
  if (msg.TextTable != nullptr) return FillArticle(WithClientText(msg), k, newsgroup, a);
  const std::vector<std::string_view> lines = SplitLines(msg.Text);
  // SEEN-BY and PATH lines after the origin line become headers.
  const std::vector<size_t> routing_at = RoutingLines(lines);

  // The body first: its line count goes into the headers. Each line ended
  // by CR LF, long ones wrapped as format=flowed.
  std::string& b = a->Body;
  ReuseBuffer(&b, msg.Text.size() + msg.Text.size() / 32 + 2 * lines.size());
  size_t body_lines = 0;
  std::vector<std::string_view> routing;
  routing.reserve(routing_at.size());
  auto next_routing = routing_at.begin();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (next_routing != routing_at.end() && *next_routing == i) {
      routing.push_back(lines[i]);
      ++next_routing;
      continue;
    }
    body_lines += AppendFlowedLine(lines[i], utf8_, &b);
  }

  // A session renders one article after the other into the same buffers.
  std::string& h = a->Headers;
  ReuseBuffer(&h, 1024 + msg.Kludges.size() + 2 * msg.Subj.size());
  TArticleHeader fields;
  FillFields(msg, k, &fields);
  a->MessageId = fields.MessageId;
  AppendHeaders(msg, k, newsgroup, fields, body_lines, routing, &h);
  a->Number = msg.Number;
}

void TBrelArticleRenderer::AppendHeaders(const TFTNArticleSource& msg, const TKludges& k, const std::string& newsgroup,
                                         const TArticleHeader& f, size_t body_lines,
                                         const std::vector<std::string_view>& routing, std::string* out) const {
  THeaderText text(out);
  WriteHeaders(msg, k, newsgroup, f, body_lines, routing, text);
}

template <typename Sink>
void TBrelArticleRenderer::WriteHeaders(const TFTNArticleSource& msg, const TKludges& k, const std::string& newsgroup,
                                        const TArticleHeader& f, size_t body_lines,
                                        const std::vector<std::string_view>& routing, Sink& h) const {
  std::string_view rfc_path = TrimView(k.ValueOf("RFC-Path"));
  h.Line({"Path: ", host_, "!", rfc_path.empty() ? std::string_view("not-for-mail") : rfc_path});
  h.Raw("Distribution: fido7\r\n");
  h.Line({"From: ", f.From});
  h.Line({"X-Comment-To: ", recode_line_(HeaderSafe(msg.To))});
  h.Line({"Newsgroups: ", newsgroup});
  h.Line({"Subject: ", f.Subject});
  h.Line({"Message-ID: ", f.MessageId});
  if (!f.Date.empty()) h.Line({"Date: ", f.Date});
  h.Line({"X-FTN-Date: ", msg.FtscDate.empty() ? msg.WrittenDate : msg.FtscDate});
  if (!f.References.empty()) h.Line({"References: ", f.References});
  char number[24];
  h.Line({"Lines: ", DecimalText(static_cast<int64_t>(body_lines), number)});
  h.Line({"Xref: ", host_, " ", newsgroup, ":", DecimalText(msg.Number, number)});
  for (std::string_view line : routing) {
    if (IsSeenByLine(line))
      h.Line({"X-FTN-SEEN-BY:", line.substr(8)});
    else
      h.Line({"X-FTN-PATH:", line.substr(std::min<size_t>(6, line.size()))});
  }
  bool first = true;
  for (const TKludge& kl : k) {
    if (kl.Name.empty()) continue;
    // The first kludge header is left out when it mentions a path (the
    // Path header above already carries an RFC-Path).
    if (first) {
      first = false;
      thread_local std::string line;
      line.clear();
      THeaderText text(&line);
      AddKludgeHeader(text, kl, recode_line_);
      if (LowerCase1251(line).find("path") == std::string::npos) h.Raw(line);
      continue;
    }
    AddKludgeHeader(h, kl, recode_line_);
  }
  h.Raw("MIME-Version: 1.0\r\n");
  h.Line({"Content-Type: text/plain; charset=", CharsetOfTranslit(mode_), "; format=flowed; delsp=no"});
  h.Raw("Content-Transfer-Encoding: 8bit\r\n");
}

}  // namespace corvane
