/*
 * Tests the FTN message model: the fixed 190-byte header, name cutting, address and point kludges,
 * date text, origin lines, defusing old tech lines, body text forms, and the MSG-file and packed
 * forms. Most tests build a TFTNMsg through its setters and then compare the exact bytes that
 * AppendTo, SaveToStream or AppendPacked produce. Reading back goes through DecodeFrom or
 * LoadFromStream, and the test checks that the same fields come out again.
 */
#include "comp/kwFTN/FTNMsg.h"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/Error.h"

namespace corvane {
namespace {

// The header has four zero-padded text fields (36, 36, 72 and 20 bytes) and then thirteen 16-bit
// numbers. Distinct values 1 to 13 make any field written in the wrong place show up.
TEST(FTNMsgHeader, LayoutAndRoundTrip) {
  TFTNMsgHeader h;
  h.FromName = "From";
  h.ToName = "To";
  h.Subject = "Subj";
  h.DateTime = "09 Dec 26  13:45:30";
  h.TimesRead = 1;
  h.DestNode = 2;
  h.OrigNode = 3;
  h.Cost = 4;
  h.OrigNet = 5;
  h.DestNet = 6;
  h.DestZone = 7;
  h.OrigZone = 8;
  h.DestPoint = 9;
  h.OrigPoint = 10;
  h.ReplyTo = 11;
  h.Attr = 0x0181;
  h.NextReply = 13;
  std::string s;
  h.AppendTo(&s);
  // 36 + 36 + 72 + 20 = 164 bytes of text, plus 13 fields of 2 bytes each = 26, gives 190.
  ASSERT_EQ(s.size(), 190u);
  EXPECT_EQ(s.substr(0, 5), std::string("From\0", 5));
  EXPECT_EQ(s.substr(36, 3), std::string("To\0", 3));
  EXPECT_EQ(s.substr(72, 5), std::string("Subj\0", 5));
  EXPECT_EQ(s.substr(144, 20), std::string("09 Dec 26  13:45:30\0", 20));
  // Each number is written low byte first, so Attr 0x0181 becomes the bytes 0x81 0x01.
  EXPECT_EQ(s.substr(164), std::string("\1\0\2\0\3\0\4\0\5\0\6\0\7\0\x08\0\x09\0\x0a\0\x0b\0\x81\x01\x0d\0", 26));
  // Decoding and re-encoding must give back the identical 190 bytes, padding included.
  TFTNMsgHeader d = TFTNMsgHeader::DecodeFrom(s.data());
  std::string again;
  d.AppendTo(&again);
  EXPECT_EQ(again, s);
  EXPECT_EQ(d.Attr, 0x0181);
}

// Each field keeps room for its terminating NUL: From and To hold at most 35 characters and
// Subject at most 71, so longer input is cut.
TEST(FTNMsg, NamesAreCut) {
  TFTNMsg m;
  m.SetFromName(std::string(40, 'f'));
  m.SetToName(std::string(36, 't'));
  m.SetSubject(std::string(100, 's'));
  EXPECT_EQ(m.Header.FromName, std::string(35, 'f'));
  EXPECT_EQ(m.GetToName(), std::string(35, 't'));
  EXPECT_EQ(m.Header.Subject, std::string(71, 's'));
  std::string s;
  m.Header.AppendTo(&s);
  // Byte 35 is the last byte of the 36-byte From field, and 143 = 72 + 71 is the last byte of the
  // Subject field. Both stay NUL after cutting.
  EXPECT_EQ(s[35], '\0');
  EXPECT_EQ(s[143], '\0');
}

TEST(FTNMsg, AddressesSetHeaderAndPointKludges) {
  TFTNMsg m;
  m.SetOrigAddr(TCommonAddress("2:5020/1042"));
  EXPECT_EQ(m.Header.OrigNode, 1042);
  EXPECT_EQ(m.Header.OrigNet, 5020);
  // A zero point produces no FMPT or TOPT kludge. Only a non-zero point does.
  EXPECT_EQ(m.Kludges.Count(), 0u);
  m.SetOrigAddr(TCommonAddress("2:5020/1042.7"));
  m.SetDestAddr(TCommonAddress("1:2/3.4"));
  EXPECT_EQ(m.Header.DestNode, 3);
  EXPECT_EQ(m.Header.DestNet, 2);
  // FMPT holds the origin point and TOPT the destination point, each as an SOH-prefixed line ended
  // by CR.
  EXPECT_EQ(m.Kludges.Export(), "\x01" "FMPT 7\r\x01TOPT 4\r");
  // a point of 0 leaves an earlier kludge alone
  m.SetDestAddr(TCommonAddress("1:2/3"));
  EXPECT_EQ(m.Kludges.ValueOf("TOPT"), "4");
  EXPECT_EQ(m.OrigAddr.Point, 7u);
}

// The text is day, month abbreviation, two-digit year, two spaces and the time.
TEST(FTNMsg, OrigTimeText) {
  TFTNMsg m;
  m.SetOrigTime(EncodeDateTime({2026, 12, 9, 13, 45, 30, 120}));
  EXPECT_EQ(m.Header.DateTime, "09 Dec 26  13:45:30");
  m.SetOrigTime(EncodeDateTime({2001, 1, 31, 0, 0, 59, 999}));
  // Milliseconds are dropped rather than rounded, so 59.999 seconds still prints as 59.
  EXPECT_EQ(m.Header.DateTime, "31 Jan 01  00:00:59");
}

TEST(FTNMsg, Origin) {
  TFTNMsg m;
  m.OrigAddr = TCommonAddress("2:5020/1042.7@fidonet");
  m.Body.Add("Hello");
  // With no origin line in the body, GetOrigin gives an empty string.
  EXPECT_EQ(m.GetOrigin(), "");
  // The origin line is appended as " * Origin: text (address)", using the full OrigAddr including
  // its domain.
  m.SetOrigin("My Station");
  ASSERT_EQ(m.Body.Count(), 2u);
  EXPECT_EQ(m.Body[1], " * Origin: My Station (2:5020/1042.7@fidonet)");
  EXPECT_EQ(m.GetOrigin(), "My Station");
  m.Body.Add("after");
  // When an origin line already exists, SetOrigin rewrites it in place (still index 1) instead of
  // appending a new one after "after".
  m.SetOrigin("Other");
  ASSERT_EQ(m.Body.Count(), 3u);
  EXPECT_EQ(m.Body[1], " * Origin: Other (2:5020/1042.7@fidonet)");

  // In these cases the origin text is whatever comes after the marker, cut before the bracketed
  // address. Any text after the closing bracket is ignored, and a "(" with no address after it
  // stays part of the text. A line that is not the last body line is still found.
  const std::pair<const char*, const char*> cases[] = {
      {" * Origin: My Station (1:2/3)", "My Station"},
      {" * Origin: No address", "No address"},
      {" * Origin: Paren at end(", "Paren at end("},
      {"quoted * Origin: x (1:2/3) tail", "x"},
      {" * Origin:", ""},
      {" * Origin: (1:2/3)", ""},
  };
  for (const auto& [line, origin] : cases) {
    SCOPED_TRACE(line);
    TFTNMsg o;
    o.Body.Add(line);
    o.Body.Add("last line");
    EXPECT_EQ(o.GetOrigin(), origin);
  }
}

TEST(FTNMsg, InvalidateOldTechInfo) {
  TFTNMsg m;
  // An origin marker becomes " + Origin", a tear "---" becomes "-+-", and a line-leading SEEN-BY
  // becomes SEEN+BY. In these cases at most one change is made per line, the origin wins over a
  // leading tear, and "----" is left untouched.
  const std::pair<const char*, const char*> lines[] = {
      {" * Origin: x (1:2/3)", " + Origin: x (1:2/3)"},
      {"--- GoldED 3.0", "-+- GoldED 3.0"},
      {"SEEN-BY: 5020/1", "SEEN+BY: 5020/1"},
      {"text --- with SEEN-BY", "text -+- with SEEN-BY"},
      {"--- * Origin: both", "--- + Origin: both"},
      {"----", "----"},
      {"plain", "plain"},
  };
  for (const auto& l : lines) m.Body.Add(l.first);
  m.InvalidateOldTechInfo();
  for (size_t i = 0; i < std::size(lines); ++i) EXPECT_EQ(m.Body[i], lines[i].second);
}

TEST(FTNMsg, BodyTextForms) {
  TFTNMsgBody b;
  b.Add("A");
  b.Add("B");
  // Each line is followed by CR, the last one included.
  EXPECT_EQ(b.GetText(), "A\rB\r");
  // CR, LF and CRLF each end a line, but LF followed by CR counts as two breaks and so yields an
  // empty line.
  b.SetText("x\r\ny\n\rz\0ignored");
  EXPECT_EQ(b.Lines, (std::vector<std::string>{"x", "y", "", "z"}));
  // A trailing CR does not create an empty last line.
  b.SetText(std::string("1\r2\r", 4));
  EXPECT_EQ(b.Lines, (std::vector<std::string>{"1", "2"}));
  std::istringstream in(std::string("p\rq\0r", 5) + "rest");
  // Exactly 5 bytes are read. Text after the NUL within them ("r") is dropped, and "rest" stays
  // unread in the stream.
  b.LoadFromStreamEx(in, 5);
  EXPECT_EQ(b.Lines, (std::vector<std::string>{"p", "q"}));
  std::istringstream shortin("ab");
  // Asking for more bytes than the stream holds throws instead of returning a short body.
  EXPECT_THROW(b.LoadFromStreamEx(shortin, 3), TCorvaneError);
}

// A body taken over as one text (a large mail) has the text form and the
// packed form of the same text set line by line, tech lines defused alike,
// and is packed the same in parts.
TEST(FTNMsg, TakenTextEqualsTheSameTextSetLineByLine) {
  // Cases cover an empty text, every line-end form, a NUL inside a line, and tech lines that
  // InvalidateOldTechInfo must defuse.
  const std::string cases[] = {"",
                               "a",
                               "a\r\n",
                               "a\r\nb",
                               "a\nb\n",
                               "a\rb\r",
                               "a\r\r\nb",
                               "x\r\n\r\n",
                               std::string("a\0b\r\n", 5),
                               "\x01kludge\r\n--- tear\r\n * Origin: o (1:1/1)\r\nSEEN-BY: 1/1\nlast"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    TFTNMsg by_lines, taken;
    by_lines.Body.SetText(text);
    taken.Body.Add("first");
    // TakeText replaces the earlier "first" line and keeps the text whole, so Lines stays empty
    // afterwards.
    taken.Body.TakeText(text);
    EXPECT_TRUE(taken.Body.Lines.empty());
    EXPECT_EQ(taken.Body.GetText(), by_lines.Body.GetText());
    by_lines.InvalidateOldTechInfo();
    taken.InvalidateOldTechInfo();
    std::string packed_by_lines, packed_taken, in_parts;
    by_lines.AppendPacked(&packed_by_lines);
    taken.AppendPacked(&packed_taken);
    EXPECT_EQ(packed_taken, packed_by_lines);
    // WritePacked hands the packed bytes over in parts, and their concatenation must equal
    // AppendPacked's output.
    taken.WritePacked([&](std::string_view part) { in_parts.append(part); });
    EXPECT_EQ(in_parts, packed_taken);
  }
}

TEST(FTNMsg, MsgFileFormRoundTrip) {
  TFTNMsg m;
  m.SetFromName("Sysop");
  m.SetToName("All");
  m.SetSubject("Test");
  m.Header.Attr = kAttrPrivate | kAttrLocal;
  m.Body.Add("\x01MSGID: 2:5020/1 1");
  m.Body.Add("Hi");
  std::ostringstream out;
  m.SaveToStream(out);
  const std::string bytes = out.str();
  // 190 header bytes, then the kludge line (18 characters plus CR = 19), "Hi\r" (3) and a closing
  // NUL (1).
  ASSERT_EQ(bytes.size(), 190u + 19 + 3 + 1);
  EXPECT_EQ(bytes.substr(190), std::string("\x01MSGID: 2:5020/1 1\rHi\r\0", 23));

  TFTNMsg r;
  std::istringstream in(bytes + "garbage after the NUL");
  // Reading stops at the body's NUL, so the trailing garbage is never taken into the body.
  r.LoadFromStream(in);
  EXPECT_EQ(r.Header.FromName, "Sysop");
  EXPECT_EQ(r.Header.Attr, m.Header.Attr);
  EXPECT_EQ(r.Body.Lines, m.Body.Lines);

  std::istringstream truncated(bytes.substr(0, 100));
  // A stream cut inside the 190-byte header throws.
  EXPECT_THROW(r.LoadFromStream(truncated), TCorvaneError);
  try {
    // This form is not supported for reading and always throws with this exact message.
    r.LoadFromStreamPacked(in);
    FAIL();
  } catch (const TCorvaneError& e) {
    EXPECT_STREQ(e.what(), "function LoadFromStreamPacked is not designed");
  }
}

TEST(FTNMsg, PackedForm) {
  TFTNMsg m;
  m.Kludges.Add(TKludge("AREA:", "TEST"));  // echomail: the AREA line comes first
  m.SetOrigAddr(TCommonAddress("2:5020/1042.7"));
  m.SetDestAddr(TCommonAddress("2:5020/1"));
  m.Header.DateTime = "09 Dec 26  13:45:30";
  m.Header.Attr = 0x0101;
  m.Header.Cost = 3;
  m.SetFromName("A");
  m.SetToName("B");
  m.SetSubject("S");
  m.Body.Add("Line");
  m.Origin = "Station";
  m.TailKludges.Add(TKludge("SEEN-BY:", "5020/1"));
  m.TailKludges2.Add(TKludge("Via", "x"));
  std::string s;
  m.AppendPacked(&s);
  // The packed form is a 14-byte fixed part, the 20-byte date, then the To, From and Subject
  // names, each NUL-terminated with To first. The text follows: AREA without SOH, the FMPT kludge,
  // the body, a "--- " tear even with an empty TearLine, the origin line, the tail kludges, and
  // finally a NUL.
  const std::string expected =
      std::string("\x02\x00\x12\x04\x01\x00\x9c\x13\x9c\x13\x01\x01\x03\x00", 14) +
      std::string("09 Dec 26  13:45:30\0", 20) + std::string("B\0A\0S\0", 6) +
      "AREA:TEST\r\x01" "FMPT 7\rLine\r--- \r * Origin: Station (2:5020/1042.7)\r"
      "SEEN-BY: 5020/1\r\x01Via x\r" + std::string(1, '\0');
  EXPECT_EQ(s, expected);
  std::ostringstream os;
  // SaveToStreamPacked writes the same bytes as AppendPacked.
  m.SaveToStreamPacked(os);
  EXPECT_EQ(os.str(), expected);
}

}  // namespace
}  // namespace corvane
