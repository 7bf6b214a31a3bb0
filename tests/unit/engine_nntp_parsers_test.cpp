// The NNTP engine's shared parsers and its data writer.
#include <gtest/gtest.h>

#include <climits>

#include "server/kwCustomNNTPServer.h"

namespace corvane {
namespace {

// ParseRange takes "N", "N-" or "N-M". An open range ends at INT32_MAX, and a number that
// overflows is clamped to INT32_MAX instead of failing. A reversed range such as 9-7 is accepted
// as written.
TEST(NNTPParsers, Range) {
  struct Case {
    const char* text;
    bool ok;
    int32_t first, last;
  } cases[] = {
      {"5", true, 5, 5},           {"5-", true, 5, INT32_MAX}, {"5-9", true, 5, 9},
      {" 3-4 ", true, 3, 4},       {"9-7", true, 9, 7},        {"99999999999-", true, INT32_MAX, INT32_MAX},
      {"", false, 0, 0},           {"-5", false, 0, 0},        {"a-b", false, 0, 0},
      {"5-x", false, 0, 0},        {"<id@host>", false, 0, 0}, {"1-2-3", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t first = 0, last = 0;
    EXPECT_EQ(nntp::ParseRange(c.text, &first, &last), c.ok);
    if (c.ok) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
    }
  }
}

// A message ID must be a non-empty <...> token; leading blanks are skipped and trailing text is
// ignored. An article number must be all digits, and anything else, including negatives and values
// beyond int32, gives 0.
TEST(NNTPParsers, MessageIdAndNumber) {
  EXPECT_EQ(nntp::ParseMessageId("<a@b>"), "<a@b>");
  EXPECT_EQ(nntp::ParseMessageId(" <a@b> trailing"), "<a@b>");
  EXPECT_EQ(nntp::ParseMessageId("<a@b"), "");
  EXPECT_EQ(nntp::ParseMessageId("<>"), "");
  EXPECT_EQ(nntp::ParseMessageId("12"), "");
  EXPECT_EQ(nntp::ParseArticleNumber("12"), 12);
  EXPECT_EQ(nntp::ParseArticleNumber("x"), 0);
  EXPECT_EQ(nntp::ParseArticleNumber("12x"), 0);
  EXPECT_EQ(nntp::ParseArticleNumber("-3"), 0);
  EXPECT_EQ(nntp::ParseArticleNumber("99999999999"), 0);
}

// Two-digit years fall in 20xx, so 99 becomes 2099. The date is checked against the real calendar,
// so 29 February passes only in a leap year, and each field needs exactly its width in digits.
TEST(NNTPParsers, NewsDates) {
  struct Case {
    const char* date;
    const char* time;
    bool ok;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  } cases[] = {
      {"991231", "235959", true, 2099, 12, 31, 23, 59, 59},
      {"20240305", "123456", true, 2024, 3, 5, 12, 34, 56},
      {"20240229", "000000", true, 2024, 2, 29, 0, 0, 0},
      {"20230229", "000000", false},  // not a leap year
      {"241301", "000000", false},    {"240100", "000000", false}, {"240101", "240000", false},
      {"240101", "236000", false},    {"240101", "235960", false}, {"2401011", "000000", false},
      {"24010", "000000", false},     {"240101", "00000", false},  {"24a101", "000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    TNNTPDateTime dt;
    ASSERT_EQ(nntp::ParseNewsDate(c.date, c.time, false, &dt), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(dt.Year, c.y);
    EXPECT_EQ(dt.Month, c.mo);
    EXPECT_EQ(dt.Day, c.d);
    EXPECT_EQ(dt.Hour, c.h);
    EXPECT_EQ(dt.Minute, c.mi);
    EXPECT_EQ(dt.Second, c.s);
  }
  // AsDays counts days from 30 December 1899, with the time of day as a fraction: 1970-01-01 is
  // day 25569, and noon on 30 December 1899 is 0.5.
  TNNTPDateTime dt{1970, 1, 1, 0, 0, 0};
  EXPECT_DOUBLE_EQ(dt.AsDays(), 25569.0);
  dt = {1899, 12, 30, 12, 0, 0};
  EXPECT_DOUBLE_EQ(dt.AsDays(), 0.5);
}

// With the GMT flag set, the parsed time is moved into local time. The two results therefore
// differ by that instant's local UTC offset, which localtime_r reports in seconds.
TEST(NNTPParsers, GmtDateBecomesLocalTime) {
  TNNTPDateTime utc, local;
  ASSERT_TRUE(nntp::ParseNewsDate("20240305", "120000", false, &utc));
  ASSERT_TRUE(nntp::ParseNewsDate("20240305", "120000", true, &local));
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 12;
  time_t t = timegm(&tm);
  std::tm lt{};
  localtime_r(&t, &lt);
  EXPECT_NEAR((local.AsDays() - utc.AsDays()) * 86400.0, static_cast<double>(lt.tm_gmtoff), 1.0);
}

// Matching ignores case and supports *, ?, [set], [!set] and [a-c] ranges; an unclosed "[" matches
// itself literally.
TEST(NNTPParsers, Masks) {
  struct Case {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "anything", true},        {"comp.*", "COMP.lang", true}, {"comp.*", "comp", false},
      {"c?mp.x", "camp.x", true},     {"c?mp.x", "cmp.x", false},    {"*.talk", "fido.TALK", true},
      {"[ab]*", "alpha", true},       {"[ab]*", "gamma", false},     {"[!ab]*", "gamma", true},
      {"[a-c]x", "Bx", true},         {"*a*b*c", "xaybzc", true},    {"*a*b*c", "xaybz", false},
      {"exact", "EXACT", true},       {"[", "[", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " ~ " + c.name);
    EXPECT_EQ(nntp::MatchesMask(c.mask, c.name), c.match);
  }
}

}  // namespace
}  // namespace corvane
