// The POP3 gateway: netmail rendered as RFC mail, whose messages a user
// sees, and what QUIT does with the marked ones.
#include <gtest/gtest.h>

#include "TestSettings.h"
#include "text/Encoders.h"
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "comp/kwFTNPlus/kwBrelPOP3Server.h"
#include "comp/kwFTNPlus/kwNetmailMessage.h"
#include "text/CharCase.h"

namespace corvane {
namespace {

// Builds a netmail record sent from zone 1 to the node. Kludges are SOH-prefixed and separated by
// CR. The SOH Via lines in Text are expected to leave the body and become X-Comment-Path headers.
TNetmailRecord JohnSmith() {
  TNetmailRecord r;
  r.From = "John Smith";
  // The trailing space is expected to be trimmed, giving "Sysop" in the To header.
  r.To = "Sysop ";
  r.Subj = "Greetings from zone 1";
  r.Date = "05 Aug 24  23:59:58";
  r.Attr = 0x0001;
  // The INTL kludge supplies both ends: the destination gives the To domain p0.f1042.n5020.z2 and
  // the origin gives the From domain p0.f456.n123.z1. The TZUTC value -0500 becomes the zone of
  // the Date header.
  r.Kludges = "\x01INTL 2:5020/1042 1:123/456\r\x01MSGID: 1:123/456 67000005\r\x01TZUTC: -0500\r\x01PID: Mystic 1.12";
  r.Text =
      "Hello from across the ocean!\r--- Mystic BBS v1.12\r"
      "\x01Via 1:123/456 @20240806.045958.UTC Mystic 1.12\r"
      "\x01Via 2:5020/52 @20240806.050102.UTC hpt/lnx 1.9.0\r";
  return r;
}

TEST(NetmailRender, WholeMessage) {
  // The expected order is addresses, Subject, Message-ID, Date, the original FTN date, and Lines,
  // where Lines counts the two body lines left after the Via lines are removed. Then come the
  // kludges as X-FTN- headers, the Via lines, and the MIME headers. Every CR line end becomes
  // CRLF.
  EXPECT_EQ(RenderNetmail(JohnSmith(), {}),
            "From: \"John Smith\" <John.Smith@p0.f456.n123.z1.fidonet.org>\r\n"
            "To: \"Sysop\" <Sysop@p0.f1042.n5020.z2.fidonet.org>\r\n"
            "Subject: Greetings from zone 1\r\n"
            "Message-ID: <67000005@p0.f456.n123.z1.ftn>\r\n"
            "Date: Mon, 05 Aug 2024 23:59:58 -0500\r\n"
            "X-FTN-Date: 05 Aug 24  23:59:58\r\n"
            "Lines: 2\r\n"
            "X-FTN-INTL: 2:5020/1042 1:123/456\r\n"
            "X-FTN-MSGID: 1:123/456 67000005\r\n"
            "X-FTN-TZUTC: -0500\r\n"
            "X-FTN-PID: Mystic 1.12\r\n"
            "X-Comment-Path: Via 1:123/456 @20240806.045958.UTC Mystic 1.12\r\n"
            "X-Comment-Path: Via 2:5020/52 @20240806.050102.UTC hpt/lnx 1.9.0\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=koi8-r; format=flowed; delsp=no\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Hello from across the ocean!\r\n"
            "--- Mystic BBS v1.12\r\n");
}

TEST(NetmailRender, HostileFieldsStartNoHeader) {
  // A line break in the sender's name, the subject or a kludge value stays
  // inside its own header line.
  TNetmailRecord r = JohnSmith();
  r.From = "John\r\nReply-To: evil@example.org";
  // The length is 14, so the literal's own terminating NUL is kept. The inner CR and both NULs
  // each turn into a space, which makes the expected subject end in "z " before CRLF.
  r.Subj = std::string("Hi\rBcc: x@y\0z", 14);
  r.Kludges += "\r\x01X-Note: a\nFrom: forged@example.org";
  std::string m = RenderNetmail(r, {});
  // The cut keeps the CRLF of the last header, so each forged name is searched only at a line
  // start within the header.
  std::string head = m.substr(0, m.find("\r\n\r\n") + 2);
  for (const char* forged : {"\r\nReply-To:", "\r\nBcc:", "\r\nFrom: forged"})
    EXPECT_EQ(head.find(forged), std::string::npos) << forged;
  EXPECT_EQ(head.find('\0'), std::string::npos);
  EXPECT_NE(head.find("Subject: Hi Bcc: x@y z \r\n"), std::string::npos) << head;
  // Names without any ASCII letter or digit still give a valid address.
  r = JohnSmith();
  // A name with no ASCII letter or digit gives no local part, so "noname" is used instead.
  r.From = "\x88\xa2\xa0\xad";
  EXPECT_NE(RenderNetmail(r, {}).find(" <noname@p0.f456.n123.z1.fidonet.org>\r\n"), std::string::npos);
}

TEST(NetmailRender, SenderMailboxAndReplies) {
  TNetmailRecord r = JohnSmith();
  TNetmailRenderOptions underscore;
  // NameDelimiter joins the words of the name in the mailbox, turning "John Smith" into
  // "John_Smith".
  underscore.NameDelimiter = '_';
  EXPECT_NE(RenderNetmail(r, underscore).find("<John_Smith@p0.f456.n123.z1.fidonet.org>"), std::string::npos);

  r.Kludges = "\x01MSGID: 2:5020/4441 67000002\r\x01REPLY: 2:5020/1042.7 67000003\r\x01REPLYADDR anna@example.org";
  std::string m = RenderNetmail(r, {});
  EXPECT_NE(m.find("From: \"John Smith\" <anna@example.org>\r\n"), std::string::npos);
  EXPECT_NE(m.find("References: <67000003@p7.f1042.n5020.z2.ftn>\r\n"), std::string::npos);

  // A name that the header encoding turns into an encoded word is not quoted.
  TNetmailRenderOptions encoded;
  // HeaderText is applied to the display name. When it returns an encoded word, the quotes are
  // left out.
  encoded.HeaderText = [](const std::string& s) { return s == "John Smith" ? "=?koi8-r?Q?X?=" : s; };
  EXPECT_NE(RenderNetmail(JohnSmith(), encoded).find("From: =?koi8-r?Q?X?= <"), std::string::npos);
}

TEST(NetmailRender, MessageWithoutMsgid) {
  TNetmailRecord r = JohnSmith();
  // The literal is split so that the hex escape \x01 does not absorb the hex digit F of FMPT.
  r.Kludges = "\x01INTL 2:5020/1042 1:123/456\r\x01" "FMPT 3\r\x01PID: X";
  r.OrigNet = 123;
  r.OrigNode = 456;
  TNetmailRenderOptions options;
  options.DefaultZone = 2;
  std::string m = RenderNetmail(r, options);
  // The sender from INTL and FMPT; a serial from the message's contents.
  size_t at = m.find("Message-ID: <");
  ASSERT_NE(at, std::string::npos);
  // The offset 13 skips "Message-ID: <". The 8 characters that follow are the serial, which is why
  // substr(8) starts at the domain.
  std::string id = m.substr(at + 13, m.find('>', at) - at - 13);
  EXPECT_EQ(id.substr(8), "@p3.f456.n123.z1.ftn");
  EXPECT_NE(m.find("From: \"John Smith\" <John.Smith@p3.f456.n123.z1.fidonet.org>\r\n"), std::string::npos) << m;
  // The serial depends only on the record, so rendering it twice gives the same id, and changing
  // Text changes it.
  EXPECT_EQ(RenderNetmail(r, options), m);  // stable
  r.Text += "more\r";
  EXPECT_EQ(RenderNetmail(r, options).find(id), std::string::npos);  // another message, another id
  // Without INTL the header's zone, or the system's when that is 0.
  r.Kludges = "\x01PID: X";
  // With no INTL and no zone in the header, the expected z2 comes from DefaultZone.
  EXPECT_NE(RenderNetmail(r, options).find("@p0.f456.n123.z2.ftn>"), std::string::npos);
}

TEST(NetmailRender, KludgesBecomeHeaders) {
  TNetmailRecord r = JohnSmith();
  // An RFC- prefix is dropped only for RFC-X-Mailer. RFC-Date and the lower-case rfc-from stay
  // under X-FTN-, and kludges without a colon, such as FLAGS, are still split at the first space.
  r.Kludges = "\x01RFC-X-Mailer: Foo 1\r\x01RFC-Date: Mon\r\x01rfc-from: x\r\x01PID: X 1.0\r\x01" "FLAGS DIR";
  std::string m = RenderNetmail(r, {});
  for (const char* line : {"\r\nX-Mailer: Foo 1\r\n", "\r\nX-FTN-RFC-Date: Mon\r\n", "\r\nX-FTN-rfc-from: x\r\n",
                           "\r\nX-FTN-PID: X 1.0\r\n", "\r\nX-FTN-FLAGS: DIR\r\n"}) {
    EXPECT_NE(m.find(line), std::string::npos) << line;
  }
}

TEST(NetmailRender, FileAttachIsAMimePartOrUuencoded) {
  test::TTempDir dir;
  // The content is 50 bytes: 46 'A' followed by NUL, 0xFF, CR and LF. These bytes must reach the
  // base64 part unchanged.
  const std::string content = std::string(46, 'A') + std::string("\0\xff\r\n", 4);
  std::string path = dir.Write("nodelist.zip", content);
  TNetmailRecord r = JohnSmith();
  r.Attr = 0x0111;
  r.Subj = path;
  r.Text = "File attached\r";
  TAttachPolicy policy;
  policy.SetFolders({dir.Path().string()});
  TNetmailRenderOptions options;
  options.Attach = [&policy](const std::string& s) { return policy.Read(s); };
  std::string m = RenderNetmail(r, options);
  // The subject is reduced to the file name, and Lines counts only the one text line, not the
  // attached part.
  EXPECT_NE(m.find("Subject: nodelist.zip\r\n"), std::string::npos);
  EXPECT_NE(m.find("Lines: 1\r\n"), std::string::npos);
  EXPECT_NE(m.find("\r\nContent-Type: multipart/mixed; boundary="), std::string::npos);
  EXPECT_NE(m.find("\r\nContent-Type: application/octet-stream; name=\"nodelist.zip\"\r\n"
                   "Content-Disposition: attachment; filename=\"nodelist.zip\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" +
                   Base64Encode(content) + "\r\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("\r\n\r\nFile attached\r\n--"), std::string::npos);
  EXPECT_EQ(m.find("begin 666"), std::string::npos);

  // The sysop's choice: uuencoded after the text, as before.
  options.AttachAsUUE = true;
  r.Subj = path.substr(0, path.size() - content.size() * 0);
  std::string u = RenderNetmail(r, options);
  EXPECT_EQ(u.find("multipart"), std::string::npos);
  size_t body = u.find("\r\n\r\n") + 4;
  std::string tail = u.substr(body);
  EXPECT_EQ(tail.substr(0, tail.find("begin")), "File attached\r\n\r\n");
  EXPECT_EQ(tail.substr(tail.find("begin")).substr(0, 25), "begin 666 nodelist.zip\r\nM");
  // Every LF in the rendered message, including the uuencoded lines, must come right after a CR.
  for (size_t i = 1; i < u.size(); ++i) {
    if (u[i] == '\n') {
      ASSERT_EQ(u[i - 1], '\r') << i;
    }
  }
  EXPECT_EQ(u.substr(u.size() - 7), "\r\nend\r\n");

  // Without the attach bit the subject stays whole and nothing is appended.
  r.Attr = 0x0001;
  options.AttachAsUUE = false;
  m = RenderNetmail(r, options);
  EXPECT_NE(m.find("Subject: " + path + "\r\n"), std::string::npos);
  EXPECT_EQ(m.find("multipart"), std::string::npos);
}

// The subject of a file attach is written by whoever sent the netmail: only
// regular files inside the attach folders, within the size cap, are read.
TEST(AttachPolicy, OnlyRegularFilesInsideTheFoldersWithinTheCap) {
  namespace fs = std::filesystem;
  test::TTempDir outside;
  test::TTempDir dir;
  const std::string secret = outside.Write("users.cfg", "sysop #secret");
  fs::create_directory(dir.Path() / "files");
  const std::string inside = dir.Write("files/a.zip", "zip");
  dir.Write("files/big.bin", std::string(101, 'x'));
  fs::create_symlink(secret, dir.Path() / "files" / "link-out");
  fs::create_symlink(inside, dir.Path() / "files" / "link-in");
  fs::create_symlink("/dev/zero", dir.Path() / "files" / "zero");
  fs::create_directory(dir.Path() / "files" / "sub");
  ASSERT_EQ(::mkfifo(dir.File("files/fifo").c_str(), 0600), 0);
  const std::string files = dir.File("files");
  TAttachPolicy policy;
  // The trailing slash on the first folder must not prevent matches. The folder that does not
  // exist is simply never matched.
  policy.SetFolders({files + "/", dir.File("missing-folder")});
  policy.SetMaxSize(100);
  struct Case {
    std::string subject;
    std::string content;  // empty: refused
    std::string refusal;
  };
  // Paths are resolved before the folder check. So "sub/.." and link-in stay inside, while
  // link-out and the link to /dev/zero land outside. A backslash is taken as a separator, and the
  // folder itself is not a file within it.
  const Case cases[] = {
      {inside, "zip", ""},
      {files + "\\a.zip", "zip", ""},
      {files + "/link-in", "zip", ""},
      {files + "/sub/../a.zip", "zip", ""},
      {secret, "", "outside the attach folders"},
      {files + "/../../" + fs::path(outside.Path()).filename().string() + "/users.cfg", "", "outside the attach folders"},
      {files + "/link-out", "", "outside the attach folders"},
      {files + "/zero", "", "outside the attach folders"},
      {"/dev/zero", "", "outside the attach folders"},
      {files + "/fifo", "", "not a regular file"},
      {files + "/sub", "", "not a regular file"},
      {files, "", "outside the attach folders"},
      {files + "/big.bin", "", "larger than 100 bytes"},
      {files + "/none.zip", "", "file not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    TAttachFile f = policy.Read(c.subject);
    EXPECT_EQ(f.Sent, !c.content.empty());
    EXPECT_EQ(f.Content, c.content);
    EXPECT_EQ(f.Refusal, c.refusal);
  }
  EXPECT_EQ(TAttachPolicy().Read(inside).Refusal, "no attach folder is configured");
  // CR and LF in the subject become '_' in the attachment name.
  EXPECT_EQ(policy.Read(files + "/a\rb\n.zip").Name, "a_b_.zip");
}

TEST(NetmailRender, RefusedAttachLeavesOneLineInTheText) {
  TNetmailRecord r = JohnSmith();
  r.Attr = 0x0111;
  r.Subj = "/etc/passwd";
  r.Text = "File attached\r";
  TNetmailRenderOptions options;
  options.Attach = [](const std::string& s) { return TAttachPolicy().Read(s); };
  // A refused attach reads nothing. It adds one bracketed line after a blank line, naming the file
  // by AttachFileName and giving the refusal.
  std::string m = RenderNetmail(r, options);
  EXPECT_EQ(m.find("root:"), std::string::npos);
  EXPECT_EQ(m.find("begin 666"), std::string::npos);
  EXPECT_NE(m.find("File attached\r\n\r\n[File passwd was not attached: no attach folder is configured]\r\n"),
            std::string::npos)
      << m;
}

TEST(NetmailRender, AttachFileName) {
  // The name starts after the last '\', '/' or drive colon. A bare name is kept as it is.
  EXPECT_EQ(AttachFileName("C:\\FILES\\NODELIST.ZIP"), "NODELIST.ZIP");
  EXPECT_EQ(AttachFileName("/srv/ftn/a.zip"), "a.zip");
  EXPECT_EQ(AttachFileName("D:a.zip"), "a.zip");
  EXPECT_EQ(AttachFileName("a.zip"), "a.zip");
}

// ---------------------------------------------------------------------------
// Sessions over the fixture folder.
//
// Fixture messages (all to 2:5020/1042 or its point 7):
//   1 Sysop, 2 Ivan Petrov (TOPT 7), 3 Sysop (hold), 4 Ivan Petrov (TOPT 7,
//   file attach), 5 Sysop (from zone 1), 6 Ivan Petrov (TOPT 7, reply).

const char kUsers[] =
    "; users of the test node\n"
    "link 2:5020/1042 ~Sysop #syspw\n"
    "link 2:5020/1042.7 ~\"Ivan Petrov\" #ivanpw &OEM\n"
    "link  ~\"BBS User\" #bbspw\n"
    "link 1:123/456 ~\"John Smith\" #jspw\n";

class GatewayTest : public ::testing::Test {
 protected:
  // Each test gets a fresh copy of the six fixture messages in a temp netmail folder, a users
  // file, the node address and that mailbox. Every log line is collected in log.
  void SetUp() override {
    mail = dir.File("netmail");
    std::filesystem::create_directory(mail);
    for (int i = 1; i <= 6; ++i) {
      std::string name = std::to_string(i) + ".msg";
      std::filesystem::copy_file(std::string(CORVANE_FIXTURES) + "/netmail/" + name, mail + "/" + name);
    }
    // The "BBS User" entry has no address, so it takes the system's address, 2:5020/1042.
    test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.Node.UsersCfg = dir.Write("users.cfg", kUsers); });
    test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.Node.Address = "2:5020/1042"; });
    test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.MailDrop.MailBox = mail; });
    test::EditSettings(server, [&](TSettings&, TServerSettings& own) { own.LogLevel = 1; });
    server.OnLogEvent = [this](TkwServer&, const std::string& line) { log += line; };
  }

  // Runs one whole session; returns what the client received.
  std::string Talk(const std::vector<std::string>& lines) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    std::unique_ptr<TkwServerClientThread> session = server.CreateClientThread();
    server.GetThread(*session);
    session->AttachSocket(std::make_shared<TClientSocket>(fds[0], "127.0.0.1"));
    std::string in;
    for (const auto& l : lines) in += l + "\r\n";
    EXPECT_EQ(write(fds[1], in.data(), in.size()), ssize_t(in.size()));
    // Closing the write side gives the session end of input after the last command. A list without
    // QUIT is therefore a dropped connection.
    shutdown(fds[1], SHUT_WR);
    // The session runs on this thread until it finishes, so by the time it returns all of its
    // replies are waiting in the socket.
    session->ClientExecute();
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
    close(fds[1]);
    return out;
  }

  // The UIDL listing of a user's mail drop ("" when the login fails).
  std::string Uids(const std::string& user, const std::string& password) {
    std::string out = Talk({"USER " + user, "PASS " + password, "UIDL", "QUIT"});
    // "+OK \r\n" is the first line of the UIDL reply, so a failed login leaves it absent and
    // returns "".
    size_t b = out.find("+OK \r\n");
    if (b == std::string::npos) return "";
    // The slice runs from after that 6-character line up to and including the CRLF of the last
    // entry before ".".
    std::string list = out.substr(b + 6, out.find("\r\n.\r\n", b) - b - 6 + 2);
    std::string uids;
    for (size_t p = 0; p < list.size();) {
      size_t e = list.find("\r\n", p);
      std::string line = list.substr(p, e - p);
      // Each "n uid" line keeps the part after its first space.
      uids += (uids.empty() ? "" : " ") + line.substr(line.find(' ') + 1);
      p = e + 2;
    }
    return uids;
  }

  bool InMail(const std::string& name) { return std::filesystem::exists(mail + "/" + name); }

  test::TTempDir dir;
  std::string mail;
  TkwBrelPOP3Server server;
  std::string log;
};

