// The gateway's news session over the fixture bases (Squish "talk", JAM
// "jamtalk"), driven over a socketpair: group letters, overview lines,
// articles by number and Message-ID, recoding per user.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "comp/kwFTNPlus/kwBrelNNTPServerThread.h"
#include "LocalZone.h"
#include "TestSettings.h"
#include "server/ClientSocket.h"

namespace corvane {
namespace {

const std::string kBases = std::string(CORVANE_FIXTURES) + "/bases/";

// Areas come from the test instead of an area file; "validating" a user
// only switches the charset (users-file checks have their own tests).
class TestSession : public TkwBrelNNTPServerThread {
 public:
  using TkwBrelNNTPServerThread::TkwBrelNNTPServerThread;
  TTranslitMode login_mode = tmKoi;

 protected:
  bool BuildNewsGroupList() override {
    auto add = [this](const std::string& name, const std::string& base, uint8_t type, char group) {
      TNewsArea a;
      a.Tag = name;
      a.Path = kBases + base;
      a.Description = "Area \x8f\xe0\xa8\xa2\xa5\xe2";  // "Привет" in code page 866
      a.BaseType = type;
      a.Group = group;
      Areas()[name] = a;
      AddNewsgroup(name);
    };
    add("fido.talk", "talk", 2, 'A');
    add("fido.jam", "jamtalk", 3, 'A');
    add("fido.ro", "talk", 0, 'B');
    add("fido.secret", "talk", 2, 'C');
    add("fido.missing", "does-not-exist/none", 3, 'A');
    add("fido.broken", "damaged", 3, 'A');
    return true;
  }
  bool ValidateUser(TUserInfo&) override {
    SetTranslit(login_mode);
    return true;
  }
};

// A script host stand-in: accepts the connection and vouches for every user
// with a fixed description.
class FakeScript : public ISessionScript {
 public:
  explicit FakeScript(std::map<std::string, std::string>* args, std::string answer)
      : args_(args), answer_(std::move(answer)) {}
  void SetArgument(const std::string& name, const std::string& value) override { (*args_)[name] = value; }
  bool RunHook(const std::string& hook) override { return hook == "IsIpValid"; }
  std::string RunTextHook(const std::string& hook) override { return hook == "IsUserValid" ? answer_ : ""; }

