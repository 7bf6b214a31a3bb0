/*
 * Start-up tests that write a text configuration into a temporary directory, hand the loaded
 * settings to the NNTP, SMTP and POP3 servers as start-up does, and check what each server ends up
 * with. They cover keys that reach every server, keys that reach only one, and built-in values
 * kept when a key is absent. Other tests cover command-line parsing and the default configuration
 * path derived from the program path. The last test covers a service host that refuses to start
 * while a named file is missing, then starts and stops all three servers.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "app/ServerConfig.h"
#include "config/Keys.h"
#include "app/Startup.h"
#include "platform/Error.h"

namespace corvane {
namespace {

using test::TTempDir;

// Writes the text as main.cfg and sets it as the configuration's path; the result is a unique_ptr,
// so a temporary from Configure(*LoadCfg(...)) lives until the end of that full expression.
std::unique_ptr<TTextCfg> LoadCfg(TTempDir& dir, const std::string& text) {
  auto cfg = std::make_unique<TTextCfg>();
  cfg->SetPath(dir.Write("main.cfg", text));
  return cfg;
}

// The three servers given the settings of one configuration, as start-up
// gives them.
struct TThreeServers {
  TkwBrelNNTPServer nntp;
  TkwBrelSMTPServer smtp;
  TkwBrelPOP3Server pop3;
  // Loads one snapshot and gives that same snapshot to all three servers, each with a member
  // pointer that picks its protocol's section; calling it again reconfigures the same servers.
  void Configure(const TTextCfg& cfg) {
    TSettingsSnapshot s = LoadSettingsSnapshot(cfg);
    nntp.SetSettings(s, &TSettings::NNTP);
    smtp.SetSettings(s, &TSettings::SMTP);
    pop3.SetSettings(s, &TSettings::POP3);
  }
};

// Each key is given once: shared values that reach all three servers, prefixed values that reach
// only one, and the unusual forms a value can take.
TEST(ServerConfigTest, KeyTablesApplied) {
  TTempDir dir;
  TTextCfg cfg;
  cfg.SetPath(dir.Write("main.cfg",
                        "NNTPLogFileName n.log\nNNTPLogLevel 3\nSMTPPort 2525\nPOP3Port 1110\n"
                        "ThreadTimeout 30\nThreadCacheSize 4\nAddress 2:5020/1\nPktDir out\n"
                        "PlainTextInHeaders\nNeedSeenBy no\nNameDelimiter .x\nSMTPMaxMessageSize 0\n"
                        "POP3HoldFlagsMask 65535\nPOP3MailBox mail\\\nEnableWshSupport\nWshTimeout 5\n"
                        "NNTPNumSameConnections 2\nUsersCfg users.cfg\n"));
  TThreeServers t;
  t.Configure(cfg);
  TkwBrelNNTPServer& nntp = t.nntp;
  TkwBrelSMTPServer& smtp = t.smtp;
  TkwBrelPOP3Server& pop3 = t.pop3;

  EXPECT_EQ(nntp.Own().Port, 0);  // absent: 0, not the built-in 119
  EXPECT_EQ(smtp.Own().Port, 2525);
  EXPECT_EQ(pop3.Own().Port, 1110);
  // ThreadTimeout 30 seconds becomes 30000 ms in each server, and the bare EnableWshSupport
  // together with WshTimeout 5 turns scripting on for all three.
  for (TkwServer* s : std::vector<TkwServer*>{&nntp, &smtp, &pop3}) {
    EXPECT_EQ(s->Own().TimeOutMs, 30000);
    EXPECT_EQ(s->Own().ThreadCacheSize, 4);
    EXPECT_TRUE(s->Settings().Script.Enable);
    EXPECT_EQ(s->Settings().Script.Timeout, 5);
  }
  // A key with a protocol prefix reaches only that server: NNTPLogLevel 3 leaves the SMTP server
  // at 0.
  EXPECT_EQ(nntp.Own().LogFileName, "n.log");
  EXPECT_EQ(nntp.Own().LogLevel, 3);
  EXPECT_EQ(smtp.Own().LogLevel, 0);
  // One Address value is read back three ways: the raw node address, the SMTP server's parsed
  // address and the POP3 server's string.
  EXPECT_EQ(TCommonAddress(nntp.Settings().Node.Address).GetAsString(), "2:5020/1");
  EXPECT_EQ(smtp.GetFtnAddress().GetAsString(), "2:5020/1");
  EXPECT_EQ(pop3.FTNAddress(), "2:5020/1");
  // The bare PlainTextInHeaders key gives plain headers to both the news and the POP3 server.
  EXPECT_EQ(nntp.Own().HeadersTypeCode, htcPlain);
  EXPECT_EQ(pop3.Own().HeadersTypeCode, htcPlain);
  EXPECT_TRUE(nntp.Settings().News.NeedSeenBy);  // a flag is on whatever its value
  EXPECT_FALSE(nntp.Settings().News.TryFoundTo);
  // NameDelimiter .x keeps only its first character.
  EXPECT_EQ(nntp.Settings().Node.NameDelimiter, '.');
  EXPECT_EQ(pop3.Settings().Node.NameDelimiter, '.');
  // An explicit 0 replaces the 10 MiB built-in that the next test checks.
  EXPECT_EQ(smtp.Settings().Mail.MaxMessageSize, 0);
  EXPECT_EQ(pop3.Settings().MailDrop.HoldFlagsMask, 0xFFFF);
  // The C++ literal holds one backslash, so the value's trailing backslash is kept as written.
  EXPECT_EQ(pop3.Settings().MailDrop.MailBox, "mail\\");
  // NNTPNumSameConnections sets only the news server; SMTP stays at 0.
  EXPECT_EQ(nntp.Own().NumSameConnections, 2);
  EXPECT_EQ(smtp.Own().NumSameConnections, 0);
  EXPECT_EQ(nntp.Settings().Node.UsersCfg, "users.cfg");
  EXPECT_EQ(smtp.Settings().Node.UsersCfg, "users.cfg");
  EXPECT_EQ(pop3.Settings().Node.UsersCfg, "users.cfg");
}

// Only ThreadTimeout is set, so every other value checked here is a built-in that the key tables
// leave in place.
TEST(ServerConfigTest, BuiltInsKeptWhereTheTablesSaySo) {
  TTempDir dir;
  // 9999999 seconds is 9999999000 ms, beyond 2147483647 (the largest 32-bit signed value), so the
  // millisecond timeout must be clamped to that value.
  auto loaded = LoadCfg(dir, "ThreadTimeout 9999999\n");
  const TTextCfg& cfg = *loaded;
  TThreeServers t;
  // The delimiters are read from freshly built servers before Configure, so the later checks
  // compare against each server's own built-in without naming its value.
  char builtin = t.nntp.Settings().Node.NameDelimiter;
  char pop3_builtin = t.pop3.Settings().Node.NameDelimiter;
  t.Configure(cfg);
  TkwBrelNNTPServer& nntp = t.nntp;
  TkwBrelSMTPServer& smtp = t.smtp;
  TkwBrelPOP3Server& pop3 = t.pop3;
  EXPECT_EQ(smtp.Settings().Mail.MaxMessageSize, 10 * 1024 * 1024);
  EXPECT_EQ(smtp.MaxRecipients(), 100u);
  for (TkwServer* s : std::vector<TkwServer*>{&nntp, &smtp, &pop3}) {
    EXPECT_EQ(s->Own().IdleTimeout, 600);
    EXPECT_EQ(s->Own().MaxConnections, 1000);
    EXPECT_EQ(s->Own().ListenAddress, "");
  }
  EXPECT_TRUE(pop3.AttachPolicy().Folders().empty());
  EXPECT_EQ(pop3.AttachPolicy().MaxSize(), 10u * 1024 * 1024);
  EXPECT_EQ(nntp.Settings().Node.NameDelimiter, builtin);
  EXPECT_EQ(pop3.Settings().Node.NameDelimiter, pop3_builtin);
  // Without PlainTextInHeaders, news headers stay quoted-printable.
  EXPECT_EQ(nntp.Own().HeadersTypeCode, htcQuotedPrintable);
  EXPECT_EQ(nntp.Own().TimeOutMs, 2147483647);  // saturates instead of overflowing
}

// Covers a zero idle timeout, a listen address per protocol, and two attach folders of which only
// one exists.
TEST(ServerConfigTest, LimitsAndListenAddresses) {
  TTempDir dir;
  // files/a is created so that canonical() below can resolve it, since canonical throws on a
  // missing path.
  std::filesystem::create_directory(dir.Path() / "files");
  dir.Write("files/a", "");
  auto loaded = LoadCfg(dir, "IdleTimeout 0\nMaxConnections 5\nSMTPMaxRecipients 7\nNNTPAddress 127.0.0.1\n"
                             "SMTPAddress ::1\nPOP3AttachFolder " + dir.File("files") + "\nPOP3AttachFolder " +
                             dir.File("other") + "\nPOP3AttachMaxSize 2048\n");
  TThreeServers t;
  t.Configure(*loaded);
  TkwBrelNNTPServer& nntp = t.nntp;
  TkwBrelSMTPServer& smtp = t.smtp;
  TkwBrelPOP3Server& pop3 = t.pop3;
  for (TkwServer* s : std::vector<TkwServer*>{&nntp, &smtp, &pop3}) {
    EXPECT_EQ(s->Own().IdleTimeout, 0);  // present and 0: no limit
    EXPECT_EQ(s->Own().MaxConnections, 5);
  }
  EXPECT_EQ(smtp.MaxRecipients(), 7u);
  EXPECT_EQ(nntp.Own().ListenAddress, "127.0.0.1");
  EXPECT_EQ(smtp.Own().ListenAddress, "::1");
  // POP3Address is absent, so the POP3 server keeps the empty listen address.
  EXPECT_EQ(pop3.Own().ListenAddress, "");
  // Every line of the key; a folder that does not exist admits nothing.
  ASSERT_EQ(pop3.AttachPolicy().Folders().size(), 1u);
  // The path is made canonical before asking, so the policy is queried with a resolved absolute
  // path inside the existing folder.
  EXPECT_TRUE(pop3.AttachPolicy().Admits(std::filesystem::canonical(dir.File("files/a")).string()));
  EXPECT_EQ(pop3.AttachPolicy().MaxSize(), 2048u);
}

// A start with another UsersCfg reads that file, not the one read first.
TEST(ServerConfigTest, StartWithAnotherUsersFileReadsIt) {
  // Each file holds one link line; the POP3 lookup is given the upper-case form of the name and
  // the SMTP lookup the name as written.
  TTempDir dir;
  const std::string a = dir.Write("a.cfg", "link 2:5020/1 ~\"Ann\" #x\n");
  const std::string b = dir.Write("b.cfg", "link 2:5020/2 ~\"Bob\" #y\n");
  TThreeServers t;
  TPop3UserRecord pop3_user;
  TUserInfo smtp_user;
  t.Configure(*LoadCfg(dir, "UsersCfg " + a + "\n"));
  EXPECT_TRUE(t.pop3.FindUser("ANN", &pop3_user));
  EXPECT_TRUE(t.smtp.FindUser("Ann", &smtp_user));
  // Configuring the same servers again with b.cfg must drop Ann from both lookups rather than
  // merge the two files.
  t.Configure(*LoadCfg(dir, "UsersCfg " + b + "\n"));
  EXPECT_FALSE(t.pop3.FindUser("ANN", &pop3_user));
  EXPECT_TRUE(t.pop3.FindUser("BOB", &pop3_user));
  EXPECT_FALSE(t.smtp.FindUser("Ann", &smtp_user));
  EXPECT_TRUE(t.smtp.FindUser("Bob", &smtp_user));
}

// The cases show the area-file rules: AreasCfg wins over FastechoCfg and is typed Squish,
// SquishCfg likewise, FastechoCfg alone gives the FastEcho type, and no key gives an empty name
// with the FastEcho type.
TEST(ServerConfigTest, AreaFileChoice) {
  struct Case {
    const char* text;
    const char* name;
    TAreasConfig type;
  } cases[] = {
      {"", "", acFastEcho},
      {"AreasCfg a.cfg\nFastechoCfg f.cfg\n", "a.cfg", acSquish},
      {"SquishCfg s.cfg\nFastechoCfg f.cfg\n", "s.cfg", acSquish},
      {"FastechoCfg f.cfg\n", "f.cfg", acFastEcho},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    auto loaded = LoadCfg(dir, c.text);
    const TTextCfg& cfg = *loaded;
    // The choice is checked both straight from LoadSettings and after it passes through a server's
    // snapshot.
    TSettings choice = LoadSettings(cfg);
    EXPECT_EQ(choice.News.AreaFile, c.name) << c.text;
    EXPECT_EQ(choice.News.AreaFileType, c.type) << c.text;
    TThreeServers t;
    t.Configure(cfg);
    EXPECT_EQ(t.nntp.Settings().News.AreaFile, c.name);
    EXPECT_EQ(t.nntp.Settings().News.AreaFileType, c.type);
  }
}

// Switches are accepted with a -, / or no prefix and in mixed letter case; --config takes its
// value either from the next argument or after =.
TEST(StartupTest, CommandLine) {
  TCommandLine cl = ParseCommandLine({"-c", "x.cfg", "/win9x", "-NoTimer"});
  EXPECT_EQ(cl.config, "x.cfg");
  EXPECT_TRUE(cl.win9x);
  EXPECT_TRUE(cl.notimer);
  EXPECT_EQ(ParseCommandLine({"--config", "y.cfg"}).config, "y.cfg");
  EXPECT_EQ(ParseCommandLine({"--config=z.cfg"}).config, "z.cfg");
  EXPECT_TRUE(ParseCommandLine({"--check-config", "-c", "a.cfg"}).check_config);
  EXPECT_FALSE(ParseCommandLine({}).win9x);
  // The usage text writes the switches bare.
  cl = ParseCommandLine({"Win9X", "notimer"});
  EXPECT_TRUE(cl.win9x);
  EXPECT_TRUE(cl.notimer);
  // A value switch with nothing after it throws, and so does an unknown switch.
  EXPECT_THROW(ParseCommandLine({"-c"}), TCorvaneError);
  EXPECT_THROW(ParseCommandLine({"--bogus"}), TCorvaneError);
}

// The extension after the last dot of the file name is replaced by .cfg, or .cfg is appended when
// there is none; a dot in a directory name does not count.
TEST(StartupTest, DefaultConfigPath) {
  EXPECT_EQ(DefaultConfigPath("/usr/bin/corvane"), "/usr/bin/corvane.cfg");
  EXPECT_EQ(DefaultConfigPath("/opt/brel/brel.exe"), "/opt/brel/brel.cfg");
  EXPECT_EQ(DefaultConfigPath("/a.b/corvane"), "/a.b/corvane.cfg");
}

// All three ports are 0, and AreasCfg names a file that does not exist yet.
TEST(StartupTest, ServiceHostChecksFilesBeforeOpening) {
  TTempDir dir;
  std::string cfg = dir.Write("main.cfg", "AreasCfg " + dir.File("missing.cfg") + "\nNNTPPort 0\nSMTPPort 0\nPOP3Port 0\n");
  TServiceHost host;
  // Start must throw before any server is opened, with a message naming the key and the path.
  try {
    host.Start(cfg);
    FAIL() << "started";
  } catch (const TCorvaneError& e) {
    EXPECT_EQ(std::string(e.what()), "AreasCfg: Unable open file '" + dir.File("missing.cfg") + "'");
  }
  EXPECT_FALSE(host.NNTP().Active());

  // Creating the file, even empty, is enough for a second host to start all three servers.
  dir.Write("missing.cfg", "");
  TServiceHost ok;
  ok.Start(cfg);
  EXPECT_TRUE(ok.NNTP().Active());
  EXPECT_TRUE(ok.SMTP().Active());
  EXPECT_TRUE(ok.POP3().Active());
  EXPECT_NE(ok.NNTP().TwitIpCfg(), nullptr);
  // The implicit-TLS news server reads through the plain one's bases: one
  // overview per base in memory, and no second build for TLS readers.
  auto& nntps = dynamic_cast<TkwBrelNNTPServer&>(ok.TlsServer(sidNNTP));
  EXPECT_EQ(nntps.Bases(), ok.NNTP().Bases());
  // Stop must leave the servers inactive.
  ok.Stop();
  EXPECT_FALSE(ok.POP3().Active());
}

}  // namespace
}  // namespace corvane
