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

std::string K(const TFTNMsg& m, const char* name) { return std::string(m.Kludges.ValueOf(name)); }

TEST(RfcHeaders, AnonymousInternetFromGetsReplyKludgesAndKeepsTheOrigin) {
  TFTNMsg m;
  m.SetOrigAddr(TCommonAddress("2:9999/99"));
  ApplyRfcHeaders(m, {"From: Joe Bloggs <joe@example.com>", "Organization: Org"}, "2:5020/1",
                  false, nullptr);
  EXPECT_EQ(m.Header.FromName, "Joe Bloggs");
  EXPECT_EQ(K(m, "REPLYTO:"), "2:5020/1 UUCP");
  EXPECT_EQ(K(m, "REPLYADDR:"), "joe@example.com (Joe Bloggs)");
  EXPECT_EQ(m.OrigAddr.GetAs4dString(), "2:9999/99");
  EXPECT_EQ(K(m, "RFC-From:"), "Joe Bloggs <joe@example.com>");
  EXPECT_EQ(K(m, "RFC-Organization:"), "Org");
}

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

TEST(RfcHeaders, FtnFromWithoutIdentityBecomesTheOrigin) {
  TFTNMsg m;
  ApplyRfcHeaders(m, {"From: Ivan <2:5020/7>"}, "2:5020/1", false, nullptr);
  EXPECT_EQ(m.OrigAddr.GetAs4dString(), "2:5020/7");
  EXPECT_EQ(K(m, "REPLYTO:"), "");
}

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

TEST(RfcHeaders, LongSubjectIsCutAndKeptWholeInTheBody) {
  TFTNMsg m;
  m.Body.SetText("text");
  std::string subject(80, 's');
  ApplyRfcHeaders(m, {"Subject: " + subject}, "", false, nullptr);
  EXPECT_EQ(m.Header.Subject, subject.substr(0, 71));
  EXPECT_EQ(m.Body.Lines, (Lines{"Subject: " + subject, "", "text"}));
}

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
    ApplyRfcHeaders(m, {"Subject: " + c.header}, "", false, nullptr);
    EXPECT_EQ(m.Header.Subject, c.subject);
  }
}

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

TEST(RfcHeaders, ReferencesBecomeReplyMsgId) {
  std::string mid = MSGID2MessageId("2:9999/99 1a2b3c4d");
  EXPECT_EQ(MessageIdToMsgId(mid), "2:9999/99 1a2b3c4d");
  EXPECT_EQ(MessageIdToMsgId("<a@b> <1a2b3c4d@p1.f99.n9999.z2.ftn>"), "2:9999/99.1 1a2b3c4d");
  TFTNMsg m;
  ApplyRfcHeaders(m, {"References: " + mid}, "", false, nullptr);
  EXPECT_EQ(K(m, "REPLY:"), "2:9999/99 1a2b3c4d");
  EXPECT_EQ(K(m, "RFC-References:"), mid);
}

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
