#pragma once
// Small byte-string helpers shared by the FTN model and the configuration
// readers. Texts are 8-bit; nothing here assumes UTF-8 or the C locale.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane {

#if defined(__x86_64__)
// True when the processor has AVX-512 F and BW (64 bytes compared at once);
// asked once.
inline bool HasAvx512Bw() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}
#endif

// A blank or control byte in the sense of the FTN trimming rules: 0x00-0x20.
inline bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Appends `v` in decimal, as std::to_string writes it, without a string of its own.
inline void AppendDecimal(std::string* out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// True when `s` holds a byte below 0x20 (a control character: tab, CR, LF,
// NUL ...). Eight bytes at a time: texts nearly never hold one.
inline bool HasControlByte(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A byte below 0x20 sets its high bit in w - 0x20... where w has it clear.
    if (((w - kOnes * 0x20) & ~w & kHigh) != 0) return true;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20) return true;
  return false;
}

// Position of the first CR or LF at or after `pos`, or npos: the end of a
// line in text whose lines end with CR LF, CR or LF. Sixteen bytes per step
// where SSE2 is there; on short lines about twice as fast as a memchr per
// line-end byte.
inline size_t FindLineBreak(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::string_view::npos;
  const char* p = text.data() + pos;
  const char* const end = text.data() + text.size();
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (hits != 0) return static_cast<size_t>(p - text.data()) + std::countr_zero(static_cast<unsigned>(hits));
  }
#endif
  for (; p < end; ++p)
    if (*p == '\r' || *p == '\n') return static_cast<size_t>(p - text.data());
  return std::string_view::npos;
}

// Position of the first byte at or after `pos` that is one of the few bytes
// in `set`, or npos (for line ends alone, FindLineBreak). One bounded memchr
// per byte of the set: much faster on long texts than find_first_of, which
// looks each text byte up in the set.
inline size_t FindAnyOf(std::string_view text, std::string_view set, size_t pos = 0) {
  if (pos >= text.size()) return std::string_view::npos;
  const char* begin = text.data() + pos;
  size_t limit = text.size() - pos;
  for (char c : set)
    if (const void* hit = std::memchr(begin, c, limit)) limit = static_cast<size_t>(static_cast<const char*>(hit) - begin);
  return limit == text.size() - pos ? std::string_view::npos : pos + limit;
}

// Trims leading and trailing bytes 0x00-0x20.
inline std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return s.substr(b, e - b);
}
inline std::string TrimBlanks(std::string_view s) { return std::string(TrimView(s)); }

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlnum(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Equality ignoring the case of ASCII letters.
inline bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}
inline bool StartsWithAsciiNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameTextAscii(s.substr(0, prefix.size()), prefix);
}

// Windows-1251 lower-casing (ASCII and Cyrillic letters; the inverse of
// UpperCase1251 of text/CharCase.h); other bytes are unchanged.
char LowerChar1251(char c);
std::string LowerCase1251(std::string_view s);

// One "%u" conversion of the C scanf family at s[*pos]: white space is
// skipped, an optional sign is accepted, then at least one decimal digit must
// follow. On success the value (modulo 2^32, as strtoul wraps a negated
// number; saturated at UINT32_MAX on overflow) is stored and *pos advanced.
// On a mismatch nothing changes and false is returned.
bool ScanUnsigned(std::string_view s, size_t* pos, uint32_t* value);

// Matches one literal byte at s[*pos] (scanf semantics: no white space skip).
inline bool ScanLiteral(std::string_view s, size_t* pos, char c) {
  if (*pos < s.size() && s[*pos] == c) {
    ++*pos;
    return true;
  }
  return false;
}

// The text with every line end (CR LF, a lone LF or a lone CR) written as
// CR LF.
std::string WithCrLf(std::string_view text);

}  // namespace corvane
