/*
 * Tests packet writing and reading. A TFTNPKT gathers messages, builds a 58-byte packet header
 * with a 2-byte end marker, and writes the result to a file named from an 8-hex-digit number. A
 * TPacketNameCounter hands out those numbers so that packets written at the same time still get
 * distinct names. TPktReader parses a packet back into TPackedMsg records, and SplitMsgText splits
 * a record's text into kludges, body, tear and origin. Written packets are compared byte for byte
 * with a stored fixture, and are also read back to check that damaged or hostile input fails the
 * way it should.
 */
#include "comp/kwFTN/FTNPKT.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "comp/kwFTN/PktReader.h"
#include "platform/Error.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as binary. A file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// This single write time sets both the message dates and the first name number, 0x4b6d780c, so
// expected file names are fixed.
const TDateTimeParts kWritten{2026, 12, 9, 13, 45, 30, 120};

// The two messages of tests/fixtures/model/two_messages.pkt, built the way
// the gateway builds them.
void FillFixturePacket(TFTNPKT* pkt) {
  const TCommonAddress orig("2:5020/1042.7");
  const TCommonAddress dest("2:5020/1");
  pkt->SetOrigAddr(orig.GetAsFTSStruct());
  pkt->SetDestAddr(dest.GetAsFTSStruct());
  pkt->SetPassword("SECRET12X");

  TFTNMsg& echo = pkt->AddMessage();
  echo.Kludges.Add(TKludge("AREA:", "R50.TEST"));
  echo.Kludges.Add(TKludge("MSGID:", "2:5020/1042.7 6757a2b1"));
  echo.Kludges.Add(TKludge("PID:", "Corvane 0.1"));
  echo.SetOrigAddr(orig);
  echo.SetDestAddr(dest);
  // The second message's time is one second later (31), so the two MSGID and date lines differ.
  echo.SetOrigTime(EncodeDateTime(kWritten));
  echo.SetFromName("Ivan Petrov");
  echo.SetToName("All");
  echo.SetSubject("\x8f\xe0\xa8\xa2\xa5\xe2 (hello)");
  echo.Header.Attr = kAttrLocal;
  echo.Body.Add("First line");
  echo.Body.Add("\x8f\xe0\xa8\xa2\xa5\xe2 \x8d");
  echo.Body.Add("");
  echo.TearLine = "Corvane";
  echo.Origin = "Test Station";
  echo.TailKludges.Add(TKludge("SEEN-BY:", "5020/1 1042"));
  echo.TailKludges.Add(TKludge("PATH:", "5020/1042"));

  TFTNMsg& net = pkt->AddMessage();
  net.Kludges.Add(TKludge("INTL", "2:5020/1 2:5020/1042"));
  net.SetOrigAddr(orig);
  net.SetDestAddr(dest);
  net.Kludges.Add(TKludge("MSGID:", "2:5020/1042.7 6757a2b2"));
  TDateTimeParts t = kWritten;
  t.Second = 31;
  net.SetOrigTime(EncodeDateTime(t));
  net.SetFromName("Ivan Petrov");
  net.SetToName("Sysop");
  net.SetSubject("Netmail");
  net.Header.Attr = kAttrPrivate | kAttrLocal;
  net.Body.Add("Hello Sysop");
  net.Origin = "Test Station";
  net.TailKludges.Add(TKludge("Via", "Corvane 2:5020/1042.7 @20261209.134531"));
}

class PacketTest : public ::testing::Test {
 protected:
  // The directory name includes the process id and test name so that concurrent test runs never
  // share files. Any leftovers are removed before the directory is created.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane_pkt_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Names are sorted so that comparisons do not depend on directory iteration order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
  // A counter of the test's own, so that the names do not depend on the
  // packets other tests of the process wrote.
  TPacketNameCounter names_;
};

