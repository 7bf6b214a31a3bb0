/*
 * Converts text between a fixed set of Cyrillic and Latin 8-bit charsets and UTF-8, using iconv
 * only to build lookup tables. A charset label is folded and mapped to a MIME name, and that name
 * indexes the iconv name and the CHRS kludge value. A TCharsetConverter built for one pair
 * precomputes the output for every source byte, or, for a UTF-8 source, for every code point below
 * 0x800. Higher code points are filled in lazily under a mutex. Characters the target lacks become
 * iconv's transliteration or "?". CharsetConverter caches one converter per canonical pair for the
 * life of the process and hands out references to it.
 */
#include "text/Charset.h"

#include <iconv.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/Error.h"

namespace corvane {

namespace {

struct TCharsetName {
  const char* key;    // label upper-cased, without '-', '_', quotes and blanks
  const char* mime;   // the name we write into MIME headers
};

// Labels we accept, folded as FoldLabel does.
constexpr TCharsetName kLabels[] = {
    {"CP866", "ibm866"},        {"IBM866", "ibm866"},       {"866", "ibm866"},
    {"ALT", "ibm866"},          {"XCP866", "ibm866"},       {"CSIBM866", "ibm866"},
    {"DOS866", "ibm866"},       {"+7FIDO", "ibm866"},       {"KOI8R", "koi8-r"},
    {"KOI8", "koi8-r"},         {"CSKOI8R", "koi8-r"},      {"KOI8U", "koi8-u"},
    {"CP1251", "windows-1251"}, {"WIN1251", "windows-1251"}, {"WINDOWS1251", "windows-1251"},
    {"XCP1251", "windows-1251"}, {"1251", "windows-1251"},  {"CP1252", "windows-1252"},
    {"WIN1252", "windows-1252"}, {"WINDOWS1252", "windows-1252"}, {"CP437", "ibm437"},
    {"IBM437", "ibm437"},       {"437", "ibm437"},          {"IBMPC", "ibm437"},
    {"CSPC8CODEPAGE437", "ibm437"}, {"CP850", "ibm850"},    {"IBM850", "ibm850"},
    {"850", "ibm850"},          {"LATIN1", "iso-8859-1"},   {"ISO88591", "iso-8859-1"},
    {"ISOLATIN1", "iso-8859-1"}, {"CP819", "iso-8859-1"},   {"IBM819", "iso-8859-1"},
    {"L1", "iso-8859-1"},       {"ISO88595", "iso-8859-5"}, {"CYRILLIC", "iso-8859-5"},
    {"ISO885915", "iso-8859-15"}, {"LATIN9", "iso-8859-15"}, {"L9", "iso-8859-15"},
    {"UTF8", "utf-8"},          {"USASCII", "us-ascii"},    {"ASCII", "us-ascii"},
    {"ANSIX3.41968", "us-ascii"}, {"IBM367", "us-ascii"},
};

struct TCharsetInfo {
  const char* mime;
  const char* iconv;  // glibc's name
  const char* chrs;   // CHRS kludge value
};

// Every MIME name in kLabels appears here, so InfoOf never returns null for a non-empty result of
// CanonicalCharset.
constexpr TCharsetInfo kCharsets[] = {
    {"ibm866", "CP866", "CP866 2"},
    {"koi8-r", "KOI8-R", "KOI8-R 2"},
    {"koi8-u", "KOI8-U", "KOI8-U 2"},
    {"windows-1251", "CP1251", "CP1251 2"},
    {"windows-1252", "CP1252", "CP1252 2"},
    {"ibm437", "CP437", "CP437 2"},
    {"ibm850", "CP850", "CP850 2"},
    {"iso-8859-1", "ISO-8859-1", "LATIN-1 2"},
    {"iso-8859-5", "ISO-8859-5", "ISO-8859-5 2"},
    {"iso-8859-15", "ISO-8859-15", "LATIN-9 2"},
    {"utf-8", "UTF-8", "UTF-8 4"},
    {"us-ascii", "ASCII", "ASCII 1"},
};

// Exact, case-sensitive match, so callers must pass a name already made canonical by
// CanonicalCharset.
const TCharsetInfo* InfoOf(std::string_view mime) {
  for (const auto& info : kCharsets)
    if (mime == info.mime) return &info;
  return nullptr;
}

// Example: "\"Windows-1251\"" drops the quotes and '-' and becomes "WINDOWS1251", which kLabels
// maps to windows-1251. Only ASCII letters are upper-cased.
std::string FoldLabel(std::string_view label) {
  std::string key;
  key.reserve(label.size());
  for (char c : label) {
    if (c == '-' || c == '_' || c == ' ' || c == '\t' || c == '"' || c == '\'') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    key.push_back(c);
  }
  return key;
}

// Lies above 0x10FFFF, so it can never be a real code point.
constexpr uint32_t kNoChar = 0xFFFFFFFFu;

// An iconv descriptor for the life of a scope.
class TIconv {
 public:
  // iconv_open reports failure as (iconv_t)-1. Ok tests for it, and the destructor closes only a
  // real descriptor; copying is deleted so it is never closed twice.
  TIconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~TIconv() {
    if (Ok()) iconv_close(cd_);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts all of `in`; false when iconv refuses any of it.
  bool Run(const char* in, size_t in_len, char* out, size_t* out_len) {
    // Resets any shift state left by an earlier Run on the same descriptor.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    char* src = const_cast<char*>(in);
    char* dst = out;
    size_t left = *out_len;
    if (iconv(cd_, &src, &in_len, &dst, &left) == static_cast<size_t>(-1)) return false;
    // The flush call writes any pending shift sequence; without it a stateful target could end
    // mid-sequence.
    if (iconv(cd_, nullptr, nullptr, &dst, &left) == static_cast<size_t>(-1)) return false;
    *out_len = static_cast<size_t>(dst - out);
    return true;
  }

 private:
  iconv_t cd_;
};

// A locale for the life of the process (never freed: the locale objects are
// shared by every converter and there are two of them).
locale_t FixedLocale(const char* name) {
  // Falls back to "C" when the named locale is not installed; then both transliteration passes use
  // the C locale.
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  return l ? l : newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
}

// iconv's close forms depend on the calling thread's locale: the C locale
// spells Cyrillic in Latin letters ("Privet") but has no form for accented
// Latin letters, C.UTF-8 the other way round. Each code point is tried in the
// C locale first, then in C.UTF-8, whatever locale the process runs in.
class TTransliterator {
 public:
  explicit TTransliterator(const std::string& target) {
    // Function statics, so each locale is created once per process and shared by every
    // transliterator.
    static const locale_t c_locale = FixedLocale("C");
    static const locale_t utf8_locale = FixedLocale("C.UTF-8");
    const std::string name = target + "//TRANSLIT";
    for (int k = 0; k < 2; ++k) {
      locales_[k] = k == 0 ? c_locale : utf8_locale;
      locale_t old = uselocale(locales_[k]);
      // Each descriptor is opened under the locale it is later run under; uselocale(old) restores
      // the thread's own locale.
      cd_[k] = std::make_unique<TIconv>(name.c_str(), "UTF-32LE");
      uselocale(old);
    }
  }

