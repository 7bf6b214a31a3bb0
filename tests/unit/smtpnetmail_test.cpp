// Mail to netmail: recipients, fields and kludges of each netmail, the
// packet and the flag file. The packets are read back with TPktReader.
#include "comp/kwFTNPlus/SmtpNetmail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "TestTempDir.h"
#include "Version.h"
#include "comp/kwFTN/PktReader.h"
#include "platform/Error.h"
#include "server/kwServerClientThread.h"

namespace corvane {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Returns the value of the named kludge as a std::string; the INTL and FLAGS checks below expect
// an absent kludge to read as an empty string.
std::string K(const TFTNMsg& m, const char* name) { return std::string(m.Kludges.ValueOf(name)); }

// The lines of a netmail's text (its body's lines, then those of its Rest).
Lines TextLines(const TFTNMsg& m) {
  // Splits the text at each '\r', without the '\r' itself; e.g. "To: A\rx\r" gives {"To: A", "x"}.
  Lines out;
  const std::string text = m.Body.GetText();
  for (size_t start = 0; start < text.size();) {
    size_t cr = text.find('\r', start);
    out.push_back(text.substr(start, cr - start));
    start = cr + 1;
  }
  return out;
}

class SmtpNetmailTest : public ::testing::Test {
 protected:
  // Every test starts from the node 2:5020/100, which has a packet folder "out" and a flag file
  // "post.flg" in the temporary directory, and a sender at the point 2:5020/100.7.
  SmtpNetmailTest() {
    settings.FTNAddress = TCommonAddress("2:5020/100");
    settings.PktOrigAddress = "2:5020/100";
    settings.PktDir = dir.File("out");
    settings.PostFlag = dir.File("post.flg");
    // The packet folder must exist before Write; the bad-folder test shows that a missing folder
    // makes Write throw and is not created.
    fs::create_directory(settings.PktDir);
    // Assigns only the TCommonAddress part of the TUserInfo, so the sender's other fields stay
    // default; the MSGID, FMPT and OrigAddr checks read this address.
    static_cast<TCommonAddress&>(sender) = TCommonAddress("2:5020/100.7");
  }

  // Builds the netmails of `mail` (a DATA text) for `rcpt` envelope entries.
  std::vector<std::unique_ptr<TFTNMsg>> Build(const std::string& mail, Lines rcpt = {}) {
    std::vector<std::string> headers;
    // Fills `headers` with the header lines and returns the text after the blank line, which
    // becomes the body of each netmail.
    std::string body = TkwServerClientThread::SplitRfcMessage(mail, headers);
    std::vector<TCommonAddress> envelope;
    // Each string is turned into an envelope address, as an SMTP RCPT would give it.
    for (const auto& r : rcpt) envelope.emplace_back(r);
    TSmtpNetmail n(settings, sender);
    // The current time goes into the netmails' time-dependent fields, so tests compare only fields
    // that do not depend on it.
    return n.Build(headers, body, envelope, std::time(nullptr));
  }

  // Counts the entries (files and folders) directly in `path`, without recursing.
  size_t FilesIn(const std::string& path) {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(path)) (void)e, ++n;
    return n;
  }

  test::TTempDir dir;
  TSmtpNetmailSettings settings;
  TUserInfo sender;
};

