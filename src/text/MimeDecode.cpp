/*
 * Turns a parsed Internet mail into headers and body text in one target charset. Decode converts
 * each header line, decoding RFC 2047 words in address and subject headers and reading raw 8-bit
 * bytes in the message's charset or the fallback. It also rewrites Content-Type and
 * Content-Transfer-Encoding to describe the result. The body then goes to WalkPart, which splits
 * multiparts at their boundaries, recurses, picks one alternative and hands text parts to
 * AppendText. AppendText undoes the transfer encoding, unflows format=flowed text, strips HTML and
 * converts the charset; any other part becomes a one-line notice. All conversion goes through the
 * shared converters of CharsetConverter, and the decoder keeps only its two charset names.
 */
#include "text/MimeDecode.h"

#include <cstdint>
#include <cstdio>

#include "platform/Error.h"
#include "text/Charset.h"
#include "text/Encoders.h"
#include "text/TextUtil.h"

namespace corvane {

namespace {

// Nesting deeper than this is not a mail client's doing; the rest is listed
// as attachments.
constexpr int kMaxDepth = 16;

// Returns -1 for a non-hex character, so callers check both digits before combining them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Catches text labelled us-ascii that holds 8-bit bytes; such text is then read in the fallback
// charset.
bool HasHighBit(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// The lines of `text` split at LF (a CR before it dropped); a final line
// end gives no empty last line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // The loop stops once pos reaches the end, so "a\r\n\nb\n" gives "a", "" and "b", with no empty
  // fourth line.
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

// Removes every trailing CR and LF, so trailing empty lines are removed too.
void TrimLineEnds(std::string* s) {
  while (!s->empty() && (s->back() == '\r' || s->back() == '\n')) s->pop_back();
}

void AppendUtf8(uint32_t cp, std::string* out) {
  // NUL, surrogates and values past 0x10FFFF have no place in UTF-8 text and become "?".
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = '?';
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// "%XX" escapes of an RFC 2231 value.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it is. "%D0%9F" gives the bytes 0xD0 0x9F.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Header lines of a part, unfolded: a line that begins with a blank
// continues the one before it.
void SplitPart(std::string_view text, std::vector<std::string>* headers, std::string_view* body) {
  // The first empty line ends the headers, and the body is everything after it. Without such a
  // line, every line is a header and the body is empty. A continuation line keeps its leading
  // blank, and one that comes before any header starts a header of its own.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !headers->empty())
      headers->back().append(line);
    else
      headers->emplace_back(line);
  }
  *body = text.substr(pos);
}

std::string HeaderValue(const std::vector<std::string>& headers, std::string_view name) {
  // The name must be followed directly by ":" and matches in any letter case. The first match
  // wins, blanks around the value are trimmed, and "" means the header is absent.
  for (const std::string& h : headers)
    if (h.size() > name.size() && h[name.size()] == ':' && StartsWithAsciiNoCase(h, name))
      return TrimBlanks(std::string_view(h).substr(name.size() + 1));
  return std::string();
}

// "type/subtype" of a Content-Type value, lower case.
std::string MediaType(std::string_view content_type) {
  // Parameters are cut off at the first ";": " Text/HTML; charset=utf-8" gives "text/html".
  return LowerAscii(TrimView(content_type.substr(0, content_type.find(';'))));
}

std::string GroupDigits(uint64_t n) {
  // A comma goes before each digit that has a multiple of three digits after it: 1234567 gives
  // "1,234,567".
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool IsAddressHeader(std::string_view name) {
  for (std::string_view h : {"From", "To", "Cc", "Reply-To"})
    if (SameTextAscii(name, h)) return true;
  return false;
}

// Only these headers are searched for encoded words; the values of all other headers are converted
// as raw bytes.
bool IsEncodedWordHeader(std::string_view name) {
  return IsAddressHeader(name) || SameTextAscii(name, "Subject") || SameTextAscii(name, "X-Comment-To");
}

// One RFC 2047 encoded word "=?charset?X?text?=" at v[pos]. `*next_close`
// caches where the next "?=" is, so that a value full of "=?" is searched
// for it once, not once per "=?" (start it at 0).
bool ParseEncodedWord(std::string_view v, size_t pos, std::string* charset, std::string* bytes, size_t* end,
                      size_t* next_close) {
  // RFC 2047 allows 75 characters a word; longer ones are taken up to these.
  constexpr size_t kMaxCharset = 64, kMaxText = 4096;
  // The charset must be non-empty and end within kMaxCharset characters after "=?". It must be
  // followed by a one-letter encoding and "?".
  if (v.substr(pos, 2) != "=?") return false;
  size_t q1 = v.substr(0, pos + 2 + kMaxCharset).find('?', pos + 2);
  if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 3 >= v.size() || v[q1 + 2] != '?') return false;
  const char enc = AsciiUpper(v[q1 + 1]);
  if (enc != 'B' && enc != 'Q') return false;
  // The cached "?=" is searched again only when it lies before this word's text. Once no "?=" is
  // left it stays npos, so every later candidate fails at once.
  if (*next_close != std::string_view::npos && *next_close < q1 + 3) *next_close = v.find("?=", q1 + 3);
  const size_t close = *next_close;
  // A text longer than kMaxText between "?X?" and "?=" is refused, not decoded.
  if (close == std::string_view::npos || close - (q1 + 3) > kMaxText) return false;
  std::string_view cs = v.substr(pos + 2, q1 - pos - 2);
  std::string_view text = v.substr(q1 + 3, close - q1 - 3);
  for (char c : cs)
    if (IsBlankOrControl(c)) return false;
  // A blank inside the text means the "?=" found belongs to something else, so this is no word.
  if (text.find_first_of(" \t") != std::string_view::npos) return false;
  *charset = std::string(cs.substr(0, cs.find('*')));  // RFC 2231 language suffix
  if (enc == 'B') {
    *bytes = Base64Decode(text);
    if (bytes->empty() && !text.empty()) *bytes = DecodeBase64Text(text);
  } else {
    bytes->clear();
    // In Q encoding "_" is a space and "=XX" is one byte, so "=?koi8-r?Q?a_=F0?=" gives charset
    // "koi8-r" and the bytes "a", space, 0xF0. A "=" without two hex digits is kept.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        *bytes += ' ';
      } else if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
        *bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
      } else {
        *bytes += text[i];
      }
    }
  }
  *end = close + 2;
  return true;
}

