// The POP3 engine against a fake mail drop: replies, the lock table, deletion
// at QUIT only, dot-stuffing and the agreement of the reported sizes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSettings.h"
#include "server/kwCustomPOP3Server.h"

namespace corvane {
namespace {

// uid is what UIDL reports and what DeleteMsg receives. text is the raw message, whose size STAT
// and LIST report.
struct FakeMessage {
  std::string uid;
  std::string text;
};

// Three messages; the second has lines that begin with dots.
std::vector<FakeMessage> DefaultMessages() {
  // The third uid, "10.msg", shows that UIDL reports the stored uid, not the message's position.
  return {
      {"1.msg", "From: a\r\nSubject: one\r\n\r\nfirst body\r\n"},
      {"2.msg", "From: b\r\nSubject: two\r\n\r\n.hidden\r\n.\r\nline3\r\n"},
      {"10.msg", "From: c\r\nSubject: three\r\n\r\nx\r\n"},
  };
}

// Records the script arguments; accepts every connection.
class FakeScript : public ISessionScript {
 public:
  // args_ points at the server's map, so the values outlive the session that set them.
  explicit FakeScript(std::map<std::string, std::string>* args) : args_(args) {}
  void SetArgument(const std::string& name, const std::string& value) override { (*args_)[name] = value; }
  // Only the IsIpValid hook reports success, so every connection passes that check; every other
  // hook returns false.
  bool RunHook(const std::string& hook) override { return hook == "IsIpValid"; }

 private:
  std::map<std::string, std::string>* args_;
};

class FakeServer : public TkwCustomPOP3Server {
 public:
  FakeServer() {
    // Lines are collected under logMutex. Everything up to and including the second space is
    // dropped, so "a b Retr 1-3" is kept as "Retr 1-3".
    OnLogEvent = [this](TkwServer&, const std::string& line) {
      std::lock_guard<std::mutex> guard(logMutex);
      log.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));  // without the time stamp
    };
  }
  std::mutex logMutex;
  std::vector<std::string> log;
  std::map<std::string, std::string> scriptArgs;
  // Turns scripting on in the server settings and installs a factory that gives each session a
  // FakeScript writing into scriptArgs.
  void EnableScript() {
    test::EditSettings(*this, [&](TSettings& s, TServerSettings&) { s.Script.Enable = true; });
    SetScriptFactory([this](TkwServerClientThread&) { return std::make_unique<FakeScript>(&scriptArgs); });
  }
};

// A session over an in-memory mail drop. Users bob and carol (password
// "secret") exist; every name passes USER except "nobody".
class FakeSession : public TkwCustomPOP3ServerThread {
 public:
  // fds[0] becomes the session's socket and fds[1] stays as the client end until the destructor
  // closes it. The constructor aborts if the pair cannot be made.
  explicit FakeSession(FakeServer& server, std::vector<FakeMessage> messages = DefaultMessages())
      : TkwCustomPOP3ServerThread(server), messages_(std::move(messages)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    peer_ = fds[1];
    server.GetThread(*this);
    AttachSocket(std::make_shared<TClientSocket>(fds[0], "127.0.0.1"));
  }
  ~FakeSession() override { close(peer_); }

