// SPDX-License-Identifier: Apache-2.0
// Format version 2 of the live view: revisions, the history ring (whole
// entries under a running publisher, compaction, the entry written before
// the flip), the leftover view and its ring carried over, the version
// refusal, and the wakes: none while nobody sleeps, a tree that reaches
// every sleeper, and a flood of empty wakes rate-limited.

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InstallLayout.h"
#include "LiveTestSupport.h"
#include "OnlineSettingsView.h"
#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "live/SettingsPublisher.h"
#include "live/SettingsViewFormat.h"

namespace ovrel::test {
namespace {

using detail::CLeftoverView;
using detail::CPublishedTable;
using detail::CSettingsPublisher;
using detail::CViewFile;
using ::testing::HasSubstr;

// Drives a publisher of the live view and checks what readers, successors and sleeping followers
// get from it. Table N holds the value N in every setting and has revision N, so CheckEntry can
// work out a whole history entry from its number. Start places the first table and PublishApplies
// adds applies to it; a publisher is destroyed before its successor starts, which leaves its view
// behind to be found. For the wakes, FutexLayer records the libraries' futex calls, while
// LiveWords looks straight into the mapped view.
class LiveHistoryTest : public ::testing::Test {
 protected:
  // The table given here becomes a first-table entry, with apply count 0 and no changes, unlike
  // those that PublishApplies adds. When leftover is given, it receives what the start found of an
  // earlier view.
  std::unique_ptr<CSettingsPublisher> Start(long number, CLeftoverView* leftover = nullptr) {
    std::string why;
    std::unique_ptr<CSettingsPublisher> publisher =
        CSettingsPublisher::Start(NumberedTable(number, false), leftover, &why);
    EXPECT_NE(publisher, nullptr) << why;
    return publisher;
  }

  // Publishes the applies first..last (table N at revision N).
  static void PublishApplies(CSettingsPublisher& publisher, long first, long last) {
    // first has to be one above the last published number, because CheckEntry expects old values
    // of number - 1: after Start(5) the applies begin at 6.
    for (long number = first; number <= last; ++number) {
      publisher.Publish(NumberedTable(number, true));
    }
  }