struct TNamedEntity {
  std::string_view name;
  uint32_t cp;
};
// Names match case-sensitively. "nbsp" becomes a plain space, which is appended as it is, outside
// the blank collapsing.
constexpr TNamedEntity kEntities[] = {
    {"amp", '&'},     {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", ' '},    {"laquo", 0xAB},   {"raquo", 0xBB},   {"mdash", 0x2014}, {"ndash", 0x2013},
    {"hellip", 0x2026}, {"copy", 0xA9},  {"reg", 0xAE},     {"trade", 0x2122}, {"bull", 0x2022},
    {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"bdquo", 0x201E},
    {"euro", 0x20AC}, {"deg", 0xB0},     {"middot", 0xB7},  {"times", 0xD7},
};

// A character reference at html[pos] ("&amp;", "&#1055;", "&#x41F;"):
// appends its UTF-8 form and returns the length taken, or 0.
size_t CharacterReference(std::string_view html, size_t pos, std::string* out) {
  // The ";" must come within 12 characters of the "&". Otherwise nothing is taken, and the caller
  // copies the "&" as text.
  size_t semi = html.find(';', pos);
  if (semi == std::string_view::npos || semi - pos > 12) return 0;
  std::string_view ref = html.substr(pos + 1, semi - pos - 1);
  if (ref.size() >= 2 && ref[0] == '#') {
    uint32_t cp = 0;
    bool hex = ref[1] == 'x' || ref[1] == 'X';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    for (char c : digits) {
      int d = hex ? HexValue(c) : (IsAsciiDigit(c) ? c - '0' : -1);
      // The loop stops once the value has passed 0x10FFFF before the next digit, so the
      // accumulator cannot overflow. A value that passes this check but is not a valid code point
      // is written as "?" by AppendUtf8.
      if (d < 0 || cp > 0x10FFFF) return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    AppendUtf8(cp, out);
    // The whole reference is consumed: "&#1055;" and "&#x41F;" both append U+041F and return 7.
    return semi - pos + 1;
  }
  for (const TNamedEntity& e : kEntities)
    if (ref == e.name) {
      AppendUtf8(e.cp, out);
      return semi - pos + 1;
    }
  return 0;
}

bool IsBreakTag(std::string_view tag) {
  // Tag names arrive in lower case, so an exact comparison is enough.
  static constexpr std::string_view kTags[] = {"br", "p", "div", "tr", "li", "ul", "ol", "table",
                                               "blockquote", "pre", "h1", "h2", "h3", "h4", "h5",
                                               "h6", "hr", "dt", "dd"};
  for (std::string_view t : kTags)
    if (tag == t) return true;
  return false;
}

}  // namespace

// Undoes quoted-printable. "=XX" becomes one byte, a "=" at a line end joins that line to the
// next, and any other "=" is kept. So "caf=C3=A9=\r\nx" gives "caf", 0xC3, 0xA9, "x".
std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '=') {
      out += c;
      continue;
    }
    // A soft line break: "=", maybe blanks a sender left, then the line end.
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && (text[j] == '\r' || text[j] == '\n')) {
      // A CRLF after the soft break is consumed as one line end.
      if (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ++j;
      i = j;
      continue;
    }
    if (j == text.size()) break;  // "=" at the very end: a soft break
    if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Decodes base64 bodies leniently. The first "=" ends the data, and any byte outside the alphabet
// (line ends, blanks, junk) is skipped. So "TWFu\r\nTQ" decodes to "ManM".
std::string DecodeBase64Text(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '=') break;
    if (IsAsciiAlnum(c) || c == '+' || c == '/') clean += c;
  }
  if (clean.size() % 4 == 1) clean.pop_back();  // a lone sextet holds no byte
  return Base64Decode(clean);
}

