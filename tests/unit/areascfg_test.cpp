/*
 * Tests of reading area lists: text config lines are parsed into echo, net, local, bad and dupe
 * area records, and Fastecho-style binary files are built byte by byte at fixed offsets. Each text
 * case imports one line into a fresh config and checks the fields it produces. Each binary case
 * writes a whole file to a temporary directory and reads it with SetPath. Truncated or
 * inconsistent binary files must raise the scan error and keep only the areas read before the
 * fault.
 */
#include "comp/kwFTN/AreasCfg.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "platform/Coding.h"
#include "platform/Error.h"

namespace corvane {
namespace {

// Expected fields of one imported line; `group` is compared as an unsigned byte.
struct TAreaCase {
  const char* line;
  const char* tag;
  const char* path;
  const char* description;
  int base_type;
  int group;
  bool passthrough;
};

// Read off the expectations: "-$" gives base type 2 and "-j" gives 3, the later option wins, "#"
// takes at most three digits ("#1234" gives 123), and "#300" wraps to 300 & 0xFF, which is 44.
const TAreaCase kEchoCases[] = {
    {"echoarea TALK d:\\base\\talk -$", "TALK", "d:\\base\\talk", "TALK", 2, 0, false},
    {"EchoArea R50.SYSOP /fido/r50sysop -j -g S", "R50.SYSOP", "/fido/r50sysop", "R50.SYSOP", 3,
     'S', false},
    {"EchoArea T p -$gB", "T", "p", "T", 0, 'B', false},
    {"EchoArea T p -$GB", "T", "p", "T", 0, 'B', false},
    {"EchoArea T p -$g#12", "T", "p", "T", 0, 12, false},
    {"EchoArea T p -$g#1234", "T", "p", "T", 0, 123, false},
    {"EchoArea T p -$g#300", "T", "p", "T", 0, 300 & 0xFF, false},
    {"EchoArea T p -$g", "T", "p", "T", 0, 0, false},
    {"EchoArea T p -$n\"Talks about all\" -$", "T", "p", "Talks about all", 2, 0, false},
    {"EchoArea T p -$nTalks about", "T", "p", "Talks", 0, 0, false},
    {"EchoArea T p -$n\"Unclosed text\r\n", "T", "p", "Unclosed text", 0, 0, false},
    {"EchoArea T p -$N\"x\"", "T", "p", "T", 0, 0, false},
    {"EchoArea T Passthrough -$", "T", "", "T", 2, 0, true},
    {"EchoArea T PASSTHROUGH", "T", "", "T", 0, 0, true},
    {"EchoArea T /fido/t -0", "T", "/fido/t", "T", 0, 0, true},
    {"EchoArea T p -b Squish", "T", "p", "T", 2, 0, false},
    {"EchoArea T p -j -b JAM", "T", "p", "T", 3, 0, false},
    {"EchoArea T p -b squish -j", "T", "p", "T", 3, 0, false},
    {"EchoArea T p -gA -gB", "T", "p", "T", 0, 0, false},  // "-gA" is no option
    {"EchoArea T p -g A -$gC", "T", "p", "T", 0, 'C', false},
    {"EchoArea T p !-$", "T", "p", "T", 2, 0, false},  // "!" ends an option token
    {"EchoAreaX T p -$", "T", "p", "T", 2, 0, false},
    {"EchoArea T", "T", "", "T", 0, 0, false},
    // the Cyrillic tag byte is a separator outside quotes
    {"EchoArea AB\xC0" "CD p", "AB", "CD", "AB", 0, 0, false},
};

TEST(SquishCfg, EchoAreaLines) {
  for (const auto& c : kEchoCases) {
    SCOPED_TRACE(c.line);
    TSquishCfg cfg;
    cfg.ImportLine(c.line);
    ASSERT_EQ(cfg.EchoAreas.size(), 1u);
    const TAreaInfo& a = *cfg.EchoAreas[0];
    EXPECT_EQ(a.Tag, c.tag);
    EXPECT_EQ(a.Path, c.path);
    EXPECT_EQ(a.Description, c.description);
    EXPECT_EQ(a.BaseType, c.base_type);
    // The cast makes the byte compare as 0..255, matching the table's non-negative ints.
    EXPECT_EQ(static_cast<unsigned char>(a.Group), c.group);
    EXPECT_EQ(a.Passthrough, c.passthrough);
    EXPECT_TRUE(a.MasqueradeFile.empty());
  }
}

// TagLowerCase lowers every tag. The 0xC0 byte cuts "Echo.\xC0" to "echo.". "Route" and "echo"
// lines add no area, so each list holds exactly one.
TEST(SquishCfg, KeywordsListsAndTagCase) {
  TSquishCfg cfg;
  cfg.TagLowerCase = true;
  const char* lines[] = {
      "NetArea NETMAIL /fido/netmail",  "localarea Local.One /fido/local -$",
      "ECHOAREA Echo.\xC0 /fido/e",     "BadArea BAD /fido/bad -$ -$nFirst",
      "BADAREA BAD2 /fido/bad2",        "DupeArea DUPES /fido/dupes -j",
      "Route crash 2:5020/1",           "echo TALK /x",
  };
  for (const char* l : lines) cfg.ImportLine(l);
  ASSERT_EQ(cfg.NetAreas.size(), 1u);
  ASSERT_EQ(cfg.LocalAreas.size(), 1u);
  ASSERT_EQ(cfg.EchoAreas.size(), 1u);
  EXPECT_EQ(cfg.NetAreas[0]->Tag, "netmail");
  EXPECT_EQ(cfg.LocalAreas[0]->Tag, "local.one");
  EXPECT_EQ(cfg.EchoAreas[0]->Tag, "echo.");
  // a second BADAREA overwrites what it sets; the rest of the first stays
  EXPECT_EQ(cfg.BadArea->Tag, "bad2");
  EXPECT_EQ(cfg.BadArea->Path, "/fido/bad2");
  EXPECT_EQ(cfg.BadArea->BaseType, 2);
  EXPECT_EQ(cfg.BadArea->Description, "First");
  EXPECT_EQ(cfg.DupeArea->BaseType, 3);
}

// The config file's name carries a drive, so the test changes into the temp directory for SetPath
// to find it.
TEST(SquishCfg, FileWithDriveAndRefresh) {
  test::TTempDir dir;
  dir.Write("C:squish.cfg",
            "; areas\n"
            "EchoArea TALK \\base\\talk -$ -$gB ; comment\n"
            "EchoArea LONG \\base\\long -$ -$n\"A long description\"\n"
            "EchoArea SHORT \\\\server\\talk\n"
            "BadArea BAD d:\\bad\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  TSquishCfg cfg;
  cfg.SetPath("C:squish.cfg");
  // The working directory is restored before any ASSERT can return early.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(cfg.EchoAreas.size(), 3u);
  // A path that starts with one backslash gets the config's drive; a UNC path and a path that
  // already has a drive are kept as written.
  EXPECT_EQ(cfg.EchoAreas[0]->Path, "C:\\base\\talk");
  EXPECT_EQ(cfg.EchoAreas[0]->Group, 'B');
  EXPECT_EQ(cfg.EchoAreas[0]->BaseType, 2);
  EXPECT_EQ(cfg.EchoAreas[0]->Description, "TALK");
  EXPECT_EQ(cfg.EchoAreas[1]->Description, "A long description");
  EXPECT_EQ(cfg.EchoAreas[2]->Path, "\\\\server\\talk");
  EXPECT_EQ(cfg.BadArea->Path, "d:\\bad");
}

// ---- Fastecho-style binary files, built byte by byte ----

struct TFeArea {
  std::string tag;
  uint16_t board = 0x4000;
  uint8_t group = 0;
  uint8_t storage = 0;
  uint8_t kind = 0;
  std::string path;
  std::string description;
};

// Builds one 190-byte area record. The tag is at 0 (52 bytes wide), board at 52, group at 61,
// storage in the low nibble and kind in the high nibble of byte 62, path at 82 (56 wide),
// description at 138 (52 wide). The replace calls assume the strings fit their widths.
std::string FeRecord(const TFeArea& a) {
  std::string r(190, '\0');
  r.replace(0, a.tag.size(), a.tag);
  EncodeFixed16(&r[52], a.board);
  r[61] = static_cast<char>(a.group);
  r[62] = static_cast<char>(a.storage | (a.kind << 4));
  r.replace(82, a.path.size(), a.path);
  r.replace(138, a.description.size(), a.description);
  return r;
}

// The node records and the extension block are filled in only when
// `fill` is set; without it the header announces blocks the file lacks.
std::string FeFile(const std::vector<TFeArea>& areas, uint16_t nodes, uint16_t node_size,
                   uint32_t ext_size, int area_count = -1, bool fill = true) {
  // The header is 4644 bytes. Node records and the extension block follow it, then the area
  // records. For FeFile(kFeAreas, 3, 100, 250) the areas start at 4644 + 300 + 250 = 5194.
  std::string f(4644, '\0');
  EncodeFixed16(&f[6], nodes);
  EncodeFixed16(&f[8], static_cast<uint16_t>(area_count < 0 ? areas.size() : area_count));
  EncodeFixed16(&f[4638], node_size);
  EncodeFixed32(&f[4640], ext_size);
  if (fill) {
    f.append(static_cast<size_t>(nodes) * node_size, '\x55');
    f.append(ext_size, '\x66');
  }
  for (const auto& a : areas) f += FeRecord(a);
  return f;
}

// Kind 0, 1 and 2 land in the echo, net and local lists. Kind 3 and board 0x0001 land in none.
// Storage 7 marks passthrough.
const std::vector<TFeArea> kFeAreas = {
    {"R50.SYSOP", 0x4000, 0, 2, 0, "/fido/r50sysop", "Sysops of R50"},
    {"NETMAIL", 0x4000, 1, 0, 1, "/fido/netmail", ""},
    {"LOCAL", 0x4000, 2, 3, 2, "/fido/local", "Local area"},
    {"ODD.KIND", 0x4000, 0, 2, 3, "/fido/odd", ""},
    {"OTHER.BOARD", 0x0001, 0, 2, 0, "/fido/other", ""},
    {"PASS.THRU", 0x4000, 25, 7, 0, "", "Passed through"},
    {std::string(52, 'T'), 0x4000, 0, 2, 0, std::string(56, 'P'), std::string(52, 'D')},
};

TEST(FastechoCfg, ReadsAreaRecords) {
  test::TTempDir dir;
  TFastechoCfg cfg;
  cfg.SetPath(dir.Write("fastecho.cfg", FeFile(kFeAreas, 3, 100, 250)));
  // Only R50.SYSOP, PASS.THRU and the full-width entry are echo areas.
  ASSERT_EQ(cfg.EchoAreas.size(), 3u);
  ASSERT_EQ(cfg.NetAreas.size(), 1u);
  ASSERT_EQ(cfg.LocalAreas.size(), 1u);
  const TAreaInfo& e = *cfg.EchoAreas[0];
  EXPECT_EQ(e.Tag, "R50.SYSOP");
  EXPECT_EQ(e.Path, "/fido/r50sysop");
  EXPECT_EQ(e.Description, "Sysops of R50");
  // Group bytes map to letters: 0 is 'A', 1 is 'B', 25 is 'Z'.
  EXPECT_EQ(e.Group, 'A');
  EXPECT_EQ(e.BaseType, 2);
  EXPECT_FALSE(e.Passthrough);
  EXPECT_EQ(cfg.NetAreas[0]->Group, 'B');
  EXPECT_EQ(cfg.NetAreas[0]->Description, "");  // no fallback to the tag
  EXPECT_EQ(cfg.LocalAreas[0]->BaseType, 3);
  EXPECT_EQ(cfg.EchoAreas[1]->Tag, "PASS.THRU");
  EXPECT_EQ(cfg.EchoAreas[1]->Group, 'Z');
  EXPECT_TRUE(cfg.EchoAreas[1]->Passthrough);
  EXPECT_EQ(cfg.EchoAreas[1]->BaseType, 7);
  // fields that fill their whole width are cut at the width
  EXPECT_EQ(cfg.EchoAreas[2]->Tag, std::string(52, 'T'));
  EXPECT_EQ(cfg.EchoAreas[2]->Path, std::string(56, 'P'));
  EXPECT_EQ(cfg.EchoAreas[2]->Description, std::string(52, 'D'));
}

TEST(FastechoCfg, TruncatedOrInconsistentFilesAreRefused) {
  test::TTempDir dir;
  const std::string good = FeFile(kFeAreas, 2, 30, 10);
  // With two 30-byte nodes and a 10-byte extension, the area records start at 4644 + 60 + 10 =
  // 4714.
  const size_t areas_at = 4644 + 2 * 30 + 10;
  struct Case {
    const char* what;
    std::string data;
    size_t echo_areas_kept;
  };
  // A cut one byte into the second record keeps the first record. Announcing 9 areas when 7 are
  // stored keeps the 3 echo areas read before the end. The last two cases announce blocks that are
  // absent (0xFFFF * 0xFFFF bytes of nodes), and nothing is kept.
  std::vector<Case> cases = {
      {"empty", "", 0},
      {"half header", good.substr(0, 2000), 0},
      {"header only", good.substr(0, 4644), 0},
      {"inside node records", good.substr(0, 4644 + 45), 0},
      {"cut in first record", good.substr(0, areas_at + 100), 0},
      {"cut in second record", good.substr(0, areas_at + 190 + 1), 1},
      {"more areas announced than stored", FeFile(kFeAreas, 2, 30, 10, 9), 3},
      {"huge extension block", FeFile(kFeAreas, 0, 0, 0xFFFFFFF0u, -1, false), 0},
      {"huge node table", FeFile(kFeAreas, 0xFFFF, 0xFFFF, 0, -1, false), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is named after the case's index, so every case gets its own file.
    std::string path = dir.Write(std::string("fe_") + std::to_string(&c - cases.data()), c.data);
    TFastechoCfg cfg;
    try {
      cfg.SetPath(path);
      // Reached only if SetPath returned without throwing.
      ADD_FAILURE() << "no error";
    } catch (const TCorvaneError& e) {
      EXPECT_EQ(std::string(e.what()), "Scan file error. Filename: " + path);
    }
    // Checked after the catch: areas read before the fault stay in the config.
    EXPECT_EQ(cfg.EchoAreas.size(), c.echo_areas_kept);
  }
}

}  // namespace
}  // namespace corvane
