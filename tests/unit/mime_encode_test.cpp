// Texts for Internet readers: RFC 5322 dates of FTN date texts, format=flowed
// wrapping (checked by decoding it again as a flowed reader does) and
// header-safe texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LocalZone.h"
#include "comp/kwFTN/FTNDateTime.h"
#include "text/MimeEncode.h"

namespace corvane {
namespace {

TEST(Rfc5322Date, OfFtnDateTexts) {
  struct Case {
    const char* fts;
    const char* tzutc;
    std::string want;  // "" = no date
  } cases[] = {
      {"01 Jan 26  10:00:00", "0300", "Thu, 01 Jan 2026 10:00:00 +0300"},
      {"01 Jan 26  10:00:00", "-0500", "Thu, 01 Jan 2026 10:00:00 -0500"},
      {"01 Jan 26  10:00:00", "+0130", "Thu, 01 Jan 2026 10:00:00 +0130"},
      // Two-digit years: 80..99 are 19xx, the rest 20xx.
      {"31 Dec 99  23:59:59", "0000", "Fri, 31 Dec 1999 23:59:59 +0000"},
      {"29 Feb 80  00:00:00", "0000", "Fri, 29 Feb 1980 00:00:00 +0000"},
      {"01 Mar 79  12:00:00", "0000", "Wed, 01 Mar 2079 12:00:00 +0000"},
      // Blanks for leading zeros, and the SEAdog form without seconds.
      {" 5 Mar 24  9:05:00", "0000", "Tue, 05 Mar 2024 09:05:00 +0000"},
      {"Tue  5 Mar 24 09:05", "0000", "Tue, 05 Mar 2024 09:05:00 +0000"},
      // A TZUTC that is no zone gives the node's own.
      {"06 Mar 24  09:15:00", "bogus", "Wed, 06 Mar 2024 09:15:00 " + LocalZone(2024, 3, 6, 9, 15)},
      {"06 Mar 24  09:15:00", "", "Wed, 06 Mar 2024 09:15:00 " + LocalZone(2024, 3, 6, 9, 15)},
      // No date at all, or an impossible one.
      {"", "0000", ""},
      {"garbage", "0000", ""},
      {"30 Feb 24  10:00:00", "0000", ""},
      {"01 Foo 24  10:00:00", "0000", ""},
      {"01 Jan 24  25:00:00", "0000", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Rfc5322DateOfFtn(c.fts, c.tzutc), c.want) << c.fts << " / " << c.tzutc;
}

// A flowed reader (RFC 3676, DelSp=no): unstuff, join soft lines.
std::vector<std::string> Unflow(const std::string& text) {
  std::vector<std::string> out;
  std::string paragraph;
  bool open = false;
  for (size_t b = 0; b < text.size();) {
    size_t e = text.find("\r\n", b);
    std::string line = text.substr(b, e - b);
    b = e + 2;
    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    paragraph += line;
    open = !line.empty() && line.back() == ' ' && line != "-- ";
    if (!open) {
      out.push_back(paragraph);
      paragraph.clear();
    }
  }
  if (open) out.push_back(paragraph);
  return out;
}

std::vector<std::string> SentLines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t b = 0; b < text.size();) {
    size_t e = text.find("\r\n", b);
    out.push_back(text.substr(b, e - b));
    b = e + 2;
  }
  return out;
}

TEST(Flowed, WrapsLongLinesAndReadsBackWhole) {
  std::string words;
  while (words.size() < 3001) words += "paragraph words ";
  words.resize(3001);
  if (words.back() == ' ') words.back() = 'x';
  const std::string cyrillic_utf8 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xd0\x9f\xd1\x80\xd0\xb8 ";  // "При "
    return s + "end";
  }();
  struct Case {
    std::string name;
    std::string line;
    bool utf8;
    std::string read_back;  // what a flowed reader shows
    size_t max_chars;       // longest sent line may have, in characters
  } cases[] = {
      {"short line unchanged", "Hello, world", false, "Hello, world", 12},
      {"exactly 79", std::string(79, 'a'), false, std::string(79, 'a'), 79},
      {"trailing blanks dropped", "text   ", false, "text", 4},
      {"signature separator kept", "-- ", false, "-- ", 3},
      {"empty line", "", false, "", 0},
      {"3001-character paragraph", words, false, words, 76},
      {"leading blank stuffed", " * Origin: x (1:2/3)", false, " * Origin: x (1:2/3)", 21},
      {"quote and From stuffed", ">not a quote", false, ">not a quote", 13},
      {"From stuffed", "From here", false, "From here", 10},
      // 80 characters of one word: no blank early, the first later one.
      {"long word then blank", std::string(100, 'w') + " tail", false, std::string(100, 'w') + " tail", 101},
      // Code points, not bytes, count for UTF-8.
      {"utf-8 words", cyrillic_utf8, true, cyrillic_utf8, 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    size_t count = AppendFlowedLine(c.line, c.utf8, &out);
    auto sent = SentLines(out);
    EXPECT_EQ(count, sent.size());
    // The counting form agrees with what is appended.
    size_t bytes = 0;
    EXPECT_EQ(FlowedLineSize(c.line, c.utf8, &bytes), count);
    EXPECT_EQ(bytes, out.size());
    // The general path gives what the short-line path gives.
    std::string wrapped;
    EXPECT_EQ(flowed_detail::AppendWrapped(c.line, c.utf8, &wrapped), count);
    EXPECT_EQ(wrapped, out);
    EXPECT_EQ(Unflow(out), std::vector<std::string>{c.read_back});
    size_t longest = 0;
    for (const auto& l : sent) {
      size_t chars = 0;
      for (char ch : l) chars += !c.utf8 || (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
      longest = std::max(longest, chars);
      EXPECT_LE(l.size(), 998u);
    }
    EXPECT_LE(longest, c.max_chars);
    EXPECT_EQ(sent.size() > 1, c.read_back.size() > 79) << "only lines over 79 characters are wrapped";
  }
}

TEST(Flowed, RunWithoutBlanksIsCutHardBelow998) {
  for (bool utf8 : {false, true}) {
    std::string run = utf8 ? std::string() : std::string(2500, 'x');
    if (utf8)
      for (int i = 0; i < 1500; ++i) run += "\xd0\xaf";  // "Я"
    std::string out;
    AppendFlowedLine(run, utf8, &out);
    std::string joined;
    for (const auto& l : SentLines(out)) {
      EXPECT_LE(l.size(), 997u);
      EXPECT_NE(l.back(), ' ');  // hard breaks, not soft ones
      if (utf8) {
        EXPECT_NE(static_cast<unsigned char>(l[0]) & 0xC0, 0x80u);  // never inside a character
      }
      joined += l;
    }
    EXPECT_EQ(joined, run);
  }
}

TEST(HeaderSafe, LineBreaksAndNulBecomeBlanks) {
  EXPECT_EQ(HeaderSafe(std::string("Hi\r\nControl: cancel <x@y>\0z", 27)), std::string("Hi  Control: cancel <x@y> z"));
  EXPECT_EQ(HeaderSafe("plain\ttab"), "plain\ttab");
}

}  // namespace
}  // namespace corvane