// Joins format=flowed lines (RFC 3676). A line ending in a space continues into the next line of
// the same quote depth, and the quote marks of a paragraph are written once: "> Hello \r\n>
// world\r\n" becomes "> Hello world\r\n".
std::string UnflowText(std::string_view text, bool delsp) {
  std::string out;
  out.reserve(text.size());
  bool open = false;  // the paragraph in `out` goes on with the next line
  size_t open_depth = 0;
  for (std::string_view line : SplitLines(text)) {
    size_t depth = 0;
    while (depth < line.size() && line[depth] == '>') ++depth;
    std::string_view content = line.substr(depth);
    if (!content.empty() && content[0] == ' ') content.remove_prefix(1);  // stuffing
    // The signature separator "-- " ends in a space but never flows.
    const bool flowed = !content.empty() && content.back() == ' ' && content != "-- ";
    if (open && depth != open_depth) out += "\r\n";  // the quote level changed: the paragraph ends
    if (!open || depth != open_depth) {
      // A new paragraph gets its depth in ">" and one blank before non-empty content. Joined lines
      // get no prefix.
      out.append(depth, '>');
      if (depth > 0 && !content.empty()) out += ' ';
    }
    // With delsp=yes the trailing space is only a marker and is removed, so a word split across
    // lines is joined without a gap.
    if (flowed && delsp) content.remove_suffix(1);
    out.append(content);
    open = flowed;
    open_depth = depth;
    if (!flowed) out += "\r\n";
  }
  // A flowed last line still ends its paragraph.
  if (open) out += "\r\n";
  return out;
}

