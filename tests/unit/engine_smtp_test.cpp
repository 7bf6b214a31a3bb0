// The SMTP engine driven over a socketpair with a fake gateway: replies,
// states, AUTH LOGIN, DATA reading and the mapping of store failures.
// Links only the server library.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSettings.h"
#include "server/kwCustomSMTPServer.h"
#include "text/Encoders.h"

namespace corvane {
namespace {

// What the gateway side of a session saw, and how it answers.
struct TFakeGateway {
  // Every RCPT argument handed to AddRecipient, in order, as the text after the verb (for example
  // "TO:<1:2/3>"), including the ones that were refused.
  std::vector<std::string> recipients;
  // Counts ClearRecipientsList calls; the tests read it as the number of MAIL commands that got
  // through to the gateway.
  int clears = 0;
  // Message texts that SaveMsg received in kStore mode, as the engine passed them (un-stuffed,
  // without the final dot line).
  std::vector<std::string> saved;
  // Every user and password pair that was checked, whether or not it was accepted.
  std::vector<std::pair<std::string, std::string>> logins;
  // Chooses the SaveMsg outcome: kStore records the text, kInvalid and kIOError throw errors of
  // two kinds (answered 554 and 451 in the store test), and kOwnReply sends its own 550 and
  // returns false.
  enum { kStore, kInvalid, kIOError, kOwnReply } save_mode = kStore;
};

// An engine session whose gateway hooks record into a TFakeGateway; HostName is made public so the
// tests can build the exact greeting and closing lines.
class TFakeSession : public TkwCustomSMTPServerThread {
 public:
  TFakeSession(TkwCustomSMTPServer& server, TFakeGateway& gw)
      : TkwCustomSMTPServerThread(server), gw_(gw) {}
  using TkwCustomSMTPServerThread::HostName;

 protected:
  // Records the attempt before deciding, so a test can check what the engine decoded even when the
  // login is refused; only "user" with "secret" passes.
  bool CheckLogin(const std::string& user, const std::string& password) override {
    gw_.logins.emplace_back(user, password);
    return user == "user" && password == "secret";
  }
  // The store test shows how the engine maps these outcomes: a kInvalidArgument error becomes 554
  // and a kIOError becomes 451, each with the error text. After a reply sent here and a false
  // return, 550 is the only answer to the message.
  bool SaveMsg(std::string text) override {
    switch (gw_.save_mode) {
      case TFakeGateway::kInvalid:
        throw TCorvaneError("Invalid Message header!", ErrorKind::kInvalidArgument);
      case TFakeGateway::kIOError:
        throw TCorvaneError("Unable create .PKT file", ErrorKind::kIOError);
      case TFakeGateway::kOwnReply:
        SendAnswer(550, "own reply");
        return false;
      default:
        gw_.saved.push_back(text);
        return true;
    }
  }
  // The tests count these calls: MAIL calls it, and RSET does not.
  void ClearRecipientsList() override {
    ++gw_.clears;
    gw_.recipients.clear();
  }
  // Any argument that contains "bad" is refused, and the engine answers it "550 Invalid address";
  // the argument is still recorded first.
  bool AddRecipient(const std::string& arg) override {
    gw_.recipients.push_back(arg);
    return arg.find("bad") == std::string::npos;
  }

 private:
  // A reference: the gateway must outlive the session. SmtpRun owns both and creates the session
  // inside Run.
  TFakeGateway& gw_;
};

// Runs one whole session: the client's lines are sent at once, then the
// client's side is shut for writing; returns the server's reply lines.
class SmtpRun {
 public:
  // Each setting is written by its own EditSettings call. A log level of 4, used by the masking
  // tests, makes the engine report its traffic through OnLogEvent.
  explicit SmtpRun(bool auth_required = false, int32_t max_size = TMailSettings::kDefaultMaxMessageSize,
                   int log_level = 0) {
    test::EditSettings(server_, [&](TSettings& s, TServerSettings&) { s.Mail.AuthRequired = auth_required; });
    test::EditSettings(server_, [&](TSettings& s, TServerSettings&) { s.Mail.MaxMessageSize = max_size; });
    test::EditSettings(server_, [&](TSettings&, TServerSettings& own) { own.LogLevel = log_level; });
    // Log lines are joined with no separator; the tests only search the joined text.
    server_.OnLogEvent = [this](TkwServer&, const std::string& line) { log_ += line; };
  }

