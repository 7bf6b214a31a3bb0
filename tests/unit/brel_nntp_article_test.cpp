// Article rendering: header order and contents, author addresses, Message-IDs
// and the MIME labels, on hand-made messages.
#include "comp/kwFTNPlus/kwBrelNNTPArticle.h"

#include "LocalZone.h"
#include "comp/kwFTN/FTNDateTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find("\r\n", b);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    b = e + 2;
  }
  return out;
}

TBrelArticleRenderer Renderer(char delimiter = '.', TTranslitMode mode = tmKoi) {
  return TBrelArticleRenderer("news.example", delimiter, mode, [](const std::string& s) { return s; });
}

// A gated message: REPLYADDR, RFC-From and RFC-Organization kludges, SEEN-BY
// and PATH lines after the origin, a body line that is a lone dot.
TFTNArticleSource GatedMessage() {
  TFTNArticleSource m;
  m.Number = 3;
  m.From = "Anna Smirnova";
  m.To = "All";
  m.Subj = "Gated from Usenet";
  m.FtscDate = "06 Mar 24  09:15:00";
  m.Kludges =
      "\x01MSGID: 2:5020/4441 1a2b3c4d\x01REPLYADDR Anna Smirnova <anna@example.org>"
      "\x01REPLYTO 2:5020/4441 UUCP\x01RFC-From: Anna Smirnova <anna@example.org>"
      "\x01RFC-Organization: Example Org, Moscow\x01PID: FIDOGATE 4.4.10";
  m.Text =
      "Hello from the other side.\r.\r--- FIDOGATE 4.4.10\r * Origin: Example gate (2:5020/4441)\r"
      "SEEN-BY: 5020/0 4441\r\x01PATH: 5020/4441\r";
  return m;
}

TEST(BrelArticle, HeaderLinesInOrder) {
  TNNTPArticle a;
  Renderer().FillArticle(GatedMessage(), "fido.talk", &a);
  std::vector<std::string> expected = {
      "Path: news.example!not-for-mail",
      "Distribution: fido7",
      "From: \"Anna Smirnova\" <anna@example.org>",
      "X-Comment-To: All",
      "Newsgroups: fido.talk",
      "Subject: Gated from Usenet",
      "Message-ID: <1a2b3c4d@p0.f4441.n5020.z2.ftn>",
      "Date: Wed, 06 Mar 2024 09:15:00 " + LocalZone(2024, 3, 6, 9, 15),
      "X-FTN-Date: 06 Mar 24  09:15:00",
      "Lines: 4",
      "Xref: news.example fido.talk:3",
      "X-FTN-SEEN-BY: 5020/0 4441",
      "X-FTN-PATH: 5020/4441",
      "X-FTN-MSGID: 2:5020/4441 1a2b3c4d",
      "X-FTN-REPLYADDR: Anna Smirnova <anna@example.org>",
      "X-FTN-REPLYTO: 2:5020/4441 UUCP",
      "X-FTN-RFC-From: Anna Smirnova <anna@example.org>",
      "Organization: Example Org, Moscow",
      "X-FTN-PID: FIDOGATE 4.4.10",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=koi8-r; format=flowed; delsp=no",
      "Content-Transfer-Encoding: 8bit",
  };
  EXPECT_EQ(Lines(a.Headers), expected);
  EXPECT_EQ(a.MessageId, "<1a2b3c4d@p0.f4441.n5020.z2.ftn>");
  EXPECT_EQ(a.Number, 3);
  // The routing lines have left the body; the dot line is there, unstuffed
  // (the engine stuffs what it sends); the origin line, which begins with a
  // blank, is space-stuffed for format=flowed.
  EXPECT_EQ(a.Body, "Hello from the other side.\r\n.\r\n--- FIDOGATE 4.4.10\r\n  * Origin: Example gate (2:5020/4441)\r\n");
}

