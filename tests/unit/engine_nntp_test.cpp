// The NNTP engine driven over a socketpair with a fake gateway: replies,
// current-article movement, data blocks, group selection and the command
// table. No FTN code is linked.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "platform/Error.h"
#include "server/ClientSocket.h"
#include "server/kwCustomNNTPServer.h"

namespace corvane {
namespace {

// "<number@host>", appended piece by piece: `"<" + std::to_string(n)` makes
// g++ 12 at -O3 report a false -Wrestrict.
std::string FakeId(int32_t number, const std::string& host = "fake") {
  std::string id = "<";
  id += std::to_string(number);
  id += '@';
  id += host;
  id += '>';
  return id;
}

// One stored article. number is its in-group article number, and numbers need not be contiguous.
// body keeps CRLF line ends and is not dot-stuffed, so any stuffing the tests see comes from the
// engine.
struct FakeArticle {
  int32_t number;
  std::string subject;
  std::string body;
};

// Groups and articles in memory. alt.test has articles 1, 2, 3 and 5 (4 is
// missing); article 3's body holds lines that begin with a dot.
class FakeSession : public TkwCustomNNTPServerThread {
 public:
  // Group keys are stored lowercase because SetActiveGroup lowercases the name before lookup. Each
  // group is also registered with AddNewsgroup, so the engine's LIST and wildmat walks can see it.
  explicit FakeSession(TkwServer& server) : TkwCustomNNTPServerThread(server) {
    // Article 5's 3000-character subject checks that overview lines are not cut. Once stuffed,
    // article 3's body lines "." and "..two" become ".." and "...two".
    groups_["alt.test"] = {{1, "first", "one\r\n"},
                           {2, "second", "two\r\n"},
                           {3, "dots", "before\r\n.\r\n..two\r\nafter\r\n"},
                           {5, std::string(3000, 'L'), "five\r\n"}};
    // The empty group drives the "211 0 0 0" reply and the 420 no-current-article paths.
    groups_["alt.empty"] = {};
    groups_["comp.lang"] = {{7, "c", "c\r\n"}};
    groups_["comp.x"] = {{1, "x", "x\r\n"}};
    // The only group for which SetActiveGroup turns posting off.
    groups_["ro.group"] = {{1, "r", "r\r\n"}};
    for (const auto& [name, _] : groups_) AddNewsgroup(name);
  }

  std::vector<std::string> activations;  // SetActiveGroup calls, in order
  // Each (group, article text) pair that DoSaveArticle accepted, in call order. A POST to two
  // groups adds two pairs.
  std::vector<std::pair<std::string, std::string>> saved;
  // The last group list handed to SendNewNewsList, after the engine has expanded the wildmat.
  std::vector<std::string> newnews_groups;
  // The last date handed to SendNewNewsList, read back by the NewNews test.
  TNNTPDateTime newnews_since;

  using TkwCustomNNTPServerThread::CurrentArticleNumber;
  using TkwCustomNNTPServerThread::SetPostingAllowed;