TEST_F(PacketTest, WritesTheFixtureByteForByte) {
  TFTNPKT pkt;
  // With the test's own counter, the first name is exactly NameNumber(kWritten).
  pkt.SetNameCounter(names_);
  FillFixturePacket(&pkt);
  pkt.SetPath(dir_.string() + "/");
  int raised = 0;
  // The callback runs once per written file, and by then the final file already exists.
  pkt.OnAfterPacketCreate = [&](TFTNPKT& p) {
    ++raised;
    EXPECT_TRUE(fs::exists(p.LastFileName()));
  };
  std::string path = pkt.WriteToFile(kWritten);
  // The name is eight lowercase hex digits plus ".pkt", and the trailing "/" given to SetPath does
  // not double the separator.
  EXPECT_EQ(path, (dir_ / "4b6d780c.pkt").string());
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(Files(), std::vector<std::string>{"4b6d780c.pkt"});
  EXPECT_EQ(ReadFile(path), ReadFile(fs::path(CORVANE_FIXTURES) / "model" / "two_messages.pkt"));
  // writing keeps the messages
  EXPECT_EQ(pkt.MessageCount(), 2u);
}

TEST_F(PacketTest, HeaderFields) {
  TFTNPKT pkt;
  pkt.SetOrigAddr(TNetAddr{2, 5020, 1042, 7});
  pkt.SetDestAddr(TNetAddr{1, 2, 3, 4});
  pkt.SetPassword("0123456789");
  // The packet password is cut to 8 characters, and a shorter one is kept as is.
  EXPECT_EQ(pkt.GetPassword(), "01234567");
  EXPECT_EQ(pkt.GetOrigAddr(), (TNetAddr{2, 5020, 1042, 7}));
  EXPECT_EQ(pkt.GetDestAddr(), (TNetAddr{1, 2, 3, 4}));
  pkt.SetPassword("ab");
  EXPECT_EQ(pkt.GetPassword(), "ab");
  std::string bytes = pkt.Build({2025, 12, 31, 23, 59, 58, 0});
  // The 58-byte header is followed by the two zero bytes that end a packet with no messages.
  ASSERT_EQ(bytes.size(), 60u);  // header and end marker only
  TPacketHeader h = TPacketHeader::DecodeFrom(bytes.data());
  EXPECT_EQ(h.Year, 2025);
  // The month is stored zero-based, so December appears as 11.
  EXPECT_EQ(h.Month, 11);
  EXPECT_EQ(h.Day, 31);
  EXPECT_EQ(h.Baud, 2400);
  EXPECT_EQ(h.PacketType, 2);
  EXPECT_EQ(h.CapValid, 0x0100);
  EXPECT_EQ(h.CapWord, 0x0001);
  // An unused password tail is padded with NULs.
  EXPECT_EQ(std::string(h.Password, 8), std::string("ab\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(58), std::string(2, '\0'));
  pkt.AddMessage();
  // Clear drops messages and addresses but keeps the header defaults such as CapWord.
  pkt.Clear();
  EXPECT_EQ(pkt.MessageCount(), 0u);
  EXPECT_EQ(pkt.GetOrigAddr(), TNetAddr{});
  EXPECT_EQ(pkt.Header().CapWord, 0x0001);
}

TEST(Packet, NameNumberAndPath) {
  EXPECT_EQ(TFTNPKT::NameNumber(kWritten), 0x4b6d780cu);
  // Numbers are written as eight hex digits with leading zeros.
  EXPECT_EQ(TFTNPKT::PacketFileName(0x4b6d780c), "4b6d780c.pkt");
  EXPECT_EQ(TFTNPKT::PacketFileName(TFTNPKT::NameNumber({2026, 1, 1, 0, 0, 0, 5})), "08000000.pkt");
  // SetPath strips trailing "/" and "\" separators and trailing "." components, but keeps a bare
  // "/", ".." components, and a dot that ends a name.
  const std::pair<const char*, const char*> paths[] = {
      {"/var/spool/out/", "/var/spool/out"}, {"/var/spool/out\\.", "/var/spool/out"},
      {"out\\\\", "out"},                    {"out/./", "out"},
      {".", ""},                             {"/", "/"},
      {"/.", "/"},                           {"../out/..", "../out/.."},
      {"out.", "out."},
  };
  for (const auto& [in, out] : paths) {
    SCOPED_TRACE(in);
    TFTNPKT pkt;
    pkt.SetPath(in);
    EXPECT_EQ(pkt.GetPath(), out);
  }
}

TEST_F(PacketTest, TakenNamesAreSkippedWithoutWaiting) {
  // A .pkt and a .tmp file both mark their number as taken. The writer moves on to the next number
  // without touching either file.
  std::ofstream(dir_ / "4b6d780c.pkt") << "tosser's";
  std::ofstream(dir_ / "4b6d780d.tmp") << "another writer's claim";
  TFTNPKT pkt;
  pkt.SetNameCounter(names_);
  pkt.SetPath(dir_.string());
  EXPECT_EQ(pkt.WriteToFile(kWritten), (dir_ / "4b6d780e.pkt").string());
  EXPECT_EQ(ReadFile(dir_ / "4b6d780c.pkt"), "tosser's");
  EXPECT_EQ(Files(), (std::vector<std::string>{"4b6d780c.pkt", "4b6d780d.tmp", "4b6d780e.pkt"}));
}

TEST_F(PacketTest, ConcurrentWritersGetDistinctNames) {
  constexpr int kWriters = 8;
  std::vector<std::string> names(kWriters);
  std::vector<std::thread> threads;
  // Each thread has its own TFTNPKT with no shared counter, yet all eight names must still differ
  // and each file must be a full copy of the fixture.
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      TFTNPKT pkt;
      FillFixturePacket(&pkt);
      pkt.SetPath(dir_.string());
      names[i] = pkt.WriteToFile(kWritten);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), size_t{kWriters});
  std::string expected = ReadFile(fs::path(CORVANE_FIXTURES) / "model" / "two_messages.pkt");
  for (const auto& n : names) EXPECT_EQ(ReadFile(n), expected);
  // No temporary file may be left behind by any writer.
  for (const auto& f : Files()) EXPECT_TRUE(f.ends_with(".pkt")) << f;
}

