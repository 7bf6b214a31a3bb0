#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "text/Charset.h"
#include "text/Recode.h"

namespace corvane {
namespace {

TEST(Charset, LabelsFoldToTheirMimeName) {
  const struct {
    const char* label;
    const char* mime;
  } cases[] = {
      {"CP866", "ibm866"},        {"ibm-866", "ibm866"},       {"+7_FIDO", "ibm866"},
      {"koi8-r", "koi8-r"},       {"KOI8", "koi8-r"},          {"Koi8-U", "koi8-u"},
      {"WIN-1251", "windows-1251"}, {"cp1251", "windows-1251"}, {"Windows-1251", "windows-1251"},
      {"IBMPC", "ibm437"},        {"CP850", "ibm850"},         {"LATIN-1", "iso-8859-1"},
      {"ISO_8859-1", "iso-8859-1"}, {"iso-8859-5", "iso-8859-5"}, {"LATIN-9", "iso-8859-15"},
      {"UTF8", "utf-8"},          {"\"utf-8\"", "utf-8"},      {"US-ASCII", "us-ascii"},
      {"", ""},                   {"x-unknown", ""},           {"UTF-7", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalCharset(c.label), c.mime) << c.label;
}

TEST(Charset, ChrsKludgeValues) {
  EXPECT_EQ(CharsetOfChrs("CP866 2"), "ibm866");
  EXPECT_EQ(CharsetOfChrs("  UTF-8 4"), "utf-8");
  EXPECT_EQ(CharsetOfChrs("LATIN-1"), "iso-8859-1");
  EXPECT_EQ(CharsetOfChrs("IBMPC 2"), "ibm437");
  EXPECT_EQ(CharsetOfChrs("FOO 2"), "");
  EXPECT_EQ(CharsetOfChrs(""), "");
  EXPECT_EQ(ChrsOfCharset("ibm866"), "CP866 2");
  EXPECT_EQ(ChrsOfCharset("UTF-8"), "UTF-8 4");
  EXPECT_EQ(ChrsOfCharset("nothing"), "");
}

TEST(Charset, ConvertsKnownTexts) {
  const struct {
    const char* from;
    const char* to;
    std::string in;
    std::string out;
  } cases[] = {
      // "Привет" in each charset
      {"ibm866", "koi8-r", "\x8f\xe0\xa8\xa2\xa5\xe2", "\xf0\xd2\xc9\xd7\xc5\xd4"},
      {"ibm866", "utf-8", "\x8f\xe0\xa8\xa2\xa5\xe2", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"utf-8", "ibm866", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\x8f\xe0\xa8\xa2\xa5\xe2"},
      {"koi8-r", "windows-1251", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xcf\xf0\xe8\xe2\xe5\xf2"},
      // what the target lacks becomes a close form or "?", never a raw byte
      {"utf-8", "ibm866", "a\xe2\x80\x94" "b \xc2\xabq\xc2\xbb \xe2\x82\xac \xf0\x9f\x98\x80", "a--b <<q>> EUR ?"},
      {"ibm866", "iso-8859-1", "\x8f\xe0\xa8\xa2\xa5\xe2 ok", "Privet ok"},
      {"utf-8", "ibm866", "\xe2\x99\xa5", "?"},
      {"utf-8", "ibm866", "ab\xc2\xa9\xd0\x9f", "ab(C)\x8f"},
      {"utf-8", "us-ascii", "caf\xc3\xa9", "cafe"},
      // malformed UTF-8: each bad byte is one "?", the rest survives
      {"utf-8", "ibm866", "x\xffy", "x?y"},
      {"utf-8", "ibm866", "x\xd0", "x?"},
      {"utf-8", "utf-8", "\xc0\xaf\xed\xa0\x80ok", "?????ok"},
      {"utf-8", "utf-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // control bytes and NUL pass as they are
      {"ibm866", "utf-8", std::string("a\0\x01\r\n", 5), std::string("a\0\x01\r\n", 5)},
      {"ibm866", "ibm866", "\xff\x80", "\xff\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + ": " + c.in);
    EXPECT_EQ(ConvertCharset(c.in, c.from, c.to), c.out);
    // Converted in its own memory (a large mail), the text comes out the same.
    std::string in_place = c.in;
    CharsetConverter(c.from, c.to).ConvertInPlace(&in_place);
    EXPECT_EQ(in_place, c.out);
  }
}

// The old hand tables are exact for letters; the converter must agree there.
TEST(Charset, AgreesWithTheRecodingTablesOnLetters) {
  const auto& to_koi = CharsetConverter("CP866", "KOI8-R");
  const auto& to_ansi = CharsetConverter("CP866", "CP1251");
  const auto& from_koi = CharsetConverter("KOI8-R", "CP866");
  for (int b = 0; b < 256; ++b) {
    bool letter = (b >= 0x80 && b <= 0xAF) || (b >= 0xE0 && b <= 0xF1) || b < 0x80;
    if (!letter) continue;
    std::string in(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    EXPECT_EQ(to_koi.Convert(in), std::string(1, static_cast<char>(DosKoiTable[b])));
    EXPECT_EQ(to_ansi.Convert(in), std::string(1, static_cast<char>(OemAnsiTable[b])));
    EXPECT_EQ(from_koi.Convert(std::string(1, static_cast<char>(DosKoiTable[b]))), in);
  }
}

TEST(Charset, EveryDefinedByteSurvivesARoundTripThroughUtf8) {
  for (const char* cs : {"ibm866", "koi8-r", "koi8-u", "windows-1251", "ibm437", "ibm850", "iso-8859-1",
                         "iso-8859-5", "iso-8859-15", "windows-1252"}) {
    const auto& there = CharsetConverter(cs, "utf-8");
    const auto& back = CharsetConverter("utf-8", cs);
    for (int b = 0; b < 256; ++b) {
      std::string in(1, static_cast<char>(b));
      std::string utf8 = there.Convert(in);
      if (utf8 == "?" && b != '?') continue;  // not defined in this charset
      EXPECT_EQ(back.Convert(utf8), in) << cs << " byte " << b;
    }
  }
}

TEST(Charset, UnknownLabelsAreRefused) {
  EXPECT_THROW(TCharsetConverter("ibm866", "x-klingon"), TCorvaneError);
  EXPECT_THROW(ConvertCharset("a", "", "utf-8"), TCorvaneError);
}

// Code points outside the prepared range are made on first use by several
// threads at once; every thread must see the same result.
TEST(Charset, ConcurrentUseOfRareCodePoints) {
  const auto& conv = CharsetConverter("utf-8", "koi8-u");
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k)
        results[t] = conv.Convert("\xe2\x80\x9cq\xe2\x80\x9d \xe2\x84\x96 \xe2\x94\x80");
    });
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(results[0].find('\xe2'), std::string::npos);
}

// The overview counts a text without recoding it when the recoding maps
// byte for byte and leaves ASCII in place: the table it names must give
// exactly what RecodeToClient gives.
TEST(Charset, ByteForByteRecodingMatchesRecodeToClient) {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  struct Case {
    std::string_view charset;
    TTranslitMode mode;
    bool byte_for_byte;
  } cases[] = {
      {"", tmKoi, true}, {"ibm866", tmKoi, true}, {"", tmNone, true},
      // Box drawing becomes ASCII look-alikes ("+", "-", "|") in ANSI.
      {"ibm866", tmAnsi, false},
      {"", tmUtf8, false}, {"koi8-r", tmKoi, false}, {"windows-1251", tmNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " mode " + std::to_string(c.mode));
    const TCharTable* table = nullptr;
    ASSERT_EQ(RecodesByteForByte(c.charset, c.mode, &table), c.byte_for_byte);
    if (!c.byte_for_byte) continue;
    std::string expected = all, mapped = all;
    RecodeToClient(&expected, c.charset, c.mode);
    if (table != nullptr) RecodeByTable(&mapped, *table);
    EXPECT_EQ(mapped, expected);
    for (size_t i = 0; i < all.size(); ++i)
      EXPECT_EQ(static_cast<unsigned char>(all[i]) < 0x80, static_cast<unsigned char>(mapped[i]) < 0x80) << i;
  }
}

}  // namespace
}  // namespace corvane