 protected:
  // Looks up the lowercased name, so "ALT.TEST" selects alt.test. An unknown name sets active_ to
  // null and returns false. Every call is recorded, including those the engine makes while walking
  // groups for LIST and NEWNEWS.
  bool SetActiveGroup(const std::string& name) override {
    activations.push_back(name);
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = groups_.find(key);
    active_ = it == groups_.end() ? nullptr : &it->second;
    // Posting follows the group just found: ro.group turns it off and any other group turns it on.
    // A failed lookup leaves the earlier flag as it was.
    if (active_ != nullptr) SetPostingAllowed(name != "ro.group");
    return active_ != nullptr;
  }
  // Maps a zero-based position to the stored article number, giving 0 when the position is out of
  // range or no group is active. In alt.test, index 3 gives 5, so positions and numbers differ
  // past the gap at 4.
  int32_t GetArticleNom(int32_t index) override {
    if (active_ == nullptr || index < 0 || index >= static_cast<int32_t>(active_->size())) return 0;
    return (*active_)[index].number;
  }
  // Counts stored articles, not the span of numbers. alt.test gives 4 although its numbers run
  // from 1 to 5, which is where "211 4 1 5" comes from.
  int32_t GetArticlesCount() override { return active_ ? static_cast<int32_t>(active_->size()) : 0; }
  // Linear search of the active group by article number. It returns null when no group is active
  // or the number is absent, such as 4 in alt.test.
  const FakeArticle* Find(int32_t number) const {
    if (active_ != nullptr)
      for (const auto& a : *active_)
        if (a.number == number) return &a;
    return nullptr;
  }
  // Fills the overview fields for h.Number. The tab appended to the subject shows up as a space in
  // the OVER lines ("first tab"). Bytes is the raw body length, for example 25 for article 3, and
  // Lines is always 1. Returning false makes the number drop out of OVER output.
  bool PrepareHeader(TArticleHeader& h) override {
    const FakeArticle* a = Find(h.Number);
    if (a == nullptr) return false;
    h.Subject = a->subject + "\ttab";
    h.From = "a@b";
    h.Date = "d";
    h.MessageId = FakeId(a->number);
    h.Bytes = static_cast<int32_t>(a->body.size());
    h.Lines = 1;
    return true;
  }
  // Copies an article into the engine's current-article slot. The headers hold only Subject, so
  // ARTICLE sends "Subject: ...", a blank line, then the body.
  void Load(const FakeArticle& a) {
    Current().Number = a.number;
    Current().MessageId = FakeId(a.number);
    Current().Headers = "Subject: " + a.subject + "\r\n";
    Current().Body = a.body;
  }
  // Loads the article when it is in the active group. Otherwise the call falls through to the base
  // implementation.
  bool RetriveArticle(int32_t number) override {
    if (const FakeArticle* a = Find(number)) {
      Load(*a);
      return true;
    }
    return TkwCustomNNTPServerThread::RetriveArticle(number);
  }
  // Compares against the Message-ID that FakeId builds with the default host. "<2@fake>" therefore
  // finds article 2, and only within the active group.
  bool RetriveArticle(const std::string& id) override {
    if (active_ != nullptr)
      for (const auto& a : *active_)
        if (FakeId(a.number) == id) {
          Load(a);
          return true;
        }
    return TkwCustomNNTPServerThread::RetriveArticle(id);
  }
  // Supplies the full header block that HDR, XHDR and XPAT read for fields outside the overview.
  // The lowercase "x-fake" name of article 3 checks that header names are matched without regard
  // to case.
  bool ReadArticleHeaders(int32_t number, std::string* headers) override {
    const FakeArticle* a = Find(number);
    if (a == nullptr) return false;
    *headers = "Subject: " + a->subject + "\r\n";
    // Article 2 has no X-Fake header; article 3's is folded.
    if (number == 3)
      *headers += "x-fake: three\r\n\tfolded\r\n";
    else if (number != 2)
      *headers += "X-Fake: value " + std::to_string(number) + "\r\n";
    return true;
  }
  // Only comp.x reports a creation time. The 0 returned for every other group means unknown, so
  // NEWGROUPS can list only comp.x and LIST ACTIVE.TIMES shows 0 for the rest.
  int64_t GroupCreated(const std::string& name) override {
    return name == "comp.x" ? 1717200000 : 0;  // 2024-06-01, the others unknown
  }
  // Writes one line per group. The 215 status line and the closing dot in the expected replies
  // come from the engine, not from here.
  void SendNewsListDesc(const std::vector<std::string>& groups) override {
    for (const auto& g : groups) SendDataLine(g + " Description of " + g);
  }
  // Records its arguments, then lists each article of each group as "<number@group>", so the
  // output shows which groups were passed. Selecting each group in turn changes the active group
  // under the engine; the walk test checks that the client's group is active again afterwards.
  void SendNewNewsList(const std::vector<std::string>& groups, const TNNTPDateTime& since) override {
    newnews_groups = groups;
    newnews_since = since;
    for (const auto& g : groups) {
      SetActiveGroup(g);
      for (const auto& a : *active_) SendDataLine(FakeId(a.number, g));
    }
  }
  // A nonzero result refuses the post. An empty list or a first group named "refused" gives 1,
  // which the Post test sees as "440 Posting not allowed".
  int BeginSaveArticles(const std::vector<std::string>& groups) override {
    return groups.empty() || groups[0] == "refused" ? 1 : 0;
  }
  // Called once per target group. "throws" raises an IO error whose message appears in the 441
  // reply. "fails" returns false, which gives the generic internal-error text instead.
  bool DoSaveArticle(const std::string& group, const std::string& article) override {
    if (group == "throws") throw TCorvaneError("Disk full", ErrorKind::kIOError);
    if (group == "fails") return false;
    saved.emplace_back(group, article);
    return true;
  }
  // These counters let the tests check how many saves were finished with EndSaveArticles and how
  // many were abandoned with CancelSaveArticles.
  void EndSaveArticles() override { ++ended; }
  void CancelSaveArticles() override { ++cancelled; }