TEST(BrelArticle, ReferencesAndRfcPathAndMimeKludges) {
  TFTNArticleSource m;
  m.Number = 9;
  m.From = "Bob";
  m.Kludges =
      "\x01RFC-Path: gate!uucp\x01MSGID: 2:5020/1 2\x01REPLY: 2:5020/4441 1a2b3c4d"
      "\x01RFC-Content-Type: text/plain; charset=utf-8\x01RFC-MIME-Version: 1.0";
  m.Text = "x\r";
  TNNTPArticle a;
  Renderer('.', tmAnsi).FillArticle(m, "g", &a);
  auto lines = Lines(a.Headers);
  EXPECT_EQ(lines[0], "Path: news.example!gate!uucp");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "References: <1a2b3c4d@p0.f4441.n5020.z2.ftn>"), lines.end());
  // The first kludge header names the path and is left out; the MIME kludges
  // appear under X-FTN- names and the only Content-Type is the true one.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("gate!uucp") != std::string::npos; }), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X-FTN-RFC-Content-Type: text/plain; charset=utf-8"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X-FTN-RFC-MIME-Version: 1.0"), lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("Content-Type:", 0) == 0; }), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: text/plain; charset=windows-1251; format=flowed; delsp=no"), lines.end());
}

// The body keeps every line but the SEEN-BY and PATH lines after the last
// origin line (all of them when there is none); those become headers in
// their order. Lines end at CR LF, CR or LF.
TEST(BrelArticle, BodyAndRoutingLines) {
  struct Case {
    const char* text;
    const char* body;
    std::vector<std::string> routing;
  } cases[] = {
      {"", "", {}},
      {"\r\n\r\n", "\r\n\r\n", {}},
      {"a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd\r\n", {}},
      {"body\r * Origin: x (1:2/3)\r\nSEEN-BY: 1/1\nafter\r\x01PATH: 1/1\r",
       "body\r\n  * Origin: x (1:2/3)\r\nafter\r\n",
       {"X-FTN-SEEN-BY: 1/1", "X-FTN-PATH: 1/1"}},
      {"SEEN-BY: early\r * Origin: o\rSEEN-BY: late\r", "SEEN-BY: early\r\n  * Origin: o\r\n", {"X-FTN-SEEN-BY: late"}},
      {"x\rSEEN-BY: a\ry\r\x01PATH", "x\r\ny\r\n", {"X-FTN-SEEN-BY: a", "X-FTN-PATH:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TFTNArticleSource m = GatedMessage();
    m.Text = c.text;
    TNNTPArticle a;
    Renderer().FillArticle(m, "g", &a);
    EXPECT_EQ(a.Body, c.body);
    std::vector<std::string> routing;
    std::string lines_header;
    for (const auto& l : Lines(a.Headers)) {
      if (l.rfind("X-FTN-SEEN-BY:", 0) == 0 || l.rfind("X-FTN-PATH:", 0) == 0) routing.push_back(l);
      if (l.rfind("Lines: ", 0) == 0) lines_header = l;
    }
    EXPECT_EQ(routing, c.routing);
    EXPECT_EQ(lines_header, "Lines: " + std::to_string(Lines(a.Body).size()));
  }
  // A long text is split as a short one: a CR LF across a 64-byte boundary,
  // LF then CR (an empty line between), no line end at the end.
  const std::string text = std::string(62, 'A') + "\r\n" + std::string(63, 'B') + "\r\n" + std::string(10, 'C') +
                           "\n\r" + std::string(70, 'D') + "\r" + std::string(5, 'E');
  ASSERT_EQ(text.substr(127, 2), "\r\n");
  TFTNArticleSource m = GatedMessage();
  m.Text = text;
  TNNTPArticle a;
  Renderer().FillArticle(m, "g", &a);
  EXPECT_EQ(a.Body, std::string(62, 'A') + "\r\n" + std::string(63, 'B') + "\r\n" + std::string(10, 'C') + "\r\n\r\n" +
                        std::string(70, 'D') + "\r\n" + std::string(5, 'E') + "\r\n");
}

// An RFC- kludge carries its header unless it is one the gateway writes
// itself (whatever the case, with or without the colon).
TEST(BrelArticle, RfcKludgeHeaders) {
  TFTNArticleSource m = GatedMessage();
  m.Kludges = "\x01PID: x\x01RFC-Date: d\x01rfc-message-id: m\x01RFC-Lines 3\x01RFC-Keywords: k\x01X-RFC-Thing: v";
  TNNTPArticle a;
  Renderer().FillArticle(m, "g", &a);
  // The kludge headers: from the first kludge's up to the MIME headers.
  std::vector<std::string> lines = Lines(a.Headers);
  auto first = std::find(lines.begin(), lines.end(), "X-FTN-PID: x");
  auto mime = std::find(lines.begin(), lines.end(), "MIME-Version: 1.0");
  ASSERT_LT(first, mime);
  EXPECT_EQ(std::vector<std::string>(first + 1, mime),
            (std::vector<std::string>{"X-FTN-RFC-Date: d", "X-FTN-rfc-message-id: m", "X-FTN-RFC-Lines: 3",
                                      "Keywords: k", "C-Thing: v"}));
}

TEST(BrelArticle, CharsetNames) {
  EXPECT_EQ(CharsetOfTranslit(tmKoi), "koi8-r");
  EXPECT_EQ(CharsetOfTranslit(tmAnsi), "windows-1251");
  EXPECT_EQ(CharsetOfTranslit(tmNone), "ibm866");
}

TEST(BrelArticle, AuthorAddress) {
  struct Case {
    const char* kludges;
    const char* from;
    char delimiter;
    const char* expected;
  } cases[] = {
      {"\x01MSGID: 2:9999/99 1\x01REPLYADDR Other Name <a@b.c>", "Test User", '.', "\"Test User\" <a@b.c>"},
      {"\x01MSGID: 2:9999/99 1\x01REPLYADDR a@b.c", "Test User", '.', "\"Test User\" <a@b.c>"},
      // A ">" only before the "<": the address runs to the end.
      {"\x01MSGID: 2:9999/99 1\x01REPLYADDR a> <b@c", "Test User", '.', "\"Test User\" <b@c>"},
      {"\x01MSGID: 2:9999/99 1\x01RFC-From:  Anna <anna@x.org>  ", "Test User", '.', "Anna <anna@x.org>"},
      {"\x01MSGID: 2:9999/99 1", "Test User", '.', "\"Test User\" <Test.User@p0.f99.n9999.z2.fidonet.org>"},
      {"\x01MSGID: 2:9999/99.1 1", " Test User ", '_', "\" Test User \" <Test_User@p1.f99.n9999.z2.fidonet.org>"},
      // No delimiter configured: "." instead of zero bytes.
      {"\x01MSGID: 2:9999/99 1", "Test User", '\0', "\"Test User\" <Test.User@p0.f99.n9999.z2.fidonet.org>"},
      // 8-bit letters are not ASCII letters: they become delimiters.
      {"\x01MSGID: 2:9999/99 1", "\x88\xa2\xa0\xad X", '_', "\"\x88\xa2\xa0\xad X\" <_____X@p0.f99.n9999.z2.fidonet.org>"},
      // With "." the local part stays a valid dot-atom.
      {"\x01MSGID: 2:9999/99 1", "\x88\xa2\xa0\xad X", '.', "\"\x88\xa2\xa0\xad X\" <X@p0.f99.n9999.z2.fidonet.org>"},
      {"\x01MSGID: 2:9999/99 1", "A  B.", '.', "\"A  B.\" <A.B@p0.f99.n9999.z2.fidonet.org>"},
      {"\x01MSGID: 2:9999/99 1", "\x88\xa2\xa0\xad", '.', "\"\x88\xa2\xa0\xad\" <noname@p0.f99.n9999.z2.fidonet.org>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TKludges k(c.kludges);
    EXPECT_EQ(Renderer(c.delimiter).AuthorAddress(c.from, k, c.from), c.expected);
  }
}

TEST(BrelArticle, EncodedNameIsNotQuoted) {
  TBrelArticleRenderer r("h", '.', tmKoi, [](const std::string& s) {
    return s.find('\xe9') == std::string::npos ? s : "=?koi8-r?Q?" + std::string("=E9") + "?=";
  });
  TFTNArticleSource m;
  m.From = "\xe9";
  m.Kludges = "\x01MSGID: 2:1/2 3";
  TArticleHeader h;
  r.FillOverview(m, &h);
  EXPECT_EQ(h.From, "=?koi8-r?Q?=E9?= <noname@p0.f2.n1.z2.fidonet.org>");
  m.From = "Plain";
  r.FillOverview(m, &h);
  EXPECT_EQ(h.From, "\"Plain\" <Plain@p0.f2.n1.z2.fidonet.org>");
}

TEST(BrelArticle, MadeUpMessageIdIsStableAndUsedEverywhere) {
  TFTNArticleSource m;
  m.Number = 5;
  m.From = "Old Timer";
  m.Subj = "A message without MSGID";
  m.FtscDate = "07 Mar 24  08:00:00";
  m.Kludges = "\x01PID: FastEcho 1.46";
  m.Text = "Body\r--- FastEcho\r * Origin: Old node (2:5030/115)\rSEEN-BY: 5020/0\r";
  auto r = Renderer();
  TArticleHeader h1, h2;
  h1.Number = h2.Number = 5;
  r.FillOverview(m, &h1);
  r.FillOverview(m, &h2);
  EXPECT_EQ(h1.MessageId, h2.MessageId);
  EXPECT_EQ(h1.MessageId.find("@p0.f115.n5030.z2.ftn>"), h1.MessageId.size() - 22);
  TNNTPArticle a;
  r.FillArticle(m, "g", &a);
  EXPECT_EQ(a.MessageId, h1.MessageId);
  // A different text gives a different identifier.
  m.Text = "Other\r * Origin: Old node (2:5030/115)\r";
  TArticleHeader h3;
  r.FillOverview(m, &h3);
  EXPECT_NE(h3.MessageId, h1.MessageId);
}

TEST(BrelArticle, OverviewFields) {
  TFTNArticleSource m = GatedMessage();
  m.FtscDate.clear();
  m.WrittenDate = "06 Mar 24  09:15:00";
  m.Kludges += "\x01REPLY: 2:5020/1 abc";
  TArticleHeader h;
  h.Number = 3;
  Renderer().FillOverview(m, &h);
  EXPECT_EQ(h.Subject, "Gated from Usenet");
  EXPECT_EQ(h.From, "\"Anna Smirnova\" <anna@example.org>");
  EXPECT_EQ(h.Date, "Wed, 06 Mar 2024 09:15:00 " + LocalZone(2024, 3, 6, 9, 15));
  EXPECT_EQ(h.MessageId, "<1a2b3c4d@p0.f4441.n5020.z2.ftn>");
  EXPECT_EQ(h.References, "<abc@p0.f1.n5020.z2.ftn>");
  // The counts are those of the article as sent.
  TNNTPArticle a;
  Renderer().FillArticle(m, "", &a);
  EXPECT_EQ(h.Lines, static_cast<int32_t>(Lines(a.Body).size()));
  EXPECT_EQ(h.Lines, 4);
  EXPECT_EQ(h.Bytes, static_cast<int32_t>(a.Headers.size() + 2 + a.Body.size()));
  EXPECT_EQ(h.Xref, "");  // a renderer without a group gives no Xref
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Header texts from message fields: line breaks become blanks, 8-bit kludge
// values go out through the header encoding like Subject and From.
TEST(BrelArticle, FieldsCannotAddHeaders) {
  TBrelArticleRenderer r("news.example", '.', tmKoi,
                         [](const std::string& s) { return s.find('\xc1') != std::string::npos ? "=?enc?=" : s; });
  TFTNArticleSource m = GatedMessage();
  m.Subj = "Hi\r\nControl: cancel <x@y>";
  m.To = std::string("All\0Bcc: z", 10);
  m.Kludges += "\x01X-Note: \xc1\xc2";
  TNNTPArticle a;
  r.FillArticle(m, "g", &a);
  auto lines = Lines(a.Headers);
  for (const auto& l : lines) {
    EXPECT_NE(l.rfind("Control:", 0), 0u) << l;
    EXPECT_NE(l.rfind("Bcc:", 0), 0u) << l;
  }
  EXPECT_EQ(a.Headers.find('\0'), std::string::npos);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Subject: Hi  Control: cancel <x@y>"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X-FTN-X-Note: =?enc?="), lines.end());
  TArticleHeader h;
  r.FillOverview(m, &h);
  EXPECT_EQ(h.Subject, "Hi  Control: cancel <x@y>");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// :bytes and :lines are counted without building the article: they must
// agree with the article as sent, whatever shape the text has.
TEST(BrelArticle, OverviewCountsAgreeWithTheArticle) {
  const std::string long_words = [] {
    std::string s;
    while (s.size() < 400) s += "word ";
    return s;
  }();
  const std::string utf8_words = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "\xd0\x9f\xd1\x80\xd0\xb8 ";
    return s;
  }();
  struct Case {
    const char* name;
    std::string text;
    std::string kludges;
  } cases[] = {
      {"empty text", "", "\x01MSGID: 2:1/2 3"},
      {"no final line end", "one\rtwo", "\x01MSGID: 2:1/2 3"},
      {"CR LF, LF and CR mixed", "a\r\nb\nc\rd\r\n\r\n", "\x01MSGID: 2:1/2 3"},
      {"routing without origin", "text\rSEEN-BY: 1/2\r\x01PATH: 1/2\rmore\rSEEN-BY: 3/4\r", "\x01MSGID: 2:1/2 3"},
      {"routing before and after the last origin",
       "a\rSEEN-BY: 1/1\r * Origin: x (2:1/2)\rSEEN-BY: 2/2\r * Origin: y (2:1/3)\rb\rSEEN-BY: 3/3\r\x01PATH",
       "\x01MSGID: 2:1/2 3"},
      {"stuffed and trimmed lines", " lead\r>quote\rFrom here\rtrail   \r-- \r\t\r", "\x01MSGID: 2:1/2 3"},
      {"long lines", long_words + "\r" + std::string(2100, 'x') + "\r" + std::string(80, 'y') + " z\r",
       "\x01MSGID: 2:1/2 3"},
      {"8-bit kludges, a first one naming a path", "body\r",
       "\x01RFC-Path: a!b\x01MSGID: 2:1/2 3\x01X-Note: \xc1\xc2\x01REPLY: 2:1/9 77"},
      {"no MSGID", "body\r * Origin: node (2:5030/115)\r", "\x01PID: x"},
      {"UTF-8 text", utf8_words + "\r" + utf8_words + utf8_words + "\r", "\x01MSGID: 2:1/2 3\x01CHRS: UTF-8 4"},
  };
  for (const Case& c : cases) {
    for (TTranslitMode mode : {tmKoi, tmUtf8}) {
      for (const char* group : {"", "fido.test"}) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode) + " group '" + group + "'");
        TBrelArticleRenderer r("news.example", '.', mode, [](const std::string& s) {
          return s.find('\xc1') == std::string::npos ? s : "=?koi8-r?Q?=C1=C2?=";
        });
        r.SetGroup(group);
        r.SetAncestors([](const std::string& parent, int) { return "<root@x> " + parent; });
        TFTNArticleSource m = GatedMessage();
        m.Number = -5;  // a number past 2^31 as the base gives it
        m.To = std::string("All\0x", 5);
        m.Text = c.text;
        m.Kludges = c.kludges;
        TArticleHeader h;
        r.FillOverview(m, &h);
        TNNTPArticle a;
        r.FillArticle(m, group, &a);
        EXPECT_EQ(h.Lines, static_cast<int32_t>(Lines(a.Body).size()));
        EXPECT_EQ(h.Bytes, static_cast<int32_t>(a.Headers.size() + 2 + a.Body.size()));
        EXPECT_EQ(h.MessageId, a.MessageId);
      }
    }
  }
}

}  // namespace
}  // namespace corvane
