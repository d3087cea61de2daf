// SPDX-License-Identifier: Apache-2.0
// Overlapping applies and notifications: copies of the settings are never a
// mix of two tables, and a notification never waits for a registration
// change that only waits (each case would deadlock with a lock that queues
// readers behind a waiting writer). Every wait is a deadlock guard: a hang
// ends the test process with a message instead of stalling it.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "OnlineClientConf.h"
#include "OnlineTestTables.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "zaq/LogMessage.h"

namespace ovrel::test {
namespace {

using std::chrono::milliseconds;

// Table number n gives every setting the value n, but "heavy_mode" n % 2
// (it accepts only 0 and 1); n stays within 1 to 999 for
// "queue_size_ratio".
long ValueOf(const ExpectedSetting& setting, long n) {
  return setting.cell == &COnlineClientConf::m_heavyMode ? n % 2 : n;
}

ConfTable TableNumber(long n) {
  ConfTable table;
  for (const ExpectedSetting& setting : kExpectedSettings) {
    table[setting.key] = std::to_string(ValueOf(setting, n));
  }
  return table;
}

// True when read(setting) gives the values of one table number.
template <typename Read>
bool FromOneTable(Read read) {
  const long n = read(kExpectedSettings[0]);
  for (const ExpectedSetting& setting : kExpectedSettings) {
    if (read(setting) != ValueOf(setting, n)) return false;
  }
  return true;
}

// Whether every reader has taken at least kCopiesPerReader copies of an
// applied table (generation > 0): only then did the readers overlap the
// applies.
constexpr long kCopiesPerReader = 20;
bool EveryReaderCopied(const std::vector<std::atomic<long>>& copies) {
  for (const std::atomic<long>& count : copies) {
    if (count.load() < kCopiesPerReader) return false;
  }
  return true;
}

// The readers run before the first apply, and the appliers go on until
// every reader has copied applied tables.
TEST(OnlineConsistency, CopiesAndCellsNeverMixTwoTables) {
  ScopedLogLevel quiet(zaq::ZAQ_LOG_ERROR);
  COnlineClientConf conf;
  constexpr long kTablesPerApplier = 300;
  constexpr int kReaders = 3;
  std::vector<ConfTable> tables;
  for (long n = 1; n <= 2 * kTablesPerApplier; ++n) tables.push_back(TableNumber(n));

  std::atomic<bool> done{false};
  std::atomic<long> mixed{0};
  std::atomic<long> wentBack{0};
  std::vector<std::atomic<long>> copies(kReaders);  // of applied tables
  StartLine start(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      start.Arrive();
      long lastGeneration = 0;
      while (!done.load(std::memory_order_relaxed)) {
        const ovrel::COnlineSettings copy = conf.GetSettings();
        if (copy.m_nGeneration < lastGeneration) wentBack.fetch_add(1);
        lastGeneration = copy.m_nGeneration;
        const bool whole =
            FromOneTable([&](const ExpectedSetting& setting) { return copy.*setting.field; });
        if (copy.m_nGeneration > 0 && !whole) mixed.fetch_add(1);
        if (copy.m_nGeneration > 0) {
          copies[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  EXPECT_TRUE(start.WaitForAll()) << "the readers did not all start";
  // Applier a takes the odd table numbers, applier b the even ones, from
  // the first again when it has applied all of them.
  std::atomic<long> applied{0};
  const auto applier = [&](size_t first) {
    size_t index = first;
    RepeatUntil(
        kTablesPerApplier, [&] { return EveryReaderCopied(copies); },
        [&] {
          conf.SetOnlineClientConf(tables[index]);
          applied.fetch_add(1);
          index = (index + 2) % tables.size();
        });
  };
  std::thread a(applier, 0);
  std::thread b(applier, 1);
  a.join();
  b.join();
  done.store(true);
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(mixed.load(), 0) << "a copy mixed two tables";
  EXPECT_EQ(wentBack.load(), 0) << "the generation went back";
  EXPECT_TRUE(EveryReaderCopied(copies)) << "a reader copied no applied table";
  EXPECT_EQ(conf.GetGeneration(), applied.load());
  EXPECT_TRUE(FromOneTable([&](const ExpectedSetting& setting) {
    return (conf.*setting.cell).Get();
  })) << "the cells hold a mix of two tables";
}

// One applier applies table n as its n-th table: a copy that shows
// generation n must hold table n, not only thirty equal values (a
// generation counted before the apply claims the counter would show n with
// table n - 1). The readers run before the first apply, and the applier
// goes on until every reader has checked copies of applied tables.
TEST(OnlineConsistency, ACopyOfGenerationNHoldsTableN) {
  ScopedLogLevel quiet(zaq::ZAQ_LOG_ERROR);
  COnlineClientConf conf;
  constexpr long kTables = 2000;
  constexpr int kReaders = 3;
  std::vector<ConfTable> tables;
  for (long n = 1; n <= kTables; ++n) tables.push_back(TableNumber(n));
  std::atomic<bool> done{false};
  std::atomic<long> wrongTable{0};
  std::vector<std::atomic<long>> copies(kReaders);  // of applied tables
  StartLine start(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      start.Arrive();
      while (!done.load(std::memory_order_relaxed)) {
        const ovrel::COnlineSettings copy = conf.GetSettings();
        if (copy.m_nGeneration == 0) continue;
        copies[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
        if (copy.*kExpectedSettings[0].field != copy.m_nGeneration) wrongTable.fetch_add(1);
      }
    });
  }
  EXPECT_TRUE(start.WaitForAll()) << "the readers did not all start";
  // Table n for n beyond the prepared ones is made when it is applied.
  long n = 0;
  RepeatUntil(
      kTables, [&] { return EveryReaderCopied(copies); },
      [&] {
        ++n;
        conf.SetOnlineClientConf(n <= kTables ? tables[static_cast<size_t>(n - 1)]
                                              : TableNumber(n));
      });
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrongTable.load(), 0) << "a copy showed a generation with another table's values";
  EXPECT_TRUE(EveryReaderCopied(copies)) << "a reader copied no applied table";
}

// Runs body on the first call from the thread that notifies first; other
// calls (nested, or from other threads) return at once.
class OnceOnFirstThread : public IOnlineClientConfNotify {
 public:
  explicit OnceOnFirstThread(std::function<void()> body) : m_body(std::move(body)) {}
  void OnConfUpdate() override {
    if (!m_bEntered.exchange(true)) m_body();
  }

 private:
  std::function<void()> m_body;
  std::atomic<bool> m_bEntered{false};
};

class Silent : public IOnlineClientConfNotify {
 public:
  void OnConfUpdate() override { m_nCalls.fetch_add(1); }
  std::atomic<int> m_nCalls{0};
};

// Starts AddNotify(late) on its own thread and gives it time to wait for
// the lock that the notification in progress holds.
std::future<void> AddWhileNotifying(COnlineClientConf& conf, Silent* late) {
  auto adding = std::async(std::launch::async, [&conf, late] { conf.AddNotify(late); });
  std::this_thread::sleep_for(milliseconds(100));
  return adding;
}

// A notification in progress on one thread, and what its observer does
// inside while another thread waits in AddNotify.
struct NestingCase {
  const char* label;
  std::function<void(COnlineClientConf&)> notify;  // starts the notification
  std::function<void(COnlineClientConf&)> inside;  // the observer's action
  long generation;                                 // after both
};

class OnlineNesting : public testing::TestWithParam<NestingCase> {};

TEST_P(OnlineNesting, TheNotificationEndsAndTheWaitingAddThenCompletes) {
  const NestingCase& c = GetParam();
  ScopedLogLevel quiet(zaq::ZAQ_LOG_ERROR);
  COnlineClientConf conf;
  Silent late;
  std::future<void> adding;
  OnceOnFirstThread observer([&] {
    adding = AddWhileNotifying(conf, &late);
    c.inside(conf);
  });
  conf.AddNotify(&observer);
  auto notifying = std::async(std::launch::async, [&] { c.notify(conf); });
  RequireReady(notifying, "the notification waited for a waiting AddNotify");
  RequireReady(adding, "AddNotify never completed");
  EXPECT_EQ(conf.GetGeneration(), c.generation);
  conf.NotifyUpdate();
  EXPECT_EQ(late.m_nCalls.load(), 1);
  conf.RemoveNotify(&late);
  conf.RemoveNotify(&observer);
}

INSTANTIATE_TEST_SUITE_P(
    Observers, OnlineNesting,
    testing::Values(NestingCase{"NotifiesOnItsOwnThread",
                                [](COnlineClientConf& conf) { conf.NotifyUpdate(); },
                                [](COnlineClientConf& conf) { conf.NotifyUpdate(); }, 0},
                    NestingCase{"WaitsForAnotherThreadsApply",
                                [](COnlineClientConf& conf) {
                                  conf.SetOnlineClientConf({{"cpu", "41"}});
                                },
                                [](COnlineClientConf& conf) {
                                  auto second = std::async(std::launch::async, [&conf] {
                                    conf.SetOnlineClientConf({{"cpu", "42"}});
                                  });
                                  RequireReady(second,
                                               "the second apply waited for a waiting AddNotify");
                                },
                                2}),
    [](const testing::TestParamInfo<NestingCase>& row) { return row.param.label; });

}  // namespace
}  // namespace ovrel::test
