// Session input/output and helpers, driven over a socketpair on the test's
// own thread. Links only the server library.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSettings.h"
#include "TestSessionPair.h"
#include "server/kwServer.h"
#include "server/kwServerClientThread.h"

namespace corvane {
namespace {

// A bare session over a socketpair, with the server's log lines collected.
class SessionPair {
 public:
  explicit SessionPair(int log_level = 0) {
    test::EditSettings(server_, [&](TSettings&, TServerSettings& own) { own.LogLevel = log_level; });
    server_.OnLogEvent = [this](TkwServer&, const std::string& line) { log_.push_back(line.substr(24)); };
    pair_ = std::make_unique<test::TSessionPair>(server_, std::make_unique<TkwServerClientThread>(server_));
  }
  TkwServerClientThread& S() { return pair_->S(); }
  const std::vector<std::string>& LogLines() const { return log_; }
  void Send(const std::string& data) { pair_->Send(data); }
  std::thread SendAsync(std::string data) { return pair_->SendAsync(std::move(data)); }
  void ClosePeer() { pair_->ClosePeer(); }
  std::string Received() { return pair_->Received(); }
  void WaitDrained() { pair_->WaitDrained(); }

 private:
  TkwServer server_;
  std::vector<std::string> log_;
  std::unique_ptr<test::TSessionPair> pair_;
};

TEST(SessionInputTest, TwoCommandsInOnePacket) {
  SessionPair p;
  p.Send("GROUP a\r\nQUIT\n");
  EXPECT_EQ(p.S().ReadLn(), "GROUP a\r\n");
  EXPECT_EQ(p.S().ReadLn(), "QUIT\n");  // no further read needed
}

TEST(SessionInputTest, CommandSplitOverTwoPackets) {
  SessionPair p;
  p.Send("LI");
  std::string line;
  std::thread reader([&] { line = p.S().ReadLn(); });
  p.WaitDrained();  // the first half has been read on its own
  p.Send("ST\r\nNEXT\r\n");
  reader.join();
  EXPECT_EQ(line, "LIST\r\n");
  EXPECT_EQ(p.S().ReadLn(), "NEXT\r\n");
}

TEST(SessionInputTest, OverlongLineIsDiscardedAndReported) {
  SessionPair p;
  std::thread sender = p.SendAsync(std::string(3 * 1024 * 1024, 'a') + "\r\nNEXT\r\n" +
                                   std::string(TkwServerClientThread::kMaxLineLength - 2, 'b') + "\r\n");
  EXPECT_EQ(p.S().ReadLn(), "");
  EXPECT_TRUE(p.S().LineTooLong());
  EXPECT_EQ(p.S().ReadLn(), "NEXT\r\n");
  EXPECT_FALSE(p.S().LineTooLong());
  // A line of exactly the limit, line end included, is still a line.
  EXPECT_EQ(p.S().ReadLn().size(), TkwServerClientThread::kMaxLineLength);
  sender.join();
}

TEST(SessionInputTest, ConnectionEndReturnsPartialLine) {
  SessionPair p;
  p.Send("QUI");
  p.ClosePeer();
  EXPECT_EQ(p.S().ReadLn(), "QUI");
  EXPECT_FALSE(p.S().Connected());
  EXPECT_EQ(p.S().ReadLn(), "");
}

TEST(SessionInputTest, Blocks) {
  struct Case {
    std::string input;
    size_t max;
    std::string block;
    bool too_large;
    std::string next_line;
  } cases[] = {
      {".\r\nQUIT\r\n", 100, "", false, "QUIT\r\n"},
      {"a\r\n..b\r\n.c\r\n. \r\n\r\n.\r\nQUIT\r\n", 100, "a\r\n.b\r\n.c\r\n. \r\n\r\n", false, "QUIT\r\n"},
      {"x.\r\n.\r\n", 100, "x.\r\n", false, ""},
      {"12345\r\n.\r\nNEXT\r\n", 7, "12345\r\n", false, "NEXT\r\n"},
      {"12345\r\n6\r\n.\r\nNEXT\r\n", 7, "", true, "NEXT\r\n"},
  };
  for (const auto& c : cases) {
    SessionPair p;
    p.Send(c.input + (c.next_line.empty() ? "END\r\n" : ""));
    EXPECT_EQ(p.S().ReadMsg(c.max), c.block) << c.input;
    EXPECT_EQ(p.S().BlockTooLarge(), c.too_large) << c.input;
    EXPECT_EQ(p.S().ReadLn(), c.next_line.empty() ? "END\r\n" : c.next_line) << c.input;
  }
}

TEST(SessionInputTest, HugeBlockLinesAreStreamedAndBounded) {
  SessionPair p;
  std::string big(300 * 1024, 'z');
  std::thread sender = p.SendAsync("..start\r\n" + big + "\r\n.\r\n" + big + "\r\n.\r\nAFTER\r\n");
  EXPECT_EQ(p.S().ReadMsg(1024 * 1024), ".start\r\n" + big + "\r\n");
  // Second block over the limit: read to its end, reported, nothing kept.
  EXPECT_EQ(p.S().ReadMsg(1000), "");
  EXPECT_TRUE(p.S().BlockTooLarge());
  EXPECT_EQ(p.S().ReadLn(), "AFTER\r\n");
  sender.join();
}

// A block larger than one piece is kept in pieces and joined at its end:
// every byte arrives, in order, with the stuffing removed across the cuts.
TEST(SessionInputTest, BlockLargerThanAPieceArrivesWhole) {
  SessionPair p;
  std::string lines, block;
  for (size_t i = 0; block.size() <= TkwServerClientThread::kBlockPiece + 100000; ++i) {
    const std::string line = (i % 1000 == 0 ? "." : "") + std::to_string(i) + std::string(60 + i % 7, 'a' + i % 26) + "\r\n";
    block += line;
    lines += (line[0] == '.' ? "." : "") + line;
  }
  std::thread sender = p.SendAsync(lines + ".\r\nAFTER\r\n");
  EXPECT_TRUE(p.S().ReadMsg(2 * TkwServerClientThread::kBlockPiece) == block);
  EXPECT_EQ(p.S().ReadLn(), "AFTER\r\n");
  sender.join();
}

TEST(SessionInputTest, BlockCutByDisconnect) {
  SessionPair p;
  p.Send("line\r\n");
  p.ClosePeer();
  EXPECT_EQ(p.S().ReadMsg(100), "");
  EXPECT_FALSE(p.S().Connected());
}

TEST(SessionOutputTest, RepliesAreBufferedUntilInputIsAwaited) {
  SessionPair p;
  p.S().SendAnswer(7, "x");
  p.S().WriteDotted("a\r\n.b\n..c\r\n");
  EXPECT_EQ(p.Received(), "");  // nothing sent yet
  p.Send("NEXT\r\n");
  p.S().ReadLn();  // the line is already there: still no send needed
  p.S().Flush();
  EXPECT_EQ(p.Received(), "007 x\r\na\r\n..b\r\n...c\r\n.\r\n");
}

// A reply quoting a client's argument stays one line: a lone CR (which the
// line reader leaves inside a command), an LF or a NUL goes out as a blank.
TEST(SessionOutputTest, ReplyLinesCarryNoLineBreakOrNul) {
  SessionPair p;
  p.S().SendAnswer(501, std::string("bad \rforged\nline\0end", 20));
  p.S().WriteLn("+OK Mailbox A\rB");
  p.S().Flush();
  EXPECT_EQ(p.Received(), "501 bad  forged line end\r\n+OK Mailbox A B\r\n");
}

TEST(SessionOutputTest, DottedForms) {
  SessionPair p;
  p.S().WriteDotted("");
  p.S().WriteDotted("no line end");
  p.S().WriteDotted(".\r\n");
  p.S().WriteDotted("ftn\r.cr\r\rend\r");
  p.S().WriteDottedLine(".x");
  p.S().WriteDottedLine("y");
  p.S().EndDotted();
  p.S().Flush();
  EXPECT_EQ(p.Received(),
            ".\r\nno line end\r\n.\r\n..\r\n.\r\nftn\r\n..cr\r\n\r\nend\r\n.\r\n..x\r\ny\r\n.\r\n");
}

// "[thread id] ", the prefix of a session's log lines; appended piece by
// piece, as `"[" + std::to_string(n)` makes g++ 12 at -O3 report a false
// -Wrestrict.
template <typename Id>
std::string LogPrefix(Id id) {
  std::string prefix = "[";
  prefix += std::to_string(id);
  prefix += "] ";
  return prefix;
}

// The dotted form by its definition, one line at a time: lines end at CR LF,
// a lone CR or a lone LF (or the end of the text), each goes out with CR LF
// and a leading dot doubled, then the "." line.
std::string DottedByDefinition(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line[0] == '.') out += '.';
    out.append(line);
    out += "\r\n";
    if (end == std::string_view::npos) break;
    pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return out + ".\r\n";
}

// WriteDotted copies runs of CR LF lines whole and carries a line begun, or a
// CR whose LF may follow, from one part to the next: it must give the bytes
// of the line-by-line definition for every text and every way to cut it.
TEST(SessionOutputTest, DottedRunsEqualTheLineByLineDefinition) {
  using namespace std::string_literals;
  std::vector<std::string> texts = {
      "",
      "a",
      ".",
      "..",
      "a\r\nb\r\n",
      "lone\rcr\r",
      "lone\nlf\n",
      "\r\n\r\n\n\r\r",
      ".first\r\n.after crlf\r.after cr\n.after lf\r\n",
      "no final end\r\n.last",
      "cr then lf across a cut\r\n.\r\n",
      "8-bit \x80\xff\r\n\xa0.\r\n.\xe0\r"s,
      "nul \0 in a line\r\n\0.\r\n.\0"s,
  };
  // Texts of more than 64 bytes (compared 64 at a time where the processor
  // can), with a line break or a dot on each side of a block border.
  for (size_t at : {62u, 63u, 64u, 65u, 127u, 128u}) {
    for (const char* mark : {"\r\n.", "\r.", "\n.", "\r\r\n", "\n\n", ".\r"}) {
      std::string text(150, 'x');
      text.replace(at - 1, std::strlen(mark), mark);
      text.replace(20, 3, "\r\n.");
      texts.push_back(text);
    }
  }
  SessionPair p;
  for (const std::string& text : texts) {
    const std::string expected = DottedByDefinition(text);
    // Whole, and cut in two and in three at every position.
    for (size_t i = 0; i <= text.size(); ++i) {
      for (size_t j = i; j <= text.size(); ++j) {
        std::string_view t = text;
        if (i == 0 && j == 0)
          p.S().WriteDotted(t);
        else
          p.S().WriteDotted({t.substr(0, i), t.substr(i, j - i), t.substr(j)});
        p.S().Flush();
        ASSERT_EQ(p.Received(), expected) << "text \"" << text << "\" cut at " << i << ", " << j;
      }
    }
  }
}

// A block larger than an output chunk goes out in chunks without losing or
// doubling a byte at the chunk borders.
TEST(SessionOutputTest, DottedBlockLargerThanAChunk) {
  std::string text;
  for (int i = 0; text.size() < TkwServerClientThread::kOutputChunk + 5000; ++i)
    text += i % 3 == 0 ? ".dot line\r\n" : i % 3 == 1 ? "cr line\r" : "plain line of some length\r\n";
  SessionPair p;
  p.S().WriteDotted(text);
  p.S().Flush();
  std::string received = p.Received();
  EXPECT_EQ(received.size(), DottedByDefinition(text).size());
  EXPECT_TRUE(received == DottedByDefinition(text));
}

TEST(SessionOutputTest, WriteAfterPeerLeftEndsSession) {
  SessionPair p;
  p.ClosePeer();
  p.S().WriteLn("hello");
  p.S().Flush();
  EXPECT_FALSE(p.S().Connected());
  EXPECT_TRUE(p.S().Terminated());
  p.S().WriteLn("dropped");  // no crash, nothing sent
}

TEST(SessionLogTest, TrafficByLevelWithPasswordsMasked) {
  SessionPair p2(2);
  p2.Send("AUTHINFO PASS secret\r\nPASS hush\r\nAUTH PLAIN AGZvbwBiYXI=\r\ndXNlcg==\r\n");
  p2.S().ReadLn();
  p2.S().ReadLn();
  p2.S().ReadLn();
  p2.S().MaskNextInbound();
  p2.S().ReadLn();
  p2.S().WriteDotted("first\r\nsecond\r\n");
  p2.S().SendAnswer(200, "ok");
  const std::string id = LogPrefix(p2.S().ThreadID());
  EXPECT_EQ(p2.LogLines(), (std::vector<std::string>{
                               id + "In: AUTHINFO PASS ****\n",
                               id + "In: PASS ****\n",
                               id + "In: AUTH PLAIN ****\n",
                               id + "In: ****\n",
                               id + "Out: first <...>\n",
                               id + "Out: 200 ok\n",
                           }));

  SessionPair p4(4);
  p4.Send("a\r\nb\r\n.\r\n");
  p4.S().ReadMsg(100);
  ASSERT_EQ(p4.LogLines().size(), 1u);
  EXPECT_EQ(p4.LogLines()[0], LogPrefix(p4.S().ThreadID()) + "In: a\n\tb\n");

  SessionPair p1(1);
  p1.Send("x\r\n");
  p1.S().ReadLn();
  p1.S().WriteLn("y");
  EXPECT_TRUE(p1.LogLines().empty());
}

// Client bytes never shape the log: control bytes are escaped (a CR cannot
// start a forged line, an ESC cannot reach a terminal) and a password is
// masked whatever blank separates it.
TEST(SessionLogTest, ControlBytesEscapedAndPasswordsMaskedAfterAnyBlank) {
  struct Case {
    int level;
    std::string sent;
    std::string logged;
  } cases[] = {
      {2, "PASS\tsecret\r\n", "In: PASS ****\n"},
      {2, "pass  secret words\r\n", "In: pass ****\n"},
      {2, "AUTHINFO\tPASS\tsecret\r\n", "In: AUTHINFO PASS ****\n"},
      {2, "AUTH\tPLAIN\tAGZvbwBiYXI=\r\n", "In: AUTH PLAIN ****\n"},
      {2, "AUTH LOGIN\r\n", "In: AUTH LOGIN\n"},
      {2, "PASSWORDS are words\r\n", "In: PASSWORDS are words\n"},
      {2, "NOOP \x1b[2J\x7f\x01\r\n", "In: NOOP \\x1b[2J\\x7f\\x01\n"},
      {4, "NOOP\r01.01.2026 00:00:00:000 [1] In: PASS forged\r\n",
       "In: NOOP\\r01.01.2026 00:00:00:000 [1] In: PASS forged\n"},
      {4, "LIST\t\x1b\r\n", "In: LIST\\t\\x1b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    SessionPair p(c.level);
    p.Send(c.sent);
    p.S().ReadLn();
    const std::string id = LogPrefix(p.S().ThreadID());
    EXPECT_EQ(p.LogLines(), std::vector<std::string>{id + c.logged});
  }
}

// A session that greets and answers QUIT, run as the server runs it.
class TQuitSession : public TkwServerClientThread {
 public:
  using TkwServerClientThread::TkwServerClientThread;
  std::vector<std::string> commands;

 protected:
  void SendGreeting() override { SendAnswer(200, "ready"); }
  void HandleRecivedCommand(const std::string& line) override {
    TkwServerClientThread::HandleRecivedCommand(line);
    commands.push_back(line);
    if (IsCommand("QUIT", line)) {
      SendAnswer(205, "bye");
      CloseConnection();
    } else {
      SendAnswer(500, "what?");
    }
  }
  void HandleLineTooLong() override { SendAnswer(500, "Line too long"); }
};

TEST(SessionRunTest, GreetingCommandsAndQuit) {
  TkwServer server;
  test::TSessionPair p(server, std::make_unique<TQuitSession>(server));
  p.Start();
  EXPECT_EQ(p.ReadUntil("\r\n"), "200 ready\r\n");
  p.Send("HELP\r\n" + std::string(100000, 'x') + "\r\nQU");
  EXPECT_EQ(p.ReadUntil("Line too long\r\n"), "500 what?\r\n500 Line too long\r\n");
  p.Send("IT\r\nNEVER READ\r\n");
  EXPECT_EQ(p.ReadUntil(""), "205 bye\r\n");  // then the session closes
  p.Join();
  EXPECT_EQ(p.As<TQuitSession>().commands, (std::vector<std::string>{"HELP\r\n", "QUIT\r\n"}));
}

TEST(SessionRunTest, DroppedClientEndsTheLoop) {
  TkwServer server;
  test::TSessionPair p(server, std::make_unique<TQuitSession>(server));
  p.Start();
  EXPECT_EQ(p.ReadUntil("\r\n"), "200 ready\r\n");
  p.Send("HALF A COMMAND");
  p.ClosePeer();
  p.Join();
  EXPECT_TRUE(p.As<TQuitSession>().commands.empty());
}

TEST(SessionHelpersTest, IsCommand) {
  struct Case {
    const char* command;
    const char* line;
    bool match;
    const char* params;
  } cases[] = {
      {"LIST", "list\r\n", true, ""},
      {"LIST", "LISTGROUP a.b\r\n", true, "GROUP a.b"},
      {"GROUP", "group  fido.su \r\n", true, "fido.su"},
      {"QUIT", "QUI\r\n", false, ""},
      {"AUTHINFO USER", "authinfo user Bob Smith\r\n", true, "Bob Smith"},
  };
  for (const auto& c : cases) {
    std::string params = "unchanged";
    EXPECT_EQ(TkwServerClientThread::IsCommand(c.command, c.line), c.match) << c.line;
    EXPECT_EQ(TkwServerClientThread::IsCommand(c.command, c.line, params), c.match) << c.line;
    if (c.match) {
      EXPECT_EQ(params, c.params) << c.line;
    }
  }
}

// Decodes RFC 2047 Q words separated by blanks (the test's own reference).
std::string DecodeQWords(const std::string& s, std::string* charset) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] == ' ') {
      ++pos;
      continue;
    }
    EXPECT_EQ(s.compare(pos, 2, "=?"), 0);
    size_t q = s.find("?Q?", pos);
    *charset = s.substr(pos + 2, q - pos - 2);
    size_t end = s.find("?=", q + 3);
    EXPECT_LE(end + 2 - pos, 75u);
    for (size_t i = q + 3; i < end; ++i) {
      if (s[i] == '_') {
        out += ' ';
      } else if (s[i] == '=') {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(s[i])) || std::strchr("!*+-/", s[i])) << s[i];
        out += s[i];
      }
    }
    pos = end + 2;
  }
  return out;
}