// A nonzero HoldFlagsMask hides messages whose attributes share a bit with it: here 0x0200 hides
// message 3 and 0x0010 hides message 4. Normal mode matches names without regard to case. BBS mode
// matches only the exact login name of users at the system's address.
TEST_F(GatewayTest, WhoSeesWhat) {
  struct Case {
    bool bbs;
    uint16_t hold;
    const char* user;
    const char* password;
    const char* uids;
  } cases[] = {
      {false, 0, "Sysop", "syspw", "1.msg 3.msg 5.msg"},
      {false, 0x0200, "Sysop", "syspw", "1.msg 5.msg"},
      {false, 0, "sysop", "syspw", "1.msg 3.msg 5.msg"},
      {false, 0, "Ivan Petrov", "ivanpw", "2.msg 4.msg 6.msg"},
      {false, 0x0010, "Ivan Petrov", "ivanpw", "2.msg 6.msg"},
      // A user without an address in the users file is at the system's address.
      {false, 0, "BBS User", "bbspw", "1.msg 3.msg 5.msg"},
      {false, 0, "John Smith", "jspw", ""},
      // BBS mode: the system's own users by the name they log in with ...
      {true, 0, "Sysop", "syspw", "1.msg 3.msg 5.msg"},
      {true, 0, "sysop", "syspw", ""},
      {true, 0, "BBS User", "bbspw", ""},
      // ... a point still by address.
      {true, 0, "Ivan Petrov", "ivanpw", "2.msg 4.msg 6.msg"},
  };
  for (const auto& c : cases) {
    test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.MailDrop.BBSMode = c.bbs; });
    test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.MailDrop.HoldFlagsMask = static_cast<uint16_t>(c.hold); });
    std::string out = Talk({std::string("USER ") + c.user, std::string("PASS ") + c.password, "QUIT"});
    // Login succeeds in every case, even when the drop turns out empty.
    EXPECT_NE(out.find("+OK Maildrop locked and ready"), std::string::npos) << c.user << out;
    EXPECT_EQ(Uids(c.user, c.password), c.uids) << c.user << " bbs=" << c.bbs << " hold=" << c.hold;
  }
}