// Renders HTML as plain text in two passes. The first strips tags into `text` with "\n" breaks and
// collapsed blanks. The second trims lines, squeezes runs of empty lines and writes CRLF.
// Character references are appended as UTF-8, so the input is expected in UTF-8.
std::string HtmlToText(std::string_view html) {
  std::string text;  // with "\n" line breaks, blanks collapsed
  text.reserve(html.size());
  bool pre = false;
  auto blank = [&] {
    // A blank is never added at the start of a line or after another blank, so any run of
    // whitespace collapses to one blank.
    if (!text.empty() && text.back() != ' ' && text.back() != '\n') text += ' ';
  };
  auto newline = [&] {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text += '\n';
  };
  for (size_t i = 0; i < html.size();) {
    char c = html[i];
    if (c == '<') {
      if (html.substr(i, 4) == "<!--") {
        size_t e = html.find("-->", i + 4);
        // An unclosed comment hides the rest of the input.
        i = e == std::string_view::npos ? html.size() : e + 3;
        continue;
      }
      size_t e = html.find('>', i + 1);
      // A "<" with no ">" after it ends the conversion, and everything after it is dropped.
      if (e == std::string_view::npos) break;
      std::string_view tag = html.substr(i + 1, e - i - 1);
      bool closing = !tag.empty() && tag[0] == '/';
      if (closing) tag.remove_prefix(1);
      size_t n = 0;
      while (n < tag.size() && IsAsciiAlnum(tag[n])) ++n;
      const std::string name = LowerAscii(tag.substr(0, n));
      i = e + 1;
      // The content of script, style and title is skipped up to the next "</" followed by the same
      // name in any letter case. When none comes, it is skipped to the end.
      if (!closing && (name == "script" || name == "style" || name == "title")) {
        size_t close = html.find("</", i);
        while (close != std::string_view::npos && !StartsWithAsciiNoCase(html.substr(close + 2), name))
          close = html.find("</", close + 2);
        i = close == std::string_view::npos ? html.size() : close;
        continue;
      }
      // Inside pre, whitespace is kept as written, and a CR becomes a line break.
      if (name == "pre") pre = !closing;
      if (name == "li") {
        if (!closing) {
          // An opening li starts a line with a "* " bullet; a closing li adds nothing.
          newline();
          text += "* ";
        }
      } else if (IsBreakTag(name)) {
        newline();
      } else if (name == "td" || name == "th") {
        // Table cells are separated by one blank.
        blank();
      }
      continue;
    }
    if (c == '&') {
      // An "&" that starts no known reference falls through and is copied as text.
      if (size_t n = CharacterReference(html, i, &text)) {
        i += n;
        continue;
      }
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (pre)
        text += c == '\r' ? '\n' : c;
      else
        blank();
      ++i;
      continue;
    }
    text += c;
    ++i;
  }
  // Lines trimmed, at most one empty line in a row, none at either end.
  std::string out;
  int empty_run = 0;
  for (std::string_view line : SplitLines(text)) {
    // Trimming is skipped for every line when a pre was still open at the end of the input.
    std::string_view t = pre ? line : TrimView(line);
    if (t.empty()) {
      ++empty_run;
      continue;
    }
    // A run of empty lines between two text lines becomes one empty line; runs at the start or end
    // leave nothing.
    if (!out.empty()) out += empty_run > 0 ? "\r\n\r\n" : "\r\n";
    empty_run = 0;
    out.append(t);
  }
  if (!out.empty()) out += "\r\n";
  return out;
}

// Reads one parameter of a header value such as "attachment; filename=a.txt". Pairs are read after
// the first ";", names match in any letter case, quoted values lose their quotes and backslash
// escapes, and "" means not found. RFC 2231 forms win over the plain one. Their sections are
// joined in the order they appear, and `charset`, when given, receives the charset of the first
// encoded section.
std::string MimeParameter(std::string_view value, std::string_view name, std::string* charset) {
  std::string plain, extended;
  bool have_plain = false, have_extended = false;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string_view key = TrimView(value.substr(pos, eq - pos));
    pos = eq + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    std::string v;
    if (pos < value.size() && value[pos] == '"') {
      for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        v += value[pos];
      }
      // Anything between the closing quote and the next ";" is ignored.
      pos = value.find(';', pos);
    } else {
      size_t semi = value.find(';', pos);
      v = TrimBlanks(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      pos = semi;
    }
    if (SameTextAscii(key, name)) {
      // When a plain parameter repeats, the last one wins.
      plain = v;
      have_plain = true;
    } else if (StartsWithAsciiNoCase(key, name) && key.size() > name.size() && key[name.size()] == '*') {
      // RFC 2231: name*=cs'lang'%XX, or sections name*0*=cs'lang'.. name*1*=..
      std::string_view suffix = key.substr(name.size());  // "*", "*0", "*0*", "*1" ...
      const bool encoded = suffix.back() == '*';
      const bool first = suffix == "*" || suffix == "*0" || suffix == "*0*";
      // Only the first section carries "cs'lang'". "filename*=utf-8''%D0%9F.txt" sets charset to
      // "utf-8" and gives the bytes 0xD0 0x9F followed by ".txt".
      if (encoded && first) {
        size_t q1 = v.find('\'');
        size_t q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
        if (q2 != std::string::npos) {
          if (charset) *charset = v.substr(0, q1);
          v = v.substr(q2 + 1);
        }
      }
      extended += encoded ? PercentDecode(v) : v;
      have_extended = true;
    }
  }
  if (have_extended) return extended;
  return have_plain ? plain : std::string();
}

// ---- decoder ----

struct TMimeDecoder::TPart {
  // These are the unfolded header lines. `body` views the caller's message text, so a part is
  // valid only while that text lives.
  std::vector<std::string> headers;
  std::string_view body;
};