  // Made anew for each test, and it outlives the publishers and views, which are locals of the
  // test bodies.
  ScopedTmpfsRunDir m_runDir;
};

// Empty when entry is table number's apply (every setting from number - 1
// to number) or, with first, a first table (no changes).
std::string CheckEntry(const COnlineHistoryEntry& entry, long number, bool first) {
  if (entry.m_nRevision != number) return "revision " + std::to_string(entry.m_nRevision);
  if (first) return entry.m_nChangeCount == 0 ? "" : "a first table with changes";
  // Consecutive tables differ in every setting, so an apply has to list them all.
  if (entry.m_nChangeCount != static_cast<int>(kOnlineSettingCount)) {
    return std::to_string(entry.m_nChangeCount) + " changes";
  }
  for (int c = 0; c < entry.m_nChangeCount; ++c) {
    const COnlineHistoryChange& change = entry.m_changes[c];
    // Changes stand in the order of the settings. Revision 7 must read 6 -> 7 throughout; a slot
    // half overwritten by another entry would show a different pair somewhere.
    if (change.m_nSetting != c || change.m_nOldValue != number - 1 ||
        change.m_nNewValue != number || change.m_eOutcome != EOnlineLiveOutcome::kApplied) {
      return "change " + std::to_string(c) + " of revision " + std::to_string(number) +
             " is mixed: " + std::to_string(change.m_nOldValue) + " -> " +
             std::to_string(change.m_nNewValue);
    }
  }
  return "";
}

TEST_F(LiveHistoryTest, RevisionsAndHistoryRoundTrip) {
  std::unique_ptr<CSettingsPublisher> publisher = Start(5);
  PublishApplies(*publisher, 6, 8);
  COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  COnlineLiveCopy live{};
  COnlineLiveRevision revision{};
  ASSERT_TRUE(view.Read(&live, &revision, &why)) << why;
  EXPECT_EQ(CheckNumbered(live), "");
  EXPECT_EQ(revision.m_nRevision, 8);
  EXPECT_EQ(revision.m_nOldestRevision, 5);

  std::vector<COnlineHistoryEntry> history;
  // The argument is the last revision already known, so 4 asks for 5 and later: 5, 6, 7 and 8.
  ASSERT_EQ(view.ReadHistory(4, &history, &why), EOnlineHistoryResult::kComplete) << why;
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(CheckEntry(history[0], 5, true), "");
  EXPECT_EQ(history[0].m_nApplyCount, 0);
  for (long number = 6; number <= 8; ++number) {
    const COnlineHistoryEntry& entry = history[static_cast<size_t>(number - 5)];
    EXPECT_EQ(CheckEntry(entry, number, false), "");
    // The first table, 5, counts as no apply, so revision 8 is the third.
    EXPECT_EQ(entry.m_nApplyCount, number - 5);
    EXPECT_GT(entry.m_nUnixNs, 0);
  }
  // The newest entry and the current copy describe the same apply and have to carry the same time.
  EXPECT_EQ(history[3].m_nUnixNs, live.m_nLastApplyUnixNs);
  // Revisions 1 to 4 were never in this ring.
  EXPECT_EQ(view.ReadHistory(0, &history, &why), EOnlineHistoryResult::kCompacted);
  EXPECT_EQ(history.size(), 4u);
  // Nothing is newer than 8. That is a complete answer with no entries, not a failure.
  EXPECT_EQ(view.ReadHistory(8, &history, &why), EOnlineHistoryResult::kComplete);
  EXPECT_TRUE(history.empty());
  COnlineSettingsView closed;
  EXPECT_EQ(closed.ReadHistory(0, &history, &why), EOnlineHistoryResult::kFailed);
  EXPECT_THAT(why, HasSubstr("not open"));
}

TEST_F(LiveHistoryTest, AnOldRingIsCompactedToItsLast64Entries) {
  std::unique_ptr<CSettingsPublisher> publisher = Start(1);
  PublishApplies(*publisher, 2, 200);
  COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  std::vector<COnlineHistoryEntry> history;
  // Of 200 revisions the last 64 remain, from 200 - 64 + 1 = 137. A reader that knows 10 has lost
  // 11 to 136, and is told so along with the entries that are left.
  ASSERT_EQ(view.ReadHistory(10, &history, &why), EOnlineHistoryResult::kCompacted) << why;
  ASSERT_EQ(history.size(), static_cast<size_t>(kOnlineHistoryDepth));
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(CheckEntry(history[i], 137 + static_cast<long>(i), false), "");
  }
  // The boundary: after 136 the next revision is 137, the oldest one kept, so nothing is missing.
  ASSERT_EQ(view.ReadHistory(136, &history, &why), EOnlineHistoryResult::kComplete) << why;
  EXPECT_EQ(history.size(), static_cast<size_t>(kOnlineHistoryDepth));
  ASSERT_EQ(view.ReadHistory(190, &history, &why), EOnlineHistoryResult::kComplete) << why;
  EXPECT_EQ(history.size(), 10u);
  COnlineLiveCopy live{};
  COnlineLiveRevision revision{};
  ASSERT_TRUE(view.Read(&live, &revision, &why)) << why;
  EXPECT_EQ(revision.m_nOldestRevision, 137);
}

TEST_F(LiveHistoryTest, TheLeftoverViewIsReadAndItsRingCarriedOver) {
  {
    // The block ends the publisher's life, and its view stays in the run directory as the
    // leftover.
    std::unique_ptr<CSettingsPublisher> first = Start(1);
    PublishApplies(*first, 2, 100);
  }
  CLeftoverView leftover;
  std::string why;
  ASSERT_TRUE(detail::ReadLeftoverView(&leftover, &why)) << why;
  EXPECT_TRUE(leftover.m_bThisBoot);
  EXPECT_EQ(leftover.m_nRevision, 100);
  EXPECT_EQ(leftover.m_nGeneration, 100);
  for (size_t row = 0; row < kOnlineSettingCount; ++row) {
    EXPECT_TRUE(leftover.m_inView[row]);
    EXPECT_EQ(leftover.m_values[row], 100);
  }
  ASSERT_EQ(leftover.m_history.size(), static_cast<size_t>(kOnlineHistoryDepth));
  // 100 - 64 + 1 = 37.
  EXPECT_EQ(leftover.m_history.front().m_nRevision, 37);

  CLeftoverView found;
  std::unique_ptr<CSettingsPublisher> successor = Start(101, &found);
  EXPECT_TRUE(found.m_bThisBoot);
  EXPECT_EQ(found.m_nRevision, 100);
  PublishApplies(*successor, 102, 102);
  COnlineSettingsView view;
  ASSERT_TRUE(view.Open(&why)) << why;
  std::vector<COnlineHistoryEntry> history;
  // 38 to 100 carried over (37's slot is 101's), then 101 and 102.
  ASSERT_EQ(view.ReadHistory(37, &history, &why), EOnlineHistoryResult::kCompacted) << why;
  ASSERT_EQ(history.size(), static_cast<size_t>(kOnlineHistoryDepth));
  for (size_t i = 0; i < history.size(); ++i) {
    // Revision 102 took the slot of 38, which is 64 lower, so the ring now runs from 39 to 102.
    // The read after 37 misses 38 and is therefore compacted.
    const long number = 39 + static_cast<long>(i);
    // 101 was the successor's first table, so its entry has no changes although older entries
    // precede it.
    EXPECT_EQ(CheckEntry(history[i], number, number == 101), "");
  }
  successor.reset();

  // A view of another boot is found, but nothing of it counts.
  std::string bytes = ReadFile(detail::SettingsViewFile());
  // Overwrites the 36 characters of the boot id in place, so nothing else in the file changes or
  // moves.
  std::memset(&bytes[offsetof(detail::CViewHeader, m_szBootId)], 'f', 36);
  WriteFile(detail::SettingsViewFile(), bytes);
  // Another boot is no error: the read succeeds, and m_bThisBoot tells the caller that the rest is
  // empty.
  ASSERT_TRUE(detail::ReadLeftoverView(&leftover, &why)) << why;
  EXPECT_FALSE(leftover.m_bThisBoot);
  EXPECT_EQ(leftover.m_nRevision, 0);
  EXPECT_TRUE(leftover.m_history.empty());
  std::unique_ptr<CSettingsPublisher> afterReboot = Start(1, &found);
  EXPECT_FALSE(found.m_bThisBoot);
  ASSERT_TRUE(view.Open(&why)) << why;
  // Had the old ring been carried over, entries up to 100 would be here. The complete history from
  // 0 is the single first table.
  ASSERT_EQ(view.ReadHistory(0, &history, &why), EOnlineHistoryResult::kComplete) << why;
  EXPECT_EQ(history.size(), 1u);
}

TEST_F(LiveHistoryTest, AViewOfFormatVersion1IsRefusedByItsVersion) {
  Start(1).reset();
  std::string bytes = ReadFile(detail::SettingsViewFile());
  // A 3.0 view: version 1, 4928 bytes.
  bytes.resize(4928);
  const std::uint32_t version = 1;
  std::memcpy(&bytes[offsetof(detail::CViewHeader, m_nFormatVersion)], &version, sizeof version);
  // The size field agrees with the shortened file, so that the version is what both readers name
  // in their refusal.
  const std::uint32_t size = 4928;
  std::memcpy(&bytes[offsetof(detail::CViewHeader, m_nSize)], &size, sizeof size);
  WriteFile(detail::SettingsViewFile(), bytes);
  COnlineSettingsView view;
  std::string why;
  EXPECT_FALSE(view.Open(&why));
  EXPECT_THAT(why, HasSubstr("format version 1, not 2"));
  CLeftoverView leftover;
  EXPECT_FALSE(detail::ReadLeftoverView(&leftover, &why));
  EXPECT_THAT(why, HasSubstr("format version 1, not 2"));
}

// Counts the futex calls of the libraries, and may end waits only by a
// wake (no timeout), so that a follower woken by its slice is not taken
// for one the tree reached.
class FutexLayer : public SystemCallLayer {
 public:
  // Notes the wakes, can remove the timeout of waits, and passes every call on to the real one.
  // Several threads come through here, so the list is guarded by a mutex, which is released before
  // a wait can block.
  long Futex(std::uint32_t* word, int operation, std::uint32_t value, const timespec* timeout,
             std::uint32_t bitset) override {
    // Drops the flag bits from the operation, so that a command is recognised with or without
    // them.
    const int command = operation & FUTEX_CMD_MASK;
    if (command == FUTEX_WAKE || command == FUTEX_WAKE_BITSET) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The thread tells the publisher's own wakes from those that woken followers make.
      m_wakes.push_back({std::this_thread::get_id(), value});
    }
    if (m_bUntimedWaits && (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET)) {
      // A null timeout waits without limit, so a test that sets this has to release its followers
      // by a wake.
      timeout = nullptr;
    }
    return SystemCallLayer::Futex(word, operation, value, timeout, bitset);
  }