  // One code point into *o; false when neither locale has a form for it that
  // fits.
  template <typename TOutT>
  bool Run(uint32_t cp, TOutT* o) {
    // The code point as four little-endian bytes, matching the UTF-32LE source encoding.
    unsigned char in[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8),
                           static_cast<unsigned char>(cp >> 16), static_cast<unsigned char>(cp >> 24)};
    for (int k = 0; k < 2; ++k) {
      char out[16];
      size_t out_len = sizeof(out);
      locale_t old = uselocale(locales_[k]);
      bool ok = cd_[k]->Ok() && cd_[k]->Run(reinterpret_cast<const char*>(in), 4, out, &out_len);
      uselocale(old);
      // A failed pass, an empty result or a form longer than TOut can hold moves on to the next
      // locale.
      if (!ok || out_len == 0 || out_len > sizeof(o->bytes)) continue;
      // A lone '?' is treated as no form, so the C.UTF-8 pass still gets a chance.
      if (out_len == 1 && out[0] == '?') continue;  // iconv's own "no form"
      o->len = static_cast<uint8_t>(out_len);
      for (size_t j = 0; j < out_len; ++j) o->bytes[j] = out[j];
      return true;
    }
    return false;
  }

 private:
  locale_t locales_[2];
  std::unique_ptr<TIconv> cd_[2];
};

// Byte -> code point table of an 8-bit charset (kNoChar where undefined).
std::array<uint32_t, 256> ByteTable(const TCharsetInfo& info) {
  std::array<uint32_t, 256> table{};
  // Throws when the installed iconv lacks this charset, so converter construction fails rather
  // than producing an empty table.
  TIconv cd("UTF-32LE", info.iconv);
  if (!cd.Ok()) throw TCorvaneError(std::string("charset not available: ") + info.mime, ErrorKind::kNotSupported);
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[8];
    size_t out_len = sizeof(out);
    // Each byte is converted alone; exactly four output bytes mean one code point, assembled
    // little-endian. Anything else marks the byte undefined.
    if (cd.Run(&in, 1, reinterpret_cast<char*>(out), &out_len) && out_len == 4)
      table[b] = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24);
    else
      table[b] = kNoChar;
  }
  return table;
}