TEST_F(SmtpNetmailTest, FillAdrListTakesTheFirstMatchingLineLastAddressFirst) {
  std::vector<TCommonAddress> list;
  // The header name matches regardless of case, since "to:" is taken for "TO:", and only the first
  // matching line is used, so C on the later line is ignored.
  FillAdrList(list, {"Subject: x", "to: A <1:2/3>, B <1:2/4>", "To: C <1:2/5>"}, "TO:");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "B");
  EXPECT_EQ(list[1].Name, "A");
  // A header that is not present adds nothing, and the list is not cleared, so it keeps its two
  // entries.
  FillAdrList(list, {"Subject: x"}, "CC:");
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(SmtpNetmailTest, TwoFtnAddressesInToGiveTwoNetmailsWithToLinesInHeaderOrder) {
  auto msgs = Build("From: Ivan <ivan@example.com>\r\nTo: Alpha <2:5020/1>, Beta <2:5020/2.5>\r\n"
                    "Subject: hi\r\n\r\nhello\r\n");
  ASSERT_EQ(msgs.size(), 2u);
  std::set<std::string> to_names;
  for (auto& m : msgs) {
    to_names.insert(m->GetToName());
    // Every netmail carries To: lines for all recipients, in header order, above the body.
    EXPECT_EQ(TextLines(*m), (Lines{"To: Alpha 2:5020/1", "To: Beta 2:5020/2.5", "hello"}));
    EXPECT_EQ(m->Header.FromName, "Ivan");
    EXPECT_EQ(m->Header.Subject, "hi");
    EXPECT_EQ(m->Header.Attr, kAttrPrivate | kAttrLocal);
    EXPECT_EQ(m->OrigAddr.GetAs4dString(), "2:5020/100.7");
  }
  EXPECT_EQ(to_names, (std::set<std::string>{"Alpha", "Beta"}));
  // Addresses are built last-first, so the first netmail goes to Beta; its point 5 gives TOPT, and
  // the sender's point 7 gives FMPT.
  EXPECT_EQ(msgs[0]->DestAddr.GetAs4dString(), "2:5020/2.5");
  EXPECT_EQ(K(*msgs[0], "TOPT"), "5");
  EXPECT_EQ(K(*msgs[0], "FMPT"), "7");
  EXPECT_NE(K(*msgs[0], "MSGID:"), K(*msgs[1], "MSGID:"));
  // The first 13 characters are the sender's 4D address "2:5020/100.7" and a space; the part after
  // it differs between the two netmails.
  EXPECT_EQ(K(*msgs[0], "MSGID:").substr(0, 13), "2:5020/100.7 ");
  EXPECT_EQ(K(*msgs[0], "PID:"), std::string("Corvane ") + CORVANE_VERSION + "Free");
}

TEST_F(SmtpNetmailTest, CcNamesGoAboveTheToLines) {
  auto msgs = Build("To: A <1:1/1>, B <1:1/2>\r\nCc: C <1:1/3>, D <1:1/4>\r\n\r\nx\r\n");
  ASSERT_EQ(msgs.size(), 4u);
  // Cc recipients come first as name-only lines, followed by the To recipients with their
  // addresses.
  EXPECT_EQ(TextLines(*msgs[0]), (Lines{"To: C", "To: D", "To: A 1:1/1", "To: B 1:1/2", "x"}));
}