TEST_F(GatewayTest, LoginFailures) {
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"Sysop", "SYSPW"}, {"Nobody", "x"}, {"Sysop", ""}};
  for (const auto& c : cases) {
    // A wrong-case password, an unknown user and an empty password all give the same reply, with
    // the name upper-cased.
    EXPECT_EQ(Talk({std::string("USER ") + c.user, std::string("PASS ") + c.password}),
              std::string("+OK POP3 Server ready\r\n+OK Mailbox ") + UpperCase1251(c.user) +
                  " was founded\r\n-ERR Invalid password\r\n")
        << c.user;
  }
  // A user without an address and no address of the system: nobody to be.
  test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.Node.Address = ""; });
  // With no system address, a user listed without one has no address and cannot log in.
  EXPECT_NE(Talk({"USER BBS User", "PASS bbspw"}).find("-ERR Invalid password"), std::string::npos);
}

TEST_F(GatewayTest, MissingFolderCannotBeLocked) {
  test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.MailDrop.MailBox = dir.File("nothing-here"); });
  std::string out = Talk({"USER Sysop", "PASS syspw", "STAT"});
  // A failed lock does not end the session: STAT still answers with an empty drop, and the failure
  // is logged.
  EXPECT_NE(out.find("-ERR Unable to lock maildrop\r\n+OK 0 0\r\n"), std::string::npos) << out;
  EXPECT_NE(log.find("Unable open base"), std::string::npos);
}