// Example: 0x416 is below 0x800, so it becomes 0xC0|(0x416>>6)=0xD0 followed by
// 0x80|(0x416&0x3F)=0x96.
size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  // Four-byte form for code points from 0x10000; DecodeUtf8 never yields one above 0x10FFFF.
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Returns kNoChar for a
// malformed sequence (one byte consumed), an overlong form or a surrogate.
uint32_t DecodeUtf8(std::string_view s, size_t* i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(*i);
  if (c < 0x80) {
    ++*i;
    return c;
  }
  int extra;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++*i;
    return kNoChar;
  }
  // Example: s="\xD0", i=0, extra=1 gives 0+1>=1, so the sequence is cut short and one byte is
  // consumed.
  if (*i + static_cast<size_t>(extra) >= s.size()) {  // cut short
    ++*i;
    return kNoChar;
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char t = byte(*i + k);
    if ((t & 0xC0) != 0x80) {
      ++*i;
      return kNoChar;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  // Example: "\xC0\x80" decodes to 0, which is below min 0x80, so the overlong form is rejected
  // with one byte consumed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return kNoChar;
  }
  *i += static_cast<size_t>(extra) + 1;
  return cp;
}

}  // namespace

// An empty result means the label is unknown; every caller below treats "" that way.
std::string CanonicalCharset(std::string_view label) {
  std::string key = FoldLabel(label);
  for (const auto& l : kLabels)
    if (key == l.key) return l.mime;
  return "";
}

// Only the first blank-separated word counts. Example: " CP866 2" gives "CP866", which maps to
// ibm866. A value of only blanks gives "".
std::string CharsetOfChrs(std::string_view kludge_value) {
  size_t b = kludge_value.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = kludge_value.find_first_of(" \t", b);
  return CanonicalCharset(kludge_value.substr(b, e == std::string_view::npos ? e : e - b));
}

// Example: "UTF-8" folds to utf-8, whose kludge value is "UTF-8 4". An unknown name gives "".
std::string ChrsOfCharset(std::string_view mime_name) {
  const TCharsetInfo* info = InfoOf(CanonicalCharset(mime_name));
  return info ? info->chrs : "";
}

