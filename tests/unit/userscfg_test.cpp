/*
 * Tests for parsing users-file lines and for loading, looking up and reloading a users file. Each
 * line case is given to ImportLine and checked against the user it should yield: a name after ~,
 * an address, a password after #, groups after $, read-only groups after $- and a charset after &.
 */
#include "comp/kwFTN/UsersCfg.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestTempDir.h"

namespace corvane {
namespace {

// Expected outcome of one line; an empty string stands for a field left unset.
struct TUserCase {
  const char* line;
  bool added;
  const char* name = "";
  const char* address = "";  // 5D form
  const char* password = "";
  const char* groups = "";
  const char* ro_groups = "";
  const char* charset = "";
};

// The keyword matches in any letter case and needs a blank, a tab or a 0xA0 byte after it; a line
// without a ~ name adds no user.
const TUserCase kUserCases[] = {
    {"link 2:9999/99.1 ~\"Test User\" #secret $AB $-B &ANSI\n", true, "Test User",
     "2:9999/99.1", "secret", "AB", "B", "ANSI"},
    {"LiNk 2:5020/1 ~Sysop", true, "Sysop", "2:5020/1", "", "", "", ""},
    {"LINK\t2:5020/1 ~Sysop", true, "Sysop", "2:5020/1", "", "", "", ""},
    {"linked 2:5020/1 ~Sysop", false, "", "", "", "", "", ""},
    {"lunk 2:5020/1 ~Sysop", false, "", "", "", "", "", ""},
    {"link 2:5020/1 #pw $AB", false, "", "", "", "", "", ""},  // no name: no user
    // two blanks before the address leave it empty
    {"link  2:5020/1 ~Joe", true, "Joe", "", "", "", "", ""},
    // a marker inside a value starts a further item; the last one wins
    {"link 2:5020/1 ~Joe #pa#ss#word", true, "Joe", "2:5020/1", "word", "", "", ""},
    {"link 2:5020/1 ~\"Price $X\" $AB", true, "Price $X", "2:5020/1", "", "AB", "", ""},
    {"link 2:5020/1 ~\"Price $X\"", true, "Price $X", "2:5020/1", "", "X\"", "", ""},
    {"link 2:5020/1 ~\"Unclosed name\r\n", true, "Unclosed name", "2:5020/1", "", "", "", ""},
    {"link 2:5020/1 $* $-* &oem ~Joe", true, "Joe", "2:5020/1", "", "*", "*", "oem"},
    {"link", false, "", "", "", "", "", ""},
    {"link\xA0" "2:5020/1 ~Joe", true, "Joe", "2:5020/1", "", "", "", ""},
};

TEST(UsersCfg, ImportLine) {
  for (const auto& c : kUserCases) {
    SCOPED_TRACE(c.line);
    TCustomUsersCfg cfg;
    cfg.ImportLine(c.line);
    ASSERT_EQ(cfg.Users.size(), c.added ? 1u : 0u);
    if (!c.added) continue;
    TUserInfo& u = cfg.Users[0];
    EXPECT_EQ(u.UserName, c.name);
    // An address that was not parsed reads back as 0:0/0 and is compared as the empty string.
    EXPECT_EQ(u.GetAs5dString() == "0:0/0" ? "" : u.GetAs5dString(), c.address);
    EXPECT_EQ(u.Password, c.password);
    EXPECT_EQ(u.Groups, c.groups);
    EXPECT_EQ(u.ROGroups, c.ro_groups);
    EXPECT_EQ(u.Charset, c.charset);
    // Importing a line never grants Permission.
    EXPECT_FALSE(u.Permission);
  }
}

// A comment line, leading blanks and a trailing ; comment are all accepted; the first two names
// differ only in the letter case of their high bytes.
TEST(UsersCfg, FileLookupAndRefresh) {
  test::TTempDir dir;
  std::string path = dir.Write("users.cfg",
                               "; users of the node\n"
                               "link 2:5020/1042.1 ~\"\xC8\xE2\xE0\xED Petrov\" #one $A\n"
                               "  link 2:5020/1042.2 ~\"\xE8\xE2\xE0\xED PETROV\" #two ; comment\n"
                               "link 2:5020/1042.3 ~Other #three\n");
  TCustomUsersCfg cfg;
  cfg.SetPath(path);
  ASSERT_EQ(cfg.Users.size(), 3u);
  // the same name in another case: the first one is found
  const TUserInfo* u = cfg.FindUser("\xE8\xE2\xE0\xED petrov");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Password, "one");
  // UpperName holds the upper-cased form of the first entry's name.
  EXPECT_EQ(u->UpperName, "\xC8\xC2\xC0\xCD PETROV");
  EXPECT_EQ(cfg.Users[1].Password, "two");
  EXPECT_EQ(cfg.FindUser("nobody"), nullptr);

  // The rewrite is dated back to 1000 seconds, so its time surely differs from the one seen at the
  // first load, even within one clock tick.
  dir.Write("users.cfg", "link 2:5020/1042.3 ~Other #three\n");
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  cfg.Refresh();
  ASSERT_EQ(cfg.Users.size(), 1u);
  EXPECT_EQ(cfg.Users[0].UserName, "Other");
}

}  // namespace
}  // namespace corvane
