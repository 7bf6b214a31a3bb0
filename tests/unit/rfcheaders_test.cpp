// RFC header block -> FTN message fields and kludges (shared by NNTP posting
// and SMTP).
#include "comp/kwFTNPlus/RfcHeaders.h"

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "text/Encoders.h"
#include "text/Recode.h"

namespace corvane {
namespace {

using Lines = std::vector<std::string>;

// Reads a kludge's value by its name; in these tests a kludge that was never set reads as an empty
// string.
std::string K(const TFTNMsg& m, const char* name) { return std::string(m.Kludges.ValueOf(name)); }

// With no user record, From's display name becomes FromName, REPLYTO holds the third argument
// followed by UUCP, REPLYADDR holds the mail address with the name in parentheses, and the origin
// set beforehand stays.
TEST(RfcHeaders, AnonymousInternetFromGetsReplyKludgesAndKeepsTheOrigin) {
  TFTNMsg m;
  m.SetOrigAddr(TCommonAddress("2:9999/99"));
  ApplyRfcHeaders(m, {"From: Joe Bloggs <joe@example.com>", "Organization: Org"}, "2:5020/1",
                  false, nullptr);
  EXPECT_EQ(m.Header.FromName, "Joe Bloggs");
  EXPECT_EQ(K(m, "REPLYTO:"), "2:5020/1 UUCP");
  EXPECT_EQ(K(m, "REPLYADDR:"), "joe@example.com (Joe Bloggs)");
  EXPECT_EQ(m.OrigAddr.GetAs4dString(), "2:9999/99");
  // Each header is also kept as a kludge named RFC- followed by the header's name.
  EXPECT_EQ(K(m, "RFC-From:"), "Joe Bloggs <joe@example.com>");
  EXPECT_EQ(K(m, "RFC-Organization:"), "Org");
}

// A user record sets the origin: 2:5020/7.3 gives FMPT 3, REPLYADDR is the user's own ReplyAddr,
// no REPLYTO is written, and From supplies only the name.
TEST(RfcHeaders, IdentityGivesOriginAndReplyFields) {
  TUserInfo who;
  static_cast<TCommonAddress&>(who) = TCommonAddress("2:5020/7.3");
  who.ReplyAddr = "ivan@example.com";
  TFTNMsg m;
  ApplyRfcHeaders(m, {"From: whoever <1:1/1>"}, "2:5020/1", false, &who);
  EXPECT_EQ(m.OrigAddr.GetAs4dString(), "2:5020/7.3");
  EXPECT_EQ(K(m, "FMPT"), "3");
  EXPECT_EQ(K(m, "REPLYADDR:"), "ivan@example.com");
  EXPECT_EQ(K(m, "REPLYTO:"), "");
  EXPECT_EQ(m.Header.FromName, "whoever");
}

// Without a user record, an FTN address in From does not become the origin; it appears in
// REPLYADDR in domain form, here containing f1.n5020.z2.
TEST(RfcHeaders, AnonymousFtnFromIsOnlyAReplyAddress) {
  TFTNMsg m;
  m.SetOrigAddr(TCommonAddress("2:9999/99"));
  ApplyRfcHeaders(m, {"From: Real Sysop <2:5020/1.0>"}, "2:9999/99", false, nullptr);
  EXPECT_EQ(m.OrigAddr.GetAs4dString(), "2:9999/99");
  EXPECT_EQ(m.Header.FromName, "Real Sysop");
  EXPECT_EQ(K(m, "REPLYTO:"), "2:9999/99 UUCP");
  EXPECT_NE(K(m, "REPLYADDR:").find("f1.n5020.z2"), std::string::npos) << K(m, "REPLYADDR:");
}

// The user's own name replaces From's display name, and it is also used when there is no From
// header at all.
TEST(RfcHeaders, LoggedInUserWritesUnderHisOwnName) {
  TUserInfo who;
  static_cast<TCommonAddress&>(who) = TCommonAddress("2:5020/7.3");
  who.SetUserName("Holly Gold");
  for (const Lines& lines : {Lines{"From: Sysop <2:5020/1>", "Subject: s"}, Lines{"Subject: no From at all"}}) {
    TFTNMsg m;
    ApplyRfcHeaders(m, lines, "2:5020/1", false, &who);
    EXPECT_EQ(m.Header.FromName, "Holly Gold");
  }
}

// A ^A, CR or NUL in a header value becomes one blank, so no header can plant a kludge; the
// subject is treated the same way.
TEST(RfcHeaders, NoHeaderValuePlantsAKludge) {
  TFTNMsg m;
  // X-Bar is built with an explicit length of 12 so that its embedded NUL is kept.
  ApplyRfcHeaders(m,
                  {std::string("X-Foo: a\x01REPLYADDR boss@bank.example"), std::string("X-Bar: b\rc\0d", 12),
                   std::string("Subject: s\x01MSGID: 1:1/1 1")},
                  "", false, nullptr);
  EXPECT_EQ(K(m, "RFC-X-Foo:"), "a REPLYADDR boss@bank.example");
  EXPECT_EQ(K(m, "RFC-X-Bar:"), "b c d");
  EXPECT_EQ(K(m, "REPLYADDR:"), "");
  EXPECT_EQ(m.Header.Subject, "s MSGID: 1:1/1 1");
  // Body lines that begin with ^A are defused with tear and origin lines.
  m.Body.SetText("\x01MSGID: 1:1/1 2\rtext \x01 inside\r--- tear");
  // A ^A at the start of a line reads @ and --- reads -+-, while a ^A inside a line stays.
  m.InvalidateOldTechInfo();
  EXPECT_EQ(m.Body.Lines, (Lines{"@MSGID: 1:1/1 2", "text \x01 inside", "-+- tear"}));
}

// X-Mailer or X-Newsreader wins over User-Agent in either order; with none of them the tear line
// stays empty.
TEST(RfcHeaders, TearLineNamesTheClient) {
  struct Case {
    Lines headers;
    std::string tear;
  };
  const Case cases[] = {
      {{"User-Agent: slrn/1.0.3 (Linux)"}, "slrn/1.0.3 (Linux)"},
      {{"User-Agent: Mozilla Thunderbird", "X-Mailer: Mutt"}, "Mutt"},
      {{"X-Newsreader: tin 2.6", "User-Agent: other"}, "tin 2.6"},
      {{"Subject: none"}, ""},
  };
  for (const Case& c : cases) {
    TFTNMsg m;
    ApplyRfcHeaders(m, c.headers, "", false, nullptr);
    EXPECT_EQ(m.TearLine, c.tear);
  }
}

// X-Comment-To does not replace a name given by To, but it does replace a preset All.
TEST(RfcHeaders, ToNameAndCommentTo) {
  {
    TFTNMsg m;
    ApplyRfcHeaders(m, {"To: Sysop <2:5020/1>", "X-Comment-To: Somebody"}, "", false, nullptr);
    EXPECT_EQ(m.GetToName(), "Sysop");
  }
  {
    TFTNMsg m;
    m.SetToName("All");
    ApplyRfcHeaders(m, {"X-Comment-To: Somebody"}, "", false, nullptr);
    EXPECT_EQ(m.GetToName(), "Somebody");
  }
}

// An 80-character subject is cut to 71 characters, and the whole Subject line plus a blank line
// are put before the body.
TEST(RfcHeaders, LongSubjectIsCutAndKeptWholeInTheBody) {
  TFTNMsg m;
  m.Body.SetText("text");
  std::string subject(80, 's');
  ApplyRfcHeaders(m, {"Subject: " + subject}, "", false, nullptr);
  EXPECT_EQ(m.Header.Subject, subject.substr(0, 71));
  EXPECT_EQ(m.Body.Lines, (Lines{"Subject: " + subject, "", "text"}));
}

// Encoded words in KOI8-R are decoded to code page 866. The case of the charset and encoding
// letters does not matter, Q turns _ into a space, text around the words stays, and a lone ?= is
// left as it is.
TEST(RfcHeaders, Koi8EncodedSubjectsAreDecodedTo866) {
  std::string koi = "\xF0\xD2\xC9\xD7\xC5\xD4";  // "Привет" in KOI8-R
  std::string dos = koi;
  RecodeKoiDos(&dos);
  struct Case {
    std::string header;
    std::string subject;
  };
  const Case cases[] = {
      {"=?koi8-r?B?" + Base64Encode(koi) + "?=", dos},
      {"=?KOI8-R?b?" + Base64Encode(koi) + "?=", dos},
      {"=?koi8-r?Q?=F0=D2=C9=D7=C5=D4_1?=", dos + " 1"},
      // two words: the blank between them is dropped
      {"=?koi8-r?B?" + Base64Encode(koi.substr(0, 3)) + "?= =?koi8-r?B?" +
           Base64Encode(koi.substr(3)) + "?=",
       dos},
      {"Re: =?koi8-r?B?" + Base64Encode(koi) + "?= x", "Re: " + dos + " x"},
      {"plain ?= text", "plain ?= text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    TFTNMsg m;
    // DecodeForFtn runs first, with an empty body, and its decoded Headers feed ApplyRfcHeaders.
    ApplyRfcHeaders(m, DecodeForFtn({"Subject: " + c.header}, "", tmKoi).Headers, "", false, nullptr);
    EXPECT_EQ(m.Header.Subject, c.subject);
  }
}

TEST(RfcHeaders, DecodedTextKeepsNoSoftLineBreakAndIsMarkedCp866) {
  // 0x8D in code page 866 is a letter, but old readers take it for a soft
  // line break: it is written as "H", in headers and text alike.
  TDecodedMessage d = DecodeForFtn({"Subject: \x8D", "Content-Type: text/plain; charset=ibm866"}, "a\x8D\r\n", tmKoi);
  EXPECT_EQ(d.Headers[0], "Subject: H");
  EXPECT_EQ(d.Body, "aH\r\n");
  // A decoded NUL does not cut the text short.
  EXPECT_EQ(DecodeForFtn({"Content-Transfer-Encoding: quoted-printable"}, "a=00b\r\n", tmKoi).Body, "ab\r\n");
  // MarkCodePage adds CHRS: CP866 2 when the byte 0x8F is in the body, or only in a kludge value,
  // and adds nothing for a plain body.
  TFTNMsg m;
  m.Body.SetText("plain");
  MarkCodePage(m);
  EXPECT_EQ(K(m, "CHRS:"), "");
  m.Body.SetText(std::string("\x8F"));
  MarkCodePage(m);
  EXPECT_EQ(K(m, "CHRS:"), "CP866 2");
  TFTNMsg only_kludge;
  only_kludge.Kludges.KludgeByName("RFC-Organization:").Value = "\x8F";
  MarkCodePage(only_kludge);
  EXPECT_EQ(std::string(only_kludge.Kludges.ValueOf("CHRS:")), "CP866 2");
}

// With the fourth argument true, only MIME-Version and Content-Type stay as RFC- kludges, yet
// X-Mailer still names the tear line.
TEST(RfcHeaders, PlainFidoKeepsOnlyMimeKludges) {
  TFTNMsg m;
  ApplyRfcHeaders(m,
                  {"MIME-Version: 1.0", "Content-Type: text/plain; charset=koi8-r",
                   "Message-ID: <x@y>", "Date: Mon, 1 Jan 2026 00:00:00 +0000", "X-Mailer: Mutt"},
                  "", true, nullptr);
  Lines names;
  for (const TKludge& k : m.Kludges)
    if (!k.Value.empty()) names.push_back(k.Name);
  EXPECT_EQ(names, (Lines{"RFC-MIME-Version:", "RFC-Content-Type:"}));
  EXPECT_EQ(m.TearLine, "Mutt");
}

// With the fourth argument false, Date, Lines and Subject still leave no RFC- kludge, Message-ID
// does leave one, and X-FTN-Origin fills Origin.
TEST(RfcHeaders, SkippedAndMappedHeadersWithoutPlain) {
  TFTNMsg m;
  ApplyRfcHeaders(m,
                  {"Date: x", "Lines: 3", "Newsgroups: a", "Subject: s", "X-FTN-Origin: Home",
                   "Message-ID: <1@h>"},
                  "", false, nullptr);
  EXPECT_EQ(K(m, "RFC-Date:"), "");
  EXPECT_EQ(K(m, "RFC-Lines:"), "");
  EXPECT_EQ(K(m, "RFC-Subject:"), "");
  EXPECT_EQ(K(m, "RFC-Message-ID:"), "<1@h>");
  EXPECT_EQ(m.Origin, "Home");
}

// From a References list, the id in .ftn domain form is decoded, with p1 giving point 1, and the
// <a@b> id is passed over.
TEST(RfcHeaders, ReferencesBecomeReplyMsgId) {
  std::string mid = MSGID2MessageId("2:9999/99 1a2b3c4d");
  EXPECT_EQ(MessageIdToMsgId(mid), "2:9999/99 1a2b3c4d");
  EXPECT_EQ(MessageIdToMsgId("<a@b> <1a2b3c4d@p1.f99.n9999.z2.ftn>"), "2:9999/99.1 1a2b3c4d");
  TFTNMsg m;
  // References gives the REPLY kludge and is also kept whole as RFC-References.
  ApplyRfcHeaders(m, {"References: " + mid}, "", false, nullptr);
  EXPECT_EQ(K(m, "REPLY:"), "2:9999/99 1a2b3c4d");
  EXPECT_EQ(K(m, "RFC-References:"), mid);
}

// A header line without a colon throws kInvalidArgument; an empty line is accepted.
TEST(RfcHeaders, HeaderLineWithoutColonIsRefused) {
  TFTNMsg m;
  try {
    ApplyRfcHeaders(m, {"Subject: a", "no colon here"}, "", false, nullptr);
    FAIL() << "no exception";
  } catch (const TCorvaneError& e) {
    EXPECT_STREQ(e.what(), "Invalid Message header!");
    EXPECT_EQ(e.Kind(), ErrorKind::kInvalidArgument);
  }
  EXPECT_NO_THROW(ApplyRfcHeaders(m, {"Subject: a", ""}, "", false, nullptr));
}

}  // namespace
}  // namespace corvane
