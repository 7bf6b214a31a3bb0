#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "config/Keys.h"
#include "platform/Error.h"
#include "text/CharCase.h"

namespace corvane {
namespace {

using test::TTempDir;

TSettings Load(TTempDir& dir, const std::string& text, std::vector<TConfigProblem>* problems = nullptr) {
  TTextCfg cfg;
  cfg.SetPath(dir.Write("main.cfg", text));
  return LoadSettings(cfg, problems);
}

// A key that begins with another key's name would be read by that key too
// (keys are found by prefix), so no two keys may overlap that way.
TEST(KeyTableTest, NoKeyIsAPrefixOfAnother) {
  for (const TKeyDef& a : KeyTable()) {
    EXPECT_EQ(FindKey(a.Name), &a) << a.Name;
    for (const TKeyDef& b : KeyTable()) {
      if (&a == &b) continue;
      const std::string ua = UpperCase1251(a.Name), ub = UpperCase1251(b.Name);
      EXPECT_NE(ub.compare(0, ua.size(), ua), 0) << a.Name << " is a prefix of " << b.Name;
    }
  }
}

TEST(KeyTableTest, ReadingRules) {
  TTempDir dir;
  TSettings s = Load(dir,
                     "; comment\n"
                     "nntpport 1119 ; lower case\n"
                     "NNTPPort 2119\n"       // the first line wins
                     "SMTPPortX 2525\n"      // found by prefix
                     "PlainFido no\n"        // a flag is on whatever its value
                     "Origin  a  b  \n"      // inner blanks kept
                     "POP3Port letters\n");  // not a number: 0
  EXPECT_EQ(s.NNTP.Port, 1119);
  EXPECT_EQ(s.SMTP.Port, 2525);
  EXPECT_TRUE(s.Node.PlainFido);
  EXPECT_EQ(s.Node.Origin, "a  b");
  EXPECT_EQ(s.POP3.Port, 0);
  // Absent keys: the table's defaults.
  EXPECT_EQ(s.Node.NameDelimiter, '.');
  EXPECT_EQ(s.Node.MsgIdStateFile, "corvane.msgid");
  EXPECT_EQ(s.Script.Timeout, 20);
  EXPECT_EQ(s.Panel.Port, 8119);
  EXPECT_FALSE(s.NNTP.TlsPort.has_value());
  EXPECT_EQ(s.News.OverviewCacheDir, "overview-cache");
  // The overview store: a folder, or off in any case.
  EXPECT_EQ(Load(dir, "OverviewCacheDir /var/cache/corvane\n").News.OverviewCacheDir, "/var/cache/corvane");
  EXPECT_EQ(Load(dir, "OverviewCacheDir OFF\n").News.OverviewCacheDir, "");
  // The implicit-TLS twins copy their server and take the S port.
  s = Load(dir, "NNTPSPort 563\nNNTPLogLevel 2\n");
  EXPECT_EQ(s.NNTPS.Port, 563);
  EXPECT_TRUE(s.NNTPS.ImplicitTls);
  EXPECT_EQ(s.NNTPS.LogLevel, 2);
  EXPECT_FALSE(s.NNTP.ImplicitTls);
}

TEST(KeyTableTest, BadValuesNameTheirKeyAndLine) {
  TTempDir dir;
  const std::string text = "Address 2:5020/1\nNNTPPort 11x9\nNNTPDefaultCharset latin-9\n";
  try {
    Load(dir, text);
    FAIL() << "loaded";
  } catch (const TCorvaneError& e) {
    EXPECT_EQ(std::string(e.what()), "NNTPDefaultCharset: not one of koi8-r, windows-1251, ibm866, utf-8: latin-9");
  }
  std::vector<TConfigProblem> problems;
  Load(dir, text, &problems);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].Key, "NNTPPort");
  EXPECT_EQ(problems[0].Line, 2);
  EXPECT_EQ(problems[1].Key, "NNTPDefaultCharset");
  EXPECT_EQ(problems[1].Line, 3);
}

// The sample configuration is made from the table: every key in it reads
// without a problem, and its values are the examples the table gives.
TEST(KeyTableTest, SampleConfigurationReads) {
  TTempDir dir;
  std::vector<TConfigProblem> problems;
  TSettings s = Load(dir, KeysSample(), &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(s.Node.Address, "2:5020/9999");
  EXPECT_EQ(s.NNTP.Port, 119);
  EXPECT_EQ(s.NNTP.TimeOutMs, 30000);
  EXPECT_EQ(s.Node.NameDelimiter, '.');
}

}  // namespace
}  // namespace corvane