TEST(SessionHelpersTest, RecodeLine) {
  TkwServer server;
  TkwServerClientThread s(server);
  s.SetHeadersTypeCode(htcQuotedPrintable);
  EXPECT_EQ(s.RecodeLine("plain ascii ?= text"), "plain ascii ?= text");
  EXPECT_EQ(s.RecodeLine(""), "");
  EXPECT_EQ(s.RecodeLine("\xE0 ?=_\x01z"), "=?koi8-r?Q?=E0_=3F=3D=5F=01z?=");
  EXPECT_EQ(s.RecodeLine("\xE0", "windows-1251"), "=?windows-1251?Q?=E0?=");
  // A charset name that leaves less room than one "=XX": a word per byte.
  const std::string long_charset(66, 'c');
  EXPECT_EQ(s.RecodeLine("\xE0\xE1", long_charset),
            "=?" + long_charset + "?Q?=E0?= =?" + long_charset + "?Q?=E1?=");

  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "\xF0\xD2\xC9 ?= word ";
  std::string encoded = s.RecodeLine(long_text, "ibm866");
  std::string charset;
  EXPECT_EQ(DecodeQWords(encoded, &charset), long_text);
  EXPECT_EQ(charset, "ibm866");
  EXPECT_EQ(encoded.find('\r'), std::string::npos);
  // Words of at most 75 bytes, each filled until the next byte did not fit.
  for (size_t b = 0, e; b < encoded.size(); b = e + 1) {
    e = std::min(encoded.find(' ', b), encoded.size());
    EXPECT_LE(e - b, 75u);
    if (e < encoded.size()) {
      EXPECT_GE(e - b, 73u);
    }
  }

  s.SetHeadersTypeCode(htcPlain);
  EXPECT_EQ(s.RecodeLine("\xE0"), "\xE0");
}

