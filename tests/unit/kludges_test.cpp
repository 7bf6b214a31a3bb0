/*
 * Tests TKludges and two address helpers. Text is split into name and value pairs, which ToPairs
 * flattens so that a whole list compares in one check. Export writes the pairs back, a lookup by
 * name can add a kludge, and Delete removes kludges by name. MSGID2MessageId and ExtractFTNAddr
 * turn FTN addresses into domain forms. Each table-driven test runs one call per case under
 * SCOPED_TRACE, so a failure names its input.
 */
#include "comp/kwFTN/Kludges.h"

#include <sstream>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs ToPairs(const TCustomKludges& k) {
  Pairs p;
  for (const auto& x : k) p.emplace_back(x.Name, x.Value);
  return p;
}

// A line breaks at CR, LF, CR LF or ^A, the name runs to the first blank, and the value is
// trimmed. CR CR and CR before ^A each add an empty pair, and blank input gives none.
TEST(Kludges, ImportSplitsLinesAndCaretA) {
  struct Case {
    std::string text;
    Pairs expected;
  };
  const Case cases[] = {
      {"\x01MSGID: 1:2/3 abcd1234\x01PID: X 1.0\x01" "FLAGS DIR",
       {{"MSGID:", "1:2/3 abcd1234"}, {"PID:", "X 1.0"}, {"FLAGS", "DIR"}}},
      {"", {}},
      {"  \r\n ", {}},
      {"AREA:ECHOTAG\rSEEN-BY: 5020/1 2\r", {{"AREA:ECHOTAG", ""}, {"SEEN-BY:", "5020/1 2"}}},
      // CR LF is one break, CR CR gives an empty line, ^A after CR as well
      {"A 1\r\nB 2\r\rC 3\r\x01" "D 4\nE",
       {{"A", "1"}, {"B", "2"}, {"", ""}, {"C", "3"}, {"", ""}, {"D", "4"}, {"E", ""}}},
      {"NAME   spaced value \t", {{"NAME", "spaced value"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TKludges k(c.text);
    EXPECT_EQ(ToPairs(k), c.expected);
  }
}

// AREA: and seen-by: go out without ^A, whatever their case. EMPTY is dropped for its empty value,
// and Via loses its outer blanks.
TEST(Kludges, LineFormsAndExport) {
  TKludges k;
  k.Add(TKludge("AREA:", "R50.SYSOP"));
  k.Add(TKludge("MSGID:", "2:5020/1 12345678"));
  k.Add(TKludge("EMPTY", ""));
  k.Add(TKludge("seen-by:", "5020/1 2"));
  k.Add(TKludge("Via", " 2:5020/1 @20260101 "));
  EXPECT_EQ(k.Export(),
            "AREA:R50.SYSOP\r\x01MSGID: 2:5020/1 12345678\rseen-by: 5020/1 2\r"
            "\x01Via 2:5020/1 @20260101\r");
  std::ostringstream os;
  k.SaveToStream(os);
  EXPECT_EQ(os.str(), k.Export());
  // a line read as AREA:TAG has no value and is not written back
  TKludges r("AREA:ECHOTAG");
  EXPECT_EQ(r.Export(), "");
}

// Names match without regard to case or a trailing colon. GetReply adds an empty REPLY: on its
// first call and reuses it afterwards, while Find and ValueOf never add.
TEST(Kludges, KludgeByNameIgnoresColonAndCaseAndAppendsOnce) {
  TKludges k("\x01" "FLAGS: DIR\x01MSGID: 1:2/3 1");
  EXPECT_EQ(k.getFlags(), "DIR");
  EXPECT_EQ(k.KludgeByName("msgid").Value, "1:2/3 1");
  EXPECT_EQ(k.Count(), 2u);
  EXPECT_EQ(k.GetReply(), "");
  EXPECT_EQ(k.Count(), 3u);
  EXPECT_EQ(k[2].Name, "REPLY:");
  EXPECT_EQ(k.GetReply(), "");
  EXPECT_EQ(k.Count(), 3u);
  k.setFlags("CRA");
  EXPECT_EQ(k[0].Value, "CRA");
  EXPECT_EQ(k.Find("TID"), nullptr);
  EXPECT_EQ(k.ValueOf("MSGID"), "1:2/3 1");
  EXPECT_EQ(k.Count(), 3u);
  // an empty appended kludge is never written
  EXPECT_EQ(k.Export(), "\x01" "FLAGS: CRA\r\x01MSGID: 1:2/3 1\r");
}

// Case is ignored but the colon is not, so "Via:" survives.
TEST(Kludges, DeleteRemovesEveryExactMatch) {
  TKludges k("\x01Via a\x01via b\x01PID: x\x01VIA c\x01Via: d\x01Via e");
  k.Delete("VIA");
  EXPECT_EQ(ToPairs(k), (Pairs{{"PID:", "x"}, {"Via:", "d"}}));
}

TEST(Kludges, MsgIdToMessageId) {
  const std::pair<const char*, const char*> cases[] = {
      {"1:2/3.4 abcd1234", "<abcd1234@p4.f3.n2.z1.ftn>"},
      {"1:2/3@othernet abcd1234", "<abcd1234@p0.f3.n2.z1.othernet>"},
      {"user@host 1a2b", "<1a2b@user@host>"},
      {"", "<@>"},
      {"  2:5020/1042   0123abcd  extra", "<0123abcd@p0.f1042.n5020.z2.ftn>"},
      {"2:5020/1042", "<@p0.f1042.n5020.z2.ftn>"},
      // Plain numbers take a shortcut; the forms around it must not change.
      {"1:2/3. x", "<x@p0.f3.n2.z1.ftn>"},
      {"1:0/3 x", "<x@>"},
      {"02:5020/1 x", "<x@p0.f1.n5020.z2.ftn>"},
      {"2:5020/1.7x x", "<x@p7.f1.n5020.z2.ftn>"},
      {"1234567890:2/3 x", "<x@p0.f3.n2.z1234567890.ftn>"},
      {"99999999999:2/3 x", "<x@p0.f3.n2.z4294967295.ftn>"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MSGID2MessageId(in), out);
  }
}

// A missing node gives f0. A leading blank or letter, zone 0 or net 0 gives an empty result.
TEST(Kludges, ExtractFtnAddr) {
  const std::pair<const char*, const char*> cases[] = {
      {"1:2/3.4", "p4.f3.n2.z1.fidonet.org"},
      {"2:5020/1042", "p0.f1042.n5020.z2.fidonet.org"},
      {"2:5020", "p0.f0.n5020.z2.fidonet.org"},
      {" 2:5020/1", ""},
      {"x2:5020/1", ""},
      {"0:5020/1", ""},
      {"2:0/1", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ExtractFTNAddr(in), out);
  }
}

}  // namespace
}  // namespace corvane