  // The client's side: sends lines, collects what the session has sent.
  void ClientSends(const std::string& text) { ASSERT_EQ(write(peer_, text.data(), text.size()), ssize_t(text.size())); }
  // Half-closes the client's write side, so after the queued lines the session reads end of input.
  void ClientStopsSending() { shutdown(peer_, SHUT_WR); }
  // Calls Flush, then drains the client end without blocking and appends to out. Repeated calls
  // therefore return everything sent so far, not just what is new.
  const std::string& Received() {
    Flush();
    char buf[4096];
    ssize_t n;
    while ((n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
    return out;
  }
  std::string out;

  // Uids passed to DeleteMsg, in call order.
  std::vector<std::string> deleted;
  // Whether the user's lock was still held at each DeleteMsg call.
  std::vector<bool> lockHeldAtDelete;
  // Whether the last reply sent was already the sign-off at each DeleteMsg call; false means
  // deletion ran before it.
  std::vector<bool> signedOffAtDelete;

 protected:
  // Every name except "nobody" passes, so that name is the only way to make USER fail.
  bool CheckUser(const std::string& name) override { return name != "nobody"; }
  // The uppercase "BOB" is accepted so that a second session naming the same user in another case
  // reaches the lock check.
  bool CheckPassword(const std::string& password) override {
    return (UserName() == "bob" || UserName() == "carol" || UserName() == "BOB") && password == "secret";
  }
  // Items are added only after the base lock succeeds, so a session that fails to lock has an
  // empty drop and STAT answers "+OK 0 0". Gateway numbers start at 100, so the first message is
  // item 100 but POP3 number 1.
  bool LockMailDrop() override {
    if (!TkwCustomPOP3ServerThread::LockMailDrop()) return false;
    for (size_t i = 0; i < messages_.size(); ++i) {
      // The gateway's number differs from the list position on purpose.
      AddMailDropItem(static_cast<int32_t>(100 + i), static_cast<int32_t>(messages_[i].text.size()),
                      messages_[i].uid);
    }
    return true;
  }
  void DeleteMsg(const std::string& uid) override {
    deleted.push_back(uid);
    lockHeldAtDelete.push_back(Pop3Server().LockTable().IsLocked(UserName()));
    signedOffAtDelete.push_back(LastSent().find("signing off") != std::string::npos);
  }
  // Maps the gateway number back to a list index. A number below 100 turns into a huge size_t and
  // fails the bounds check, just as an index past the end does, and both give an empty string.
  std::string RetriveMsg(int number) override {
    size_t i = static_cast<size_t>(number - 100);
    return i < messages_.size() ? messages_[i].text : std::string();
  }

 private:
  std::vector<FakeMessage> messages_;
  int peer_ = -1;
};

// Hands command lines to a session that stays open; returns what was sent.
std::string Feed(FakeSession& s, const std::vector<std::string>& lines) {
  // Calls the command handler directly, with no read loop, so the session stays open and keeps its
  // lock afterwards. Tests use this to hold one user's lock while another session runs.
  for (const auto& l : lines) s.HandleRecivedCommand(l + "\r\n");
  return s.Received();
}

// Runs a whole session over the given command lines, after which the client
// goes away; returns what was sent.
std::string Talk(FakeSession& s, const std::vector<std::string>& lines) {
  // Every line is written before ClientExecute runs on this thread. The half-close ends the
  // session after them even without QUIT, and lines after QUIT are not answered.
  for (const auto& l : lines) s.ClientSends(l + "\r\n");
  s.ClientStopsSending();
  s.ClientExecute();
  return s.Received();
}

const std::string kGreeting = "+OK POP3 Server ready\r\n";
const std::string kBye = "+OK Pellam POP3 Server signing off\r\n";
// The USER reply followed by PASS's reply; USER echoes the name in uppercase.
const std::string kLogin = "+OK Mailbox BOB was founded\r\n+OK Maildrop locked and ready\r\n";

TEST(Pop3Engine, QuitBeforeUserSignsOffAndDeletesNothing) {
  FakeServer server;
  FakeSession s(server);
  // The NOOP after QUIT gets no reply, and the session ends disconnected.
  EXPECT_EQ(Talk(s, {"QUIT", "NOOP"}), kGreeting + kBye);
  EXPECT_TRUE(s.deleted.empty());
  EXPECT_FALSE(s.Connected());
}

// Each case gets its own server and session. An empty line and a blank line get no reply, which is
// why four lines produce two answers. AUTH with no mechanism answers with an empty list.
TEST(Pop3Engine, LoginReplies) {
  struct Case {
    std::vector<std::string> lines;
    std::string replies;
  } cases[] = {
      {{"USER bob", "PASS secret"}, kLogin},
      {{"USER bob", "PASS Secret"}, "+OK Mailbox BOB was founded\r\n-ERR Invalid password\r\n"},
      {{"USER nobody"}, "-ERR Sorry, no mailbox for NOBODY here\r\n"},
      {{"user bob", "pass secret"}, kLogin},
      // Commands match by their beginning: USERX is USER without argument.
      {{"USERX"}, "+OK Mailbox  was founded\r\n"},
      {{"AUTH"}, "+OK \r\n.\r\n"},
      {{"AUTH PLAIN"}, "-ERR Unsupported authentication mechanism\r\n"},
      {{"NOOP", "XYZZY", "", "  "}, "+OK \r\n-ERR Unknown command\r\n"},
      {{"CAPA"}, "+OK Capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n"},
      // Before a login the mail drop is empty.
      {{"STAT", "LIST", "LIST 1"},
       "+OK 0 0\r\n+OK 0 messages (0 octets)\r\n.\r\n-ERR No such message: 1 Only 0 messages in maildrop\r\n"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    FakeSession s(server);
    EXPECT_EQ(Talk(s, c.lines), kGreeting + c.replies) << c.lines[0];
  }
}

TEST(Pop3Engine, OverlongLineIsRefusedAndTheSessionGoesOn) {
  FakeServer server;
  FakeSession s(server);
  // The 70000-character line is over the limit and is answered with -ERR; the following NOOP still
  // works.
  EXPECT_EQ(Talk(s, {"NOOP " + std::string(70000, 'x'), "NOOP"}), kGreeting + "-ERR Line too long\r\n+OK \r\n");
}

TEST(Pop3Engine, ScriptArgumentsCarryNameAndPassword) {
  FakeServer server;
  server.EnableScript();
  FakeSession s(server);
  // With scripting on, USER and PASS hand the name, the password and the service name to the
  // script.
  EXPECT_EQ(Talk(s, {"USER bob", "PASS secret"}), kGreeting + kLogin);
  EXPECT_EQ(server.scriptArgs["ACC_NAME"], "bob");
  EXPECT_EQ(server.scriptArgs["ACC_PASSWORD"], "secret");
  EXPECT_EQ(server.scriptArgs["SERVICENAME"], "POP3");
}

TEST(Pop3Engine, ListingsAndSizesAgree) {
  FakeServer server;
  FakeSession s(server);
  auto m = DefaultMessages();
  // Sizes come from the message texts, so STAT, LIST and RETR must agree with what AddMailDropItem
  // was given. "LIST 02" echoes the number as typed but finds message 2.
  std::string s1 = std::to_string(m[0].text.size()), s2 = std::to_string(m[1].text.size()),
              s3 = std::to_string(m[2].text.size());
  std::string total = std::to_string(m[0].text.size() + m[1].text.size() + m[2].text.size());
  std::string out = Talk(s, {"USER bob", "PASS secret", "STAT", "LIST", "LIST 2", "LIST 02", "UIDL", "UIDL 3",
                            "RETR 2"});
  // RETR reports the unstuffed size, 44 octets for message 2 (9 + 14 + 2 + 9 + 3 + 7), while it
  // sends two more dots than that.
  std::string expected = kGreeting + kLogin + "+OK 3 " + total + "\r\n" + "+OK 3 messages (" + total +
                         " octets)\r\n1 " + s1 + "\r\n2 " + s2 + "\r\n3 " + s3 + "\r\n.\r\n" + "+OK 2 " + s2 +
                         "\r\n" + "+OK 02 " + s2 + "\r\n" + "+OK \r\n1 1.msg\r\n2 2.msg\r\n3 10.msg\r\n.\r\n" +
                         "+OK 3 10.msg\r\n" + "+OK " + s2 + " octets\r\n" +
                         // Lines that begin with a dot are doubled.
                         "From: b\r\nSubject: two\r\n\r\n..hidden\r\n..\r\nline3\r\n.\r\n";
  EXPECT_EQ(out, expected);
}

TEST(Pop3Engine, BadMessageNumbers) {
  // Rejects 0, -1, non-numbers, 4 past the end, trailing junk and a value past int range.
  for (std::string n : {"0", "-1", "abc", "4", "2x", "99999999999"}) {
    FakeServer server;
    FakeSession s(server);
    // LIST and UIDL echo the parsed number, which is 0 whenever the text does not parse, so only
    // -1 and 4 show as typed.
    std::string shown = (n == "-1") ? "-1" : (n == "4") ? "4" : "0";
    std::string out = Talk(s, {"USER bob", "PASS secret", "LIST " + n, "UIDL " + n, "RETR " + n, "TOP " + n + " 1",
                              "DELE " + n, "QUIT"});
    std::string err = "-ERR No such message: " + shown + " Only 3 messages in maildrop\r\n";
    EXPECT_EQ(out, kGreeting + kLogin + err + err + "-ERR No such message\r\n-ERR No such message\r\n" +
                       "-ERR No such message\r\n" + kBye)
        << n;
    EXPECT_TRUE(s.deleted.empty());
  }
}

// TOP sends the header and the blank line, then up to n body lines, dot-stuffed. A missing or
// negative count sends only the header, and a count past the end sends the whole body.
TEST(Pop3Engine, Top) {
  struct Case {
    std::string cmd;
    std::string data;
  } cases[] = {
      {"TOP 2 0", "From: b\r\nSubject: two\r\n\r\n"},
      {"TOP 2 1", "From: b\r\nSubject: two\r\n\r\n..hidden\r\n"},
      {"TOP 2 2", "From: b\r\nSubject: two\r\n\r\n..hidden\r\n..\r\n"},
      {"TOP 2 3", "From: b\r\nSubject: two\r\n\r\n..hidden\r\n..\r\nline3\r\n"},
      {"TOP 2 50", "From: b\r\nSubject: two\r\n\r\n..hidden\r\n..\r\nline3\r\n"},
      {"TOP 2", "From: b\r\nSubject: two\r\n\r\n"},
      {"TOP 2 -4", "From: b\r\nSubject: two\r\n\r\n"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    FakeSession s(server);
    EXPECT_EQ(Talk(s, {"USER bob", "PASS secret", c.cmd}), kGreeting + kLogin + "+OK \r\n" + c.data + ".\r\n")
        << c.cmd;
  }
}

TEST(Pop3Engine, RetrAndTopAreLogged) {
  FakeServer server;
  // With LogLevel 3, TOP is logged under the same "Retr" prefix as RETR. It is logged even for 7,
  // although no message 7 exists.
  test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.LogLevel = 3; });
  FakeSession s(server);
  Talk(s, {"USER bob", "PASS secret", "RETR 1", "TOP 7 0"});
  std::vector<std::string> retr;
  for (const auto& line : server.log) {
    if (line.rfind("Retr", 0) == 0) retr.push_back(line);
  }
  EXPECT_EQ(retr, (std::vector<std::string>{"Retr 1-3\r\n", "Retr 7-3\r\n"}));
}

// RFC 1939: a message marked deleted is gone for the client until RSET;
// the others keep their numbers.
TEST(Pop3Engine, MarkedMessagesAreOutOfTheDropUntilRset) {
  FakeServer server;
  FakeSession s(server);
  auto m = DefaultMessages();
  const std::string s1 = std::to_string(m[0].text.size()), s3 = std::to_string(m[2].text.size());
  const std::string two = std::to_string(m[0].text.size() + m[2].text.size());
  const std::string gone = "-ERR Message 2 already deleted\r\n";
  // After DELE 2, every command naming message 2 gets the "already deleted" reply while message 3
  // keeps number 3. RSET restores the count and the total size.
  std::string out = Talk(s, {"USER bob", "PASS secret", "DELE 2", "STAT", "LIST", "UIDL", "LIST 2", "UIDL 2",
                             "RETR 2", "TOP 2 0", "DELE 2", "LIST 3", "RSET", "STAT", "LIST 2", "QUIT"});
  const std::string all = std::to_string(m[0].text.size() + m[1].text.size() + m[2].text.size());
  EXPECT_EQ(out, kGreeting + kLogin + "+OK Message 2 deleted\r\n" + "+OK 2 " + two + "\r\n" +
                     "+OK 2 messages (" + two + " octets)\r\n1 " + s1 + "\r\n3 " + s3 + "\r\n.\r\n" +
                     "+OK \r\n1 1.msg\r\n3 10.msg\r\n.\r\n" + gone + gone + gone + gone + gone + "+OK 3 " + s3 +
                     "\r\n" + "+OK Maildrop has 3 messages\r\n" + "+OK 3 " + all + "\r\n" + "+OK 2 " +
                     std::to_string(m[1].text.size()) + "\r\n" + kBye);
  EXPECT_TRUE(s.deleted.empty());  // RSET took the mark away
}

TEST(Pop3Engine, DeleteHappensOnlyAtQuit) {
  {
    FakeServer server;
    FakeSession s(server);
    std::string out = Talk(s, {"USER bob", "PASS secret", "DELE 2", "DELE 2", "RSET", "STAT", "QUIT"});
    EXPECT_NE(out.find("+OK Message 2 deleted\r\n-ERR Message 2 already deleted\r\n"), std::string::npos);
    // RSET puts message 2 back, so STAT counts all three again.
    EXPECT_NE(out.find("+OK Maildrop has 3 messages\r\n+OK 3 "), std::string::npos);
    EXPECT_TRUE(s.deleted.empty());
  }
  {
    FakeServer server;
    FakeSession s(server);
    // RETR of a marked message is refused. At QUIT the uids reach DeleteMsg in message order,
    // 1.msg before 10.msg, although DELE 3 came first.
    Talk(s, {"USER bob", "PASS secret", "DELE 3", "DELE 1", "RETR 1", "QUIT"});
    EXPECT_EQ(s.deleted, (std::vector<std::string>{"1.msg", "10.msg"}));
    // Deleted before the sign-off and while the lock was still held.
    EXPECT_EQ(s.lockHeldAtDelete, (std::vector<bool>{true, true}));
    EXPECT_EQ(s.signedOffAtDelete, (std::vector<bool>{false, false}));
    // The lock is released once QUIT has finished.
    EXPECT_EQ(server.LockTable().Count(), 0u);
  }
  {
    // The connection drops after DELE: nothing is deleted, the lock goes.
    FakeServer server;
    FakeSession s(server);
    // No QUIT is sent: end of input ends the session without the update step.
    Talk(s, {"USER bob", "PASS secret", "DELE 1"});
    EXPECT_TRUE(s.deleted.empty());
    EXPECT_EQ(server.LockTable().Count(), 0u);
  }
}

// Session a keeps its lock because Feed never ends it. b still gets USER's reply, but its PASS
// cannot lock, so b sees an empty drop.
TEST(Pop3Engine, SecondSessionOfOneUserCannotLock) {
  FakeServer server;
  FakeSession a(server), b(server), c(server);
  Feed(a, {"USER bob", "PASS secret"});
  // Another session under the same name, in any letter case.
  EXPECT_EQ(Talk(b, {"USER BOB", "PASS secret", "STAT", "QUIT"}),
            kGreeting + kLogin.substr(0, kLogin.find('\n') + 1) + "-ERR Unable to lock maildrop\r\n+OK 0 0\r\n" +
                kBye);
  EXPECT_TRUE(server.LockTable().IsLocked("bob"));
  // USER with the locked name followed by QUIT leaves the lock alone.
  Talk(c, {"USER bob", "QUIT"});
  // c never sent PASS, so its QUIT leaves the lock alone.
  EXPECT_TRUE(server.LockTable().IsLocked("bob"));
}

// a holds its first user's lock, then USER names another user. The lock released at QUIT must be
// the one PASS took.
TEST(Pop3Engine, LockReleasedIsTheOnePassTook) {
  FakeServer server;
  FakeSession carol(server), a(server);
  Feed(carol, {"USER carol", "PASS secret"});
  ASSERT_TRUE(server.LockTable().IsLocked("carol"));
  // A logs in as bob, then names carol: its QUIT must give back bob, not carol.
  Talk(a, {"USER bob", "PASS secret", "USER carol", "QUIT"});
  EXPECT_FALSE(server.LockTable().IsLocked("bob"));
  EXPECT_TRUE(server.LockTable().IsLocked("carol"));
}

// A second PASS while already locked answers success again without taking a second lock, so Count
// stays at 2.
TEST(Pop3Engine, SecondPassNeitherLeaksNorStealsLocks) {
  FakeServer server;
  FakeSession carol(server), a(server);
  Feed(carol, {"USER carol", "PASS secret"});
  std::string out = Feed(a, {"USER bob", "PASS secret", "PASS secret", "STAT"});
  EXPECT_NE(out.find("+OK Maildrop locked and ready\r\n+OK Maildrop locked and ready\r\n+OK 3 "), std::string::npos);
  EXPECT_EQ(server.LockTable().Count(), 2u);  // carol and bob, each held once
  Feed(a, {"QUIT"});
  EXPECT_EQ(server.LockTable().Count(), 1u);
  FakeServer server2;
  FakeSession holder(server2), b(server2);
  Feed(holder, {"USER carol", "PASS secret"});
  // b holds bob, then asks for carol who is taken: b ends up with no lock, carol's stays.
  std::string out2 = Talk(b, {"USER bob", "PASS secret", "USER carol", "PASS secret", "STAT", "QUIT"});
  // b fails to lock the user that holder already has.
  EXPECT_NE(out2.find("-ERR Unable to lock maildrop\r\n+OK 0 0\r\n"), std::string::npos);
  // b's earlier lock is gone too, while holder's lock stays.
  EXPECT_FALSE(server2.LockTable().IsLocked("bob"));
  EXPECT_TRUE(server2.LockTable().IsLocked("carol"));
}

// Only a complete decimal string with at most one sign parses. Anything else, including
// 2147483648, which is past int range, gives 0.
TEST(Pop3Engine, ParseNumber) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"1", 1}, {"01", 1}, {"+3", 3}, {"-2", -2}, {"", 0}, {"abc", 0}, {"1a", 0}, {"+-1", 0},
               {"2147483648", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParsePop3Number(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace corvane