  // Each call makes a new session on a new socketpair, while the gateway record in gw carries over
  // from call to call. fds[0] is the session's end and fds[1] is the client's end.
  std::vector<std::string> Run(const std::string& client) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TFakeSession session(server_, gw);
    // Done before the socket is attached and before the dialogue runs.
    server_.GetThread(session);
    session.AttachSocket(std::make_shared<TClientSocket>(fds[0], "127.0.0.1"));
    // Read before the session runs so that the expected greeting and closing lines can use it.
    host_ = session.HostName();
    // The loop copes with partial writes and stops on an error. Shutting the write half gives the
    // engine end of input after the last line, so a script that has no QUIT still ends the
    // session.
    std::thread sender([&] {
      size_t off = 0;
      while (off < client.size()) {
        ssize_t n = write(fds[1], client.data() + off, client.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      shutdown(fds[1], SHUT_WR);
    });
    std::string out;
    // Reads at the same time as the session writes, so replies are drained while the session runs
    // instead of piling up in the socket.
    std::thread receiver([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    // Runs the whole dialogue on this thread and returns at QUIT or at the end of the client's
    // input.
    session.ClientExecute();
    session.CloseConnection();
    // With the session's end shut, the receiver's read returns 0 and the loop ends. A sender that
    // is still writing lines after QUIT gets an error and stops.
    shutdown(fds[0], SHUT_RDWR);  // the session's end stays open until it is destroyed
    // Both threads are joined before out is used, because the receiver writes to it.
    sender.join();
    receiver.join();
    close(fds[1]);
    std::vector<std::string> lines;
    std::istringstream in(out);
    // Splits on LF and drops a trailing CR, so "250 OK\r\n" gives "250 OK"; empty lines are kept.
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }

  const std::string& Host() const { return host_; }
  const std::string& LogText() const { return log_; }
  // Public so that a test can set save_mode before Run and inspect what the gateway saw
  // afterwards.
  TFakeGateway gw;

 private:
  TkwCustomSMTPServer server_;
  std::string host_;
  std::string log_;
};

using Lines = std::vector<std::string>;

// FindCommand ignores case and matches the verb at the start of the line, so "Mail From:<a@b>"
// finds MAIL. EXPN has no row and gets null.
TEST(SmtpEngine, CommandTableHasAHandlerPerRowAndMatchesByPrefix) {
  for (size_t i = 0; i < TkwCustomSMTPServerThread::kCommandCount; ++i)
    EXPECT_NE(TkwCustomSMTPServerThread::kCommands[i].handler, nullptr)
        << TkwCustomSMTPServerThread::kCommands[i].name;
  ASSERT_NE(TkwCustomSMTPServerThread::FindCommand("ehlo x"), nullptr);
  EXPECT_STREQ(TkwCustomSMTPServerThread::FindCommand("ehlo x")->name, "EHLO");
  EXPECT_STREQ(TkwCustomSMTPServerThread::FindCommand("Mail From:<a@b>")->name, "MAIL");
  EXPECT_STREQ(TkwCustomSMTPServerThread::FindCommand("VRFY x")->name, "VRFY");
  EXPECT_EQ(TkwCustomSMTPServerThread::FindCommand("EXPN x"), nullptr);
}

// One session with no AUTH needed. The second RCPT is refused by the fake, the body has a
// dot-stuffed line, an unknown verb gets 500, and the NOOP after QUIT gets no reply because the
// session has already ended.
TEST(SmtpEngine, OpenServerTransaction) {
  SmtpRun r;
  Lines got = r.Run(
      "MAIL FROM:<a@b.c>\r\n"
      "RCPT TO:<1:2/3>\r\n"
      "RCPT TO:<bad>\r\n"
      "DATA\r\n"
      "Subject: x\r\n\r\n..dot\r\nline\r\n.\r\n"
      "NOOP\r\nRSET\r\nXYZZY\r\nQUIT\r\nNOOP\r\n");
  // The first line is the greeting, sent before any command.
  Lines want = {"220 " + r.Host(),
                "250 OK",
                "250 OK",
                "550 Invalid address",
                "354 Start mail input; end with <CRLF>.<CRLF>",
                "250 OK",
                "250 OK",
                "250 OK",
                "500 Syntax error, command unrecognized",
                "221 " + r.Host() + " Service closing transmission chanel"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.gw.clears, 1);
  EXPECT_EQ(r.gw.recipients, (Lines{"TO:<1:2/3>", "TO:<bad>"}));
  // "..dot" is stored as ".dot", and the text ends before the ".\r\n" terminator.
  ASSERT_EQ(r.gw.saved.size(), 1u);
  // Un-stuffed, without the dot line.
  EXPECT_EQ(r.gw.saved[0], "Subject: x\r\n\r\n.dot\r\nline\r\n");
}

// The SIZE line repeats the configured limit, 4096. Every capability line but the last uses
// "250-", and the last uses "250 ".
TEST(SmtpEngine, EhloAnnouncesSizeEightBitMimeAndBothAuthMechanisms) {
  SmtpRun r(false, 4096);
  Lines got = r.Run("EHLO client\r\n");
  EXPECT_EQ(got, (Lines{"220 " + r.Host(), "250-" + r.Host() + " says hello", "250-SIZE 4096",
                        "250-8BITMIME", "250 AUTH LOGIN PLAIN"}));
}

// Each case compares only reply prefixes, so the four EHLO lines match "250-" three times and "250
// " once. The limit is 100 throughout.
TEST(SmtpEngine, TransactionOrderDeclaredSizeVrfyAndHelp) {
  struct Case {
    std::string client;
    Lines replies;  // after the greeting
    int clears;     // MAILs that reached the gateway
  };
  // The 552 text names the configured limit, here 100.
  const std::string too_big = "message exceeds fixed maximum message size - 100 bytes";
  // In these cases MAIL inside a transaction gets 503, while RSET, EHLO and a finished DATA each
  // end the transaction. SIZE=101 is over the limit of 100, and a 23-digit SIZE is refused the
  // same way. A lower-case size and BODY=8BITMIME are read, while SIZE=junk is ignored and the
  // MAIL is accepted.
  const Case cases[] = {
      {"MAIL FROM:<a@b>\r\nMAIL FROM:<c@d>\r\n", {"250 OK", "503 Sender already specified"}, 1},
      {"MAIL FROM:<a@b>\r\nRSET\r\nMAIL FROM:<c@d>\r\n", {"250 OK", "250 OK", "250 OK"}, 2},
      {"MAIL FROM:<a@b>\r\nEHLO x\r\nMAIL FROM:<c@d>\r\n", {"250 OK", "250-", "250-", "250-", "250 ", "250 OK"}, 2},
      // DATA ends the transaction, whether the text was stored or not
      {"MAIL FROM:<a@b>\r\nDATA\r\nSubject: x\r\n\r\ny\r\n.\r\nMAIL FROM:<a@b>\r\n",
       {"250 OK", "354 Start mail input; end with <CRLF>.<CRLF>", "250 OK", "250 OK"}, 2},
      {"MAIL FROM:<a@b> SIZE=100\r\n", {"250 OK"}, 1},
      {"MAIL FROM:<a@b> BODY=8BITMIME size=101\r\nMAIL FROM:<a@b> SIZE=99999999999999999999999\r\n",
       {"552 " + too_big, "552 " + too_big}, 0},
      // a refused MAIL opens no transaction
      {"MAIL FROM:<a@b> SIZE=101\r\nMAIL FROM:<a@b> SIZE=12\r\n", {"552 " + too_big, "250 OK"}, 1},
      {"MAIL FROM:<a@b> SIZE=junk\r\n", {"250 OK"}, 1},
      {"VRFY postmaster\r\nHELP\r\n",
       {"252 Cannot VRFY user, but will accept message and attempt delivery",
        "214 Commands: HELO EHLO AUTH MAIL RCPT DATA RSET NOOP VRFY HELP QUIT"},
       0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].client);
    SmtpRun r(false, 100);
    Lines got = r.Run(cases[i].client);
    // The +1 is the greeting; an equal count means no extra replies were sent.
    ASSERT_EQ(got.size(), cases[i].replies.size() + 1);
    for (size_t k = 0; k < cases[i].replies.size(); ++k)
      EXPECT_EQ(got[k + 1].substr(0, cases[i].replies[k].size()), cases[i].replies[k]);
    EXPECT_EQ(r.gw.clears, cases[i].clears);
  }
}

// RSET does not call ClearRecipientsList: clears stays 1 and the RCPT after RSET still reaches the
// gateway. Clearing happens only at the next MAIL.
TEST(SmtpEngine, RsetKeepsRecipientsUntilTheNextMail) {
  SmtpRun r;
  r.Run("MAIL FROM:<>\r\nRCPT TO:<1:2/3>\r\nRSET\r\nRCPT TO:<1:2/4>\r\n");
  EXPECT_EQ(r.gw.recipients, (Lines{"TO:<1:2/3>", "TO:<1:2/4>"}));
  EXPECT_EQ(r.gw.clears, 1);
}

TEST(SmtpEngine, AuthRequiredRefusesHeloAndMailUntilLogin) {
  {
    SmtpRun r(true);
    // The reply has only two lines, so the NOOP is never answered: the refused HELO ends the
    // session.
    Lines got = r.Run("HELO x\r\nNOOP\r\n");
    EXPECT_EQ(got, (Lines{"220 " + r.Host(),
                          "502 Extended SMTP mode (EHLO) and AUTH command required"}));
  }
  {
    SmtpRun r(true);
    Lines got = r.Run("MAIL FROM:<a@b>\r\nEHLO x\r\nRCPT TO:<1:2/3>\r\nDATA\r\n");
    EXPECT_EQ(got[1], "530 Authentication required");
    EXPECT_EQ(got[6], "530 Authentication required");
    EXPECT_EQ(got[7], "530 Authentication required");
    EXPECT_TRUE(r.gw.recipients.empty());
  }
  {
    SmtpRun r(true);
    // After EHLO, AUTH LOGIN sends two prompts, one before the user line and one before the
    // password line. The login is then accepted and MAIL goes through.
    Lines got = r.Run("EHLO x\r\nAUTH LOGIN\r\n" + Base64Encode("user") + "\r\n" +
                      Base64Encode("secret") + "\r\nMAIL FROM:<a@b>\r\n");
    // Only the last four replies are checked; the greeting and the EHLO lines come before them.
    Lines tail(got.end() - 4, got.end());
    EXPECT_EQ(tail, (Lines{"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 Authentication successful",
                           "250 OK"}));
  }
}

// Each case leads to exactly one CheckLogin call. A refused login is answered "535 Unknown user",
// even when only the password is wrong, and MAIL then still needs authentication.
TEST(SmtpEngine, AuthLoginVariants) {
  struct Case {
    std::string client;
    Lines replies;  // after the greeting
    std::pair<std::string, std::string> login;
  };
  const std::string user = Base64Encode("user"), pass = Base64Encode("secret");
  const Case cases[] = {
      // initial response: straight to the password prompt
      {"AUTH LOGIN " + user + "\r\n" + pass + "\r\nMAIL FROM:<>\r\n",
       {"334 UGFzc3dvcmQ6", "235 Authentication successful", "250 OK"},
       {"user", "secret"}},
      // lower case mechanism
      {"auth login\r\n" + user + "\r\n" + pass + "\r\n",
       {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 Authentication successful"},
       {"user", "secret"}},
      // a user line that is not base64 gives an empty name; the exchange goes on
      {"AUTH LOGIN\r\n!!not base64!!\r\n" + pass + "\r\nMAIL FROM:<>\r\n",
       {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 Unknown user", "530 Authentication required"},
       {"", "secret"}},
      // wrong password
      {"AUTH LOGIN " + user + "\r\n" + Base64Encode("wrong") + "\r\n",
       {"334 UGFzc3dvcmQ6", "535 Unknown user"},
       {"user", "wrong"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    SmtpRun r(true);
    Lines got = r.Run(cases[i].client);
    // The greeting is dropped, and the remaining replies are compared as a whole.
    EXPECT_EQ(Lines(got.begin() + 1, got.end()), cases[i].replies);
    ASSERT_EQ(r.gw.logins.size(), 1u);
    EXPECT_EQ(r.gw.logins[0], cases[i].login);
  }
}

// The PLAIN response is base64 of three parts split by NULs: an authorisation identity, a user and
// a password.
TEST(SmtpEngine, AuthPlainVariants) {
  struct Case {
    std::string client;
    Lines replies;  // after the greeting
    std::vector<std::pair<std::string, std::string>> logins;
  };
  auto plain = [](const std::string& s) { return Base64Encode(s); };
  using std::string_literals::operator""s;
  // In these cases an authorisation identity that differs from the user is refused without calling
  // CheckLogin. Responses with no NULs, with three NULs, or that are not base64 get 501, and so
  // does a "*" answer to the empty challenge. An unknown mechanism gets 504.
  const Case cases[] = {
      {"AUTH PLAIN " + plain("\0user\0secret"s) + "\r\nMAIL FROM:<>\r\n",
       {"235 Authentication successful", "250 OK"},
       {{"user", "secret"}}},
      // the response after an empty challenge; lower-case mechanism
      {"auth plain\r\n" + plain("\0user\0secret"s) + "\r\nMAIL FROM:<>\r\n",
       {"334 ", "235 Authentication successful", "250 OK"},
       {{"user", "secret"}}},
      // one's own name as authorisation identity is fine, another's is not
      {"AUTH PLAIN " + plain("user\0user\0secret"s) + "\r\n", {"235 Authentication successful"}, {{"user", "secret"}}},
      {"AUTH PLAIN " + plain("boss\0user\0secret"s) + "\r\nMAIL FROM:<>\r\n",
       {"535 Unknown user", "530 Authentication required"},
       {}},
      {"AUTH PLAIN " + plain("\0user\0wrong"s) + "\r\n", {"535 Unknown user"}, {{"user", "wrong"}}},
      // malformed answers and a cancel change nothing
      {"AUTH PLAIN " + plain("user secret") + "\r\n", {"501 Invalid AUTH PLAIN response"}, {}},
      {"AUTH PLAIN " + plain("\0a\0b\0c"s) + "\r\n", {"501 Invalid AUTH PLAIN response"}, {}},
      {"AUTH PLAIN !!!\r\n", {"501 Invalid AUTH PLAIN response"}, {}},
      {"AUTH PLAIN\r\n*\r\nMAIL FROM:<>\r\n", {"334 ", "501 Authentication cancelled", "530 Authentication required"}, {}},
      {"AUTH CRAM-MD5\r\n", {"504 Unrecognized authentication type"}, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    SmtpRun r(true);
    Lines got = r.Run(cases[i].client);
    EXPECT_EQ(Lines(got.begin() + 1, got.end()), cases[i].replies);
    // The whole logins list is compared, so the cases with an empty list prove that CheckLogin was
    // never called.
    EXPECT_EQ(r.gw.logins, cases[i].logins);
  }
}

TEST(SmtpEngine, AuthPlainSecretsAreMaskedInTheTrafficLog) {
  using std::string_literals::operator""s;
  const std::string secret = Base64Encode("\0user\0secret"s);
  // The secret is sent once on the AUTH line and once as the answer to the empty challenge; in
  // both cases it must be replaced by "****" in the log.
  for (const std::string& client : {"AUTH PLAIN " + secret + "\r\n", "AUTH PLAIN\r\n" + secret + "\r\n"}) {
    SmtpRun r(true, TMailSettings::kDefaultMaxMessageSize, 4);
    r.Run(client);
    EXPECT_NE(r.LogText().find("****"), std::string::npos);
    EXPECT_EQ(r.LogText().find(secret), std::string::npos);
  }
}

// In AUTH LOGIN both the user line and the password line are masked, not only the password.
TEST(SmtpEngine, AuthDataIsMaskedInTheTrafficLog) {
  SmtpRun r(true, TMailSettings::kDefaultMaxMessageSize, 4);
  r.Run("AUTH LOGIN\r\n" + Base64Encode("user") + "\r\n" + Base64Encode("secret") + "\r\n");
  EXPECT_NE(r.LogText().find("****"), std::string::npos);
  EXPECT_EQ(r.LogText().find(Base64Encode("secret")), std::string::npos);
  EXPECT_EQ(r.LogText().find(Base64Encode("user")), std::string::npos);
}

// The limit counts the terminator: the 21-octet message plus ".\r\n" makes 24. A limit of 24
// accepts it and a limit of 23 refuses it.
TEST(SmtpEngine, SizeLimitCountsTheDotLineAndStoresNothingPastIt) {
  // "Subject: x\r\n\r\n12345\r\n" is 21 octets, 24 with ".\r\n".
  const std::string msg = "Subject: x\r\n\r\n12345\r\n";
  const std::string client = "MAIL FROM:<>\r\nDATA\r\n" + msg + ".\r\nNOOP\r\n";
  {
    SmtpRun r(false, 24);
    Lines got = r.Run(client);
    // The replies are the greeting, 250 for MAIL, 354 for DATA, and then the result of the
    // message.
    EXPECT_EQ(got[3], "250 OK");
    ASSERT_EQ(r.gw.saved.size(), 1u);
    EXPECT_EQ(r.gw.saved[0], msg);
  }
  {
    SmtpRun r(false, 23);
    Lines got = r.Run(client);
    EXPECT_EQ(got[3], "552 message exceeds fixed maximum message size - 23 bytes");
    EXPECT_EQ(got[4], "250 OK");  // the session goes on
    EXPECT_TRUE(r.gw.saved.empty());
  }
  {
    // A big message against a small limit: read to its end, nothing stored.
    SmtpRun r(false, 1000);
    std::string big(1 << 20, 'x');
    Lines got = r.Run("DATA\r\n" + big + "\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(got[2], "552 message exceeds fixed maximum message size - 1000 bytes");
    EXPECT_EQ(got[3], "250 OK");
    EXPECT_TRUE(r.gw.saved.empty());
  }
}

TEST(SmtpEngine, StoreFailuresAreAnsweredAndTheSessionGoesOn) {
  struct Case {
    // decltype is used because the mode enum has no name.
    decltype(TFakeGateway::save_mode) mode;
    std::string reply;
  };
  const Case cases[] = {
      {TFakeGateway::kInvalid, "554 Invalid Message header!"},
      {TFakeGateway::kIOError, "451 Unable create .PKT file"},
      {TFakeGateway::kOwnReply, "550 own reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    SmtpRun r;
    r.gw.save_mode = c.mode;
    // There is no MAIL, so the replies are the greeting, 354, the store result and the NOOP's 250.
    Lines got = r.Run("DATA\r\nno colon\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(Lines(got.begin() + 2, got.end()), (Lines{c.reply, "250 OK"}));
  }
}

TEST(SmtpEngine, OverlongLineGetsAnErrorAndTheSessionGoesOn) {
  SmtpRun r;
  // A 100 KiB command line is answered "500 Line too long", and the NOOP after it is still read
  // and answered.
  Lines got = r.Run("NOOP " + std::string(100 * 1024, 'a') + "\r\nNOOP\r\n");
  EXPECT_EQ(Lines(got.begin() + 1, got.end()), (Lines{"500 Line too long", "250 OK"}));
}

}  // namespace
}  // namespace corvane
