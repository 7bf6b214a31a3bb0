// *.MSG folders: order, the kludge/body split, short files, listed names,
// filtering and deletion.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "BaseTestUtil.h"
#include "comp/kwFTN/bases/MsgBase.h"
#include "platform/Coding.h"
#include "platform/Error.h"

namespace corvane {
namespace {

using testing::TTempDir;

// Builds a *.MSG file from fixed-width header fields: From (36 bytes), To (36), Subject (72) and
// date (20), then 26 zero bytes. That makes a 190-byte header, and the message text follows it
// unchanged.
std::string MsgFile(const std::string& from, const std::string& to, const std::string& text) {
  std::string h;
  PutFixedText(&h, from, 36);
  PutFixedText(&h, to, 36);
  PutFixedText(&h, "Subject", 72);
  PutFixedText(&h, "01 Aug 24  10:00:00", 20);
  h.append(26, '\0');
  return h + text;
}

// Each test writes its files into dir_/mail and then calls Open. Froms walks the records from
// First to Eof, so it rewinds the cursor and leaves the set at Eof.
class MsgFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(dir_ / "mail"); }
  void Put(const std::string& name, const std::string& bytes) { testing::WriteFile(dir_ / ("mail/" + name), bytes); }
  TMsgBase& Open() {
    testing::NoRecoding(set_);
    set_.SetPath(dir_ / "mail");
    set_.Open();
    return set_;
  }
  std::vector<std::string> Froms() {
    std::vector<std::string> out;
    for (set_.First(); !set_.Eof(); set_.Next()) out.push_back(set_.FieldAsString("From"));
    return out;
  }
  TTempDir dir_;
  TMsgBase set_;
};

// Names sort as text, not as numbers, so "10.MSG" falls between "1.msg" and "2.msg". The
// upper-case extension is still listed, and notes.txt is not.
TEST_F(MsgFolderTest, NamesSortAsText) {
  Put("1.msg", MsgFile("one", "x", "a"));
  Put("2.msg", MsgFile("two", "x", "a"));
  Put("10.MSG", MsgFile("ten", "x", "a"));
  Put("notes.txt", "not a message");
  Open();
  EXPECT_EQ(Froms(), (std::vector<std::string>{"one", "ten", "two"}));
  // MoveTo counts records from 1, so record 2 is 10.MSG. Its MsgNo is 2, its place in the list,
  // not the 10 in its name.
  set_.MoveTo(2, true);
  EXPECT_EQ(set_.FieldAsString("FileName"), "10.MSG");
  EXPECT_EQ(set_.FieldAsInteger("MsgNo"), 2);
}

TEST_F(MsgFolderTest, ListedNameIsTheFileOpened) {
  // Stripping leading zeros would open 1.msg for 0001.msg.
  Put("0001.msg", MsgFile("zeros", "x", "a"));
  // "0001.msg" sorts before "1.msg" because '0' < '1', so "zeros" comes first.
  Put("1.msg", MsgFile("plain", "x", "a"));
  Open();
  EXPECT_EQ(Froms(), (std::vector<std::string>{"zeros", "plain"}));
}

TEST_F(MsgFolderTest, KludgesAndBodySplit) {
  struct Case {
    std::string text, kludges, body;
  };
  // The text stops at the first NUL, so "junk" is never read. Kludges take the first line and the
  // ^A lines after it. The CR that ends the kludges is dropped, and a lone LF after it stays with
  // the body, as in the third case. The first case is 36 bytes: 16 for the MSGID line, 8 for PID,
  // 10 for Hello and Bye, the NUL and one more byte.
  const Case cases[] = {
      {std::string("\x01MSGID: 1:2/3 4\r\x01PID: X\rHello\rBye\r\0junk", 36), "\x01MSGID: 1:2/3 4\r\x01PID: X",
       "Hello\rBye\r"},
      {std::string("First line\rSecond\r\0", 19), "First line", "Second\r"},
      {"\x01MSGID: 1:2/3 4\r\n\x01PID: X\r\nBody", "\x01MSGID: 1:2/3 4\r\n\x01PID: X", "\nBody"},
      {"no NUL at the end", "no NUL at the end", ""},  // a tosser's file: the text runs to its end
      {"\x01ONLY: kludge\r", "\x01ONLY: kludge", ""},
      {std::string("\0", 1), "", ""},
      {"", "", ""},
  };
  // Files 0.msg to 6.msg have one-digit names, so text order equals k and record k+1 holds case k.
  for (size_t k = 0; k < std::size(cases); ++k) Put(std::to_string(k) + ".msg", MsgFile("f", "t", cases[k].text));
  Open();
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    set_.MoveTo(static_cast<int>(k) + 1, true);
    ASSERT_EQ(set_.RecordError(), "");
    EXPECT_EQ(set_.FieldAsString("Kludges"), cases[k].kludges);
    EXPECT_EQ(set_.FieldAsString("Text"), cases[k].body);
    // MsgSize is the length of everything after the 190-byte header, counting the NUL and whatever
    // follows it.
    EXPECT_EQ(set_.FieldAsInteger("MsgSize"), static_cast<int64_t>(cases[k].text.size()));
  }
}

TEST_F(MsgFolderTest, ShortFileFailsOnlyItself) {
  Put("1.msg", MsgFile("one", "x", "a"));
  // 189 bytes is one byte short of the 190-byte header. Like the empty 3.msg, it must fail only
  // its own record while the walk goes on to 4.msg.
  Put("2.msg", MsgFile("two", "x", "a").substr(0, 189));
  Put("3.msg", "");
  Put("4.msg", MsgFile("four", "x", "a"));
  Open();
  std::vector<int> bad;
  for (set_.First(); !set_.Eof(); set_.Next())
    if (!set_.RecordError().empty()) bad.push_back(set_.RecNo());
  EXPECT_EQ(bad, (std::vector<int>{2, 3}));
  TMsgHeaderInfo h;
  // ReadMsgHeader takes an index from 0: index 1 is the short 2.msg and index 3 is 4.msg.
  EXPECT_FALSE(set_.ReadMsgHeader(1, h));
  EXPECT_TRUE(set_.ReadMsgHeader(3, h));
  EXPECT_EQ(h.from, "four");
  EXPECT_EQ(h.msg_id, 4u);
}