 private:
  std::map<std::string, std::string>* args_;
  std::string answer_;
};

class BrelNNTPSession : public ::testing::Test {
 protected:
  std::string Converse(const std::string& input, TTranslitMode login_mode = tmKoi,
                       THeadersTypeCode headers = htcQuotedPrintable) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    test::EditSettings(server_, [&](TSettings& s, TServerSettings& own) {
      s.News.DefaultGroups = "AB";
      s.News.DefaultROGroups = "B";
      s.Node.Address = "2:5020/9999";
      own.HeadersTypeCode = headers;
    });
    auto session = std::make_unique<TestSession>(server_);
    session->login_mode = login_mode;
    server_.GetThread(*session);
    session->AttachSocket(std::make_shared<TClientSocket>(fds[0], "127.0.0.1"));
    std::thread runner([&] { session->ClientExecute(); });
    std::string all = input + "QUIT\r\n";
    EXPECT_EQ(write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    runner.join();
    close(fds[1]);
    return out;
  }
  static std::vector<std::string> Split(const std::string& out) {
    std::vector<std::string> lines;
    size_t b = 0;
    while (b < out.size()) {
      size_t e = out.find("\r\n", b);
      if (e == std::string::npos) e = out.size();
      lines.push_back(out.substr(b, e - b));
      b = e + 2;
    }
    return lines;
  }
  // Lines of the reply block that starts with `status` (up to its "." line).
  static std::vector<std::string> Block(const std::string& out, const std::string& status) {
    auto lines = Split(out);
    std::vector<std::string> block;
    bool in = false;
    for (const auto& l : lines) {
      if (!in && l.rfind(status, 0) == 0) {
        in = true;
        continue;
      }
      if (in && l == ".") break;
      if (in) block.push_back(l);
    }
    return block;
  }
  TkwCustomNNTPServer server_;
};

TEST_F(BrelNNTPSession, GroupLettersDecideWhatCanBeRead) {
  std::string out = Converse(
      "GROUP fido.talk\r\nGROUP fido.ro\r\nGROUP fido.secret\r\nGROUP fido.broken\r\nGROUP fido.missing\r\nLIST\r\n");
  auto lines = Split(out);
  EXPECT_EQ(lines[1], "211 12 1 12 fido.talk group selected");
  EXPECT_EQ(lines[2], "211 12 1 12 fido.ro group selected");
  EXPECT_EQ(lines[3], "411 No such news group");
  EXPECT_EQ(lines[4], "411 No such news group");  // its base cannot be read
  EXPECT_EQ(lines[5], "211 0 0 0 fido.missing group selected");  // no base yet: an empty group
  // LIST shows what this user can read, "n" for read-only groups.
  EXPECT_EQ(Block(out, "215 "),
            (std::vector<std::string>{"fido.jam 12 1 y", "fido.missing 0 0 y", "fido.ro 12 1 n", "fido.talk 12 1 y"}));
}

TEST_F(BrelNNTPSession, OverviewOfWholeGroup) {
  std::string out = Converse("GROUP fido.talk\r\nXOVER 1-\r\nARTICLE 1\r\nXOVER 12\r\n");
  auto over = Block(out, "224 ");
  ASSERT_EQ(over.size(), 12u);
  const std::string host = TkwCustomNNTPServerThread::LocalHostName();
  // The date in RFC 5322 form with the zone of the TZUTC kludge; the counts
  // are those of the article as ARTICLE sends it; Xref at the end.
  auto article = Block(out, "220 1 ");
  const auto blank = std::find(article.begin(), article.end(), "");
  ASSERT_NE(blank, article.end());
  size_t bytes = 0;
  for (const auto& l : article) bytes += l.size() + 2;
  EXPECT_EQ(over[0], "1\tWelcome to TALK\t\"Ivan Petrov\" <Ivan.Petrov@p7.f1042.n5020.z2.fidonet.org>\t"
                     "Tue, 05 Mar 2024 12:34:56 +0300\t<4f3a2b1c@p7.f1042.n5020.z2.ftn>\t\t" +
                         std::to_string(bytes) + "\t" + std::to_string(article.end() - blank - 1) + "\tXref: " + host +
                         " fido.talk:1");
  EXPECT_NE(std::find(article.begin(), article.end(), "Lines: " + std::to_string(article.end() - blank - 1)),
            article.end());
  // References: the whole chain the base knows, oldest first (12 answers 2,
  // which answers 1).
  auto last = Block(out.substr(out.rfind("224 ")), "224 ");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("\t<4f3a2b1c@p7.f1042.n5020.z2.ftn> <65e70a01@p0.f1043.n5020.z2.ftn>\t"), std::string::npos)
      << last[0];
  EXPECT_NE(over[1].find("\t<4f3a2b1c@p7.f1042.n5020.z2.ftn>\t"), std::string::npos);  // references
  EXPECT_NE(over[2].find("\t\"Anna Smirnova\" <anna@example.org>\t"), std::string::npos);
  // Cyrillic subject: KOI8-R in an encoded word that says so.
  EXPECT_NE(over[5].find("\t=?koi8-r?Q?"), std::string::npos);
  // The 71-character subject is sent whole.
  EXPECT_NE(over[6].find("\tThis subject line is exactly seventy-one characters long, count them 12\t"),
            std::string::npos);
  // Lines without MSGID get an identifier made from the origin address.
  EXPECT_NE(over[4].find("@p0.f115.n5030.z2.ftn>\t"), std::string::npos);
}

TEST_F(BrelNNTPSession, ArticleHeadersInOrder) {
  std::string out = Converse("GROUP fido.talk\r\nARTICLE 3\r\n");
  auto article = Block(out, "220 3 <1a2b3c4d@p0.f4441.n5020.z2.ftn> ");
  const std::string host = TkwCustomNNTPServerThread::LocalHostName();
  std::vector<std::string> expected = {
      "Path: " + host + "!not-for-mail",
      "Distribution: fido7",
      "From: \"Anna Smirnova\" <anna@example.org>",
      "X-Comment-To: All",
      "Newsgroups: fido.talk",
      "Subject: Gated from Usenet",
      "Message-ID: <1a2b3c4d@p0.f4441.n5020.z2.ftn>",
      "Date: Wed, 06 Mar 2024 09:15:00 " + LocalZone(2024, 3, 6, 9, 15),
      "X-FTN-Date: 06 Mar 24  09:15:00",
      "Lines: 4",
      "Xref: " + host + " fido.talk:3",
      "X-FTN-SEEN-BY: 5020/1042 4441",
      "X-FTN-PATH: 5020/4441",
      "X-FTN-MSGID: 2:5020/4441 1a2b3c4d",
      "X-FTN-REPLYADDR: Anna Smirnova <anna@example.org>",
      "X-FTN-REPLYTO: 2:5020/4441 UUCP",
      "X-FTN-RFC-From: Anna Smirnova <anna@example.org>",
      "Organization: Example Org, Moscow",
      "X-FTN-PID: FIDOGATE 4.4.10",
      "X-FTN-CHRS: CP866 2",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=koi8-r; format=flowed; delsp=no",
      "Content-Transfer-Encoding: 8bit",
      "",
      "This message came through an Internet gateway.",
      "Replies should go to the gate.",
      "--- FIDOGATE 4.4.10",
      "  * Origin: Example Gate (2:5020/4441)",
  };
  EXPECT_EQ(article, expected);
}

TEST_F(BrelNNTPSession, DotLinesAreStuffed) {
  std::string out = Converse("GROUP fido.talk\r\nBODY 8\r\n");
  auto body = Block(out, "222 8 ");
  ASSERT_GE(body.size(), 5u);
  EXPECT_EQ(body[1], "..leading dot line");
  EXPECT_EQ(body[2], "..");
  EXPECT_EQ(body[3], "...two dots");
  EXPECT_EQ(body[4], "end of test.");
}

TEST_F(BrelNNTPSession, ByMessageIdAndNavigation) {
  std::string out = Converse(
      "GROUP fido.jam\r\nSTAT <66000b01@p0.f2048.n5020.z2.ftn>\r\nSTAT <nope@x>\r\nNEXT\r\nLAST\r\nLAST\r\n"
      "GROUP fido.talk\r\nXOVER 5\r\n");
  auto lines = Split(out);
  EXPECT_EQ(lines[2], "223 6 <66000b01@p0.f2048.n5020.z2.ftn> Article retrieved - statistics only");
  EXPECT_EQ(lines[3], "430 no such article found");
  EXPECT_EQ(lines[4], "223 2 <66000a10@p3.f2048.n5020.z2.ftn> Article found");
  // Retrieval by Message-ID did not move the current article (still 1).
  EXPECT_EQ(lines[5], "223 1 <66000001@p0.f2048.n5020.z2.ftn> Article found");
  EXPECT_EQ(lines[6], "422 No previous article in this group");
  // The made-up identifier of a message without MSGID finds it again.
  std::string id = Split(out)[9];
  id = id.substr(id.find("\t<") + 1);
  id = id.substr(0, id.find('\t'));
  std::string again = Converse("GROUP fido.talk\r\nHEAD " + id + "\r\n");
  EXPECT_NE(again.find("221 5 " + id + " Article retrieved - head follows\r\n"), std::string::npos);
  EXPECT_NE(again.find("\r\nMessage-ID: " + id + "\r\n"), std::string::npos);
}

TEST_F(BrelNNTPSession, TextIsRecodedForTheUser) {
  // "Иван" (the author of message 6) in each client charset.
  struct Case {
    TTranslitMode mode;
    const char* name;
    const char* charset;
  } cases[] = {
      {tmKoi, "\xe9\xd7\xc1\xce", "koi8-r"},
      {tmAnsi, "\xc8\xe2\xe0\xed", "windows-1251"},
      {tmNone, "\x88\xa2\xa0\xad", "ibm866"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    std::string out = Converse("AUTHINFO USER x\r\nAUTHINFO PASS y\r\nGROUP fido.talk\r\nARTICLE 6\r\n", c.mode, htcPlain);
    EXPECT_NE(out.find("\r\nFrom: \"" + std::string(c.name) + " "), std::string::npos);
    EXPECT_NE(out.find("\r\nContent-Type: text/plain; charset=" + std::string(c.charset) + "; format=flowed"),
              std::string::npos);
    EXPECT_NE(out.find(std::string(c.name) + ".\r\n"), std::string::npos);  // last body line: "С уважением, Иван."
  }
  // Encoded words name the charset the text is in.
  std::string out = Converse("AUTHINFO USER x\r\nAUTHINFO PASS y\r\nGROUP fido.talk\r\nHEAD 6\r\n", tmAnsi);
  EXPECT_NE(out.find("\r\nSubject: =?windows-1251?Q?"), std::string::npos);
}

TEST_F(BrelNNTPSession, ScriptVouchesForUser) {
  std::map<std::string, std::string> args;
  test::EditSettings(server_, [](TSettings& s, TServerSettings&) { s.Script.Enable = true; });
  server_.SetScriptFactory([&args](TkwServerClientThread&) {
    return std::make_unique<FakeScript>(&args, " 2:5020/777.5 , me@example.org,,C ");
  });
  std::string out = Converse("GROUP fido.secret\r\nAUTHINFO USER Some One\r\nAUTHINFO PASS s3cret\r\n"
                             "GROUP fido.secret\r\nGROUP fido.talk\r\n");
  test::EditSettings(server_, [](TSettings& s, TServerSettings&) { s.Script.Enable = false; });
  auto lines = Split(out);
  EXPECT_EQ(lines[1], "411 No such news group");
  EXPECT_EQ(lines[3], "281 Authentication accepted");
  // The answer's groups replace the defaults.
  EXPECT_EQ(lines[4], "211 12 1 12 fido.secret group selected");
  EXPECT_EQ(lines[5], "411 No such news group");
  EXPECT_EQ(args["ACC_NAME"], "Some One");
  EXPECT_EQ(args["ACC_PASSWORD"], "s3cret");
}

TEST_F(BrelNNTPSession, DescriptionsAndNewNews) {
  std::string out = Converse("LIST NEWSGROUPS fido.t*\r\nGROUP fido.talk\r\nNEWNEWS fido.talk 20240313 000000\r\nXOVER 1\r\n");
  EXPECT_EQ(Block(out, "215 "), (std::vector<std::string>{"fido.talk Area \xf0\xd2\xc9\xd7\xc5\xd4"}));
  // Newest first, down to the first message that arrived before the date.
  EXPECT_EQ(Block(out, "230 "), (std::vector<std::string>{"<4f3a2b55@p7.f1042.n5020.z2.ftn>",
                                                          "<00000001@p12.f1042.n5020.z2.ftn>"}));
  EXPECT_NE(out.find("224 data follows\r\n1\tWelcome to TALK\t"), std::string::npos);
}

}  // namespace
}  // namespace corvane