TEST(PacketNameCounter, HandsOutEachNumberOnce) {
  TPacketNameCounter c;
  // This value lies more than kWindow past 1000, so it counts as time moving on and is taken as
  // is.
  const uint32_t far = 1000 + TPacketNameCounter::kWindow + 5;
  // Next returns the time number if it is past the last number handed out. If it lies at or
  // slightly behind the last one, the result is last + 1. If it lies far behind, counting restarts
  // at the time number. After 0xffffffff, the next number wraps to 0.
  const std::pair<uint32_t, uint32_t> steps[] = {
      {1000, 1000}, {1000, 1001}, {1000, 1002},  // same centisecond: the next numbers
      {999, 1003},                               // clock slightly behind the last number
      {2000, 2000},                              // time moved on
      {far, far},   {far + 1, far + 1},
      {7, 7},                                    // far behind (day wrapped): starts over
      {0xffffffffu, 0xffffffffu}, {0xffffffffu, 0},
  };
  for (const auto& [time_number, expected] : steps) {
    SCOPED_TRACE(time_number);
    EXPECT_EQ(c.Next(time_number), expected);
  }
}

// Every call passes the same start, so 4 × 2000 calls must return the 8000 consecutive numbers
// kStart to kStart + 7999 with no duplicates or gaps.
TEST(PacketNameCounter, ThreadsInATightLoopGetDistinctConsecutiveNumbers) {
  constexpr int kThreads = 4, kEach = 2000;
  constexpr uint32_t kStart = 0x4b6d780c;
  TPacketNameCounter c;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(c.Next(kStart));
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), kStart);
  EXPECT_EQ(*all.rbegin(), kStart + kThreads * kEach - 1);
}

TEST_F(PacketTest, ManyPacketsFromThreadsTakeOneNameEach) {
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TFTNPKT pkt;
      FillFixturePacket(&pkt);
      pkt.SetPath(dir_.string());
      // All threads share names_, so the 160 writes draw from one sequence.
      pkt.SetNameCounter(names_);
      for (int i = 0; i < kEach; ++i) names[t].push_back(pkt.WriteToFile(kWritten));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& n : names) all.insert(n.begin(), n.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(Files().size(), size_t{kThreads * kEach});
  // Every write used exactly one number: no name was probed twice.
  EXPECT_EQ(names_.Next(TFTNPKT::NameNumber(kWritten)), TFTNPKT::NameNumber(kWritten) + kThreads * kEach);
}

