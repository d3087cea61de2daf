// SPDX-License-Identifier: Apache-2.0
// Readers and a waiter beside a publisher that publishes table after
// table: every copy is one whole table, and generations never go back.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LiveTestSupport.h"
#include "OnlineSettingsView.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "live/SettingsPublisher.h"

namespace ovrel::test {
namespace {

// Races three readers and one follower against a publisher that issues 20000 tables without a
// pause. The threads share one view, but each writes only its own log, which the test's thread
// examines after the joins. StartLine holds publishing back until all four have arrived, and a
// loop ends once its thread has seen generation 20000.
constexpr long kTables = 20000;
constexpr int kReaders = 3;

// What one reader saw; checked on the test's thread.
struct ReaderLog {
  long copies = 0;
  std::string firstFault;
};

// Keeps the first fault only, since later ones may merely follow from it. It needs no lock because
// a log has a single writer.
void Note(ReaderLog& log, const std::string& fault) {
  if (log.firstFault.empty()) log.firstFault = fault;
}

TEST(LiveConcurrencyTest, EveryCopyIsOneWholeTable) {
  ScopedTmpfsRunDir runDir;
  std::string why;
  std::unique_ptr<detail::CSettingsPublisher> publisher =
      detail::CSettingsPublisher::Start(NumberedTable(0, false), &why);
  ASSERT_NE(publisher, nullptr) << why;
  COnlineSettingsView view;
  ASSERT_TRUE(view.Open(&why)) << why;

  // Sized before the threads start: they hold references to its elements, which a later growth
  // would invalidate.
  std::vector<ReaderLog> logs(kReaders + 1);
  // Publishing starts once the readers and the follower run.
  StartLine start(kReaders + 1);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&view, &start, &log = logs[static_cast<std::size_t>(r)]] {
      long last = -1;
      start.Arrive();
      while (last < kTables) {
        COnlineLiveCopy copy{};
        std::string reason;
        if (!view.Read(&copy, &reason)) {
          Note(log, "read failed: " + reason);
          return;
        }
        ++log.copies;
        const std::string fault = CheckNumbered(copy);
        if (!fault.empty()) Note(log, fault);
        // An equal generation is fine here, as a reader that polls may copy the same table twice.
        // The follower below must see a greater one.
        if (copy.m_nGeneration < last) Note(log, "generation went back");
        last = copy.m_nGeneration;
      }
    });
  }
  // A follower's loop: wait, then read what changed.
  threads.emplace_back([&view, &start, &log = logs[kReaders]] {
    long seen = 0;
    start.Arrive();
    while (seen < kTables) {
      std::string reason;
      const EOnlineFollowResult result = view.WaitForChange(seen, 1000, &reason);
      if (result == EOnlineFollowResult::kTimedOut) continue;
      COnlineLiveCopy copy{};
      if (result != EOnlineFollowResult::kUpdated || !view.Read(&copy, &reason)) {
        Note(log, "wait or read failed: " + reason);
        return;
      }
      ++log.copies;
      if (copy.m_nGeneration <= seen) Note(log, "an update without a newer generation");
      const std::string fault = CheckNumbered(copy);
      if (!fault.empty()) Note(log, fault);
      // Tables may be skipped: after 5 the next copy can be 9, and the wait goes on from there.
      seen = copy.m_nGeneration;
    }
  });
  EXPECT_TRUE(start.WaitForAll()) << "the readers did not all start";
  for (long number = 1; number <= kTables; ++number) {
    publisher->Publish(NumberedTable(number, true));
  }
  for (std::thread& thread : threads) thread.join();
  for (const ReaderLog& log : logs) {
    EXPECT_EQ(log.firstFault, "");
    EXPECT_GT(log.copies, 0);
  }
  COnlineLiveCopy copy{};
  ASSERT_TRUE(view.Read(&copy, &why)) << why;
  // Table 0 came with the start and is not an apply, so the count equals the number of Publish
  // calls.
  EXPECT_EQ(copy.m_nApplyCount, kTables);
}

}  // namespace
}  // namespace ovrel::test