 public:
  int ended = 0;
  int cancelled = 0;

 protected:

 private:
  // Keyed by lowercase name. std::map iterates in sorted order, so the constructor registers the
  // groups alphabetically.
  std::map<std::string, std::vector<FakeArticle>> groups_;
  // Points into groups_ and is null until a lookup succeeds. It stays valid because groups_ is not
  // changed after construction.
  std::vector<FakeArticle>* active_ = nullptr;
};

class EngineNNTP : public ::testing::Test {
 protected:
  // Runs one whole session: sends `input` (commands, CRLF-ended), then
  // reads everything the server sends until it closes the connection.
  std::string Converse(const std::string& input, bool posting = true) {
    // fds[0] becomes the session's socket; fds[1] is the client end that this helper writes to and
    // reads from.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A fresh session for each call, so no group selection or current article carries over.
    // session_ outlives the call so tests can inspect what the fake recorded.
    session_ = std::make_unique<FakeSession>(server_);
    server_.GetThread(*session_);
    // Set before the run so the greeting reflects it; a later GROUP can still change it through
    // SetActiveGroup.
    session_->SetPostingAllowed(posting);
    session_->AttachSocket(std::make_shared<TClientSocket>(fds[0], "127.0.0.1"));
    // The session runs on its own thread while this one writes the whole input at once. The QUIT
    // appended at the end makes the server close its side, which ends the read loop below.
    std::thread runner([this] { session_->ClientExecute(); });
    std::string all = input + "QUIT\r\n";
    EXPECT_EQ(write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::string out;
    char buf[65536];
    // Reads until read returns 0 because the peer closed, or an error occurs. A session that never
    // closed would block here.
    for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    // Joined only after reading, so every reply, QUIT's included, is already in out.
    runner.join();
    close(fds[1]);
    return out;
  }
  // The reply lines after the greeting, QUIT's reply dropped.
  std::vector<std::string> Lines(const std::string& input, bool posting = true) {
    // Splits on CRLF. A trailing piece without CRLF is still kept as a line.
    std::string out = Converse(input, posting);
    std::vector<std::string> lines;
    size_t b = 0;
    while (b < out.size()) {
      size_t e = out.find("\r\n", b);
      if (e == std::string::npos) e = out.size();
      lines.push_back(out.substr(b, e - b));
      // Steps over the two CRLF bytes. When e was set to the end of the text, b passes out.size()
      // and the loop stops.
      b = e + 2;
    }
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return lines;
    // Every session ends with the QUIT that Converse appends, so its reply is checked here. That
    // reply and the greeting (the first line) are then both dropped.
    EXPECT_EQ(lines.back(), "205 Closing connection - goodbye!");
    lines.pop_back();
    lines.erase(lines.begin());
    return lines;
  }

  // One server per test, shared by every session that Converse creates in it.
  TkwCustomNNTPServer server_;
  std::unique_ptr<FakeSession> session_;
};

using L = std::vector<std::string>;

// Covers the greeting in both posting states and commands that need no group. XMOTD and an unknown
// command give 503, SLAVE and IHAVE get fixed answers, and AUTHINFO accepts any user and password.
TEST_F(EngineNNTP, GreetingAndSmallCommands) {
  std::string out = Converse("");
  EXPECT_EQ(out.substr(0, 4), "200 ");
  EXPECT_NE(out.find(" news server ready - posting ok\r\n"), std::string::npos);
  EXPECT_NE(Converse("", false).find(" news server ready - no posting allowed\r\n"), std::string::npos);

  EXPECT_EQ(Lines("XMOTD\r\nFOO bar\r\nMODE READER\r\nSLAVE\r\nIHAVE <a@b>\r\n"),
            (L{"503 Function not performed", "503 Function not performed", "200 Hello, you can post",
               "202 Slave status noted", "435 Article not wanted"}));
  // HELP lists the commands, one per line.
  auto help = Lines("HELP\r\n");
  // At least the 100 line, one command line and the final dot.
  ASSERT_GE(help.size(), 3u);
  EXPECT_EQ(help.front(), "100 Help text follows");
  EXPECT_EQ(help.back(), ".");
  // rfind(command, 0) == 0 is a prefix test: each listed command must begin some help line.
  for (const char* command : {"ARTICLE", "HDR", "LIST", "NEWGROUPS", "OVER", "POST", "XHDR", "XPAT"})
    EXPECT_TRUE(std::any_of(help.begin(), help.end(), [&](const std::string& l) { return l.rfind(command, 0) == 0; }))
        << command;
  EXPECT_EQ(Lines("mode reader\r\n", false), (L{"201 Hello, you can't post"}));
  auto date = Lines("DATE\r\n");
  ASSERT_EQ(date.size(), 1u);
  // "111 " plus a 14-digit yyyymmddhhmmss time stamp is 4 + 14 = 18 characters. Only the length
  // and the code are checked, because the time changes.
  EXPECT_EQ(date[0].size(), 18u);
  EXPECT_EQ(date[0].substr(0, 4), "111 ");
  EXPECT_EQ(Lines("AUTHINFO USER x\r\nAUTHINFO PASS y\r\n"), (L{"281 Ok", "281 Ok"}));
}

// POST is advertised only while posting is allowed, and it comes last, just before the dot.
TEST_F(EngineNNTP, Capabilities) {
  L expected = {"101 Capability list:",
                "VERSION 2",
                "READER",
                "HDR",
                "OVER MSGID",
                "LIST ACTIVE ACTIVE.TIMES COUNTS DISTRIB.PATS HEADERS NEWSGROUPS OVERVIEW.FMT SUBSCRIPTIONS",
                "NEWNEWS",
                "AUTHINFO USER"};
  L with_post = expected;
  with_post.push_back("POST");
  with_post.push_back(".");
  expected.push_back(".");
  EXPECT_EQ(Lines("CAPABILITIES\r\n"), with_post);
  EXPECT_EQ(Lines("CAPABILITIES\r\n", false), expected);
}

// GROUPX is answered like GROUP, and GROUP with no name gets 411 just as an unknown name does. The
// counts are article count, lowest and highest: 4 1 5 for alt.test and 0 0 0 for alt.empty.
TEST_F(EngineNNTP, GroupSelection) {
  EXPECT_EQ(Lines("group alt.test\r\nGROUPX comp.lang\r\nGROUP nope\r\nGROUP alt.empty\r\nGROUP\r\n"),
            (L{"211 4 1 5 alt.test group selected", "211 1 7 7 comp.lang group selected", "411 No such news group",
               "211 0 0 0 alt.empty group selected", "411 No such news group"}));
  // Names are matched without regard to case; the reply echoes the client's.
  EXPECT_EQ(Lines("GROUP ALT.TEST\r\n"), (L{"211 4 1 5 ALT.TEST group selected"}));
}

// ARTICLE 3 shows dot-stuffing. The number 0, the number 99, the missing 4 and the non-number "x"
// all answer 423, while an unknown Message-ID answers 430.
TEST_F(EngineNNTP, FetchByNumberAndIdWithDotStuffing) {
  auto lines = Lines(
      "ARTICLE 1\r\n"  // no group yet
      "GROUP alt.test\r\n"
      "ARTICLE 3\r\n"
      "HEAD 0\r\nHEAD 99\r\nSTAT 4\r\nSTAT x\r\n"
      "BODY <2@fake>\r\n"
      "STAT\r\n"  // the current article is still 3: by Message-ID does not move it
      "STAT <nope@x>\r\n");
  EXPECT_EQ(lines, (L{"412 no newsgroup has been selected",
                      "211 4 1 5 alt.test group selected",
                      "220 3 <3@fake> Article retrieved, text follows",
                      "Subject: dots",
                      "",
                      "before",
                      "..",
                      "...two",
                      "after",
                      ".",
                      "423 no such article number in this group",
                      "423 no such article number in this group",
                      "423 no such article number in this group",
                      "423 no such article number in this group",
                      "222 2 <2@fake> Article retrieved - body follows",
                      "two",
                      ".",
                      "223 3 <3@fake> Article retrieved - statistics only",
                      "430 no such article found"}));
}

// Without an argument, the fetch uses the current article. GROUP sets it to the first article (1
// in alt.test) and leaves it unset in an empty group, hence the 420.
TEST_F(EngineNNTP, FetchWithoutArgumentUsesCurrentArticle) {
  EXPECT_EQ(Lines("GROUP alt.empty\r\nHEAD\r\nGROUP alt.test\r\nHEAD\r\nARTICLE\r\n"),
            (L{"211 0 0 0 alt.empty group selected", "420 No current article has been selected",
               "211 4 1 5 alt.test group selected", "221 1 <1@fake> Article retrieved - head follows",
               "Subject: first", ".", "220 1 <1@fake> Article retrieved, text follows", "Subject: first", "",
               "one", "."}));
}

// Traced over alt.test's numbers 1, 2, 3 and 5. LAST at 1 gives 422. NEXT steps 1 to 2 to 3 to 5,
// skipping the gap. NEXT at 5 gives 421 and stays on 5. LAST goes back to 3, and STAT confirms 3
// is current.
TEST_F(EngineNNTP, NextAndLast) {
  EXPECT_EQ(Lines("NEXT\r\nGROUP alt.empty\r\nNEXT\r\nGROUP alt.test\r\nLAST\r\nNEXT\r\nNEXT\r\nNEXT\r\n"
                  "NEXT\r\nLAST\r\nSTAT\r\n"),
            (L{"412 No newsgroup selected", "211 0 0 0 alt.empty group selected", "420 No current article selected",
               "211 4 1 5 alt.test group selected", "422 No previous article in this group",
               "223 2 <2@fake> Article found", "223 3 <3@fake> Article found", "223 5 <5@fake> Article found",
               "421 No next article in this group", "223 3 <3@fake> Article found",
               "223 3 <3@fake> Article retrieved - statistics only"}));
}

// The fields are number, subject, from, date, Message-ID, an empty References, bytes and lines.
// "3-" runs to the highest article, "9-7" is empty, and 4 falls in the gap; all three still answer
// 224 followed by the dot. XOVER alone uses current article 1, and "x-y" is a range syntax error.
TEST_F(EngineNNTP, Overview) {
  // Article 5's subject must come through whole. Its byte count of 6 is the length of "five\r\n".
  std::string long_subject(3000, 'L');
  auto lines = Lines(
      "XOVER 1-2\r\nGROUP alt.test\r\nXOVER 2-3\r\nOVER 3-\r\nXOVER 9-7\r\nXOVER 4\r\nXOVER\r\nXOVER x-y\r\n"
      "GROUP alt.empty\r\nXOVER\r\n");
  EXPECT_EQ(lines, (L{"412 No group selected",
                      "211 4 1 5 alt.test group selected",
                      "224 data follows",
                      "2\tsecond tab\ta@b\td\t<2@fake>\t\t5\t1",
                      "3\tdots tab\ta@b\td\t<3@fake>\t\t25\t1",
                      ".",
                      "224 data follows",
                      "3\tdots tab\ta@b\td\t<3@fake>\t\t25\t1",
                      "5\t" + long_subject + " tab\ta@b\td\t<5@fake>\t\t6\t1",
                      ".",
                      "224 data follows",
                      ".",
                      "224 data follows",
                      ".",
                      "224 data follows",
                      "1\tfirst tab\ta@b\td\t<1@fake>\t\t5\t1",
                      ".",
                      "501 Syntax error in range",
                      "211 0 0 0 alt.empty group selected",
                      "420 No article selected"}));
}

// LISTGROUP selects the named group and lists its numbers, optionally cut to a range. Without a
// name it uses the group already selected.
TEST_F(EngineNNTP, ListGroup) {
  EXPECT_EQ(Lines("LISTGROUP\r\nLISTGROUP alt.test\r\nLISTGROUP alt.test 2-3\r\nLISTGROUP nope\r\nLISTGROUP\r\n"),
            (L{"412 No group selected", "211 4 1 5 alt.test list follows", "1", "2", "3", "5", ".",
               "211 4 1 5 alt.test list follows", "2", "3", ".", "411 No such news group",
               // an unknown name leaves the selection as it was
               "211 4 1 5 alt.test list follows", "1", "2", "3", "5", "."}));
}

// Active lines read "name high low flag". The flag is "n" only for ro.group, whose selection turns
// posting off; an empty group shows 0 0.
TEST_F(EngineNNTP, Lists) {
  EXPECT_EQ(Lines("LIST\r\n"), (L{"215 information follows", "alt.empty 0 0 y", "alt.test 5 1 y", "comp.lang 7 7 y",
                                  "comp.x 1 1 y", "ro.group 1 1 n", "."}));
  // In the wildmat "comp.*,!comp.x", the later "!" pattern removes comp.x from the matches,
  // leaving only comp.lang.
  EXPECT_EQ(Lines("LIST ACTIVE comp.*\r\nLIST NEWSGROUPS\r\nLIST NEWSGROUPS comp.*,!comp.x\r\n"),
            (L{"215 information follows", "comp.lang 7 7 y", "comp.x 1 1 y", ".", "215 information follows",
               "alt.empty Description of alt.empty", "alt.test Description of alt.test",
               "comp.lang Description of comp.lang", "comp.x Description of comp.x",
               "ro.group Description of ro.group", ".", "215 information follows",
               "comp.lang Description of comp.lang", "."}));
  // LIST keywords are not case-sensitive.
  EXPECT_EQ(Lines("list newsgroups\r\n")[1], "alt.empty Description of alt.empty");
  // The format lists the fields in the order the OVER lines use. :bytes and :lines are metadata
  // items rather than header names.
  EXPECT_EQ(Lines("LIST OVERVIEW.FMT\r\n"), (L{"215 Information follows", "Subject:", "From:", "Date:", "Message-ID:",
                                               "References:", ":bytes", ":lines", "Xref:full", "."}));
  // NEWGROUPS answers 231 and lists the groups known to be newer than the date.
  EXPECT_EQ(Lines("NEWGROUPS 240101 000000\r\nNEWGROUPS 20240701 000000 GMT\r\nNEWGROUPS 20241301 000000\r\n"
                  "NEWGROUPS\r\n"),
            (L{"231 List of new newsgroups follows", "comp.x 1 1 y", ".", "231 List of new newsgroups follows", ".",
               "501 Bad date or time", "501 Bad date or time"}));
}

// A keyword must match a whole word, without regard to case, so ACTIVE.TIMESX is unknown; an extra
// space before the keyword is allowed. COUNTS lines read "name high low count flag", giving 5 1 4
// for alt.test and 0 1 0 for the empty group.
TEST_F(EngineNNTP, ListKeywords) {
  struct Case {
    std::string command;
    L reply;
  } cases[] = {
      {"LIST ACTIVE.TIMES comp.*", {"215 information follows", "comp.lang 0 news", "comp.x 1717200000 news", "."}},
      {"LIST COUNTS alt.*",
       {"215 information follows", "alt.empty 0 1 0 y", "alt.test 5 1 4 y", "."}},
      {"LIST HEADERS", {"215 Headers supported:", ":", ":bytes", ":lines", "."}},
      {"LIST SUBSCRIPTIONS", {"215 information follows", "."}},
      {"list distrib.pats", {"215 information follows", "."}},
      {"LIST  OVERVIEW.FMT", {"215 Information follows", "Subject:", "From:", "Date:", "Message-ID:", "References:",
                              ":bytes", ":lines", "Xref:full", "."}},
      {"LIST MODERATORS", {"503 Data item not stored"}},
      {"LIST MOTD", {"503 Data item not stored"}},
      // An unknown keyword is an error, not the active list.
      {"LIST FOO", {"501 Unknown LIST keyword"}},
      {"LIST ACTIVE.TIMESX", {"501 Unknown LIST keyword"}},
  };
  // Each case runs in its own session, and the failing command is printed with the error.
  for (const Case& c : cases) EXPECT_EQ(Lines(c.command + "\r\n"), c.reply) << c.command;
}

// HDR answers 225 and XHDR answers 221. "XHDR From 4-5" lists only 5 because 4 does not exist.
// Unlike OVER, a range with no articles at all ("9-") answers 423 instead of an empty list.
TEST_F(EngineNNTP, HeaderCommands) {
  struct Case {
    std::string commands;  // after GROUP alt.test, unless they select themselves
    L reply;
  } cases[] = {
      // Overview fields come from the overview lines.
      {"HDR Subject 1-2", {"225 Headers follow", "1 first tab", "2 second tab", "."}},
      {"HDR :lines 2-", {"225 Headers follow", "2 1", "3 1", "5 1", "."}},
      {"hdr message-id 3", {"225 Headers follow", "3 <3@fake>", "."}},
      {"XHDR From 4-5", {"221 Header follows", "5 a@b", "."}},
      // Other headers by rendering: absent is an empty value, folded is unfolded.
      {"HDR X-Fake 1-3", {"225 Headers follow", "1 value 1", "2 ", "3 three folded", "."}},
      // No argument: the current article (the first after GROUP).
      {"XHDR x-fake", {"221 Header follows", "1 value 1", "."}},
      // By Message-ID: the article number is 0.
      {"HDR Subject <2@fake>", {"225 Headers follow", "0 second tab", "."}},
      {"XHDR Subject <2@fake>", {"221 Header follows", "0 second tab", "."}},
      {"HDR Subject <none@fake>", {"430 no such article found"}},
      // XPAT: lines whose value matches any pattern; absent headers never match.
      {"XPAT Subject 1-5 *ec* dots*", {"221 Header follows", "2 second tab", "3 dots tab", "."}},
      {"XPAT X-Fake 1-3 *", {"221 Header follows", "1 value 1", "3 three folded", "."}},
      {"XPAT Subject 1-5", {"501 Syntax error"}},
      // Errors.
      {"HDR", {"501 Syntax error"}},
      {"HDR Subject 9-", {"423 No articles in that range"}},
      {"HDR Subject x-y", {"501 Syntax error in range"}},
  };
  // Every case starts with GROUP alt.test, so its 211 line is put in front of the case's own
  // expected replies.
  for (const Case& c : cases)
    EXPECT_EQ(Lines("GROUP alt.test\r\n" + c.commands + "\r\n"),
              [&] {
                L r{"211 4 1 5 alt.test group selected"};
                r.insert(r.end(), c.reply.begin(), c.reply.end());
                return r;
              }())
        << c.commands;
  // Without a group, both forms answer 412. In an empty group, the form without an argument
  // answers 420.
  EXPECT_EQ(Lines("HDR Subject 1\r\nXHDR Subject\r\nGROUP alt.empty\r\nHDR Subject\r\n"),
            (L{"412 No group selected", "412 No group selected", "211 0 0 0 alt.empty group selected",
               "420 No current article selected"}));
}

// OVER by Message-ID prints 0 as the number and leaves the current article at 3. An unknown ID
// answers 430, and a bare "<" gets a 430 with a different text.
TEST_F(EngineNNTP, OverByMessageId) {
  EXPECT_EQ(Lines("GROUP alt.test\r\nSTAT 3\r\nOVER <2@fake>\r\nOVER <none@x>\r\nOVER <\r\nSTAT\r\n"),
            (L{"211 4 1 5 alt.test group selected", "223 3 <3@fake> Article retrieved - statistics only",
               "224 data follows", "0\tsecond tab\ta@b\td\t<2@fake>\t\t5\t1", ".", "430 no such article found",
               "430 No article with that message-id",
               // the current article is still 3
               "223 3 <3@fake> Article retrieved - statistics only"}));
}

TEST_F(EngineNNTP, WalksOverGroupsKeepTheSelection) {
  // LIST and NEWNEWS visit other groups; afterwards the client's group is
  // active again, with its own posting flag.
  auto lines = Lines("GROUP ro.group\r\nLIST\r\nNEWNEWS comp.* 20240101 000000\r\nXOVER 1\r\nMODE READER\r\n");
  // Only the tail is checked, because the LIST and NEWNEWS output before it covers every group.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], "224 data follows");
  // The 3 is the length of "r\r\n". Finding this line proves that XOVER read ro.group, not the
  // last group the walks visited.
  EXPECT_EQ(lines[lines.size() - 3], "1\tr tab\ta@b\td\t<1@fake>\t\t3\t1");
  EXPECT_EQ(lines.back(), "201 Hello, you can't post");
  // The last recorded activation being ro.group shows that the engine reselected it after the
  // walks.
  EXPECT_EQ(session_->activations.back(), "ro.group");
}

// The engine expands the wildmat before calling SendNewNewsList, so only comp.lang reaches the
// fake. A six-digit date with a two-digit year is accepted, and the eight-digit form is parsed
// into the year and day fields checked below.
TEST_F(EngineNNTP, NewNews) {
  EXPECT_EQ(Lines("NEWNEWS comp.*,!comp.x 991231 235959 GMT\r\n"),
            (L{"230 New news follows", "<7@comp.lang>", "."}));
  EXPECT_EQ(session_->newnews_groups, (L{"comp.lang"}));
  EXPECT_EQ(Lines("NEWNEWS alt.test,comp.x 20240305 123456\r\n"),
            (L{"230 New news follows", "<1@alt.test>", "<2@alt.test>", "<3@alt.test>", "<5@alt.test>", "<1@comp.x>",
               "."}));
  EXPECT_EQ(session_->newnews_since.Year, 2024);
  EXPECT_EQ(session_->newnews_since.Day, 5);
  // An impossible date is a syntax error, not the end of the session.
  auto bad = Lines("NEWNEWS * 20240230 000000\r\nNEWNEWS * 240101\r\nDATE\r\n");
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[0], "501 Bad date or time");
  EXPECT_EQ(bad[1], "501 Bad date or time");
  EXPECT_EQ(bad[2].substr(0, 4), "111 ");
}

// Without posting rights, POST is refused at once. The first post names two groups, so
// DoSaveArticle runs twice. The second is read in full after 340 and then refused by
// BeginSaveArticles with 440.
TEST_F(EngineNNTP, Post) {
  EXPECT_EQ(Lines("POST\r\n", false), (L{"440 Posting not allowed"}));
  auto lines = Lines(
      "POST\r\nNewsgroups: alt.test, comp.x\r\nSubject: hi\r\n\r\nbody\r\n..dot\r\n.\r\n"
      "POST\r\nNewsgroups: refused\r\nDate: x\r\nLines: 1\r\n\r\nb\r\n.\r\n");
  EXPECT_EQ(lines, (L{"340 Continue posting", "240 Article posted successfully", "340 Continue posting",
                      "440 Posting not allowed"}));
  ASSERT_EQ(session_->saved.size(), 2u);
  EXPECT_EQ(session_->saved[0].first, "alt.test");
  EXPECT_EQ(session_->saved[1].first, "comp.x");
  const std::string& article = session_->saved[0].second;
  // Date and Lines were added at the end of the headers; the body is un-stuffed.
  EXPECT_NE(article.find("Subject: hi\r\nDate: "), std::string::npos);
  // Lines counts the body after un-stuffing: "body" and ".dot" make 2.
  EXPECT_NE(article.find("\r\nLines: 2\r\n\r\nbody\r\n.dot\r\n"), std::string::npos);
}

// A thrown error's message goes into the 441 reply, and a false return gives the internal-error
// text. Both cancel the save while the header-only post ends it, so cancelled is 2 and ended is 1.
TEST_F(EngineNNTP, FailingPostAnswers441AndTheSessionGoesOn) {
  auto lines = Lines(
      "POST\r\nNewsgroups: alt.test, throws\r\n\r\nb\r\n.\r\n"
      "POST\r\nNewsgroups: fails\r\n\r\nb\r\n.\r\n"
      "POST\r\nNewsgroups: alt.test\r\nSubject: only headers\r\n.\r\n");
  EXPECT_EQ(lines, (L{"340 Continue posting", "441 Posting Failed. Disk full", "340 Continue posting",
                      "441 Posting Failed. Server internal error 02", "340 Continue posting",
                      "240 Article posted successfully"}));
  EXPECT_EQ(session_->cancelled, 2);
  EXPECT_EQ(session_->ended, 1);
  // Date and Lines added to an article without a body stay in its header.
  const std::string& article = session_->saved.back().second;
  EXPECT_EQ(article.find("\r\n\r\n"), std::string::npos) << article;
  EXPECT_NE(article.find("Subject: only headers\r\nDate: "), std::string::npos);
}

// Sends every command in the engine's table with no arguments and checks that none falls through
// to the unknown-command reply. QUIT would end the session early, and POST would take the
// following lines as article text, so both are skipped.
TEST_F(EngineNNTP, EveryTableRowDispatches) {
  std::string input;
  for (const auto& row : TkwCustomNNTPServerThread::CommandTable()) {
    // A row without a handler fails here, before any session runs.
    ASSERT_NE(row.Handler, nullptr);
    // STARTTLS exists only where a certificate is configured (the TLS tests).
    if (std::string(row.Name) == "QUIT" || std::string(row.Name) == "POST" || std::string(row.Name) == "STARTTLS")
      continue;
    input += std::string(row.Name) + "\r\n";
  }
  for (const auto& line : Lines(input)) EXPECT_NE(line, "503 Function not performed");
}

TEST_F(EngineNNTP, OverlongLineIsRefusedAndSessionGoesOn) {
  // kMaxLineLength + 10 characters of group name exceed the limit. The session answers 500, drops
  // that line and still handles the next GROUP.
  std::string huge = "GROUP " + std::string(TkwServerClientThread::kMaxLineLength + 10, 'a') + "\r\n";
  EXPECT_EQ(Lines(huge + "GROUP comp.x\r\n"), (L{"500 Line too long", "211 1 1 1 comp.x group selected"}));
}

}  // namespace
}  // namespace corvane