TCharsetConverter::TCharsetConverter(std::string_view from, std::string_view to)
    : from_(CanonicalCharset(from)), to_(CanonicalCharset(to)) {
  // Unknown labels throw here, so no converter ever holds an empty charset name.
  if (from_.empty()) throw TCorvaneError("unknown charset: " + std::string(from), ErrorKind::kInvalidArgument);
  if (to_.empty()) throw TCorvaneError("unknown charset: " + std::string(to), ErrorKind::kInvalidArgument);
  from_utf8_ = from_ == "utf-8";
  to_utf8_ = to_ == "utf-8";
  // UTF-8 to UTF-8 is not treated as identity, because malformed sequences still become "?" in
  // Append.
  identity_ = from_ == to_ && !from_utf8_;
  if (identity_) return;

  // What each code point becomes in the target: its byte where the target
  // has it, else iconv's transliteration, else "?".
  std::map<uint32_t, unsigned char> target_bytes;
  if (!to_utf8_) {
    auto table = ByteTable(*InfoOf(to_));
    // Walking down from 255 lets a lower byte overwrite a higher one that decodes to the same code
    // point.
    for (int b = 255; b >= 0; --b)  // the lowest byte wins for a duplicate
      if (table[b] != kNoChar) target_bytes[table[b]] = static_cast<unsigned char>(b);
  }
  std::unique_ptr<TTransliterator> translit;
  // Built only for 8-bit targets; make never reaches translit when the target is UTF-8.
  if (!to_utf8_) translit = std::make_unique<TTransliterator>(InfoOf(to_)->iconv);
  const auto make = [&](uint32_t cp) {
    TOut o;
    // A source byte the source charset leaves undefined becomes "?".
    if (cp == kNoChar) {
      o.len = 1, o.bytes[0] = '?';
      return o;
    }
    if (to_utf8_) {
      o.len = static_cast<uint8_t>(EncodeUtf8(cp, o.bytes));
      return o;
    }
    auto it = target_bytes.find(cp);
    if (it != target_bytes.end()) {
      o.len = 1, o.bytes[0] = static_cast<char>(it->second);
      return o;
    }
    if (!translit->Run(cp, &o)) o.len = 1, o.bytes[0] = '?';
    return o;
  };

  // With an 8-bit source, all 256 outputs are precomputed. UTF-8 to 8-bit gets the low table, and
  // UTF-8 to UTF-8 needs no table.
  if (!from_utf8_) {
    auto source = ByteTable(*InfoOf(from_));
    for (int b = 0; b < 256; ++b) byte_out_[b] = make(source[b]);
  } else if (!to_utf8_) {
    // Code points below 0x800 cover every one- and two-byte UTF-8 sequence, so the common case
    // needs no lock.
    low_out_ = std::make_unique<std::array<TOut, 0x800>>();
    for (uint32_t cp = 0; cp < 0x800; ++cp) (*low_out_)[cp] = make(cp);
  }
}

// For code points from 0x800 up: iconv gives the target's own byte when it has one, else a close
// form, else "?".
TCharsetConverter::TOut TCharsetConverter::MakeOut(uint32_t cp) const {
  TOut o;
  o.len = 1, o.bytes[0] = '?';
  if (cp == kNoChar) return o;
  // Opens two iconv descriptors on each call; this cost is paid once per distinct code point,
  // since OutOfCodePoint caches the result.
  TTransliterator(InfoOf(to_)->iconv).Run(cp, &o);
  return o;
}

const TCharsetConverter::TOut& TCharsetConverter::OutOfCodePoint(uint32_t cp) const {
  // low_out_ exists only for a UTF-8 source and an 8-bit target, the only case in which either
  // caller gets here.
  if (cp < 0x800) return (*low_out_)[cp];
  std::lock_guard<std::mutex> lock(high_mutex_);
  auto it = high_out_.find(cp);
  // Entries are never erased, so the returned reference stays valid after the lock is released.
  if (it == high_out_.end()) it = high_out_.emplace(cp, MakeOut(cp)).first;
  return it->second;  // element references survive rehashing
}