TEST(SessionHelpersTest, SplitRfcMessage) {
  std::vector<std::string> h;
  EXPECT_EQ(TkwServerClientThread::SplitRfcMessage("Subject: a\r\n b\r\nFrom: x\r\n\r\nbody\r\n\r\nmore", h),
            "body\r\n\r\nmore");
  EXPECT_EQ(h, (std::vector<std::string>{"Subject: a b", "From: x"}));
  EXPECT_EQ(TkwServerClientThread::SplitRfcMessage("A: 1\nB: 2\r\tc", h), "");
  EXPECT_EQ(h, (std::vector<std::string>{"A: 1", "B: 2\tc"}));
  EXPECT_EQ(TkwServerClientThread::SplitRfcMessage("", h), "");
  EXPECT_TRUE(h.empty());
}

TEST(SessionHelpersTest, GenMsgNameIsWellFormedAndUnique) {
  const std::string form = "dddddddddddddd-ddd.m";  // d: a digit
  std::set<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    std::string n = TkwServerClientThread::GenMsgName();
    ASSERT_EQ(n.size(), form.size()) << n;
    for (size_t k = 0; k < n.size(); ++k) {
      EXPECT_TRUE(form[k] == 'd' ? std::isdigit(static_cast<unsigned char>(n[k])) != 0 : n[k] == form[k]) << n;
    }
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 2000u);
}

TEST(SessionHelpersTest, BoxesPathLosesOneTrailingSeparator) {
  TkwServer server;
  TkwServerClientThread s(server);
  s.SetBoxesPath("mail\\\\");
  EXPECT_EQ(s.BoxesPath(), "mail\\");
  s.SetBoxesPath("/var/mail/");
  EXPECT_EQ(s.BoxesPath(), "/var/mail");
}

}  // namespace
}  // namespace corvane
