/*
 * Lower-cases Windows-1251 text through a table built once by inverting UpperChar1251, reads one
 * scanf-style unsigned number, and rewrites every line end as CR LF.
 */
#include "text/TextUtil.h"

#include <array>

#include "text/CharCase.h"

namespace corvane {

namespace {

struct TLowerTable {
  std::array<unsigned char, 256> t{};
  // Identity first, then each upper-case byte is pointed back at the byte that upper-cases to it;
  // bytes that are nobody's upper form keep themselves.
  TLowerTable() {
    for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 256; ++i) {
      const unsigned char up = static_cast<unsigned char>(UpperChar1251(static_cast<char>(i)));
      if (up != i) t[up] = static_cast<unsigned char>(i);
    }
  }
};

const TLowerTable& LowerTable() {
  // Built on first use; C++ makes this local static's initialization thread-safe.
  static const TLowerTable table;
  return table;
}

}  // namespace

char LowerChar1251(char c) {
  return static_cast<char>(LowerTable().t[static_cast<unsigned char>(c)]);
}

std::string LowerCase1251(std::string_view s) {
  const auto& t = LowerTable().t;
  std::string r(s);
  for (char& c : r) c = static_cast<char>(t[static_cast<unsigned char>(c)]);
  return r;
}

bool ScanUnsigned(std::string_view s, size_t* pos, uint32_t* value) {
  size_t p = *pos;
  while (p < s.size() && (s[p] == ' ' || (s[p] >= '\t' && s[p] <= '\r'))) ++p;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    negative = s[p] == '-';
    ++p;
  }
  if (p >= s.size() || !IsAsciiDigit(s[p])) return false;
  uint64_t v = 0;
  bool overflow = false;
  while (p < s.size() && IsAsciiDigit(s[p])) {
    if (!overflow) {
      v = v * 10 + static_cast<uint64_t>(s[p] - '0');
      // Digits after an overflow are still consumed but no longer added, so v stays within 64
      // bits; "4294967296" yields UINT32_MAX.
      if (v > UINT32_MAX) overflow = true;
    }
    ++p;
  }
  uint32_t r = overflow ? UINT32_MAX : static_cast<uint32_t>(v);
  // Wraps like strtoul: "-5" gives 0u - 5 = 4294967291.
  if (negative && !overflow) r = static_cast<uint32_t>(0u - r);
  *value = r;
  *pos = p;
  return true;
}

std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // A CR LF pair is written once, not as two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace corvane
