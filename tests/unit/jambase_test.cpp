// JAM: subfields into fields and kludges, the message table, damaged bases.
#include <gtest/gtest.h>

#include <utility>

#include "BaseTestUtil.h"
#include "comp/kwFTN/bases/JAMBase.h"
#include "platform/Error.h"

namespace corvane {
namespace {

using testing::TTempDir;

// One message for MakeJam: subfields are written in the given order after the header, text goes
// into .jdt, attr into the header and user_crc into the message's .jdx entry. The message-table
// test sets user_crc to 0xFFFFFFFF to check how the table treats such entries.
struct TJamMsg {
  std::vector<std::pair<uint16_t, std::string>> subfields;
  std::string text;
  uint32_t attr = 0;
  uint32_t user_crc = 0x12345678;
};

// Encodes one subfield as a 16-bit id, a 16-bit zero and a 32-bit data length, followed by the
// data, so the encoded size is 8 plus the data length; "Subject" gives 15 bytes.
std::string Subfield(uint16_t id, const std::string& data) {
  std::string s;
  PutFixed16(&s, id);
  PutFixed16(&s, 0);
  PutFixed32(&s, static_cast<uint32_t>(data.size()));
  return s + data;
}

// Writes a JAM base of the given messages (numbers from 1) and returns its path.
std::string MakeJam(const TTempDir& dir, const std::vector<TJamMsg>& msgs, uint32_t active = 0xFFFFFFFF) {
  TJAMBaseHeader bh;
  // A caller that leaves active at its 0xFFFFFFFF default gets the real message count; any other
  // value lets a test store a count that differs from the number of index entries.
  bh.active_msgs = active == 0xFFFFFFFF ? static_cast<uint32_t>(msgs.size()) : active;
  // .jhr begins with the encoded base header, so the first message header's offset equals that
  // header's encoded size.
  std::string jhr = bh.Encode(), jdx, jdt;
  uint32_t num = 1;
  for (const auto& m : msgs) {
    std::string subs;
    for (const auto& [id, data] : m.subfields) subs += Subfield(id, data);
    TJAMMsgHeader h;
    h.subfield_len = static_cast<uint32_t>(subs.size());
    // Each message is one second later than the one before; message 1 is one second past the base,
    // which the first test reads back in FTSC_date.
    h.date_written = 1711965600 + num;
    h.msg_num = num++;
    h.attr = m.attr;
    // The offset is taken before this message's text is appended, so texts lie back to back in
    // .jdt and each offset points at its own text.
    h.txt_offset = static_cast<uint32_t>(jdt.size());
    h.txt_len = static_cast<uint32_t>(m.text.size());
    // Each .jdx entry is 8 bytes: user_crc, then the header's offset in .jhr, taken before the
    // header is appended; the tests below read the offset of entry k at byte k * 8 + 4.
    PutFixed32(&jdx, m.user_crc);
    PutFixed32(&jdx, static_cast<uint32_t>(jhr.size()));
    // The subfields follow their header directly, and subfield_len was set from the same string,
    // so a reader can step from one header to the next.
    jhr += h.Encode() + subs;
    jdt += m.text;
  }
  std::string base = dir / "jam";
  testing::WriteFile(base + ".jhr", jhr);
  testing::WriteFile(base + ".jdx", jdx);
  testing::WriteFile(base + ".jdt", jdt);
  return base;
}

// NoRecoding is called before Open so fields come back as the raw bytes written; returning the set
// lets a call pass it straight to ExpectReadAheadAgrees.
TJAMBase& OpenJam(TJAMBase& set, const std::string& base) {
  testing::NoRecoding(set);
  set.SetPath(base);
  set.Open();
  return set;
}

// Ids 0 and 1 give the origin and destination addresses, split into zone, net, node and point. Ids
// 4, 5, 7, 2000 and 8 become ^A kludges, 2001 becomes SEEN-BY without ^A, and id 9999 is dropped.
TEST(JAMRead, SubfieldsBecomeFieldsAndKludges) {
  TTempDir dir;
  std::string base = MakeJam(dir, {{{{0, "2:5020/2048.3"},
                                      {1, "1:123/456"},
                                      {2, std::string(40, 'F')},
                                      {3, std::string("To\0junk", 7)},
                                      {6, "Subject"},
                                      {4, "2:5020/2048.3 66000a10"},
                                      {5, "2:5020/2048 66000001"},
                                      {7, "GED 1"},
                                      {2000, "INTL 1:123/456 2:5020/2048"},
                                      {2000, "CHRS: CP866 2"},
                                      {2000, "NOBLANK"},  // a name without a value: left out
                                      {7, "   "},         // so is a blank value
                                      {9999, "ignored"},
                                      {2001, "5020/2048 1042"},
                                      {2002, "5020/2048"},
                                      {2003, "DIR"},
                                      {2004, "0300"},
                                      {8, "2:5020/2048 @20240401 hpt"}},
                                     "Body\r",
                                     0}});
  TJAMBase set;
  OpenJam(set, base);
  ASSERT_EQ(set.RecordCount(), 1);
  set.First();
  ASSERT_EQ(set.RecordError(), "");
  // The 40-character sender comes back cut to 35 characters.
  EXPECT_EQ(set.FieldAsString("From"), std::string(35, 'F'));
  // The embedded NUL ends the value, so "To\0junk" reads as "To".
  EXPECT_EQ(set.FieldAsString("To"), "To");
  EXPECT_EQ(set.FieldAsString("Subj"), "Subject");
  EXPECT_EQ(set.FieldAsInteger("OrigZone"), 2);
  EXPECT_EQ(set.FieldAsInteger("OrigNet"), 5020);
  EXPECT_EQ(set.FieldAsInteger("OrigNode"), 2048);
  EXPECT_EQ(set.FieldAsInteger("OrigPoint"), 3);
  EXPECT_EQ(set.FieldAsInteger("DestZone"), 1);
  EXPECT_EQ(set.FieldAsInteger("DestNode"), 456);
  // MsgID is the message number from the header, here 1.
  EXPECT_EQ(set.FieldAsInteger("MsgID"), 1);
  EXPECT_EQ(set.FieldAsInteger("Attr"), 0);
  EXPECT_EQ(set.FieldAsString("FTSC_date"), "01 Apr 24  10:00:01");
  // Kludges keep the order of their subfields. The "\x01" "CHRS" and "\x01" "FLAGS" splits stop C
  // and F from being read into the hex escape.
  EXPECT_EQ(set.FieldAsString("Kludges"),
            "\x01MSGID: 2:5020/2048.3 66000a10\r"
            "\x01REPLY: 2:5020/2048 66000001\r"
            "\x01PID: GED 1\r"
            "\x01INTL 1:123/456 2:5020/2048\r"
            "\x01" "CHRS: CP866 2\r"
            "SEEN-BY: 5020/2048 1042\r"
            "\x01PATH: 5020/2048\r"
            "\x01" "FLAGS DIR\r"
            "\x01TZUTC: 0300\r"
            "\x01Via 2:5020/2048 @20240401 hpt\r");
  EXPECT_EQ(set.FieldAsString("Text"), "Body\r");
  // The record carries the message header after the fields.
  EXPECT_EQ(set.ActiveRecord()->data.substr(TJAMBase::kHeaderCopy, 4), std::string("JAM\0", 4));
}

// Four messages with an active count of 3. An entry whose user_crc is 0xFFFFFFFF is left out only
// when its header also has kDeleted, so message 3 is dropped and records 0 to 2 hold messages 1, 2
// and 4. GetMsgNo past the end gives 0.
TEST(JAMRead, MessageTableSkipsDeletedEntries) {
  TTempDir dir;
  std::vector<TJamMsg> msgs(4);
  for (size_t k = 0; k < msgs.size(); ++k) msgs[k].subfields = {{2, "From " + std::to_string(k + 1)}};
  msgs[1].user_crc = 0xFFFFFFFF;  // not marked deleted: still listed
  msgs[2].user_crc = 0xFFFFFFFF;  // marked deleted: skipped
  msgs[2].attr = TJAMMsgHeader::kDeleted;
  std::string base = MakeJam(dir, msgs, 3);
  TJAMBase set;
  OpenJam(set, base);
  ASSERT_EQ(set.RecordCount(), 3);
  EXPECT_EQ(set.GetMsgNo(0), 1u);
  EXPECT_EQ(set.GetMsgNo(1), 2u);
  EXPECT_EQ(set.GetMsgNo(2), 4u);
  EXPECT_EQ(set.GetMsgNo(3), 0u);
  EXPECT_TRUE(set.FindByMsgNom(4));
  EXPECT_EQ(set.FieldAsString("From"), "From 4");
  // The failed search leaves the set on message 4, which is record 3.
  EXPECT_FALSE(set.FindByMsgNom(3));
  EXPECT_EQ(set.RecNo(), 3);
}

// The base header claims fifty active messages but the index has two entries, and the record count
// follows the index.
TEST(JAMRead, IndexShorterThanTheActiveCount) {
  TTempDir dir;
  std::vector<TJamMsg> msgs(2);
  for (auto& m : msgs) m.subfields = {{2, "x"}};
  std::string base = MakeJam(dir, msgs, 50);
  TJAMBase set;
  OpenJam(set, base);
  EXPECT_EQ(set.RecordCount(), 2);
}

// In the fixture message 2 is not in the table, so message 3 is record 2 and message 5 is record
// 4.
TEST(JAMRead, FixtureWithADeletedMessage) {
  TTempDir dir;
  std::string base = testing::CopyBase(dir, "jamdeleted", {".jhr", ".jdx", ".jdt"});
  TJAMBase set;
  OpenJam(set, base);
  ASSERT_EQ(set.RecordCount(), 4);
  EXPECT_FALSE(set.FindByMsgNom(2));
  EXPECT_TRUE(set.FindByMsgNom(3));
  EXPECT_EQ(set.RecNo(), 2);
  EXPECT_EQ(set.FieldAsString("Subj"), "Third message");
  EXPECT_TRUE(set.FindByMsgNom(5));
  EXPECT_EQ(set.RecNo(), 4);
}

// The message table is read at Open. After another writer adds a message, FilesChanged reports it,
// but RecordCount stays 1 until Close and Open.
TEST(JAMRead, MessagesAddedByAnotherProgramShowAfterReopen) {
  TTempDir dir;
  TJamMsg one{{{2, "First"}}, "a\r"};
  std::string base = MakeJam(dir, {one});
  TJAMBase set;
  OpenJam(set, base);
  ASSERT_EQ(set.RecordCount(), 1);
  // Rewrites all three files at the same path, now with two messages.
  MakeJam(dir, {one, TJamMsg{{{2, "Second"}}, "b\r"}});  // the tosser appends
  EXPECT_TRUE(set.FilesChanged());
  EXPECT_EQ(set.RecordCount(), 1);
  set.Close();
  set.Open();
  ASSERT_EQ(set.RecordCount(), 2);
  set.Last();
  EXPECT_EQ(set.FieldAsString("From"), "Second");
  EXPECT_EQ(set.FieldAsString("Text"), "b\r");
}

TEST(JAMRead, PassesThatReadAheadAgreeWithSingleReads) {
  // More messages than one read-ahead covers, subfields of all sizes (one
  // past the first read of a header), then headers moved out of order as a
  // linker leaves them (a copy appended, the index pointed at it).
  std::vector<TJamMsg> msgs;
  // Kludge 2000 carries 0 to 240 bytes (n % 7 times 40), and every message with n % 97 == 5 (5,
  // 102, 199, ...) carries 6000 bytes.
  for (int n = 0; n < 700; ++n) {
    TJamMsg m;
    m.subfields = {{2, "Sender " + std::to_string(n)},
                   {3, "All"},
                   {4, "2:5020/1 " + std::to_string(1000 + n)},
                   {6, "Subject " + std::to_string(n)},
                   {2000, "X: " + std::string(n % 97 == 5 ? 6000 : static_cast<size_t>(n % 7) * 40, 'k')}};
    m.text = "Body of message " + std::to_string(n) + "\r";
    msgs.push_back(m);
  }
  TTempDir dir;
  const std::string base = MakeJam(dir, msgs);
  {
    // Scoped so this set is destroyed before the files are rewritten below.
    TJAMBase set;
    testing::ExpectReadAheadAgrees(OpenJam(set, base));
  }
  std::string jhr = testing::ReadFile(base + ".jhr"), jdx = testing::ReadFile(base + ".jdx");
  // For each listed index k, the header bytes from entry k's offset up to entry k+1's offset (or
  // the end of .jhr) are copied to the end of .jhr, and entry k is pointed at the copy. For k = 3
  // that copies from the offset at byte 28 of .jdx up to the one at byte 36.
  for (size_t k : {3u, 4u, 300u, 301u, 650u}) {
    const uint32_t from = testing::Get32(jdx, k * 8 + 4);
    const uint32_t to = k + 1 < msgs.size() ? testing::Get32(jdx, (k + 1) * 8 + 4) : static_cast<uint32_t>(jhr.size());
    testing::Put32(&jdx, k * 8 + 4, static_cast<uint32_t>(jhr.size()));
    jhr += jhr.substr(from, to - from);
  }
  testing::WriteFile(base + ".jhr", jhr);
  testing::WriteFile(base + ".jdx", jdx);
  TJAMBase set;
  OpenJam(set, base);
  ASSERT_EQ(set.RecordCount(), 700);
  testing::ExpectReadAheadAgrees(set);
}

// A pass that reads only MSGID and REPLY skips the other kludges, yet finds
// what the whole header gives, also where a kludge value breaks its line.
TEST(JAMRead, IdentifierReadsAgreeWithWholeHeaders) {
  using TSubs = std::vector<std::pair<uint16_t, std::string>>;
  // Case 1 has the identifiers as their own subfields, and case 2 carries them in generic 2000
  // kludges, once after a leading blank. Cases 3 and 4 hide fake MSGID and REPLY lines after ^A,
  // CR or LF inside other values, and case 5 has neither.
  const TSubs cases[] = {
      {{4, "2:1/1 a1"}, {5, "2:1/2 b2"}, {2001, "1/1 2/2"}, {2002, "1/1"}, {7, "GED 1"}},
      {{2001, "1/1"}, {2000, "REPLY: 2:1/3 c3"}, {2000, " MSGID: 2:1/4 d4"}},
      {{7, "GED\x01MSGID: 2:9/9 fake"}, {4, "2:1/5 e5"}, {2002, "1/1\rREPLY: 2:9/9 f6"}},
      {{2003, "DIR\nMSGID: 2:9/8 g7"}, {2004, "0300"}, {8, "2:1/1 @x\x01REPLY: 2:9/7 h8"}},
      {{2001, "1/1"}, {2002, "1/1"}},
  };
  std::vector<TJamMsg> msgs;
  for (const TSubs& subs : cases) msgs.push_back({subs, "Body\r"});
  TTempDir dir;
  TJAMBase set;
  OpenJam(set, MakeJam(dir, msgs));
  for (int i = 0; i < set.RecordCount(); ++i) {
    SCOPED_TRACE(i);
    TMsgHeaderInfo ids, whole;
    ids.ids_only = true;
    // One scratch string serves both reads, so the second read must not pick up what the first
    // left in it.
    std::string scratch;
    ASSERT_TRUE(set.ReadMsgHeaderInto(i, ids, scratch));
    ASSERT_TRUE(set.ReadMsgHeaderInto(i, whole, scratch));
    EXPECT_EQ(ids.msgid, FindKludgeValue(whole.kludges, "MSGID"));
    EXPECT_EQ(ids.reply, FindKludgeValue(whole.kludges, "REPLY"));
    EXPECT_EQ(ids.msgid, whole.msgid);
    EXPECT_EQ(ids.reply, whole.reply);
  }
}

// Each case damages a fresh copy of the fixture. Entry 1 of its .jdx is the deleted message, so
// entry 0 is record 1 and entries 2 to 4 are records 2 to 4; a case that damages entry 2, 3 or 4
// expects that same record number.
TEST(JAMDamaged, DamagedMessagesAreReportedAndSkipped) {
  struct Case {
    const char* what;
    std::function<void(std::string& jhr, std::string& jdx, std::string& jdt)> damage;
    std::vector<int> bad;
  };
  // Message headers of the fixture sit where .jdx points.
  const Case cases[] = {
      {"subfield length past its header",
       [](std::string& h, std::string& x, std::string&) { testing::Put32(&h, testing::Get32(x, 4) + 76 + 4, 5000); },
       {1}},
      {"subfield length past the file",
       [](std::string& h, std::string& x, std::string&) {
         testing::Put32(&h, testing::Get32(x, 2 * 8 + 4) + 76 + 4, 0xFFFFFFF0u);
       },
       {2}},
      {"subfield area past the file",
       [](std::string& h, std::string& x, std::string&) {
         testing::Put32(&h, testing::Get32(x, 3 * 8 + 4) + 8, 0x7FFFFFF0u);
       },
       {3}},
      {".jdx pointing past .jhr", [](std::string&, std::string& x, std::string&) { testing::Put32(&x, 4, 99999); },
       {1}},
      {".jdx pointing into the middle of a header",
       [](std::string&, std::string& x, std::string&) { testing::Put32(&x, 4 * 8 + 4, testing::Get32(x, 4 * 8 + 4) + 3); },
       {4}},
      {"text past the end of .jdt", [](std::string&, std::string&, std::string& t) { t.resize(100); }, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    std::string base = testing::CopyBase(dir, "jamdeleted", {".jhr", ".jdx", ".jdt"});
    std::string h = testing::ReadFile(base + ".jhr"), x = testing::ReadFile(base + ".jdx"),
                t = testing::ReadFile(base + ".jdt");
    c.damage(h, x, t);
    testing::WriteFile(base + ".jhr", h);
    testing::WriteFile(base + ".jdx", x);
    testing::WriteFile(base + ".jdt", t);
    TJAMBase set;
    OpenJam(set, base);
    // Damaged messages still count toward RecordCount and report RecordError instead of being
    // dropped. In the last case, cutting .jdt to 100 bytes flags records 2 to 4, so record 1's
    // text ends within those bytes.
    ASSERT_EQ(set.RecordCount(), 4);
    std::vector<int> bad;
    for (set.First(); !set.Eof(); set.Next())
      if (!set.RecordError().empty()) bad.push_back(set.RecNo());
    EXPECT_EQ(bad, c.bad);
    testing::ExpectReadAheadAgrees(set);
    // ReadMsgHeader takes a 0-based index, so record n is read as n - 1, and it must refuse each
    // damaged one.
    for (int n : c.bad) {
      TMsgHeaderInfo info;
      EXPECT_FALSE(set.ReadMsgHeader(n - 1, info));
    }
  }
}

// Each cut of the fixture's .jhr, including an empty file, must make Open throw TCorvaneError with
// this message; reaching FAIL means the base opened.
TEST(JAMDamaged, BadBaseHeaderCannotOpen) {
  for (size_t keep : {0u, 500u, 2155u}) {
    SCOPED_TRACE(keep);
    TTempDir dir;
    std::string base = testing::CopyBase(dir, "jamdeleted", {".jhr", ".jdx", ".jdt"});
    std::string h = testing::ReadFile(base + ".jhr");
    h.resize(keep);
    if (keep == h.size() && keep > 0) h[0] = 'X';  // full length, wrong signature
    testing::WriteFile(base + ".jhr", h);
    TJAMBase set;
    set.SetPath(base);
    try {
      set.Open();
      FAIL() << "opened";
    } catch (const TCorvaneError& e) {
      EXPECT_STREQ(e.what(), "Unable open base");
    }
  }
}

}  // namespace
}  // namespace corvane