// A FIFO and a directory named *.msg are not listed as messages.
TEST_F(MsgFolderTest, SpecialFilesAreNotMessages) {
  Put("1.msg", MsgFile("one", "x", "a"));
  ASSERT_EQ(::mkfifo((dir_ / "mail/2.msg").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "mail/3.msg");
  Open();
  EXPECT_EQ(Froms(), (std::vector<std::string>{"one"}));
  // One that turns into a FIFO after listing fails its read, without waiting.
  std::filesystem::remove(dir_ / "mail/1.msg");
  // If reading a FIFO blocked waiting for a writer, First would hang here instead of setting
  // RecordError.
  ASSERT_EQ(::mkfifo((dir_ / "mail/1.msg").c_str(), 0600), 0);
  set_.First();
  EXPECT_NE(set_.RecordError(), "");
}

// The list is made at Open, so a file removed later stays listed. Its read fails, and Next still
// reaches 2.msg.
TEST_F(MsgFolderTest, VanishedFileFailsItsRead) {
  Put("1.msg", MsgFile("one", "x", "a"));
  Put("2.msg", MsgFile("two", "x", "a"));
  Open();
  std::filesystem::remove(dir_ / "mail/1.msg");
  set_.First();
  EXPECT_NE(set_.RecordError(), "");
  set_.Next();
  EXPECT_EQ(set_.FieldAsString("From"), "two");
}

TEST_F(MsgFolderTest, FilterKeepsAcceptedRecordsInOrder) {
  Put("1.msg", MsgFile("a", "Ivan", "x"));
  Put("2.msg", MsgFile("b", "Olga", "x"));
  Put("3.msg", MsgFile("c", "Ivan", "x"));
  // The handler sees each record through TFTNDataSet and decides by its To field.
  set_.OnFilterRecord = [](TFTNDataSet& s, bool& accept) { accept = s.FieldAsString("To") == "Ivan"; };
  Open();
  set_.SetFiltered(true);
  // RecordCount counts only accepted records while the filter is on.
  EXPECT_EQ(set_.RecordCount(), 2);
  EXPECT_EQ(Froms(), (std::vector<std::string>{"a", "c"}));
  set_.SetFiltered(false);
  EXPECT_EQ(Froms(), (std::vector<std::string>{"a", "b", "c"}));
  // Filtering switched on before Open applies at Open.
  set_.Close();
  set_.SetFiltered(true);
  set_.Open();
  EXPECT_EQ(Froms(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(MsgFolderTest, DeleteErasesOrMoves) {
  Put("1.msg", MsgFile("a", "x", "x"));
  Put("2.msg", MsgFile("b", "x", "x"));
  Put("3.msg", MsgFile("c", "x", "x"));
  Open();
  set_.First();
  // Delete removes the current record, and the cursor then stands on the next one, "b".
  set_.Delete();  // no DeletedPath: erased
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mail/1.msg"));
  EXPECT_EQ(set_.RecordCount(), 2);
  EXPECT_EQ(set_.FieldAsString("From"), "b");

  // A DeletedPath equal to the folder itself turns into a sibling folder named after it with .DEL,
  // here mail.DEL.
  set_.SetDeletedPath(set_.BasePath());  // the folder itself: BasePath.DEL
  testing::WriteFile(dir_ / "stale", "");
  set_.Delete();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "mail.DEL/2.msg"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mail/2.msg"));
  EXPECT_EQ(set_.DeletedPath(), dir_ / "mail.DEL");

  // A file that cannot be moved stays listed, silently.
  std::filesystem::remove(dir_ / "mail/3.msg");
  set_.SetDeletedPath(dir_ / "trash");
  set_.First();
  set_.Delete();
  // The file is already gone, so the move fails; 3.msg stays listed and the count stays 1.
  EXPECT_EQ(set_.RecordCount(), 1);
}

TEST_F(MsgFolderTest, DeleteReplacesAFileInTheTrash) {
  Put("1.msg", MsgFile("new", "x", "x"));
  std::filesystem::create_directory(dir_ / "trash");
  testing::WriteFile(dir_ / "trash/1.msg", "old");
  Open();
  set_.SetDeletedPath(dir_ / "trash");
  set_.First();
  set_.Delete();
  EXPECT_EQ(set_.RecordCount(), 0);
  // The header begins with the From field, so "new" at the start shows the moved file replaced the
  // old one.
  EXPECT_EQ(testing::ReadFile(dir_ / "trash/1.msg").substr(0, 3), "new");
}

TEST_F(MsgFolderTest, HeaderOnlyFile) {
  Put("5.msg", MsgFile("hdr", "x", ""));
  Open();
  set_.First();
  ASSERT_EQ(set_.RecordError(), "");
  // A file holding only the 190-byte header is still a valid record, with size 0 and empty kludges
  // and text.
  EXPECT_EQ(set_.FieldAsInteger("MsgNo"), 1);
  EXPECT_EQ(set_.FieldAsInteger("MsgSize"), 0);
  EXPECT_EQ(set_.FieldAsString("Kludges"), "");
  EXPECT_EQ(set_.FieldAsString("Text"), "");
}

}  // namespace
}  // namespace corvane