TMimeDecoder::TMimeDecoder(std::string_view fallback_charset, std::string_view target_charset)
    : fallback_(CanonicalCharset(fallback_charset)), target_(CanonicalCharset(target_charset)) {
  // An unknown fallback charset is read as us-ascii. An unknown target cannot be written, so it
  // throws.
  if (fallback_.empty()) fallback_ = "us-ascii";
  if (target_.empty())
    throw TCorvaneError("Unknown charset " + std::string(target_charset), ErrorKind::kInvalidArgument);
}

std::string TMimeDecoder::ToTarget(std::string_view text, std::string_view charset) const {
  std::string cs = CanonicalCharset(charset);
  // A text that names no charset we know, or claims plain ASCII while it
  // holds 8-bit bytes, is in the writer's own charset.
  if (cs.empty() || (cs == "us-ascii" && HasHighBit(text))) cs = fallback_;
  // The converter comes from the shared cache, so repeated calls for one pair build it only once.
  return CharsetConverter(cs, target_).Convert(text);
}

std::string TMimeDecoder::DecodeHeaderValue(std::string_view value, std::string_view raw_charset) const {
  return DecodeWords(value, raw_charset, false);
}

std::string TMimeDecoder::DecodeWords(std::string_view value, std::string_view raw_charset, bool address) const {
  // Text outside encoded words is read in `raw_charset`, or in the fallback charset when none is
  // given.
  const std::string raw = raw_charset.empty() ? fallback_ : std::string(raw_charset);
  std::string out, run, run_charset;  // bytes of one charset not yet converted
  // Pieces of one charset are gathered and converted together, so a multibyte character split
  // across two adjacent encoded words is joined before conversion. The first call only flushes an
  // empty run.
  auto add = [&](std::string_view bytes, const std::string& cs) {
    if (cs != run_charset) {
      out += ToTarget(run, run_charset);
      run.clear();
      run_charset = cs;
    }
    run.append(bytes);
  };
  size_t i = 0, next_close = 0;
  bool after_word = false;
  while (i < value.size()) {
    std::string cs, bytes;
    size_t end;
    if (value[i] == '=' && ParseEncodedWord(value, i, &cs, &bytes, &end, &next_close)) {
      // In address headers, ",", "<" and ">" from a decoded name become blanks, so the name cannot
      // change how the address list is read.
      if (address)
        for (char& c : bytes)
          if (c == ',' || c == '<' || c == '>') c = ' ';
      add(bytes, cs.empty() ? raw : cs);
      i = end;
      after_word = true;
      continue;
    }
    if (after_word && (value[i] == ' ' || value[i] == '\t')) {
      // Blanks between two encoded words belong to neither.
      size_t j = i;
      while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
      // The blanks are dropped only when a valid encoded word follows; otherwise they are kept as
      // plain text.
      if (j < value.size() && value[j] == '=' && ParseEncodedWord(value, j, &cs, &bytes, &end, &next_close)) {
        i = j;
        continue;
      }
    }
    // Plain text runs up to the next "=?". Searching from i + 1 lets a "=?" that did not parse be
    // taken as text.
    size_t next = value.find("=?", i + 1);
    if (next == std::string_view::npos) next = value.size();
    add(value.substr(i, next - i), raw);
    i = next;
    after_word = false;
  }
  out += ToTarget(run, run_charset);
  return out;
}

