// The POP3 gateway: netmail rendered as RFC mail.
#include <gtest/gtest.h>

#include <string>

#include "TestTempDir.h"
#include "comp/kwFTNPlus/kwNetmailMessage.h"

namespace corvane {
namespace {

TNetmailRecord JohnSmith() {
  TNetmailRecord r;
  r.From = "John Smith";
  r.To = "Sysop ";
  r.Subj = "Greetings from zone 1";
  r.Date = "05 Aug 24  23:59:58";
  r.Attr = 0x0001;
  r.Kludges = "\x01INTL 2:5020/1042 1:123/456\r\x01MSGID: 1:123/456 67000005\r\x01TZUTC: -0500\r\x01PID: Mystic 1.12";
  r.Text =
      "Hello from across the ocean!\r--- Mystic BBS v1.12\r"
      "\x01Via 1:123/456 @20240806.045958.UTC Mystic 1.12\r"
      "\x01Via 2:5020/52 @20240806.050102.UTC hpt/lnx 1.9.0\r";
  return r;
}

TEST(NetmailRender, WholeMessage) {
  EXPECT_EQ(RenderNetmail(JohnSmith(), {}),
            "From: \"John Smith\" <John.Smith@p0.f456.n123.z1.fidonet.org>\r\n"
            "To: Sysop\r\n"
            "Subject: Greetings from zone 1\r\n"
            "Message-ID: <67000005@p0.f456.n123.z1.ftn>\r\n"
            "Date: 05 Aug 24  23:59:58\r\n"
            "Lines: 2\r\n"
            "X-FTN-INTL: 2:5020/1042 1:123/456\r\n"
            "X-FTN-MSGID: 1:123/456 67000005\r\n"
            "X-FTN-TZUTC: -0500\r\n"
            "X-FTN-PID: Mystic 1.12\r\n"
            "X-Comment-Path: Via 1:123/456 @20240806.045958.UTC Mystic 1.12\r\n"
            "X-Comment-Path: Via 2:5020/52 @20240806.050102.UTC hpt/lnx 1.9.0\r\n"
            "\r\n"
            "Hello from across the ocean!\r\n"
            "--- Mystic BBS v1.12\r\n"
            "\r\n");
}

TEST(NetmailRender, SenderMailboxAndReplies) {
  TNetmailRecord r = JohnSmith();
  TNetmailRenderOptions underscore;
  underscore.NameDelimiter = '_';
  EXPECT_NE(RenderNetmail(r, underscore).find("<John_Smith@p0.f456.n123.z1.fidonet.org>"), std::string::npos);

  r.Kludges = "\x01MSGID: 2:5020/4441 67000002\r\x01REPLY: 2:5020/1042.7 67000003\r\x01REPLYADDR anna@example.org";
  std::string m = RenderNetmail(r, {});
  EXPECT_NE(m.find("From: \"John Smith\" <anna@example.org>\r\n"), std::string::npos);
  EXPECT_NE(m.find("References: <67000003@p7.f1042.n5020.z2.ftn>\r\n"), std::string::npos);

  // A name that the header encoding turns into an encoded word is not quoted.
  TNetmailRenderOptions encoded;
  encoded.HeaderText = [](const std::string& s) { return s == "John Smith" ? "=?koi8-r?Q?X?=" : s; };
  EXPECT_NE(RenderNetmail(JohnSmith(), encoded).find("From: =?koi8-r?Q?X?= <"), std::string::npos);
}

TEST(NetmailRender, KludgesBecomeHeaders) {
  TNetmailRecord r = JohnSmith();
  r.Kludges = "\x01RFC-X-Mailer: Foo 1\r\x01RFC-Date: Mon\r\x01rfc-from: x\r\x01PID: X 1.0\r\x01" "FLAGS DIR";
  std::string m = RenderNetmail(r, {});
  for (const char* line : {"\r\nX-Mailer: Foo 1\r\n", "\r\nX-FTN-RFC-Date: Mon\r\n", "\r\nX-FTN-rfc-from: x\r\n",
                           "\r\nX-FTN-PID: X 1.0\r\n", "\r\nX-FTN-FLAGS: DIR\r\n"}) {
    EXPECT_NE(m.find(line), std::string::npos) << line;
  }
}

TEST(NetmailRender, FileAttachIsUuencoded) {
  test::TTempDir dir;
  std::string path = dir.Write("nodelist.zip", std::string(46, 'A'));
  TNetmailRecord r = JohnSmith();
  r.Attr = 0x0111;
  r.Subj = path;
  r.Text = "File attached\r";
  TNetmailRenderOptions options;
  options.AttachPath = [](const std::string& s) { return s; };
  std::string m = RenderNetmail(r, options);
  EXPECT_NE(m.find("Subject: nodelist.zip\r\n"), std::string::npos);
  EXPECT_NE(m.find("Lines: 1\r\n"), std::string::npos);
  size_t body = m.find("\r\n\r\n") + 4;
  std::string tail = m.substr(body);
  EXPECT_EQ(tail.substr(0, tail.find("begin")), "File attached\r\n\r\n");
  EXPECT_EQ(tail.substr(tail.find("begin")).substr(0, 25), "begin 666 nodelist.zip\r\nM");
  // Every line end is CR LF; the last lines are the empty data line and "end".
  EXPECT_EQ(m.find('\n'), m.find("\r\n") + 1);
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\n') {
      ASSERT_EQ(m[i - 1], '\r') << i;
    }
  }
  EXPECT_EQ(m.substr(m.size() - 17), "\r\n!00``\r\n`\r\nend\r\n");

  // Without the attach bit the subject stays whole and nothing is appended.
  r.Attr = 0x0001;
  m = RenderNetmail(r, options);
  EXPECT_NE(m.find("Subject: " + path + "\r\n"), std::string::npos);
  EXPECT_EQ(m.find("begin 666"), std::string::npos);
}

TEST(NetmailRender, AttachFileName) {
  EXPECT_EQ(AttachFileName("C:\\FILES\\NODELIST.ZIP"), "NODELIST.ZIP");
  EXPECT_EQ(AttachFileName("/srv/ftn/a.zip"), "a.zip");
  EXPECT_EQ(AttachFileName("D:a.zip"), "a.zip");
  EXPECT_EQ(AttachFileName("a.zip"), "a.zip");
}

}  // namespace
}  // namespace corvane