TEST_F(GatewayTest, SizesAreTheOctetsRetrSends) {
  std::string out = Talk({"USER Ivan Petrov", "PASS ivanpw", "LIST", "RETR 1", "RETR 2", "RETR 3"});
  // LIST: "n size" lines; each RETR says "+OK size octets" and sends exactly that.
  size_t list = out.find("messages (");
  ASSERT_NE(list, std::string::npos);
  for (int n = 1; n <= 3; ++n) {
    size_t l = out.find("\r\n" + std::to_string(n) + " ", list);
    ASSERT_NE(l, std::string::npos);
    // The offset 4 skips CRLF, one digit and a space, which holds for n from 1 to 3.
    size_t size = std::stoul(out.substr(l + 4));
    size_t r = out.find("+OK " + std::to_string(size) + " octets\r\n", l);
    ASSERT_NE(r, std::string::npos) << n;
    size_t start = out.find("\r\n", r) + 2;
    size_t end = out.find("\r\n.\r\n", start) + 2;
    std::string sent = out.substr(start, end - start);
    // Undo the dot-stuffing to count the message itself.
    size_t dots = 0;
    // Each line that starts with '.' carries one stuffed dot. Subtracting those dots gives the
    // octets the LIST size counts.
    for (size_t p = 0; p < sent.size(); p = sent.find("\r\n", p) + 2) {
      if (sent[p] == '.') ++dots;
      if (sent.find("\r\n", p) == std::string::npos) break;
    }
    EXPECT_EQ(sent.size() - dots, size) << n;
  }
}