TDecodedMessage TMimeDecoder::Decode(const std::vector<std::string>& headers, std::string_view body) const {
  TDecodedMessage m;
  TPart top{headers, body};
  const std::string content_type = HeaderValue(headers, "Content-Type");
  const std::string cte = HeaderValue(headers, "Content-Transfer-Encoding");
  // A message counts as MIME when either header is present.
  m.Mime = !content_type.empty() || !cte.empty();

  // Raw 8-bit bytes in headers: the message's own charset when it names one.
  std::string raw_charset = CanonicalCharset(MimeParameter(content_type, "charset"));
  // Raw 8-bit header bytes are read in the declared charset of the message, unless that charset is
  // missing, unknown or us-ascii.
  if (raw_charset.empty() || raw_charset == "us-ascii") raw_charset = fallback_;

  for (const std::string& line : headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // A line without a colon is converted whole.
      m.Headers.push_back(ToTarget(line, raw_charset));
      continue;
    }
    std::string_view name = TrimView(std::string_view(line).substr(0, colon));
    std::string_view value = std::string_view(line).substr(colon + 1);
    std::string decoded;
    if (m.Mime && SameTextAscii(name, "Content-Type")) {
      // What the FTN text now is.
      decoded = " text/plain; charset=" + target_;
    } else if (m.Mime && SameTextAscii(name, "Content-Transfer-Encoding")) {
      // The body is decoded from its transfer encoding, so the header now says 8bit.
      decoded = " 8bit";
    } else if (IsEncodedWordHeader(name)) {
      decoded = DecodeWords(value, raw_charset, IsAddressHeader(name));
    } else {
      decoded = ToTarget(value, raw_charset);
    }
    m.Headers.push_back(line.substr(0, colon + 1) + decoded);
  }

  if (!m.Mime) {
    // Without MIME headers the body is one text in the fallback charset, and no final line end is
    // added.
    m.Body = ToTarget(body, fallback_);
    return m;
  }
  WalkPart(top, 0, &m.Body);
  // A non-empty MIME body ends with one CRLF.
  if (!m.Body.empty()) m.Body += "\r\n";
  return m;
}

TDecodedMessage TMimeDecoder::DecodeOwned(const std::vector<std::string>& headers, std::string body) const {
  // A MIME body has to be parsed, so it goes through Decode as a view.
  if (!HeaderValue(headers, "Content-Type").empty() || !HeaderValue(headers, "Content-Transfer-Encoding").empty())
    return Decode(headers, body);
  // Decode with an empty body yields the converted headers. The moved-in body then replaces the
  // empty Body and is converted in its own buffer.
  TDecodedMessage m = Decode(headers, std::string_view());
  m.Body = std::move(body);
  // As ToTarget does for the fallback charset.
  std::string cs = CanonicalCharset(fallback_);
  if (cs.empty()) cs = fallback_;
  CharsetConverter(cs, target_).ConvertInPlace(&m.Body);
  return m;
}