TEST_F(PacketTest, UncommittedFileLeavesNothing) {
  TFTNPKT pkt;
  pkt.SetNameCounter(names_);
  pkt.SetPath(dir_.string());
  {
    // The file is written under a .tmp name until it is committed.
    TPktFile f = pkt.CreatePKTFile(kWritten);
    f.Write("partial");
    EXPECT_EQ(Files(), std::vector<std::string>{"4b6d780c.tmp"});
  }
  // Destroying an uncommitted TPktFile removes its temporary file.
  EXPECT_TRUE(Files().empty());
  pkt.SetPath((dir_ / "missing").string());
  // A missing target directory makes writing throw.
  EXPECT_THROW(pkt.WriteToFile(kWritten), TCorvaneError);
}

// Client text reaches every variable field of a packed message. A NUL in any
// of them must not end the message early (the tosser would read the rest as
// a further, forged message), and the fixed fields keep their sizes.
TEST_F(PacketTest, NulsInAnyFieldNeverSplitTheMessage) {
  const std::string forged = std::string("\0\x02\0", 3) + "forged" + std::string(1, '\0');
  using Setter = void (*)(TFTNMsg&, const std::string&);
  const std::pair<const char*, Setter> cases[] = {
      {"from", [](TFTNMsg& m, const std::string& v) { m.Header.FromName = v; }},
      {"to", [](TFTNMsg& m, const std::string& v) { m.Header.ToName = v; }},
      {"subject", [](TFTNMsg& m, const std::string& v) { m.Header.Subject = v; }},
      {"date", [](TFTNMsg& m, const std::string& v) { m.Header.DateTime = v; }},
      {"kludge", [](TFTNMsg& m, const std::string& v) { m.Kludges.Add(TKludge("RFC-X:", "a" + v)); }},
      {"body", [](TFTNMsg& m, const std::string& v) { m.Body.Lines.push_back(v); }},
      {"tear", [](TFTNMsg& m, const std::string& v) { m.TearLine = v; }},
      {"origin", [](TFTNMsg& m, const std::string& v) { m.Origin = v; }},
      {"tail", [](TFTNMsg& m, const std::string& v) { m.TailKludges.Add(TKludge("Via", "a" + v)); }},
      {"tail2", [](TFTNMsg& m, const std::string& v) { m.TailKludges2.Add(TKludge("X", "a" + v)); }},
  };
  for (const auto& [field, set] : cases) {
    SCOPED_TRACE(field);
    // Each case gets a fresh directory so that the reader opens only the packet just written.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    TFTNPKT pkt;
    pkt.SetNameCounter(names_);
    pkt.SetPath(dir_.string());
    TFTNMsg& m = pkt.AddMessage();
    m.SetFromName("Real Sender");
    m.SetSubject("Real");
    m.Body.Add("real text");
    // Long enough to pass every fixed field's size after the NULs.
    set(m, "ab" + forged + std::string(100, 'x'));
    TPktReader r = TPktReader::FromFile(pkt.WriteToFile(kWritten));
    TPackedMsg msg;
    ASSERT_TRUE(r.Next(&msg));
    // A NUL left in any field would make the reader find a second message.
    EXPECT_FALSE(r.Next(&msg));
    EXPECT_LE(msg.FromName.size(), 35u);
    EXPECT_LE(msg.ToName.size(), 35u);
    EXPECT_LE(msg.Subject.size(), 71u);
    EXPECT_LE(msg.DateTime.size(), 19u);
    const std::string all = msg.FromName + msg.ToName + msg.Subject + msg.DateTime + msg.Text;
    // "ab" directly followed by the byte that came after the first NUL shows the NULs were dropped
    // and the other bytes kept.
    EXPECT_NE(all.find("ab\x02"), std::string::npos) << "the field keeps its bytes but its NULs";
  }
}

TEST(Packet, ReadBackCheckRefusesAPacketOfOtherMessages) {
  TFTNPKT pkt;
  FillFixturePacket(&pkt);
  const std::string data = pkt.Build(kWritten);
  // CheckReadsBack parses the data and requires exactly the given message count.
  EXPECT_NO_THROW(TFTNPKT::CheckReadsBack(data, 2));
  for (const auto& [bytes, expected] : std::vector<std::pair<std::string, size_t>>{
           {data, 1}, {data, 3}, {data.substr(0, data.size() - 2), 2}, {data.substr(0, 40), 0}}) {
    try {
      TFTNPKT::CheckReadsBack(bytes, expected);
      ADD_FAILURE() << bytes.size() << " bytes, " << expected << " messages";
    } catch (const TCorvaneError& e) {
      EXPECT_EQ(e.Kind(), ErrorKind::kInvalidArgument);
      EXPECT_TRUE(std::string(e.what()).starts_with("Packet does not read back")) << e.what();
    }
  }
}

