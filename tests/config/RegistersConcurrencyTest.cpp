// SPDX-License-Identifier: Apache-2.0
// Readers and writers of the runtime registers on several threads at once:
// no data race (run under TSan), and the self-guard configuration pair is
// never seen half-written.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace {

// Texts long enough to live on the heap, so that a torn copy shows.
std::string Tagged(const char* what, int writer, int round) {
  return std::string(what) + "-" + std::to_string(writer) + "-" + std::to_string(round) +
         "-padding-beyond-the-small-string-buffer";
}

// The "-<writer>-<round>-..." part of a tagged text.
std::string Tail(const std::string& text) { return text.substr(text.find('-')); }

TEST(RegistersConcurrencyTest, ReadersNeverSeeHalfASelfGuardConfigPair) {
  ovrel::test::ScratchTree tree;
  CConfigPrivate store;
  store.SetSelfGuardConfig(Tagged("first", -1, 0), Tagged("second", -1, 0));
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kRounds = 2000;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> tornPairs{0};
  std::atomic<long> reads{0};
  // The writers start once every reader has read.
  ovrel::test::StartLine start(kReaders);
  std::promise<void> readersReady;
  std::shared_future<void> go = readersReady.get_future().share();

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      go.wait();
      for (int round = 0; round < kRounds; ++round) {
        store.SetSelfGuardConfig(Tagged("first", w, round), Tagged("second", w, round));
        store.SetSelfGuardVersion(Tagged("version", w, round));
        store.SetRtapConfigMd5(Tagged("md5", w, round));
        store.SetRtapRuleConfigMd5(Tagged("rule", w, round));
        store.SetRtapAgentName(Tagged("agent", w, round));
        store.SetPythonLoaderVersion(Tagged("loader", w, round));
        store.SetSelfGuardDriverMode(round % 2 == 0);
        store.SetSelfGuardDriverState(round % 3 == 0);
        store.SetCurrentTcpSessionPort(round);
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      std::string version, config1, config2, md5;
      bool first = true;
      do {
        store.GetSelfGuardInfo(version, config1, config2);
        if (Tail(config1) != Tail(config2)) ++tornPairs;
        store.GetRtapConfigMd5(md5);
        store.GetRtapRuleConfigMd5(md5);
        store.GetRtapAgentName();
        store.GetPythonLoaderVersion();
        store.SelfGuardDriverMode();
        store.SelfGuardDriverIsEnable();
        store.GetCurrentTcpSessionPort();
        ++reads;
        if (first) start.Arrive();
        first = false;
      } while (writersLeft.load() > 0);
    });
  }
  EXPECT_TRUE(start.WaitForAll()) << "the readers did not all start";
  readersReady.set_value();
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(tornPairs.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // The last write of all is some writer's last round, pair and all.
  std::string version, config1, config2;
  store.GetSelfGuardInfo(version, config1, config2);
  bool lastRound = false;
  for (int w = 0; w < kWriters; ++w) {
    lastRound = lastRound || (config1 == Tagged("first", w, kRounds - 1) &&
                              config2 == Tagged("second", w, kRounds - 1));
  }
  EXPECT_TRUE(lastRound) << config1 << " / " << config2;
}

}  // namespace