TEST_F(GatewayTest, RenderedFixture) {
  // Numbers are positions in the user's own drop. The sysop sees 1.msg, 3.msg and 5.msg, so RETR 3
  // sends 5.msg.
  std::string out = Talk({"USER Sysop", "PASS syspw", "RETR 3"});
  EXPECT_NE(out.find("From: \"John Smith\" <John.Smith@p0.f456.n123.z1.fidonet.org>\r\n"
                     "To: \"Sysop\" <Sysop@p0.f1042.n5020.z2.fidonet.org>\r\n"
                     "Subject: Greetings from zone 1\r\n"
                     "Message-ID: <67000005@p0.f456.n123.z1.ftn>\r\n"
                     "Date: Mon, 05 Aug 2024 23:59:58 -0500\r\n"
                     "X-FTN-Date: 05 Aug 24  23:59:58\r\n"
                     "Lines: 2\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("X-Comment-Path: Via 1:123/456 @20240806.045958.UTC Mystic 1.12\r\n"
                     "X-Comment-Path: Via 2:5020/52 @20240806.050102.UTC hpt/lnx 1.9.0\r\n"
                     "MIME-Version: 1.0\r\n"
                     "Content-Type: text/plain; charset=koi8-r; format=flowed; delsp=no\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n\r\n"
                     "Hello from across the ocean!\r\n"),
            std::string::npos)
      << out;
  // Ivan reads code page 866 unchanged (&OEM); the Cyrillic line of message 6.
  out = Talk({"USER Ivan Petrov", "PASS ivanpw", "RETR 3"});
  EXPECT_NE(out.find("From: \"Sysop\" <Sysop@p0.f1042.n5020.z2.fidonet.org>\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("References: <67000003@p7.f1042.n5020.z2.ftn>\r\n"), std::string::npos);
  EXPECT_NE(out.find("X-FTN-CHRS: CP866 2\r\n"), std::string::npos);
  EXPECT_NE(out.find("charset=ibm866;"), std::string::npos);
  EXPECT_NE(out.find("\r\n\x8f\xae\xab\xe3\xe7\xa8\xab, "), std::string::npos) << out;
}

TEST_F(GatewayTest, DeleteAtQuitOnly) {
  // A dropped connection deletes nothing; RSET unmarks.
  Talk({"USER Sysop", "PASS syspw", "DELE 1"});
  Talk({"USER Sysop", "PASS syspw", "DELE 1", "RSET", "QUIT"});
  EXPECT_TRUE(InMail("1.msg"));
  // Without a trash folder the file is erased.
  std::string out = Talk({"USER Sysop", "PASS syspw", "DELE 1", "DELE 3", "QUIT"});
  EXPECT_NE(out.find("+OK Pellam POP3 Server signing off"), std::string::npos);
  EXPECT_FALSE(InMail("1.msg"));
  EXPECT_TRUE(InMail("3.msg"));
  EXPECT_FALSE(InMail("5.msg"));
  EXPECT_EQ(Uids("Sysop", "syspw"), "3.msg");
}

TEST_F(GatewayTest, LongFileNamesKeepDistinctUids) {
  // Names alike in their first eight characters are still told apart.
  std::filesystem::rename(mail + "/1.msg", mail + "/123456789.msg");
  std::filesystem::rename(mail + "/3.msg", mail + "/123456780.msg");
  EXPECT_EQ(Uids("Sysop", "syspw"), "123456780.msg 123456789.msg 5.msg");
  Talk({"USER Sysop", "PASS syspw", "DELE 2", "QUIT"});
  EXPECT_FALSE(InMail("123456789.msg"));
  EXPECT_TRUE(InMail("123456780.msg"));
}

TEST_F(GatewayTest, DeleteMovesToTrash) {
  test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.MailDrop.TrashFolder = dir.File("trash"); });
  // For the point user, DELE 2 is 4.msg, and DELE 1 in the next session is 2.msg.
  Talk({"USER Ivan Petrov", "PASS ivanpw", "DELE 2", "QUIT"});
  EXPECT_FALSE(InMail("4.msg"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("trash/4.msg")));
  // The mail folder itself as the trash folder means its ".DEL" folder.
  test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.MailDrop.TrashFolder = mail + "/"; });
  Talk({"USER Ivan Petrov", "PASS ivanpw", "DELE 1", "QUIT"});
  EXPECT_FALSE(InMail("2.msg"));
  EXPECT_TRUE(std::filesystem::exists(mail + ".DEL/2.msg"));
}