TEST(PktReader, ReadsTheFixture) {
  TPktReader r = TPktReader::FromFile(std::string(CORVANE_FIXTURES) + "/model/two_messages.pkt");
  EXPECT_EQ(r.Header().OrigNode, 1042);
  EXPECT_EQ(r.Header().OrigPoint, 7);
  TPackedMsg m;
  ASSERT_TRUE(r.Next(&m));
  EXPECT_EQ(m.ToName, "All");
  EXPECT_EQ(m.DateTime, "09 Dec 26  13:45:30");
  TMsgTextParts parts = SplitMsgText(m.Text);
  // The kludges are AREA, MSGID, PID, the FMPT added by the point-7 origin, SEEN-BY and PATH, so
  // SEEN-BY sits at index 4.
  ASSERT_EQ(parts.Kludges.size(), 6u);
  EXPECT_EQ(parts.Kludges[0].Name, "AREA:");
  EXPECT_EQ(parts.Kludges[0].Value, "R50.TEST");
  EXPECT_EQ(parts.Kludges[4].Name, "SEEN-BY:");
  EXPECT_EQ(parts.Kludges[5].Name, "PATH:");
  EXPECT_EQ(parts.Body, (std::vector<std::string>{"First line", "\x8f\xe0\xa8\xa2\xa5\xe2 \x8d", ""}));
  EXPECT_EQ(parts.Tear, "Corvane");
  EXPECT_EQ(parts.OriginLine, " * Origin: Test Station (2:5020/1042.7)");
  ASSERT_TRUE(r.Next(&m));
  parts = SplitMsgText(m.Text);
  EXPECT_TRUE(parts.HasTear);
  // The second message has an empty TearLine, but a bare tear line is still written, so HasTear is
  // true and Tear is empty.
  EXPECT_EQ(parts.Tear, "");
  EXPECT_EQ(parts.Kludges.back().Name, "Via");
  EXPECT_FALSE(r.Next(&m));
  // After the end, Next keeps returning false.
  EXPECT_FALSE(r.Next(&m));
}

TEST(PktReader, EveryTruncationIsAnErrorAfterTheIntactMessages) {
  const std::string full = ReadFile(fs::path(CORVANE_FIXTURES) / "model" / "two_messages.pkt");
  const size_t second_start = 306;  // offset of message 2 in the fixture
  const size_t marker = full.size() - 2;
  // Every proper prefix, empty included, must throw kCorruption. Messages that end before the cut
  // are still delivered first.
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    size_t delivered = 0;
    bool failed = false;
    try {
      TPktReader r(full.substr(0, len));
      TPackedMsg m;
      while (r.Next(&m)) ++delivered;
    } catch (const TCorvaneError& e) {
      failed = true;
      EXPECT_EQ(e.Kind(), ErrorKind::kCorruption);
    }
    EXPECT_TRUE(failed);
    // A prefix that holds message 2 but cuts into the end marker delivers both messages and then
    // fails.
    EXPECT_EQ(delivered, len < second_start ? 0u : len < marker ? 1u : 2u);
  }
}

TEST(PktReader, DamagedTypeWords) {
  std::string full = ReadFile(fs::path(CORVANE_FIXTURES) / "model" / "two_messages.pkt");
  std::string bad_packet = full;
  // Changing the byte at offset 18 of the packet header makes the constructor throw.
  bad_packet[18] = 3;
  EXPECT_THROW(TPktReader{bad_packet}, TCorvaneError);
  std::string bad_msg = full;
  // The first message starts right after the 58-byte header, so offset 58 is its type word.
  bad_msg[58] = 7;
  TPktReader r(bad_msg);
  TPackedMsg m;
  try {
    r.Next(&m);
    FAIL();
  } catch (const TCorvaneError& e) {
    EXPECT_STREQ(e.what(), "Damaged message 1 at offset 58: unknown message type 7");
  }
  // After a damaged message, the reader stops and gives nothing further.
  EXPECT_FALSE(r.Next(&m));
}

}  // namespace
}  // namespace corvane