TEST_F(SmtpNetmailTest, EnvelopeRecipients) {
  struct Case {
    const char* what;
    std::string mail;
    Lines rcpt;
    Lines dest;  // 4D destination of each netmail, in order
  };
  // Without a configured gate, an Internet address is routed to the node itself, 2:5020/100; a Bcc
  // header adds a netmail without any envelope entry.
  const Case cases[] = {
      {"RCPT only", "Subject: s\r\n\r\nx\r\n", {"<2:5020/9>"}, {"2:5020/9"}},
      {"RCPT duplicating To", "To: Z <2:5020/9>\r\n\r\nx\r\n", {"<2:5020/9>"}, {"2:5020/9"}},
      {"RCPT of a second FTN address is not lost", "To: Z <2:5020/9>\r\n\r\nx\r\n",
       {"<2:5020/9>", "<2:5020/8>"}, {"2:5020/9", "2:5020/8"}},
      {"Internet RCPT duplicating To", "To: joe@example.com\r\n\r\nx\r\n",
       {"<joe@example.com>"}, {"2:5020/100"}},
      {"Bcc header", "To: A <1:1/1>\r\nBcc: B <1:1/2>\r\n\r\nx\r\n", {}, {"1:1/1", "1:1/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines dest;
    for (auto& m : Build(c.mail, c.rcpt)) dest.push_back(m->DestAddr.GetAs4dString());
    EXPECT_EQ(dest, c.dest);
  }
}

// One netmail per person, whatever form and however often the address is
// given; each netmail carries its own recipient's name.
TEST_F(SmtpNetmailTest, RecipientsMergeByFtnAddressAndKeepTheirOwnNames) {
  struct Case {
    const char* what;
    std::string mail;
    Lines rcpt;
    Lines got;  // "to-name dest" of each netmail, in order
  };
  // In RFC form, a host such as p1.f1042.n5020.z2 gives 2:5020/1042.1 and the local part gives the
  // name, with '_' or '.' turned into a space; hosts under .ftn are read the same way.
  const Case cases[] = {
      {"named header, bare envelope", "To: Sysop <2:5020/1042.1>\r\n\r\nx\r\n", {"<2:5020/1042.1>"},
       {"Sysop 2:5020/1042.1"}},
      {"bare header, envelope in RFC form with a name", "To: 2:5020/1042.1\r\n\r\nx\r\n",
       {"<Ivan_Petrov@p1.f1042.n5020.z2.fidonet.org>"}, {"Ivan Petrov 2:5020/1042.1"}},
      {"the header's name wins", "To: Sysop <2:5020/1042>\r\n\r\nx\r\n",
       {"<Somebody_Else@f1042.n5020.z2.fidonet.org>"}, {"Sysop 2:5020/1042"}},
      {"repeated RCPT", "Subject: s\r\n\r\nx\r\n", {"<2:5020/9>", "<2:5020/9>", "<Sysop@p0.f9.n5020.z2.ftn>"},
       {"Sysop 2:5020/9"}},
      {"To and Cc naming one person", "To: A <1:1/1>\r\nCc: 1:1/1\r\n\r\nx\r\n", {}, {"A 1:1/1"}},
      {"node form of fidonet.org", "Subject: s\r\n\r\nx\r\n", {"<Walter_Mitty@f889.n5040.z2.fidonet.org>"},
       {"Walter Mitty 2:5040/889"}},
      {"point form, upper case", "Subject: s\r\n\r\nx\r\n", {"<Walter.Mitty@P3.F889.N5040.Z2.FIDONET.ORG>"},
       {"Walter Mitty 2:5040/889.3"}},
      {"the gateway's own Message-ID host form", "Subject: s\r\n\r\nx\r\n", {"<Ivan.Petrov@f5.n5020.z2.ftn>"},
       {"Ivan Petrov 2:5020/5"}},
      {"bare To list", "To: Anna_Smirnova@f1.n5020.z2.fidonet.org, Boris.Ivanov@p2.f1.n5020.z2.fidonet.org\r\n\r\nx\r\n",
       {}, {"Boris Ivanov 2:5020/1.2", "Anna Smirnova 2:5020/1"}},
      {"a bare envelope address does not take the To: line's name", "To: Anna <2:5020/1>\r\n\r\nx\r\n",
       {"<2:5020/9>"}, {"Anna 2:5020/1", " 2:5020/9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines got;
    // A netmail that has no name gives a leading space, as in the case " 2:5020/9".
    for (auto& m : Build(c.mail, c.rcpt)) got.push_back(m->GetToName() + " " + m->DestAddr.GetAs4dString());
    EXPECT_EQ(got, c.got);
  }
  // The "To:" lines of a bare list carry every recipient's name.
  auto msgs = Build("To: Anna_Smirnova@f1.n5020.z2.fidonet.org, 2:5020/3\r\n\r\nx\r\n");
  ASSERT_EQ(msgs.size(), 2u);
  // An RFC-form recipient shows in the To: line as its name and 4D address followed by the domain;
  // a bare FTN address shows without any name.
  EXPECT_EQ(TextLines(*msgs[0]), (Lines{"To: Anna Smirnova 2:5020/1@fidonet.org", "To: 2:5020/3", "x"}));
  // The name delimiter is configurable.
  settings.NameDelimiter = '+';
  // With '+' as the delimiter, "Walter+Mitty" gives the name "Walter Mitty".
  EXPECT_EQ(Build("Subject: s\r\n\r\nx\r\n", {"<Walter+Mitty@f889.n5040.z2.fidonet.org>"})[0]->GetToName(),
            "Walter Mitty");
}

TEST_F(SmtpNetmailTest, InternetRecipientGoesToTheGate) {
  settings.DefaultInternetGate = "2:5020/777";
  auto msgs = Build("To: Joe <joe@example.com>\r\nSubject: s\r\n\r\nbody\r\n");
  ASSERT_EQ(msgs.size(), 1u);
  const TFTNMsg& m = *msgs[0];
  // Mail to an Internet address goes to the gate with "UUCP" as the recipient name, and the real
  // address and name go in the first text line, followed by a blank line.
  EXPECT_EQ(m.GetToName(), "UUCP");
  EXPECT_EQ(m.DestAddr.GetAs4dString(), "2:5020/777");
  EXPECT_EQ(TextLines(m), (Lines{"To: joe@example.com (Joe)", "", "body"}));
  // Without a configured gate the node itself is the gate.
  settings.DefaultInternetGate.clear();
  EXPECT_EQ(Build("To: joe@example.com\r\n\r\nx\r\n")[0]->DestAddr.GetAs4dString(), "2:5020/100");
}

TEST_F(SmtpNetmailTest, Intl) {
  // The sender is in zone 1, so INTL is added only when the destination is in a different zone,
  // unless ForceINTL is set.
  static_cast<TCommonAddress&>(sender) = TCommonAddress("1:23/2");
  EXPECT_EQ(K(*Build("To: <1:23/1>\r\n\r\nx\r\n")[0], "INTL"), "");
  // The INTL value is the destination address and then the origin address.
  EXPECT_EQ(K(*Build("To: <2:23/1>\r\n\r\nx\r\n")[0], "INTL"), "2:23/1 1:23/2");
  settings.ForceINTL = true;
  EXPECT_EQ(K(*Build("To: <1:23/1>\r\n\r\nx\r\n")[0], "INTL"), "1:23/1 1:23/2");
}

TEST_F(SmtpNetmailTest, ReadReceiptFlagsAndTearAndOrigin) {
  // FLAGS is set to RemoteReadRequestFlags only when the mail has a header whose name is
  // RemoteRequest.
  settings.RemoteRequest = "Disposition-Notification-To";
  settings.RemoteReadRequestFlags = "RRQ";
  settings.TearLine = "Corvane";
  settings.Origin = "Our node";
  auto with = Build("To: <1:1/1>\r\nDisposition-Notification-To: a@b\r\n\r\nx\r\n");
  EXPECT_EQ(K(*with[0], "FLAGS"), "RRQ");
  EXPECT_EQ(with[0]->TearLine, "Corvane");
  EXPECT_EQ(with[0]->Origin, "Our node");
  // The header name is compared exactly.
  auto without = Build("To: <1:1/1>\r\ndisposition-notification-to: a@b\r\n\r\nx\r\n");
  EXPECT_EQ(K(*without[0], "FLAGS"), "");
}

TEST_F(SmtpNetmailTest, ViaOffsetIsLocalMinusUtc) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // In POSIX TZ syntax the sign after the name is inverted, so "<+03>-3" is three hours ahead of
  // UTC; tzset makes the C library re-read TZ.
  setenv("TZ", "<+03>-3", 1);
  tzset();
  std::time_t t = 1767225600;  // 2026-01-01 00:00:00 UTC
  EXPECT_EQ(LocalUtcOffsetHours(t), 3);
  // Via holds the address, the local time at `t` (00:00 UTC shown as 03:00 here) with its UTC
  // offset, and the program name with its version.
  EXPECT_EQ(FormatVia("2:5020/100", t, LocalUtcOffsetHours(t)),
            std::string("2:5020/100 @20260101.030000.UTC+3 Corvane ") + CORVANE_VERSION);
  setenv("TZ", "<-05>5", 1);
  tzset();
  EXPECT_EQ(LocalUtcOffsetHours(t), -5);
  // Restores the earlier TZ, or removes it, so that the following Build and later tests run in the
  // process's own zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  auto msgs = Build("To: <1:1/1>\r\n\r\nx\r\n");
  // Exactly one tail kludge is added to each netmail, and it is Via.
  ASSERT_EQ(msgs[0]->TailKludges.Count(), 1u);
  EXPECT_EQ(msgs[0]->TailKludges[0].Name, "Via");
}

TEST_F(SmtpNetmailTest, UnstorableMailsAreRefused) {
  try {
    Build("Subject: no recipient\r\n\r\nx\r\n");
    // Reached only if Build does not throw for a mail that has no recipient.
    FAIL();
  } catch (const TCorvaneError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInvalidArgument);
  }
  // A header line with no "name:" form also makes Build throw.
  EXPECT_THROW(Build("To: <1:1/1>\r\nnot a header\r\n\r\nx\r\n"), TCorvaneError);
}

TEST_F(SmtpNetmailTest, WritesOnePacketAndTheFlag) {
  auto msgs = Build("From: Ivan <ivan@example.com>\r\nTo: A <2:5020/1>, B <2:5020/2>\r\n\r\nx\r\n");
  std::string flag_error;
  TSmtpNetmail n(settings, sender);
  // Write puts all the netmails into a single packet file in PktDir, creates the flag file, and
  // returns the packet's path; flag problems go to `flag_error`.
  std::string path = n.Write(std::move(msgs), &flag_error);
  EXPECT_TRUE(flag_error.empty());
  EXPECT_TRUE(fs::exists(settings.PostFlag));
  EXPECT_EQ(FilesIn(settings.PktDir), 1u);
  TPktReader r = TPktReader::FromFile(path);
  // The packet header's origin node comes from PktOrigAddress, 2:5020/100.
  EXPECT_EQ(r.Header().OrigNode, 100);
  TPackedMsg m;
  Lines to;
  while (r.Next(&m)) {
    to.push_back(m.ToName);
    TMsgTextParts parts = SplitMsgText(m.Text);
    EXPECT_EQ(parts.Body, (Lines{"To: A 2:5020/1", "To: B 2:5020/2", "x"}));
    ASSERT_FALSE(parts.Kludges.empty());
    EXPECT_EQ(parts.Kludges.back().Name, "Via");
  }
  // The packet keeps the order Build made, so B, the last address, comes first.
  EXPECT_EQ(to, (Lines{"B", "A"}));
}

TEST_F(SmtpNetmailTest, EmptyPostFlagMakesNoFlagAndABadFolderLeavesNothing) {
  settings.PostFlag.clear();
  std::string flag_error;
  {
    TSmtpNetmail n(settings, sender);
    n.Write(Build("To: <1:1/1>\r\n\r\nx\r\n"), &flag_error);
  }
  EXPECT_TRUE(flag_error.empty());
  // An empty PostFlag creates no flag, so the directory holds only the "out" folder.
  EXPECT_EQ(FilesIn(dir.Path().string()), 1u);  // only the packet folder

  settings.PktDir = dir.File("missing");
  settings.PostFlag = dir.File("post.flg");
  TSmtpNetmail n(settings, sender);
  // With a missing packet folder Write throws, creating neither the flag nor the folder.
  EXPECT_THROW(n.Write(Build("To: <1:1/1>\r\n\r\nx\r\n"), &flag_error), TCorvaneError);
  EXPECT_FALSE(fs::exists(settings.PostFlag));
  EXPECT_FALSE(fs::exists(settings.PktDir));
}

}  // namespace
}  // namespace corvane
