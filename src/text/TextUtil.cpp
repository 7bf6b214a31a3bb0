#include "text/TextUtil.h"

#include <array>

namespace corvane {

namespace {

struct TCaseTables {
  std::array<unsigned char, 256> upper{};
  std::array<unsigned char, 256> lower{};
  TCaseTables() {
    for (int i = 0; i < 256; ++i) upper[i] = lower[i] = static_cast<unsigned char>(i);
    auto pair = [this](int up, int low) {
      upper[low] = static_cast<unsigned char>(up);
      lower[up] = static_cast<unsigned char>(low);
    };
    for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 32);
    for (int c = 0xC0; c <= 0xDF; ++c) pair(c, c + 32);  // А..Я / а..я
    // The Cyrillic letters outside the main block (Ё, Ђ, Ѓ, Є, Ѕ, І, Ї, Ј, Љ,
    // Њ, Ћ, Ќ, Ў, Џ, Ґ), as Windows-1251 places them.
    const int pairs[][2] = {{0xA8, 0xB8}, {0x80, 0x90}, {0x81, 0x83}, {0xAA, 0xBA},
                            {0xBD, 0xBE}, {0xB2, 0xB3}, {0xAF, 0xBF}, {0xA3, 0xBC},
                            {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x8D, 0x9D},
                            {0xA1, 0xA2}, {0x8F, 0x9F}, {0xA5, 0xB4}};
    for (const auto& p : pairs) pair(p[0], p[1]);
  }
};

const TCaseTables& CaseTables() {
  static const TCaseTables tables;
  return tables;
}

}  // namespace

char Cp1251Upper(char c) {
  return static_cast<char>(CaseTables().upper[static_cast<unsigned char>(c)]);
}
char Cp1251Lower(char c) {
  return static_cast<char>(CaseTables().lower[static_cast<unsigned char>(c)]);
}
std::string Cp1251UpperCase(std::string_view s) {
  const auto& t = CaseTables().upper;
  std::string r(s);
  for (char& c : r) c = static_cast<char>(t[static_cast<unsigned char>(c)]);
  return r;
}
std::string Cp1251LowerCase(std::string_view s) {
  const auto& t = CaseTables().lower;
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
      if (v > UINT32_MAX) overflow = true;
    }
    ++p;
  }
  uint32_t r = overflow ? UINT32_MAX : static_cast<uint32_t>(v);
  if (negative && !overflow) r = static_cast<uint32_t>(0u - r);
  *value = r;
  *pos = p;
  return true;
}

}  // namespace corvane
