/*
 * Tests for the text helpers: the single-byte code-page tables and the functions that recode
 * buffers and strings with them, the control-byte scan, lower-casing and number scanning,
 * uuencoding of attachments and Base64. Tables are checked as permutations and by round trips
 * rather than entry by entry. The string recoder is compared with a plain per-byte lookup over
 * edge-case inputs.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "text/Encoders.h"
#include "text/Recode.h"
#include "text/TextUtil.h"

namespace corvane {
namespace {

// Each DosKoi output is seen only once, so the table is a bijection on 256 values; each of the two
// tables undoes the other, and the lower 128 bytes map to themselves.
TEST(Recode, DosKoiAndKoiDosAreInversePermutations) {
  bool seen[256] = {};
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(seen[DosKoiTable[i]]);
    seen[DosKoiTable[i]] = true;
    EXPECT_EQ(KoiDosTable[DosKoiTable[i]], i);
    EXPECT_EQ(DosKoiTable[KoiDosTable[i]], i);
    if (i < 128) {
      EXPECT_EQ(DosKoiTable[i], i);
    }
  }
}

TEST(Recode, KnownCharacters) {
  const std::pair<int, int> dos_koi[] = {
      {0x80, 0xE1}, {0xA0, 0xC1}, {0x9F, 0xF1}, {0xEF, 0xD1}, {0xF0, 0xB3}, {0xF1, 0xA3},
      // the characters that exist in one page only
      {0xF2, 0x99}, {0xF3, 0x98}, {0xF4, 0x93}, {0xF5, 0x9B}, {0xF6, 0x9F}, {0xF7, 0x97},
      {0xFC, 0xBF}, {0xFD, 0x9D},
  };
  for (auto [d, k] : dos_koi) {
    SCOPED_TRACE(d);
    EXPECT_EQ(DosKoiTable[d], k);
  }
  // Several OEM bytes map to ASCII characters such as '-' and '|', so OEM to ANSI loses
  // information and only the letter ranges below are round-tripped.
  const std::pair<int, int> oem_ansi[] = {
      {0x80, 0xC0}, {0xA0, 0xE0}, {0xEF, 0xFF}, {0xF0, 0xA8}, {0xF1, 0xB8}, {0xFC, 0xB9},
      {0xFF, 0xA0}, {0xC4, '-'},  {0xB3, '|'},  {0xC5, '+'},  {0xCD, '='},
  };
  for (auto [o, a] : oem_ansi) {
    SCOPED_TRACE(o);
    EXPECT_EQ(OemAnsiTable[o], a);
  }
  // Every Cyrillic letter survives OEM -> ANSI -> OEM.
  for (int c = 0x80; c <= 0xAF; ++c) EXPECT_EQ(AnsiOemTable[OemAnsiTable[c]], c);
  for (int c = 0xE0; c <= 0xF7; ++c) EXPECT_EQ(AnsiOemTable[OemAnsiTable[c]], c);
  EXPECT_EQ(AnsiOemTable[0x93], '"');  // typographic quote
}

// The char* forms recode in place up to the first NUL: bytes after it stay untouched, and an empty
// string writes nothing past its terminator.
TEST(Recode, ZeroTerminatedFormsStopAtTheTerminator) {
  char buf[8] = {'\x80', '\xA0', 'a', '\x8D', '\0', '\x80', '\x80', '\0'};
  RecodeDosKoi(buf, buf);
  EXPECT_EQ(std::string(buf, 8), std::string("\xE1\xC1" "a\xEE\0\x80\x80\0", 8));
  RecodeKoiDos(buf, buf);
  // 0x8D went to 0xEE and back to 0x8D; ReplaceSoftCR then puts 'H' in its place, as the expected
  // string shows.
  ReplaceSoftCR(buf, buf);
  EXPECT_EQ(std::string(buf, 8), std::string("\x80\xA0" "aH\0\x80\x80\0", 8));
  char empty[2] = {'\0', 'x'};
  RecodeDosKoi(empty, empty);
  EXPECT_EQ(empty[1], 'x');

  // The string form covers every non-NUL byte and must round-trip exactly.
  std::string all;
  for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string s = all;
  RecodeDosKoi(&s);
  RecodeKoiDos(&s);
  EXPECT_EQ(s, all);
}

// Only bytes below 0x20 count; the cases place one at the end of the first eight-byte block, one
// just past it, and one in the middle of a long string.
TEST(TextUtil, HasControlByte) {
  struct Case {
    std::string text;
    bool control;
  } cases[] = {
      {"", false},
      {"plain header text", false},
      {std::string("\x20\x7f\x80\xa0\xff\xe0\xd0\x9f", 8), false},  // blank, DEL and high bytes are none
      {std::string(64, '\xe1'), false},
      {"tab\there", true},
      {std::string("seven b\x1f"), true},  // the last byte of the first block
      {std::string(1, '\0'), true},
      {"eight by\r", true},  // just past the first block
      {std::string(40, 'x') + "\n" + std::string(40, 'x'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasControlByte(c.text), c.control) << c.text;
  // Every byte value in every place of a 16-byte block.
  for (int b = 0; b < 256; ++b)
    for (size_t at = 0; at < 16; ++at) {
      std::string s(16, 'a');
      s[at] = static_cast<char>(b);
      ASSERT_EQ(HasControlByte(s), b < 0x20) << b << " at " << at;
    }
}

// The string form leaves blocks of ASCII bytes as they are when the table
// keeps ASCII (all four do) and must still agree with one lookup per byte:
// high bytes at every position of a block, a tail shorter than a block,
// NUL bytes, and a table that does not keep ASCII.
TEST(Recode, StringFormEqualsOneLookupPerByte) {
  TCharTable shifted;  // moves every byte, ASCII included
  for (int i = 0; i < 256; ++i) shifted[i] = static_cast<unsigned char>((i + 1) & 0xFF);
  const TCharTable* tables[] = {&DosKoiTable, &KoiDosTable, &OemAnsiTable, &AnsiOemTable, &shifted};
  // Precondition of the test: the four real tables map 0..127 to themselves.
  for (const TCharTable* t : {&DosKoiTable, &KoiDosTable, &OemAnsiTable, &AnsiOemTable})
    for (int i = 0; i < 128; ++i) ASSERT_EQ((*t)[i], i);

  std::vector<std::string> texts = {"", "plain ASCII text of more than eight bytes\r\n"};
  // Each length from 1 to 24 is tried with one high byte, 0x80 plus its position, at every
  // position; for lengths above 3 a NUL sits in the middle. For example, len 10 with high 2 gives
  // "aa\x82aa\0aaaa", and the NUL replaces the high byte when both fall at len/2.
  for (size_t len = 1; len <= 24; ++len)
    for (size_t high = 0; high < len; ++high) {
      std::string s(len, 'a');
      s[high] = static_cast<char>(0x80 + high);
      if (len > 3) s[len / 2] = '\0';
      texts.push_back(s);
    }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The second copy starts at byte value 3, so the same values fall at other offsets within a
  // block.
  texts.push_back(all + all.substr(3));
  for (size_t t = 0; t < std::size(tables); ++t)
    for (const std::string& text : texts) {
      std::string expected = text;
      // Expected result: one table lookup per byte, indexed through unsigned char so that high
      // bytes select entries 128..255.
      for (char& c : expected) c = static_cast<char>((*tables[t])[static_cast<unsigned char>(c)]);
      std::string s = text;
      RecodeByTable(&s, *tables[t]);
      ASSERT_EQ(s, expected) << "table " << t << ", text size " << text.size();
    }
}

// 'oem' means no recoding, 'ANSI' selects the ANSI tables, and both an empty name and KOI8-R
// select the KOI tables.
TEST(Recode, ModesOfCharset) {
  EXPECT_EQ(TranslitModeOf("oem"), tmNone);
  EXPECT_EQ(TranslitModeOf("ANSI"), tmAnsi);
  EXPECT_EQ(TranslitModeOf(""), tmKoi);
  EXPECT_EQ(TranslitModeOf("KOI8-R"), tmKoi);
  std::string s = "\x80";
  // 0x80 goes to 0xC0 towards the client and back again; with tmNone it is left alone.
  RecodeToClient(&s, tmAnsi);
  EXPECT_EQ(s, "\xC0");
  RecodeFromClient(&s, tmAnsi);
  EXPECT_EQ(s, "\x80");
  RecodeToClient(&s, tmNone);
  EXPECT_EQ(s, "\x80");
}

// High bytes are lowered along with ASCII, including pairs outside the main letter block such as
// 0xA8 to 0xB8 and 0x8A to 0x9A.
TEST(TextUtil, LowerCaseAndScan) {
  EXPECT_EQ(LowerCase1251("ABC\xC0\xDF\xA8\x8A\xA5"), "abc\xE0\xFF\xB8\x9A\xB4");
  size_t p = 0;
  uint32_t v = 0;
  // Leading blanks are skipped and scanning stops at the first non-digit with p left there: " 42x"
  // gives 42 with p = 3.
  EXPECT_TRUE(ScanUnsigned(" 42x", &p, &v));
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(p, 3u);
  p = 0;
  EXPECT_FALSE(ScanUnsigned("x", &p, &v));
  // A value too large for 32 bits is clamped to UINT32_MAX and still counts as success.
  EXPECT_TRUE(ScanUnsigned("99999999999", &p, &v));
  EXPECT_EQ(v, UINT32_MAX);
}

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string r;
  while (n-- > 0) r += s;
  return r;
}

// The scratch directory is named after the process id, created before each test and removed with
// its contents after it.
class UUEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane_uue_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& data) {
    auto p = dir_ / name;
    // Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  std::filesystem::path dir_;
};

// Each line starts with a length character (32 plus the byte count, '`' standing for zero), so 45
// bytes give 'M', 3 give '#', and the 46th byte spills into a '!' line; zero bits encode as '`',
// and every output ends with a "`" line.
TEST_F(UUEncode, Layout) {
  struct Case {
    std::string data;
    std::string encoded;
  };
  const Case cases[] = {
      {"", "`\n"},
      {"Cat", "#0V%T\n`\n"},
      {std::string(45, 'a'), "M" + Repeat("86%A", 15) + "\n`\n"},
      {std::string(46, 'a'), "M" + Repeat("86%A", 15) + "\n!80``\n`\n"},
      {std::string("\0\0\0", 3), "#````\n`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    std::istringstream in(c.data);
    EXPECT_EQ(UUEncodeFile(in), c.encoded);
  }
}

// The encoded file is appended after CRLF under a begin line with mode 666 and only the file name,
// and there is no line break after end; a file that cannot be opened leaves the text unchanged.
TEST_F(UUEncode, IncludeAttach) {
  std::string path = Write("file.bin", "Cat");
  std::string text = "body";
  IncludeAttachAsUUE(&text, path);
  EXPECT_EQ(text, "body\r\nbegin 666 file.bin\r\n#0V%T\n`\nend");
  std::string empty = Write("empty.txt", "");
  text.clear();
  IncludeAttachAsUUE(&text, empty);
  EXPECT_EQ(text, "\r\nbegin 666 empty.txt\r\n`\nend");
  text = "keep";
  IncludeAttachAsUUE(&text, (dir_ / "missing").string());
  EXPECT_EQ(text, "keep");
}

// Padding may be left out entirely, but a single '=' where two are needed, a lone leftover
// character, a character outside the alphabet (a blank included) or '=' before the end yields an
// empty result.
TEST(Base64, Decode) {
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"dXNlcg==", "user"},
      {"dXNlcg", "user"},
      {"cGFzc3dvcmQ=", "password"},
      {"AP8=", std::string("\0\xFF", 2)},
      {"dXN!cg==", ""},
      {"dXNl cg==", ""},
      {"dX=lcg==", ""},
      {"dXNlc", ""},
      {"dXNlcg=", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Base64Decode(in), out);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Dropping the first n of the 256 values gives lengths 256 down to 252, which covers every
  // remainder modulo 3.
  for (size_t n = 0; n < 5; ++n) EXPECT_EQ(Base64Decode(Base64Encode(all.substr(n))), all.substr(n));
}

}  // namespace
}  // namespace corvane
