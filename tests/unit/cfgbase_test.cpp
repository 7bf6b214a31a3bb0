#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "config/CustomCfg.h"
#include "config/TextCfg.h"
#include "platform/Error.h"
#include "text/CharCase.h"

namespace corvane {
namespace {

using test::TTempDir;

// Gives a file a fixed modification time, so tests decide whether the
// configuration sees a change without waiting for the clock.
void SetMTime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(CharCaseTest, UpperCasesAsciiAndCyrillic) {
  EXPECT_EQ(UpperCase1251("nntpPort_1"), "NNTPPORT_1");
  // а я ё і ї є ў ґ -> А Я Ё І Ї Є Ў Ґ
  EXPECT_EQ(UpperCase1251("\xE0\xFF\xB8\xB3\xBF\xBA\xA2\xB4"), "\xC0\xDF\xA8\xB2\xAF\xAA\xA1\xA5");
  // Upper-case letters, digits, punctuation and non-letters stay.
  EXPECT_EQ(UpperCase1251("\xC0\xDF\xA8 09;\xB5\xB9"), "\xC0\xDF\xA8 09;\xB5\xB9");
}

TEST(TokenizerTest, Words) {
  struct Case {
    const char* in;
    char quote;
    const char* word;
  } cases[] = {
      {"abc def", '"', "abc"},
      {"\"a b\" c", '"', "a b"},
      {"\"a b", '"', "a b"},      // closing quote missing
      {" abc", '"', ""},          // starts with a blank
      {"ab\tc", '"', "ab"},
      {"ab\xE0x", '"', "ab"},     // bytes >= 0x80 end an unquoted word
      {"\"x\xE0 y\"z", '"', "x\xE0 y"},
      {"'q w' e", '\'', "q w"},
      {"", '"', ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetToSpaceOrQuoted(c.in, c.quote), c.word) << c.in;
  }
  EXPECT_EQ(GetToSpace("abc def"), "abc");
  EXPECT_EQ(GetToSpace("\"a b\""), "\"a");
}

TEST(TextCfgTest, KeysValuesAndComments) {
  TTempDir dir;
  std::string path = dir.Write("main.cfg",
                               "; only a comment\n"
                               "\n"
                               "   \t\n"
                               "nntpport 119 ; the news port\n"
                               ";SMTPPort 25\n"
                               "PortX 5\n"
                               "Origin   Our   node   here   \r\n"
                               "NNTPPort 120\n"
                               "PlainFido\n"
                               "Letters abc\n"
                               "HexVal $1F\n"
                               "Neg -12\n"
                               "\xB8key \xE0\xE1\n"
                               "LongLine " + std::string(10000, 'v') + "\n"
                               "Tail value");
  TTextCfg cfg;
  cfg.SetPath("  " + path + " \t");
  EXPECT_EQ(cfg.Path(), path);

  EXPECT_EQ(cfg.ParamAsString("NNTPPort"), "119");  // first occurrence wins
  EXPECT_EQ(cfg.ParamAsInt("nNtPpOrT"), 119);
  EXPECT_EQ(cfg.ExistParam("SMTPPort"), 0);  // commented out
  EXPECT_EQ(cfg.ParamAsInt("SMTPPort"), 0);
  EXPECT_EQ(cfg.ParamAsInt("Port"), 5);  // prefix of PORTX
  EXPECT_EQ(cfg.ParamAsString("Origin"), "Our   node   here");
  EXPECT_GT(cfg.ExistParam("PlainFido"), 0);
  EXPECT_EQ(cfg.ParamAsString("PlainFido"), "");
  EXPECT_EQ(cfg.ParamAsInt("Letters"), 0);
  EXPECT_EQ(cfg.ParamAsInt("HexVal"), 31);
  EXPECT_EQ(cfg.ParamAsInt("Neg"), -12);
  // Bytes >= 0x80 count as blanks: the leading one is skipped like a blank.
  EXPECT_EQ(cfg.ParamAsString("key"), "\xE0\xE1");
  EXPECT_EQ(cfg.ParamAsString("LongLine"), std::string(10000, 'v'));
  EXPECT_EQ(cfg.ParamAsString("Tail"), "value");  // last line without "\n"
  EXPECT_EQ(cfg.ParamAsString("Missing"), "");
  // Comment-only and blank lines are not kept.
  EXPECT_EQ(cfg.Lines().size(), 11u);
  EXPECT_EQ(cfg.Lines()[0], "NNTPPORT 119");

  const auto* ports = cfg.ParamsList("nntpport");
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(*ports, (std::vector<std::string>{"119", "120"}));
  EXPECT_EQ(cfg.ParamsList("nntpport"), ports);  // cached
  EXPECT_EQ(cfg.ParamsList("Missing"), nullptr);
}

TEST(TextCfgTest, IntConversion) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"0", true, 0},          {"2147483647", true, 2147483647}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0}, {"+7", true, 7},                 {"x10", true, 16},
      {"0x10", true, 16},       {"$FFFFFFFF", true, -1},         {"12a", false, 0},
      {"", false, 0},           {"-", false, 0},                 {"1 2", false, 0},
  };
  for (const auto& c : cases) {
    int v = 99;
    EXPECT_EQ(CfgStrToInt(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(TextCfgTest, RereadsOnlyWhenTheFileChanged) {
  TTempDir dir;
  std::string path = dir.Write("main.cfg", "Key one\n");
  SetMTime(path, 1000000);
  TTextCfg cfg;
  int refreshes = 0;
  cfg.OnRefresh = [&](TCustomCfg& c) {
    EXPECT_EQ(&c, &cfg);
    ++refreshes;
  };
  cfg.SetPath(path);
  EXPECT_EQ(cfg.ParamAsString("key"), "one");
  EXPECT_EQ(refreshes, 1);

  // New content, same time: not re-read, but OnRefresh fires again.
  dir.Write("main.cfg", "Key two\n");
  SetMTime(path, 1000000);
  cfg.SetPath(path);
  cfg.Refresh();
  EXPECT_EQ(cfg.ParamAsString("key"), "one");
  EXPECT_EQ(refreshes, 3);

  // Time changed: re-read from scratch.
  SetMTime(path, 1000001);
  cfg.Refresh();
  EXPECT_EQ(cfg.ParamAsString("key"), "two");
  EXPECT_EQ(cfg.Lines().size(), 1u);
}

TEST(TextCfgTest, MissingFileKeepsContentAndNamesThePath) {
  TTempDir dir;
  std::string path = dir.Write("main.cfg", "Key one\n");
  TTextCfg cfg;
  cfg.SetPath(path);
  std::string missing = dir.File("nope.cfg");
  try {
    cfg.SetPath(missing);
    FAIL() << "no error";
  } catch (const TCorvaneError& e) {
    EXPECT_STREQ(e.what(), ("Unable open file '" + missing + "'").c_str());
  }
  EXPECT_EQ(cfg.ParamAsString("Key"), "one");
  // A directory is not a configuration file.
  EXPECT_THROW(cfg.SetPath(dir.Path().string()), TCorvaneError);
}

// A subclass as the other configuration files write them: the importer sees
// each line once, comment cut, leading blanks skipped, line end kept.
class TRecordingCfg : public TCustomCfg {
 public:
  std::vector<std::string> seen;
  int clears = 0;
  bool fail = false;

 protected:
  void Clear() override {
    ++clears;
    seen.clear();
  }
  void ImportCfgLine(char* line) override {
    if (fail) throw TCorvaneError("bad line");
    seen.emplace_back(line);
  }
};

TEST(CustomCfgTest, SubclassSeesCleanedLines) {
  TTempDir dir;
  std::string path = dir.Write("x.cfg", "  A 1 ; c\n;x\n\xE0\xE0 B\r\n\n");
  TRecordingCfg cfg;
  cfg.SetPath(path);
  EXPECT_EQ(cfg.seen, (std::vector<std::string>{"A 1 ", "B\r\n"}));
  EXPECT_EQ(cfg.clears, 1);
}

TEST(CustomCfgTest, ImporterErrorPassesToCallerAndClosesFile) {
  TTempDir dir;
  std::string path = dir.Write("x.cfg", "A\n");
  TRecordingCfg cfg;
  cfg.fail = true;
  EXPECT_THROW(cfg.SetPath(path), TCorvaneError);
  // The file was closed: it can be refreshed again without leaking a stream.
  cfg.fail = false;
  SetMTime(path, 42);
  cfg.Refresh();
  EXPECT_EQ(cfg.seen.size(), 1u);
}

}  // namespace
}  // namespace corvane