  int NanoSleep(const timespec* duration, timespec* remaining) override {
    m_nSleeps.fetch_add(1);
    return SystemCallLayer::NanoSleep(duration, remaining);
  }

  struct Wake {
    std::thread::id m_thread;
    std::uint32_t m_nCount;
  };
  std::vector<Wake> Wakes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wakes;
  }

  // A plain bool, so it is to be set before the threads that wait are started.
  bool m_bUntimedWaits = false;
  std::atomic<int> m_nSleeps{0};

 private:
  std::mutex m_mutex;
  std::vector<Wake> m_wakes;
};

// The view's live words as a test process sees them (read-only).
class LiveWords {
 public:
  // Maps the view that is in place now, so a publisher must have started before. The mapping
  // outlasts the close. A failed open makes mmap fail as well and leaves the pointer null; the
  // other methods use it unchecked, so tests ask Mapped first.
  LiveWords() {
    const int fd = open(detail::SettingsViewFile().c_str(), O_RDONLY);
    void* address = mmap(nullptr, sizeof(CViewFile), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (address != MAP_FAILED) m_pView = static_cast<CViewFile*>(address);
  }
  ~LiveWords() {
    if (m_pView != nullptr) munmap(m_pView, sizeof(CViewFile));
  }
  std::uint32_t Sleepers() const { return m_pView->m_live.m_nSleepers.load(); }
  std::int64_t HistoryLatest() const { return m_pView->m_live.m_nHistoryLatest.load(); }
  // A FUTEX_WAKE of every waiter, as any process that reads the view may
  // make one; past the test's layer.
  void WakeAll() const {
    // The operation has no private flag: the followers sleep on other mappings of the same file,
    // and only a shared wake reaches those.
    syscall(SYS_futex, &m_pView->m_live.m_nFutexWord, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr,
            FUTEX_BITSET_MATCH_ANY);
  }
  bool Mapped() const { return m_pView != nullptr; }

 private:
  CViewFile* m_pView = nullptr;
};

// Under a publisher at full speed: every entry read is whole, and the
// revision a reader finds in the current copy is in the ring already.
TEST_F(LiveHistoryTest, EntriesAreWholeAndWrittenBeforeTheFlip) {
  std::unique_ptr<CSettingsPublisher> publisher = Start(1);
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::string failure;
  LiveWords words;
  ASSERT_TRUE(words.Mapped());
  std::thread reader([&] {
    COnlineSettingsView view;
    std::string why;
    if (!view.Open(&why)) {
      failure = why;
      return;
    }
    std::vector<COnlineHistoryEntry> history;
    while (!done.load()) {
      COnlineLiveCopy live{};
      COnlineLiveRevision revision{};
      if (!view.Read(&live, &revision, &why)) {
        failure = why;
        return;
      }
      // At once after the copy, the newest entry is at least its revision.
      const std::int64_t latest = words.HistoryLatest();
      // The ring's newest revision is loaded after the copy was taken. If the entry is written
      // before the flip, it can only be equal or newer by now; a copy of 50 beside a newest entry
      // of 49 would mean the flip came first.
      if (latest < revision.m_nRevision) {
        failure = "the copy shows revision " + std::to_string(revision.m_nRevision) +
                  " before the ring's newest entry " + std::to_string(latest);
        return;
      }
      // Asking after R - 1 makes R itself the first entry wanted.
      if (view.ReadHistory(revision.m_nRevision - 1, &history, &why) ==
          EOnlineHistoryResult::kFailed) {
        failure = why;
        return;
      }
      // The ring holds R (or, when 64 publications passed meanwhile, it
      // says it was compacted and holds newer ones).
      if (history.empty() || history.front().m_nRevision < revision.m_nRevision) {
        failure = "revision " + std::to_string(revision.m_nRevision) + " is not in the ring";
        return;
      }
      // The whole ring, whose oldest entries the publisher overwrites
      // meanwhile.
      if (view.ReadHistory(0, &history, &why) == EOnlineHistoryResult::kFailed) {
        failure = why;
        return;
      }
      for (const COnlineHistoryEntry& entry : history) {
        // Only revision 1 came from the start; every later one is an apply with changes.
        const std::string wrong = CheckEntry(entry, entry.m_nRevision, entry.m_nRevision == 1);
        if (!wrong.empty()) {
          failure = wrong;
          return;
        }
      }
      reads.fetch_add(1);
    }
  });
  long number = 2;
  // Until the reader made enough reads while the publisher ran (bounded).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Bounded by the reader's progress and not by a number of tables, so that the reads overlap with
  // publishing however the threads are scheduled.
  while (reads.load() < 2000 && failure.empty() && std::chrono::steady_clock::now() < until) {
    publisher->Publish(NumberedTable(number++, true));
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_GE(reads.load(), 2000);
  // More than 64 publications mean that the ring wrapped, so entries were overwritten during the
  // test.
  EXPECT_GT(number, 100);
}

TEST_F(LiveHistoryTest, NoWakeIsMadeWhileNobodySleeps) {
  std::unique_ptr<CSettingsPublisher> publisher = Start(1);
  COnlineSettingsView view;  // a reader, not asleep
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  // Put in place after the start and the open, so that only the calls made from the publications
  // on are recorded.
  FutexLayer layer;
  PublishApplies(*publisher, 2, 50);
  EXPECT_TRUE(layer.Wakes().empty()) << layer.Wakes().size() << " wakes";
}

TEST_F(LiveHistoryTest, TheTreeOfWakesReachesEverySleepingFollower) {
  std::unique_ptr<CSettingsPublisher> publisher = Start(1);
  LiveWords words;
  ASSERT_TRUE(words.Mapped());
  constexpr int kFollowers = 12;
  FutexLayer layer;
  // Without timeouts a follower can leave its sleep only through a wake, so one that the tree
  // missed stays asleep and is not counted.
  layer.m_bUntimedWaits = true;
  std::atomic<bool> stop{false};
  std::atomic<int> updated{0};
  std::vector<std::unique_ptr<COnlineSettingsView>> views;
  for (int i = 0; i < kFollowers; ++i) {
    views.push_back(std::make_unique<COnlineSettingsView>());
    std::string why;
    // Opened on the test's thread before any follower exists, so a failure here can end the test
    // without threads left to join.
    ASSERT_TRUE(views.back()->Open(&why)) << why;
  }
  std::vector<std::thread> followers;
  for (int i = 0; i < kFollowers; ++i) {
    followers.emplace_back([&, i] {
      std::string why;
      if (views[static_cast<size_t>(i)]->WaitForRevision(1, 60000, &stop, &why) ==
          EOnlineFollowResult::kUpdated) {
        updated.fetch_add(1);
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Publishing has to wait until all are asleep: a follower that came late would see revision 2 at
  // once and be counted without a wake.
  while (words.Sleepers() < kFollowers && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(words.Sleepers(), static_cast<std::uint32_t>(kFollowers));
  publisher->Publish(NumberedTable(2, true));
  while (updated.load() < kFollowers && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Taken before the release below, since followers woken by WakeAll would find the new revision
  // too and raise the count.
  const int reached = updated.load();
  stop.store(true);
  words.WakeAll();  // releases any follower the tree missed
  for (std::thread& follower : followers) follower.join();
  EXPECT_EQ(reached, kFollowers);
  const std::vector<FutexLayer::Wake> wakes = layer.Wakes();
  int publisherWakes = 0;
  for (const FutexLayer::Wake& wake : wakes) {
    // Followers pass wakes on from their own threads; the limits here are for the publisher, which
    // runs on this one.
    if (wake.m_thread != std::this_thread::get_id()) continue;
    ++publisherWakes;
    EXPECT_LE(wake.m_nCount, static_cast<std::uint32_t>(detail::kViewWakeFanout));
  }
  // A publication costs the publisher one wake call, of at most kViewWakeFanout sleepers. Whoever
  // that leaves asleep has to be woken by other followers.
  EXPECT_EQ(publisherWakes, 1);
  EXPECT_EQ(words.Sleepers(), 0u);
}

TEST_F(LiveHistoryTest, AFloodOfEmptyWakesPausesTheFollower) {
  std::unique_ptr<CSettingsPublisher> publisher = Start(1);
  LiveWords words;
  ASSERT_TRUE(words.Mapped());
  COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  FutexLayer layer;
  std::atomic<bool> stop{false};
  // Starts as a value other than the expected kStopped, so the final check needs a real return
  // from the wait.
  EOnlineFollowResult result = EOnlineFollowResult::kFailed;
  std::thread follower([&] {
    std::string reason;
    result = view.WaitForRevision(1, 60000, &stop, &reason);
  });
  // Wakes flat out until the follower paused (bounded).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Nothing is published, so the revision stays at 1 and each of these wakes is empty. The
  // follower's pause shows as a NanoSleep call in the layer.
  while (layer.m_nSleeps.load() == 0 && std::chrono::steady_clock::now() < until) {
    words.WakeAll();
  }
  // The flag is set before the wake: a follower woken first could find no reason to stop and go
  // back to sleep.
  stop.store(true);
  words.WakeAll();
  follower.join();
  EXPECT_GE(layer.m_nSleeps.load(), 1);
  EXPECT_EQ(result, EOnlineFollowResult::kStopped);
}

}  // namespace
}  // namespace ovrel::test
