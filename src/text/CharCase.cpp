#include "text/CharCase.h"

#include <array>

namespace corvane {
namespace {

constexpr std::array<unsigned char, 256> MakeUpperTable() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c - 32);
  for (int c = 0xE0; c <= 0xFF; ++c) t[c] = static_cast<unsigned char>(c - 32);  // а..я
  // Letters outside the contiguous block: lower case -> upper case.
  constexpr unsigned char pairs[][2] = {
      {0x90, 0x80},  // ђ Ђ
      {0x83, 0x81},  // ѓ Ѓ
      {0x9A, 0x8A},  // љ Љ
      {0x9C, 0x8C},  // њ Њ
      {0x9D, 0x8D},  // ќ Ќ
      {0x9E, 0x8E},  // ћ Ћ
      {0x9F, 0x8F},  // џ Џ
      {0xA2, 0xA1},  // ў Ў
      {0xBC, 0xA3},  // ј Ј
      {0xB4, 0xA5},  // ґ Ґ
      {0xB8, 0xA8},  // ё Ё
      {0xBA, 0xAA},  // є Є
      {0xBF, 0xAF},  // ї Ї
      {0xB3, 0xB2},  // і І
      {0xBE, 0xBD},  // ѕ Ѕ
  };
  for (const auto& p : pairs) t[p[0]] = p[1];
  return t;
}

constexpr std::array<unsigned char, 256> kUpper = MakeUpperTable();

}  // namespace

char UpperChar1251(char c) {
  return static_cast<char>(kUpper[static_cast<unsigned char>(c)]);
}

void UpperBuff1251(char* p, size_t size) {
  for (size_t i = 0; i < size; ++i) p[i] = UpperChar1251(p[i]);
}

std::string UpperCase1251(std::string_view s) {
  std::string r(s);
  UpperBuff1251(r.data(), r.size());
  return r;
}

}  // namespace corvane