TEST_F(GatewayTest, FailedMoveKeepsTheMessageAndIsLogged) {
  // The trash "folder" is a file: nothing can be moved there.
  test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.MailDrop.TrashFolder = dir.Write("trash", "not a folder"); });
  // Here DELE 2 means 3.msg. The move fails, yet QUIT still signs off, the file stays, and the
  // failure is written to the log.
  std::string out = Talk({"USER Sysop", "PASS syspw", "DELE 2", "QUIT"});
  EXPECT_NE(out.find("+OK Pellam POP3 Server signing off"), std::string::npos);
  EXPECT_TRUE(InMail("3.msg"));
  EXPECT_NE(log.find("Unable to move message 3.msg to " + dir.File("trash")), std::string::npos) << log;
  EXPECT_EQ(Uids("Sysop", "syspw"), "1.msg 3.msg 5.msg");
}

// IsUserValid vouches for "guest" with a point address and leaves the
// others to the users file.
class GuestScript : public ISessionScript {
 public:
  // Only ACC_NAME is kept, and it decides the answer to IsUserValid.
  void SetArgument(const std::string& name, const std::string& value) override {
    if (name == "ACC_NAME") user_ = value;
  }
  bool RunHook(const std::string& hook) override { return hook == "IsIpValid"; }
  std::string RunTextHook(const std::string& hook) override {
    // The answer has the form "address , mailbox", with surrounding spaces that the session is
    // expected to trim.
    return hook == "IsUserValid" && user_ == "guest" ? " 2:5020/1042.7 , guest@example.org" : "";
  }

