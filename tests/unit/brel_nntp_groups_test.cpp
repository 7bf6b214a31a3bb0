// Newsgroup names from the masquerade file, posting access lists, and the
// group-letter read and read-only checks.
#include "comp/kwFTNPlus/kwBrelNNTPGroups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane {
namespace {

// Each test gets its own masquerade file in the temp folder, named from the run's random seed and
// the test name so that tests never share a file. SetUp loads the file and TearDown deletes it.
class MasqueradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("masq_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini"))
                .string();
    // GetGroupName uses the distrib of a "[Group X]" section as a prefix for areas of group X, and
    // the distrib of an area's own section for that area. An areatag in the prefixed section
    // replaces the whole name. The access and deny lists are read by FindAreaTag and CheckAccess.
    std::ofstream(path_) << "; newsgroup names\n"
                            "[Group B]\n"
                            "distrib = echo\n"
                            "[echo.TALK]\n"
                            "areatag=echo.talk.misc\n"
                            "access=all\n"
                            "deny=Spammer, Troll\n"
                            "[LOCAL]\n"
                            "distrib=fido7\n"
                            "access=Sysop,Testuser\n"
                            "[CLOSED]\n"
                            "deny=all\n";
    m_.SetMasqueradeFile(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
  TAreaMasquerade m_;
};

TEST_F(MasqueradeTest, GroupNames) {
  // "TALK" in group B becomes "echo.TALK", and that section's areatag gives "echo.talk.misc".
  // "OTHER" has no section, so it keeps just the prefix, and group C has no section, so "PLAIN"
  // stays as it is.
  EXPECT_EQ(m_.GetGroupName("TALK", "B"), "echo.talk.misc");
  EXPECT_EQ(m_.GetGroupName("OTHER", "B"), "echo.OTHER");
  EXPECT_EQ(m_.GetGroupName("LOCAL", ""), "fido7.LOCAL");
  EXPECT_EQ(m_.GetGroupName("PLAIN", "C"), "PLAIN");
  TAreaMasquerade none;
  EXPECT_EQ(none.GetGroupName("TALK", "B"), "TALK");
}

TEST_F(MasqueradeTest, AreaTagAndAccess) {
  bool permission = false;
  // FindAreaTag maps a group name back to its area without regard to case. An unknown group comes
  // back upper-cased, and posting to it is allowed.
  EXPECT_EQ(m_.FindAreaTag("fido7.local", "", "SYSOP", &permission), "LOCAL");
  EXPECT_TRUE(permission);
  EXPECT_EQ(m_.FindAreaTag("fido7.local", "", "SOMEBODY", &permission), "LOCAL");
  EXPECT_FALSE(permission);
  EXPECT_EQ(m_.FindAreaTag("unknown.group", "", "X", &permission), "UNKNOWN.GROUP");
  EXPECT_TRUE(permission);

  struct Case {
    const char* section;
    const char* user;
    bool allowed;
  } cases[] = {
      {"echo.TALK", "ANYBODY", true},  {"echo.TALK", "TROLL", false},  {"LOCAL", "TESTUSER", true},
      {"LOCAL", "TEST", true},  // substring test: Testuser admits Test
      {"LOCAL", "GUEST", false},       {"CLOSED", "SYSOP", false},     {"NOSECTION", "X", true},
  };
  // Access entries match as substrings, so "TEST" passes. "deny=all" refuses even a listed user,
  // and an area with no section is open to all.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.user);
    EXPECT_EQ(m_.CheckAccess(c.section, c.user), c.allowed);
  }
}

// "*" admits every letter. "#" followed by up to three decimal digits admits the one character
// with that code: 'C' is 67, so "#67" admits it, "#66" does not, and "#0671" reads "067". An empty
// list admits nothing.
TEST(GroupLetters, ReadAndReadOnly) {
  struct Case {
    char group;
    const char* groups;
    bool readable;
  } read_cases[] = {
      {'A', "AB", true}, {'C', "AB", false}, {'C', "*", true},  {'C', "#67", true},
      {'C', "#66", false}, {'\0', "AB", false}, {'\0', "*", true}, {'\0', "#0", true},
      {'C', "#0671", true},  // at most three digits are read
      {'C', "", false},
  };
  for (const auto& c : read_cases) {
    SCOPED_TRACE(std::string(1, c.group) + " in " + c.groups);
    EXPECT_EQ(CanReadGroup(c.group, c.groups), c.readable);
  }
  EXPECT_TRUE(IsReadOnlyGroup('B', "B"));
  EXPECT_FALSE(IsReadOnlyGroup('A', "B"));
  EXPECT_TRUE(IsReadOnlyGroup('A', "*"));
  EXPECT_TRUE(IsReadOnlyGroup('\0', ""));
}

}  // namespace
}  // namespace corvane