void TCharsetConverter::ConvertInPlace(std::string* text) const {
  if (identity_) return;
  std::string& s = *text;
  // Output for one input unit is never longer than the input it consumes, checked at 590 and 609.
  // Writing in place therefore never overwrites unread input.
  size_t r = 0, w = 0;  // read and write positions; w never passes r
  while (r < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[r]);
    if (!from_utf8_) {
      const TOut& o = byte_out_[c];
      // A multi-byte output, such as a transliteration or a UTF-8 target, cannot be written in
      // place; the rest of the string goes to Append.
      if (o.len != 1) break;
      s[w++] = o.bytes[0];
      ++r;
      continue;
    }
    if (c < 0x80) {  // ASCII is ASCII in every charset we know
      s[w++] = s[r++];
      continue;
    }
    // UTF-8 to UTF-8 must re-encode non-ASCII sequences, so it falls back to Append from here.
    if (to_utf8_) break;
    size_t next = r;
    const uint32_t cp = DecodeUtf8(s, &next);
    const char* bytes = "?";
    size_t len = 1;
    if (cp != kNoChar) {
      const TOut& o = OutOfCodePoint(cp);
      bytes = o.bytes;
      len = o.len;
    }
    // Example: a two-byte sequence whose transliteration is three bytes would overtake r, so
    // conversion stops and Append finishes.
    if (len > next - r) break;
    std::memcpy(&s[w], bytes, len);
    w += len;
    r = next;
  }
  if (r == s.size()) {
    s.resize(w);
    return;
  }
  std::string rest;
  // Append writes into a separate string because its output may be longer than the input it
  // replaces.
  Append(std::string_view(s).substr(r), &rest);
  s.resize(w);
  s += rest;
}

void TCharsetConverter::Append(std::string_view text, std::string* out) const {
  if (identity_) {
    out->append(text);
    return;
  }
  if (!from_utf8_) {
    // Reserves one output byte per input byte; longer outputs grow the string as usual.
    out->reserve(out->size() + text.size());
    for (unsigned char c : text) {
      const TOut& o = byte_out_[c];
      if (o.len == 1) out->push_back(o.bytes[0]);
      else out->append(o.bytes, o.len);
    }
    return;
  }
  out->reserve(out->size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // ASCII is ASCII in every charset we know
      out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t cp = DecodeUtf8(text, &i);
    // UTF-8 to UTF-8 re-encodes each valid sequence and replaces each malformed byte with "?".
    if (to_utf8_) {
      if (cp == kNoChar) {
        out->push_back('?');
      } else {
        char buf[4];
        out->append(buf, EncodeUtf8(cp, buf));
      }
      continue;
    }
    if (cp == kNoChar) {
      out->push_back('?');
      continue;
    }
    // For code points below 0x800 this is a plain table read; higher ones take the mutex in
    // OutOfCodePoint.
    const TOut& o = OutOfCodePoint(cp);
    out->append(o.bytes, o.len);
  }
}

// Keyed by canonical names, so "KOI8-R" and "koi8r" share one converter. An unknown label gives an
// empty name here, and construction then throws.
const TCharsetConverter& CharsetConverter(std::string_view from, std::string_view to) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<TCharsetConverter>> converters;
  std::pair<std::string, std::string> key(CanonicalCharset(from), CanonicalCharset(to));
  // The lock is held while a new converter is constructed, so two threads never build the same
  // pair twice.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = converters.find(key);
  if (it != converters.end()) return *it->second;
  // If the constructor throws, nothing is inserted and the exception reaches the caller; a later
  // call tries again.
  auto made = std::make_unique<TCharsetConverter>(from, to);
  return *converters.emplace(std::move(key), std::move(made)).first->second;
}

std::string ConvertCharset(std::string_view text, std::string_view from, std::string_view to) {
  return CharsetConverter(from, to).Convert(text);
}

}  // namespace corvane