 private:
  std::string user_;
};

TEST_F(GatewayTest, ScriptVouchesForUser) {
  test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.Script.Enable = true; });
  server.SetScriptFactory([](TkwServerClientThread&) { return std::make_unique<GuestScript>(); });
  test::EditSettings(server, [&](TSettings& s, TServerSettings&) { s.MailDrop.BBSMode = true; });  // a point is matched by address even so
  // The vouched address is point 7 of the node, so "guest" sees the point's messages even in BBS
  // mode, whatever password it gives.
  EXPECT_EQ(Uids("guest", "anything"), "2.msg 4.msg 6.msg");
  // Users the script does not vouch for are still checked against the users file, including their
  // password.
  EXPECT_EQ(Uids("Sysop", "syspw"), "1.msg 3.msg 5.msg");
  EXPECT_EQ(Uids("Sysop", "wrong"), "");
}

TEST_F(GatewayTest, LockIsPerUserName) {
  // The lock ignores case: taken as "IVAN PETROV", it blocks "ivan petrov" and is released by
  // "Ivan Petrov". It does not affect other users.
  ASSERT_TRUE(server.LockMailDrop("IVAN PETROV"));
  EXPECT_NE(Talk({"USER ivan petrov", "PASS ivanpw"}).find("-ERR Unable to lock maildrop"), std::string::npos);
  EXPECT_NE(Talk({"USER Sysop", "PASS syspw"}).find("+OK Maildrop locked and ready"), std::string::npos);
  server.UnLockMailDrop("Ivan Petrov");
  EXPECT_NE(Talk({"USER ivan petrov", "PASS ivanpw"}).find("+OK Maildrop locked and ready"), std::string::npos);
}

}  // namespace
}  // namespace corvane
