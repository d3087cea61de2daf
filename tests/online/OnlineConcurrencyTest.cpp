// SPDX-License-Identifier: Apache-2.0
// Readers on several threads while tables are applied on two threads and
// observers are added and removed on another: readers never see a value
// that no table or default holds, the generation never goes back, and every
// apply tells a permanent observer exactly once.

#include <atomic>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "OnlineClientConf.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "zaq/LogMessage.h"

namespace {

using ConfTable = std::map<std::string, std::string>;

constexpr int kAppliesPerThread = 1000;
constexpr int kReaders = 4;

bool OneOf(long value, std::initializer_list<long> allowed) {
  for (long candidate : allowed) {
    if (value == candidate) {
      return true;
    }
  }
  return false;
}

// Counts its calls and checks a setting from inside the notification.
class Counter : public IOnlineClientConfNotify {
 public:
  explicit Counter(const COnlineClientConf& conf) : m_conf(conf) {}
  void OnConfUpdate() override {
    m_nCalls.fetch_add(1);
    if (!OneOf(m_conf.m_queueSizeRatio.Get(), {100, 150, 250})) {
      m_bOddValue.store(true);
    }
  }
  const COnlineClientConf& m_conf;
  std::atomic<long> m_nCalls{0};
  std::atomic<bool> m_bOddValue{false};
};

TEST(OnlineConcurrency, ReadersApplyingAndObserverChangesRunTogether) {
  ovrel::test::ScopedLogLevel quiet(zaq::ZAQ_LOG_ERROR);
  COnlineClientConf conf;
  Counter permanent(conf);
  conf.AddNotify(&permanent);

  const ConfTable tables[2] = {
      {{"cpu", "20"},
       {"mem", "400"},
       {"heavy_mode", "1"},
       {"queue_size_ratio", "150"},
       {"max_fd", "x"}},
      {{"cpu", "30"},
       {"mem", "500"},
       {"heavy_mode", "7"},
       {"queue_size_ratio", "250"},
       {"uni_cpu", "7"},
       {"uni_mem", "9"}},
  };

  std::atomic<bool> appliersDone{false};
  std::atomic<int> oddReads{0};
  // The appliers start once the readers and the observer thread run.
  ovrel::test::StartLine start(kReaders + 1);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.Arrive();
      long lastGeneration = 0;
      while (!appliersDone.load()) {
        const long generation = conf.GetGeneration();
        const bool ok =
            generation >= lastGeneration && OneOf(conf.m_cpu.Get(), {10, 20, 30}) &&
            OneOf(conf.m_uniCpu.Get(), {10, 20, 30, 7}) &&
            OneOf(conf.m_uniMem.Get(), {200, 400, 500, 9}) &&
            OneOf(conf.m_heavyMode.Get(), {0, 1}) &&
            OneOf(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(1000), {1000, 1500, 2500});
        COnlineClientConf::IsHeavyModeEnabled();
        const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
        for (std::size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
          (conf.*table[i].m_pCell).Get();
        }
        if (!ok) {
          oddReads.fetch_add(1);
        }
        lastGeneration = generation;
      }
    });
  }
  // Registers and removes transient observers until the appliers are done;
  // each is removed, and so no longer called, before it goes away.
  threads.emplace_back([&] {
    Counter a(conf);
    Counter b(conf);
    start.Arrive();
    while (!appliersDone.load()) {
      conf.AddNotify(&a);
      conf.AddNotify(&b);
      conf.AddNotify(&a);
      conf.RemoveNotify(&a);
      conf.RemoveNotify(&b);
    }
  });

  EXPECT_TRUE(start.WaitForAll()) << "the readers did not all start";
  std::thread setter([&] {
    for (int i = 0; i < kAppliesPerThread; ++i) {
      conf.SetOnlineClientConf(tables[i % 2]);
    }
  });
  std::thread reporter([&] {
    for (int i = 0; i < kAppliesPerThread; ++i) {
      conf.ApplyOnlineClientConf(tables[(i + 1) % 2]);
    }
  });
  setter.join();
  reporter.join();
  appliersDone.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }

  EXPECT_EQ(oddReads.load(), 0);
  EXPECT_EQ(conf.GetGeneration(), 2 * kAppliesPerThread);
  EXPECT_EQ(permanent.m_nCalls.load(), 2 * kAppliesPerThread);
  EXPECT_FALSE(permanent.m_bOddValue.load());
  EXPECT_TRUE(OneOf(conf.m_cpu.Get(), {20, 30}));
}

}  // namespace
