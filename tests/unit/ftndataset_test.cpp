// The record set over the three base types: one suite run on a Squish, a JAM
// and a *.MSG fixture written by another FTN implementation.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <random>

#include "BaseTestUtil.h"
#include "comp/kwFTN/bases/FTNDataSet.h"
#include "comp/kwFTN/bases/MsgBase.h"
#include "platform/Error.h"

namespace corvane {
namespace {

using testing::CopyBase;
using testing::TTempDir;

// first_from is the From field that the first record is expected to have.
struct TBaseCase {
  const char* name;
  TBaseType type;
  int count;
  uint32_t first_id, last_id;  // the base's own numbers (0 for *.MSG)
  const char* first_from;
};

// Returns the path handed to SetPath. For Squish and JAM it is the base name without an extension,
// as the NoticesChangedFiles test shows by adding ".sqi" or ".jdx"; for *.MSG it is the folder
// holding 1.msg to 6.msg.
std::string PrepareBase(const TTempDir& dir, const TBaseCase& c) {
  switch (c.type) {
    case TBaseType::btSquish: return CopyBase(dir, "talk", {".sqd", ".sqi"});
    case TBaseType::btJAM: return CopyBase(dir, "jamdeleted", {".jhr", ".jdx", ".jdt"});
    case TBaseType::btMsg: {
      std::filesystem::create_directory(dir / "netmail");
      for (int i = 1; i <= 6; ++i) {
        std::string n = std::to_string(i) + ".msg";
        std::filesystem::copy_file(testing::Fixture("netmail/" + n), dir / ("netmail/" + n));
      }
      return dir / "netmail";
    }
  }
  // Reached only for a type other than the three above.
  return std::string();
}

// Maps each regular file path under dir to its bytes, so two equal snapshots mean no file was
// written, added or removed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = testing::ReadFile(e.path().string());
  return files;
}

class DataSetTest : public ::testing::TestWithParam<TBaseCase> {
 protected:
  // Each test gets its own copy of the fixture in a new temp dir and a set that is already open;
  // NoRecoding is applied before SetPath and Open.
  void SetUp() override {
    path_ = PrepareBase(dir_, GetParam());
    set_ = CreateBase(GetParam().type);
    testing::NoRecoding(*set_);
    set_->SetPath(path_);
    set_->Open();
  }
  TTempDir dir_;
  std::string path_;
  std::unique_ptr<TFTNDataSet> set_;
};

// A read ahead for record i may end at the place of the last record of the
// run after i whose places rise, at most max_records on and 1 MiB from i;
// without two records in that run there is none.
TEST(ReadAheadLimit, FollowsRecordsInFileOrderOnly) {
  // Traced examples: "two in order, then back" has the rising run 100, 200, 300 from record 0, so
  // the limit is 300. In "a record far on" the run stops before kMiB+1 because that is over 1 MiB
  // from 0, so the limit is 200; a place exactly kMiB on is still allowed.
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    const char* what;
    std::vector<int64_t> places;
    size_t i, max_records;
    int64_t limit;
  } cases[] = {
      {"in order", {100, 200, 300, 400, 500}, 0, 256, 500},
      {"in order, at most 2 on", {100, 200, 300, 400, 500}, 0, 2, 300},
      {"from the middle", {100, 200, 300, 400, 500}, 2, 256, 500},
      {"one record left", {100, 200, 300}, 1, 256, -1},
      {"the next one earlier in the file", {500, 100, 200, 300}, 0, 256, -1},
      {"one in order, then back", {100, 200, 50, 300}, 0, 256, -1},
      {"two in order, then back", {100, 200, 300, 50, 400}, 0, 256, 300},
      {"a record far on", {0, 100, 200, kMiB + 1, kMiB + 100}, 0, 256, 200},
      {"exactly 1 MiB on", {0, 100, kMiB}, 0, 256, kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda gives the file place of record k.
    EXPECT_EQ(ReadAheadLimit(c.i, c.places.size(), c.max_records, [&](size_t k) { return c.places[k]; }), c.limit);
  }
}

// RecNo counts from 1 while the cursor is on a record. The walk must see exactly count records
// with no record error, and Prior from the last record must step back count-1 times before Bof.
TEST_P(DataSetTest, WalksForwardAndBackward) {
  const auto& c = GetParam();
  ASSERT_EQ(set_->RecordCount(), c.count);
  EXPECT_EQ(set_->RecNo(), 0);  // before the first record after Open
  int seen = 0;
  for (set_->First(); !set_->Eof(); set_->Next()) {
    ++seen;
    EXPECT_EQ(set_->RecNo(), seen);
    EXPECT_EQ(set_->RecordError(), "");
    EXPECT_NE(set_->FieldAsString("From"), "");
    // Stops the loop if Eof is never set.
    if (seen > c.count) break;
  }
  EXPECT_EQ(seen, c.count);
  set_->First();
  EXPECT_EQ(set_->FieldAsString("From"), c.first_from);
  set_->Last();
  EXPECT_EQ(set_->RecNo(), c.count);
  int back = 1;
  while (true) {
    set_->Prior();
    if (set_->Bof()) break;
    ++back;
  }
  EXPECT_EQ(back, c.count);
  EXPECT_EQ(set_->RecNo(), 1);
}

// MoveTo, RecNo and Bookmark count records from 1, while GetMsgNo and IndexOfMsgNo take 0-based
// indices and give 0 or -1 when out of range. With true, IndexOfMsgNo finds the first record whose
// number is at least the one asked for.
TEST_P(DataSetTest, MoveToAndMessageNumbers) {
  const auto& c = GetParam();
  set_->MoveTo(2, true);
  EXPECT_EQ(set_->RecNo(), 2);
  EXPECT_EQ(set_->FieldAsInteger("MsgNo"), 2);
  EXPECT_EQ(set_->Bookmark(), 2u);
  // Beyond the count: the last record, end of data, no failure.
  set_->MoveTo(c.count + 5, true);
  EXPECT_EQ(set_->RecNo(), c.count);
  EXPECT_TRUE(set_->Eof());
  set_->GotoBookmark(1);
  EXPECT_EQ(set_->RecNo(), 1);

  EXPECT_EQ(set_->GetMsgNo(0), c.first_id);
  EXPECT_EQ(set_->GetMsgNo(c.count - 1), c.last_id);
  EXPECT_EQ(set_->GetMsgNo(c.count), 0u);
  EXPECT_EQ(set_->GetMsgNo(-1), 0u);

  // *.MSG cases have last_id 0, so they skip the number lookups.
  if (c.last_id != 0) {
    EXPECT_EQ(set_->IndexOfMsgNo(c.last_id), c.count - 1);
    EXPECT_EQ(set_->IndexOfMsgNo(c.first_id), 0);
    EXPECT_EQ(set_->IndexOfMsgNo(0, true), 0);
    EXPECT_EQ(set_->IndexOfMsgNo(c.last_id + 1, true), -1);
  }
  EXPECT_EQ(set_->IndexOfMsgNo(999999), -1);
  // With true, asking for 2 gives index 1, which holds number 3.
  if (c.type == TBaseType::btJAM) {  // numbers 1, 3, 4, 5: the second was deleted
    EXPECT_EQ(set_->IndexOfMsgNo(2), -1);
    EXPECT_EQ(set_->IndexOfMsgNo(2, true), 1);
    EXPECT_EQ(set_->IndexOfMsgNo(3), 1);
  }

  set_->MoveTo(2, true);
  EXPECT_FALSE(set_->FindByMsgNom(999999));
  EXPECT_EQ(set_->RecNo(), 2);  // a miss leaves the cursor
  if (c.last_id != 0) {
    // A hit moves the cursor to that record, which is count when counting from 1.
    EXPECT_TRUE(set_->FindByMsgNom(c.last_id));
    EXPECT_EQ(set_->RecNo(), c.count);
    EXPECT_EQ(static_cast<uint32_t>(set_->FieldAsInteger(c.type == TBaseType::btMsg ? "MsgNo" : "MsgID")),
              c.last_id);
  }
}

// ReadMsgHeader takes a 0-based index, so record i is compared with MoveTo(i + 1). The line count
// and text size come from the Text field, and MSGID and REPLY come from the kludges.
TEST_P(DataSetTest, HeaderReadAgreesWithRecord) {
  for (int i = 0; i < set_->RecordCount(); ++i) {
    SCOPED_TRACE(i);
    TMsgHeaderInfo h;
    std::string error;
    ASSERT_TRUE(set_->ReadMsgHeader(i, h, &error)) << error;
    set_->MoveTo(i + 1, true);
    EXPECT_EQ(h.from, set_->FieldAsString("From"));
    EXPECT_EQ(h.to, set_->FieldAsString("To"));
    EXPECT_EQ(h.subject, set_->FieldAsString("Subj"));
    EXPECT_EQ(h.ftsc_date, set_->FieldAsString("FTSC_date"));
    std::string kludges = set_->FieldAsString("Kludges"), text = set_->FieldAsString("Text");
    EXPECT_EQ(h.msgid, FindKludgeValue(kludges, "MSGID"));
    EXPECT_EQ(h.reply, FindKludgeValue(kludges, "REPLY"));
    EXPECT_EQ(h.text_size, text.size());
    EXPECT_EQ(h.lines, CountLines(text));
    EXPECT_NE(h.written, 0);
    if (GetParam().type != TBaseType::btMsg) {
      EXPECT_EQ(h.msg_id, set_->GetMsgNo(i));
      EXPECT_EQ(StampFromUnix(h.written).date, set_->FieldAsInteger("DateWritten"));
    }
  }
  TMsgHeaderInfo h;
  // One past the last index returns false.
  EXPECT_FALSE(set_->ReadMsgHeader(set_->RecordCount(), h));
}

// Changing the path while the set is open throws and keeps the old path; after Close the count is
// 0 and the path can change.
TEST_P(DataSetTest, PathIsFixedWhileOpen) {
  try {
    set_->SetPath(dir_ / "other");
    FAIL() << "no error";
  } catch (const TCorvaneError& e) {
    EXPECT_STREQ(e.what(), "Unable change path in Active state");
  }
  EXPECT_EQ(set_->BasePath(), path_);
  set_->Close();
  EXPECT_EQ(set_->RecordCount(), 0);
  set_->SetPath(dir_ / "other");
  EXPECT_EQ(set_->BasePath(), dir_ / "other");
}

// Field writes throw outside Edit, and MsgNo is read-only for Squish and JAM. Cancel drops both
// the Subj change and the memo change.
TEST_P(DataSetTest, FieldWritesNeedEditState) {
  set_->First();
  try {
    set_->SetFieldAsString("Subj", "x");
    FAIL() << "no error";
  } catch (const TCorvaneError& e) {
    EXPECT_STREQ(e.what(), "Base is not in Edit mode");
  }
  set_->Edit();
  if (GetParam().type != TBaseType::btMsg) {
    try {
      set_->SetFieldAsInteger("MsgNo", 5);
      FAIL() << "no error";
    } catch (const TCorvaneError& e) {
      EXPECT_STREQ(e.what(), "MsgNo - is readonly field");
    }
  }
  TSpecMemStream text = set_->MemoStream("Text");
  text.Write("new\r\n", 5);
  // The memo stream drops the LF, so "new\r\n" is stored as "new\r".
  EXPECT_EQ(set_->FieldAsString("Text"), "new\r");
  set_->SetFieldAsString("Subj", std::string(100, 'S'));  // cut to the field's width
  EXPECT_EQ(set_->FieldAsString("Subj"), std::string(71, 'S'));
  set_->Cancel();
  EXPECT_NE(set_->FieldAsString("Subj"), std::string(71, 'S'));
  EXPECT_NE(set_->FieldAsString("Text"), "new\r");
  TSpecMemStream browse = set_->MemoStream("Text");
  // A memo stream taken outside Edit refuses writes.
  EXPECT_THROW(browse.Write("x", 1), TCorvaneError);
}

TEST_P(DataSetTest, ReadOnlyBasesKeepTheirFiles) {
  // Runs only for bases that report CanModify as false. Insert, Edit, Post and, for JAM, Delete
  // must leave both the count and every file byte the same.
  if (set_->CanModify()) GTEST_SKIP() << "writable base";
  auto before = Snapshot(dir_.Path());
  set_->Insert();
  set_->SetFieldAsString("Subj", "new");
  set_->Post();
  set_->First();
  set_->Edit();
  set_->SetFieldAsString("Subj", "changed");
  set_->Post();
  if (GetParam().type == TBaseType::btJAM) set_->Delete();
  EXPECT_EQ(set_->RecordCount(), GetParam().count);
  EXPECT_EQ(Snapshot(dir_.Path()), before);
}

// Adding eight bytes to the index file, or a new *.MSG file to the folder, must make FilesChanged
// report true.
TEST_P(DataSetTest, NoticesChangedFiles) {
  EXPECT_FALSE(set_->FilesChanged());
  std::string victim = GetParam().type == TBaseType::btSquish ? path_ + ".sqi"
                       : GetParam().type == TBaseType::btJAM  ? path_ + ".jdx"
                                                              : path_;
  if (GetParam().type == TBaseType::btMsg) {
    testing::WriteFile(path_ + "/99.msg", testing::ReadFile(path_ + "/1.msg"));
  } else {
    std::string bytes = testing::ReadFile(victim);
    testing::WriteFile(victim, bytes + std::string(8, '\0'));
  }
  EXPECT_TRUE(set_->FilesChanged());
}

// JAM's last number is 5 with a count of 4, because its second message was deleted.
INSTANTIATE_TEST_SUITE_P(Bases, DataSetTest,
                         ::testing::Values(TBaseCase{"Squish", TBaseType::btSquish, 12, 1, 12, "Ivan Petrov"},
                                           TBaseCase{"JAM", TBaseType::btJAM, 4, 1, 5, "Alpha User"},
                                           TBaseCase{"Msg", TBaseType::btMsg, 6, 0, 0, "Sergey Sidorov"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Squish and JAM get a path with no files, while *.MSG needs an existing empty folder. On an empty
// set both Eof and Bof are true, MoveTo leaves RecNo at 0 and there is no active record.
TEST(DataSetEmpty, EmptyBasesOpenWithNoRecords) {
  TTempDir dir;
  std::filesystem::create_directory(dir / "empty");
  for (TBaseType type : {TBaseType::btSquish, TBaseType::btJAM, TBaseType::btMsg}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto set = CreateBase(type);
    set->SetPath(type == TBaseType::btMsg ? dir / "empty" : dir / "new");
    set->Open();
    EXPECT_EQ(set->RecordCount(), 0);
    set->First();
    EXPECT_TRUE(set->Eof());
    EXPECT_TRUE(set->Bof());
    set->Next();
    set->Last();
    EXPECT_TRUE(set->Eof());
    set->MoveTo(3, true);
    EXPECT_EQ(set->RecNo(), 0);
    EXPECT_EQ(set->ActiveRecord(), nullptr);
    EXPECT_EQ(set->FieldAsString("From"), "");
    EXPECT_EQ(set->GetMsgNo(0), 0u);
    EXPECT_FALSE(set->FindByMsgNom(1));
  }
}

TEST(DataSetEmpty, FreshBasesAreCreatedOnlyWhenAsked) {
  TTempDir dir;
  auto squish = CreateBase(TBaseType::btSquish);
  // Only with SetCreateMissing(true) does Open write new files: a 256-byte .sqd with an empty
  // .sqi, and no .sql file.
  squish->SetCreateMissing(true);
  squish->SetPath(dir / "sq");
  squish->Open();
  std::string sqd = testing::ReadFile(dir / "sq.sqd");
  ASSERT_EQ(sqd.size(), 256u);
  EXPECT_EQ(testing::Get16(sqd, 0), 256);     // header length
  EXPECT_EQ(testing::Get32(sqd, 20), 1u);     // next UMSGID
  EXPECT_EQ(testing::Get32(sqd, 120), 256u);  // end of file
  EXPECT_EQ(testing::Get16(sqd, 130), 28);    // frame header size
  EXPECT_EQ(testing::ReadFile(dir / "sq.sqi"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "sq.sql"));

  auto jam = CreateBase(TBaseType::btJAM);
  jam->SetCreateMissing(true);
  jam->SetPath(dir / "jm");
  jam->Open();
  std::string jhr = testing::ReadFile(dir / "jm.jhr");
  // A new JAM header file is 1024 bytes long and starts with "JAM\0"; its .jdx and .jdt are empty.
  ASSERT_EQ(jhr.size(), 1024u);
  EXPECT_EQ(jhr.substr(0, 4), std::string("JAM\0", 4));
  EXPECT_EQ(testing::Get32(jhr, 8), 1u);            // modification counter
  EXPECT_EQ(testing::Get32(jhr, 16), 0xFFFFFFFFu);  // password CRC
  EXPECT_EQ(testing::Get32(jhr, 20), 1u);           // base message number
  EXPECT_EQ(testing::ReadFile(dir / "jm.jdx"), "");
  EXPECT_EQ(testing::ReadFile(dir / "jm.jdt"), "");
}

// A mistyped path in the area file must not become a new empty base: the
// reader opens nothing for writing, makes no file, and sees the base once a
// tosser makes it.
TEST(DataSetEmpty, MissingBasesOpenEmptyAndMakeNoFile) {
  // None of the present lists holds a .sqd or a .jhr, and each case expects BaseMissing to be
  // true.
  struct Case {
    const char* name;
    TBaseType type;
    std::vector<std::string> present;  // files there before Open
    bool missing;
  };
  const Case cases[] = {
      {"Squish, nothing", TBaseType::btSquish, {}, true},
      {"Squish, only the index", TBaseType::btSquish, {"b.sqi"}, true},
      {"JAM, nothing", TBaseType::btJAM, {}, true},
      {"JAM, only texts and index", TBaseType::btJAM, {"b.jdt", "b.jdx"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    for (const auto& f : c.present) dir.Write(f, "");
    auto set = CreateBase(c.type);
    set->SetPath(dir / "b");
    set->Open();
    EXPECT_EQ(set->BaseMissing(), c.missing);
    EXPECT_EQ(set->RecordCount(), 0);
    EXPECT_FALSE(set->FilesChanged());
    set->First();
    EXPECT_TRUE(set->Eof());
    set->Close();
    size_t files = 0;
    // Counting the directory entries shows that Open and Close made no file.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++files;
    EXPECT_EQ(files, c.present.size());
  }
  // The tosser makes the base: the reader notices and sees it at its next Open.
  TTempDir dir;
  // The reader opens the missing base first. Copying the JAM files in makes FilesChanged true, and
  // only after Close and Open does it read the records.
  auto reader = CreateBase(TBaseType::btJAM);
  reader->SetPath(dir / "talk");
  reader->Open();
  EXPECT_TRUE(reader->BaseMissing());
  std::filesystem::copy_file(std::string(CORVANE_FIXTURES) + "/bases/jamtalk.jhr", dir / "talk.jhr");
  std::filesystem::copy_file(std::string(CORVANE_FIXTURES) + "/bases/jamtalk.jdx", dir / "talk.jdx");
  std::filesystem::copy_file(std::string(CORVANE_FIXTURES) + "/bases/jamtalk.jdt", dir / "talk.jdt");
  EXPECT_TRUE(reader->FilesChanged());
  reader->Close();
  reader->Open();
  EXPECT_FALSE(reader->BaseMissing());
  EXPECT_GT(reader->RecordCount(), 0);
}

// Unlike a missing Squish or JAM base, a missing *.MSG folder makes Open throw, and the set stays
// inactive.
TEST(DataSetEmpty, MissingFolderCannotOpen) {
  TTempDir dir;
  auto set = CreateBase(TBaseType::btMsg);
  set->SetPath(dir / "missing");
  try {
    set->Open();
    FAIL() << "no error";
  } catch (const TCorvaneError& e) {
    EXPECT_STREQ(e.what(), "Unable open base");
  }
  EXPECT_FALSE(set->Active());
}

TEST(DataSetFields, OffsetsAreTheRecordLayout) {
  struct Row {
    const char* name;
    uint16_t offset;
  };
  // Checks only the listed fields of the 24 echo-base fields. From starts at 4 and To at 40, which
  // leaves 36 bytes for From.
  const Row echo[] = {{"Attr", 0},         {"From", 4},          {"To", 40},          {"Subj", 76},
                      {"OrigZone", 148},   {"DestPoint", 162},   {"TimeWritten", 164}, {"DateWritten", 168},
                      {"UTC_Offs", 172},   {"ReplyTo", 174},     {"Replies", 178},     {"FTSC_date", 218},
                      {"TimeArrived", 238}, {"DateArrived", 242}, {"MsgNo", 246},       {"MsgID", 250},
                      {"Kludges", 254},    {"Text", 258}};
  const Row folder[] = {{"From", 0},       {"To", 36},        {"Subj", 72},      {"FTSC_date", 144},
                        {"TimesRead", 164}, {"DestZone", 176}, {"Attr", 186},     {"ReplyNext", 188},
                        {"MsgNo", 190},    {"Kludges", 194},  {"Text", 198},     {"MsgSize", 202},
                        {"FileName", 206}};
  // A linear search by name; it returns null when no field has that name.
  auto find = [](TFieldTable t, const char* name) -> const TFieldDef* {
    for (const auto& f : t)
      if (std::string(f.name) == name) return &f;
    return nullptr;
  };
  EXPECT_EQ(EchoBaseFields().size(), 24u);
  EXPECT_EQ(MsgFolderFields().size(), 22u);
  for (const auto& r : echo) {
    const TFieldDef* f = find(EchoBaseFields(), r.name);
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_EQ(f->offset, r.offset) << r.name;
  }
  for (const auto& r : folder) {
    const TFieldDef* f = find(MsgFolderFields(), r.name);
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_EQ(f->offset, r.offset) << r.name;
  }
}

// Size and Read count a NUL after the memo, so "abc" reads as 4 bytes. Write drops each LF and
// returns the bytes kept: the 16 input bytes give 14. Writing at position 5 ends the memo after
// the written byte.
TEST(DataSetMemo, StreamDropsLineFeedsAndCountsTheNul) {
  std::string memo = "abc";
  TSpecMemStream s(&memo);
  EXPECT_EQ(s.Size(), 4u);
  char buf[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(s.Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));
  s.Seek(0, TSpecMemStream::Origin::kBeginning);
  const std::string in = "line 1\r\nline 2\r\n";
  EXPECT_EQ(s.Write(in.data(), in.size()), 14u);
  EXPECT_EQ(memo, "line 1\rline 2\r");
  EXPECT_EQ(s.Position(), 14u);
  // Writing in the middle ends the memo after the bytes written.
  s.Seek(5, TSpecMemStream::Origin::kBeginning);
  s.Write("X", 1);
  EXPECT_EQ(memo, "line X");
}

TEST(DataSetDates, PackedDatesAndStamps) {
  // 2024-03-05 12:34:56: date word (44 << 9 | 3 << 5 | 5), time word (12 << 11 | 34 << 5 | 28).
  uint32_t packed = (44u << 9 | 3u << 5 | 5u) | ((12u << 11 | 34u << 5 | 28u) << 16);
  TStamp s = StampFromPacked(packed);
  EXPECT_EQ(StampText(s), "2024-03-05 12:34:56");
  EXPECT_EQ(PackedFromStamp(s), packed);
  // Unix time 0 gives date 0, while one day later gives kUnixEpochDate + 1.
  EXPECT_EQ(StampFromUnix(0).date, 0);
  EXPECT_EQ(StampFromUnix(86400).date, kUnixEpochDate + 1);
  // A stamp with an impossible date prints as "".
  EXPECT_EQ(StampText(StampFromPacked(0)), "");                 // month 0
  EXPECT_EQ(StampText(StampFromPacked(44u << 9 | 2u << 5 | 30u)), "");  // 30 February
  EXPECT_EQ(FtscDateText(1711965600), "01 Apr 24  10:00:00");
  EXPECT_EQ(ParseFtscDate("01 Apr 24  10:00:00"), 1711965600);
  // A day written with a leading space parses the same as one with a leading zero.
  EXPECT_EQ(ParseFtscDate(" 1 Apr 99  10:00:00"), ParseFtscDate("01 Apr 99  10:00:00"));
  // Impossible or short FTSC dates parse as 0.
  EXPECT_EQ(ParseFtscDate("31 Feb 24  10:00:00"), 0);
  EXPECT_EQ(ParseFtscDate("short"), 0);
}

// CountLines counts every CR, even ones after a NUL. TextBeforeNul returns the text up to the
// first NUL and counts the CRs in that part only.
TEST(DataSetHeader, LineCountsCountEveryCarriageReturn) {
  // The fixed seed makes every run draw the same texts.
  std::mt19937 rng(7);
  const char alphabet[] = {'\r', '\n', 'a', '\x8d', '\x0c', '\x0e', '\xff', '\0'};
  // Texts with NULs anywhere, and (second round) texts without any.
  for (size_t nul_free = 0; nul_free < 2; ++nul_free)
    for (size_t len = 0; len < 70; ++len) {
      std::string s(len, ' ');
      // When nul_free is 1, the modulus leaves out the last alphabet entry, '\0', so the second
      // round has no NULs.
      for (auto& ch : s) ch = alphabet[rng() % (sizeof alphabet - nul_free)];
      EXPECT_EQ(CountLines(s), static_cast<uint32_t>(std::count(s.begin(), s.end(), '\r'))) << len;
      const std::string before = s.substr(0, s.find('\0'));
      uint32_t lines = 0;
      EXPECT_EQ(TextBeforeNul(s, &lines), before) << len;
      EXPECT_EQ(lines, static_cast<uint32_t>(std::count(before.begin(), before.end(), '\r'))) << len;
    }
  EXPECT_EQ(CountLines(std::string(1000, '\r')), 1000u);
}

// These checks show that the name is matched whole ("MSGIDX" does not match MSGID), ignoring case
// and a trailing colon, and that the value is trimmed. A line after a CR counts even without the
// \x01 before it.
TEST(DataSetHeader, KludgeValues) {
  const std::string squish = "\x01MSGID: 2:5020/1 abc\x01REPLY: 1:2/3 def\x01PID: x";
  EXPECT_EQ(FindKludgeValue(squish, "MSGID"), "2:5020/1 abc");
  EXPECT_EQ(FindKludgeValue(squish, "reply:"), "1:2/3 def");
  EXPECT_EQ(FindKludgeValue(squish, "TID"), "");
  EXPECT_EQ(FindKludgeValue("\x01MSGIDX: 1\r\x01MSGID:  2 \r", "MSGID"), "2");
  EXPECT_EQ(FindKludgeValue("", "MSGID"), "");
  // Two names in one pass: the first line of each, in either order, one of
  // them missing, an empty value that still counts as the first.
  struct Case {
    std::string text, first, second;
  } cases[] = {
      {squish, "2:5020/1 abc", "1:2/3 def"},
      {"\x01REPLY: r1\x01MSGID: m1\x01REPLY: r2\x01MSGID: m2", "m1", "r1"},
      {"\x01PID: x\rMSGID: m\r", "m", ""},
      {"\x01MSGID:\x01MSGID: late\x01REPLY: r", "", "r"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The "old" seeds show that both outputs are overwritten, with "" for a name that is missing.
    std::string msgid = "old", reply = "old";
    FindKludgeValues(c.text, "MSGID", &msgid, "REPLY", &reply);
    EXPECT_EQ(msgid, c.first) << c.text;
    EXPECT_EQ(reply, c.second) << c.text;
    EXPECT_EQ(msgid, FindKludgeValue(c.text, "MSGID"));
    EXPECT_EQ(reply, FindKludgeValue(c.text, "REPLY"));
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Random damage to every file of a base: opening either fails with "Unable
// open base" or gives a base whose every record reads or reports an error.
// Run under the sanitizers this catches reads outside a buffer.
TEST(DataSetDamage, RandomDamageNeverEscapes) {
  struct Base {
    TBaseType type;
    const char* name;
    std::vector<const char*> exts;
  };
  const Base bases[] = {{TBaseType::btSquish, "talk", {".sqd", ".sqi"}},
                        {TBaseType::btJAM, "jamtalk", {".jhr", ".jdx", ".jdt"}}};
  // A fixed seed, so any failing round can be repeated.
  std::mt19937 rng(20261212);
  for (const auto& b : bases) {
    for (int round = 0; round < 150; ++round) {
      SCOPED_TRACE(std::string(b.name) + " round " + std::to_string(round));
      testing::TTempDir dir;
      std::string base = dir / b.name;
      for (const char* ext : b.exts) {
        std::string bytes = testing::ReadFile(testing::Fixture(std::string("bases/") + b.name + ext));
        int edits = 1 + static_cast<int>(rng() % 6);
        // The empty check also keeps rng() % bytes.size() from dividing by zero after a truncation
        // to 0 bytes.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
          size_t at = rng() % bytes.size();
          switch (rng() % 4) {
            case 0: bytes[at] = static_cast<char>(rng()); break;
            case 1: bytes.resize(at); break;
            case 2:  // a plausible but wrong 32-bit value: an offset or length
              // at & ~3 rounds down to a multiple of 4 (10 gives 8). Since at + 4 fits, the
              // rounded position fits too.
              if (at + 4 <= bytes.size()) testing::Put32(&bytes, at & ~size_t{3}, static_cast<uint32_t>(rng() % 20000));
              break;
            default:
              if (at + 4 <= bytes.size()) testing::Put32(&bytes, at & ~size_t{3}, 0xFFFFFFFFu - rng() % 64);
          }
        }
        testing::WriteFile(base + ext, bytes);
      }
      auto set = CreateBase(b.type);
      testing::NoRecoding(*set);
      set->SetPath(base);
      try {
        // Opening may fail only with the "Unable open base" error; any other exception fails the
        // test.
        set->Open();
      } catch (const TCorvaneError& e) {
        EXPECT_STREQ(e.what(), "Unable open base");
        continue;
      }
      int walked = 0;
      // Reads and header reads may report errors but must not throw, and the walk must visit
      // exactly RecordCount records.
      for (set->First(); !set->Eof(); set->Next()) {
        ++walked;
        set->FieldAsString("Text");
        TMsgHeaderInfo h;
        set->ReadMsgHeader(set->RecNo() - 1, h);
      }
      EXPECT_EQ(walked, set->RecordCount());
      set->FindByMsgNom(7);
      set->IndexOfMsgNo(5, true);
      // Writes into a damaged Squish base are tried, and only errors of type TCorvaneError may
      // come out. The Edit is tried only when the record reads without an error.
      if (b.type == TBaseType::btSquish && set->RecordCount() > 0) {
        // Writing into a damaged base may fail, but only with an error.
        try {
          set->MoveTo(1, true);
          if (set->RecordError().empty()) {
            set->Edit();
            set->SetFieldAsString("Text", std::string(3000, 'x'));
            set->Post();
          }
          set->Insert();
          set->SetFieldAsString("From", "x");
          set->Post();
          set->First();
          set->Delete();
        } catch (const TCorvaneError&) {
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane
