#include "comp/kwFTNPlus/MsgIdSerial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "TestTempDir.h"
#include "platform/Error.h"

namespace corvane {

TEST(MsgIdSerial, FollowsTheClockAndRunsAheadWithinOneSecond) {
  TMsgIdSerial s;
  EXPECT_EQ(s.Next(1000), 1000u);
  EXPECT_EQ(s.Next(1000), 1001u);  // same second: no wait, one ahead
  EXPECT_EQ(s.Next(1000), 1002u);
  EXPECT_EQ(s.Next(1001), 1003u);  // the clock has not caught up yet
  EXPECT_EQ(s.Next(2000), 2000u);  // the clock is ahead again
  EXPECT_EQ(s.Next(1500), 2001u);  // a clock set back never repeats a serial
}

TEST(MsgIdSerial, UniqueAcrossThreads) {
  TMsgIdSerial s;
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(s.Next(5000));
    });
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), 5000u);
  EXPECT_EQ(*all.rbegin(), 5000u + kThreads * kPerThread - 1);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  return out.str();
}

// The high-water mark in the state file, or 0 when it is not there.
uint32_t MarkOf(const std::string& path) {
  std::string text = ReadAll(path);
  if (text.rfind("msgid-serial ", 0) != 0) return 0;
  return static_cast<uint32_t>(std::stoul(text.substr(13), nullptr, 16));
}

// The newest serial of tests/fixtures/model/two_messages.pkt.
constexpr uint32_t kNewestInFixturePacket = 0x6757a2b2;

TEST(MsgIdSerialState, ABurstIsNotReusedAfterARestart) {
  test::TTempDir dir;
  std::set<uint32_t> seen;
  uint32_t newest = 0;
  {
    TMsgIdSerial first;
    first.SetStateFile(dir / "corvane.msgid", dir / "out");
    for (int i = 0; i < 200; ++i) {  // far ahead of the clock, over several blocks
      uint32_t s = first.Next(1000);
      EXPECT_TRUE(seen.insert(s).second) << s;
      newest = s;
      // Durable before it is handed out.
      EXPECT_GE(MarkOf(dir / "corvane.msgid"), s);
    }
  }
  TMsgIdSerial restarted;  // the same second, as after a quick restart
  restarted.SetStateFile(dir / "corvane.msgid", dir / "out");
  for (int i = 0; i < 20; ++i) {
    uint32_t s = restarted.Next(1000);
    EXPECT_GT(s, newest);
    EXPECT_TRUE(seen.insert(s).second) << s;
  }
  // The clock still wins when it is ahead of every reserved serial.
  EXPECT_EQ(restarted.Next(5000), 5000u);
}

TEST(MsgIdSerialState, TwoProcessesOnOneFolderGiveDistinctSerials) {
  test::TTempDir dir;
  constexpr int kSources = 3, kEach = 300;
  std::vector<std::vector<uint32_t>> got(kSources);
  std::vector<std::thread> threads;
  // Each source opens the lock file itself, as another process would.
  std::vector<std::unique_ptr<TMsgIdSerial>> sources;
  for (int t = 0; t < kSources; ++t) {
    sources.push_back(std::make_unique<TMsgIdSerial>());
    sources.back()->SetStateFile(dir / "corvane.msgid", dir / "out");
  }
  for (int t = 0; t < kSources; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(sources[t]->Next(7000 + i / 10));
    });
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kSources * kEach});
  EXPECT_GE(MarkOf(dir / "corvane.msgid"), *all.rbegin());
}

TEST(MsgIdSerialState, MissingOrDamagedStateContinuesAbovePacketsAndClock) {
  struct Case {
    const char* name;
    const char* state;  // nullptr: no state file
    uint32_t now;
    uint32_t first;  // the first serial handed out
    const char* logged;
  };
  const Case cases[] = {
      {"missing, packets ahead of the clock", nullptr, 1000, kNewestInFixturePacket + 1, "is missing"},
      {"missing, clock ahead of the packets", nullptr, 0x70000000, 0x70000000, "is missing"},
      {"empty", "", 1000, kNewestInFixturePacket + 1, "is damaged"},
      {"garbage", "\x01\x02zz", 1000, kNewestInFixturePacket + 1, "is damaged"},
      {"torn number", "msgid-serial 12", 1000, kNewestInFixturePacket + 1, "is damaged"},
      {"good mark below the packets", "msgid-serial 00000fff\n", 1000, 0x1000, nullptr},
      {"good mark above the clock", "msgid-serial 7a000000\n", 1000, 0x7a000001, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    std::filesystem::create_directory(dir / "out");
    std::filesystem::copy_file(std::string(CORVANE_FIXTURES) + "/model/two_messages.pkt", dir / "out/6757A2B2.PKT");
    dir.Write("out/damaged.pkt", "not a packet");
    if (c.state) dir.Write("state", c.state);
    TMsgIdSerial s;
    std::vector<std::string> log;
    s.SetLog([&](const std::string& line) { log.push_back(line); });
    s.SetStateFile(dir / "state", dir / "out");
    EXPECT_EQ(s.Next(c.now), c.first);
    EXPECT_EQ(s.Next(c.now), c.first + 1);
    if (c.logged) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
      EXPECT_NE(log[0].find(dir / "state"), std::string::npos) << log[0];
    } else {
      EXPECT_TRUE(log.empty());
    }
    // The state file is whole again and covers what was handed out.
    EXPECT_GE(MarkOf(dir / "state"), c.first + 1);
  }
}

TEST(MsgIdSerialState, AStateFileThatCannotBeWrittenGivesNoSerial) {
  test::TTempDir dir;
  TMsgIdSerial s;
  s.SetStateFile(dir / "no-such-folder/corvane.msgid", dir.Path().string());
  EXPECT_THROW(s.Next(1000), TCorvaneError);
  // Memory only (no state file) never fails.
  s.SetStateFile("", "");
  EXPECT_EQ(s.Next(1000), 1000u);
}

TEST(MsgIdSerial, FormatsEightLowerCaseHexDigits) {
  EXPECT_EQ(FormatMsgIdSerial(0x1a2b3c), "001a2b3c");
  EXPECT_EQ(FormatMsgIdSerial(0xDEADBEEF), "deadbeef");
}

}  // namespace corvane