void TMimeDecoder::WalkPart(const TPart& part, int depth, std::string* out) const {
  const std::string content_type = HeaderValue(part.headers, "Content-Type");
  // A part without Content-Type is plain text.
  std::string type = content_type.empty() ? "text/plain" : MediaType(content_type);
  const std::string disposition = MediaType(HeaderValue(part.headers, "Content-Disposition"));
  // Chunks lose their trailing line ends, empty chunks are dropped, and the rest are separated by
  // one empty line.
  auto add = [&](std::string chunk) {
    TrimLineEnds(&chunk);
    if (chunk.empty()) return;
    if (!out->empty()) *out += "\r\n\r\n";
    *out += chunk;
  };

  // Past kMaxDepth a multipart is not opened, and it falls through to the attachment notice.
  if (type.starts_with("multipart/") && depth < kMaxDepth) {
    const std::string boundary = MimeParameter(content_type, "boundary");
    std::vector<TPart> parts;
    if (!boundary.empty()) {
      const std::string dash = "--" + boundary;
      size_t pos = 0;
      size_t start = std::string_view::npos;  // where the current part's text begins
      while (pos <= part.body.size()) {
        size_t lf = part.body.find('\n', pos);
        size_t end = lf == std::string_view::npos ? part.body.size() : lf;
        std::string_view line = part.body.substr(pos, end - pos);
        // A delimiter is "--boundary" with nothing left after trimming but "" or "--". A longer
        // boundary that begins with this one therefore does not match.
        if (line.starts_with(dash)) {
          std::string_view rest = TrimView(line.substr(dash.size()));
          if (rest.empty() || rest == "--") {
            // Text before the first delimiter has no start yet, so it is dropped as preamble.
            if (start != std::string_view::npos) {
              // The line end before the boundary belongs to the boundary.
              size_t stop = pos;
              if (stop > start && part.body[stop - 1] == '\n') --stop;
              if (stop > start && part.body[stop - 1] == '\r') --stop;
              TPart p;
              SplitPart(part.body.substr(start, stop - start), &p.headers, &p.body);
              parts.push_back(std::move(p));
            }
            start = lf == std::string_view::npos ? part.body.size() : lf + 1;
            if (rest == "--") {
              // After the closing delimiter, the epilogue is ignored.
              start = std::string_view::npos;
              break;
            }
          }
        }
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
      }
      if (start != std::string_view::npos && start < part.body.size()) {
        // A last part whose closing boundary never came.
        TPart p;
        SplitPart(part.body.substr(start), &p.headers, &p.body);
        parts.push_back(std::move(p));
      }
    }
    if (type == "multipart/alternative" && !parts.empty()) {
      // The plain text alternative; else one that holds it, else the HTML one.
      const TPart* best = nullptr;
      int best_rank = 0;
      for (const TPart& p : parts) {
        std::string ct = HeaderValue(p.headers, "Content-Type");
        std::string t = ct.empty() ? "text/plain" : MediaType(ct);
        // Plain text ranks 3, a nested multipart 2, HTML 1 and anything else 0. The first part of
        // the highest rank wins, and when all rank 0 the first part is used, so [text/html,
        // text/plain] picks the plain one.
        int rank = t == "text/plain" ? 3 : t.starts_with("multipart/") ? 2 : t == "text/html" ? 1 : 0;
        if (rank > best_rank) {
          best = &p;
          best_rank = rank;
        }
      }
      WalkPart(best ? *best : parts.front(), depth + 1, out);
      return;
    }
    // A multipart without a boundary, or without delimiter lines, has no parts and adds nothing.
    for (const TPart& p : parts) WalkPart(p, depth + 1, out);
    return;
  }

  // Text parts are shown unless they are marked as attachments; an inline or missing disposition
  // counts as shown.
  if ((type == "text/plain" || type == "text/html") && disposition != "attachment") {
    std::string text;
    AppendText(part, &text);
    add(std::move(text));
    return;
  }

  // Anything else is named, not carried.
  std::string charset;
  std::string name = MimeParameter(HeaderValue(part.headers, "Content-Disposition"), "filename", &charset);
  if (name.empty()) name = MimeParameter(content_type, "name", &charset);
  // An RFC 2231 name is converted from its declared charset. A plain name may still hold encoded
  // words, so it goes through DecodeHeaderValue.
  if (!charset.empty())
    name = ToTarget(name, charset);
  else if (!name.empty())
    name = DecodeHeaderValue(name);
  if (name.empty()) name = type;
  const std::string cte = LowerAscii(HeaderValue(part.headers, "Content-Transfer-Encoding"));
  // The size given is that of the decoded content. A 1234-byte part reads "[attachment a.pdf,
  // 1,234 bytes, not carried]", and exactly one byte takes the singular.
  uint64_t size = part.body.size();
  if (cte == "base64")
    size = DecodeBase64Text(part.body).size();
  else if (cte == "quoted-printable")
    size = DecodeQuotedPrintable(part.body).size();
  add("[attachment " + name + ", " + GroupDigits(size) + (size == 1 ? " byte" : " bytes") + ", not carried]");
}

void TMimeDecoder::AppendText(const TPart& part, std::string* out) const {
  const std::string content_type = HeaderValue(part.headers, "Content-Type");
  const std::string cte = LowerAscii(HeaderValue(part.headers, "Content-Transfer-Encoding"));
  std::string bytes;
  // The transfer encoding is undone before the charset is looked at, because the charset describes
  // the decoded bytes.
  if (cte == "base64")
    bytes = DecodeBase64Text(part.body);
  else if (cte == "quoted-printable")
    bytes = DecodeQuotedPrintable(part.body);
  else
    bytes = std::string(part.body);  // 7bit, 8bit, binary or none

  std::string charset = CanonicalCharset(MimeParameter(content_type, "charset"));
  // As in ToTarget, a missing charset, or us-ascii over 8-bit bytes, means the fallback charset.
  if (charset.empty() || (charset == "us-ascii" && HasHighBit(bytes))) charset = fallback_;
  // Unflowing runs on the bytes before conversion and looks only at ">" and blanks.
  if (SameTextAscii(MimeParameter(content_type, "format"), "flowed"))
    bytes = UnflowText(bytes, SameTextAscii(MimeParameter(content_type, "delsp"), "yes"));
  // HTML is converted to UTF-8 first because HtmlToText writes character references in UTF-8. The
  // result is then converted from UTF-8 to the target.
  if (MediaType(content_type) == "text/html")
    *out += ToTarget(HtmlToText(CharsetConverter(charset, "utf-8").Convert(bytes)), "utf-8");
  else
    *out += WithCrLf(ToTarget(bytes, charset));
}

}  // namespace corvane
