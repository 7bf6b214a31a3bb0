#include "comp/kwFTNPlus/MsgIdSerial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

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

TEST(MsgIdSerial, FormatsEightLowerCaseHexDigits) {
  EXPECT_EQ(FormatMsgIdSerial(0x1a2b3c), "001a2b3c");
  EXPECT_EQ(FormatMsgIdSerial(0xDEADBEEF), "deadbeef");
}

}  // namespace corvane
