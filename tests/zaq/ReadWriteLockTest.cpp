// SPDX-License-Identifier: Apache-2.0
// The read-write lock of both kinds under many threads: exclusion, writer
// preference or reader nesting, threads beyond the reader slots, threads
// that come and go, several locks, and a fork while threads hold the lock.
// Every wait is a deadlock guard (the test fails instead of hanging), never
// a timing check.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"
#include "zaq/ReadWriteLockUtil.h"

namespace {

using Kind = zaq::ZaqReadWriteLockKind;
using ovrel::test::RequireReady;

// Two values a writer changes together; a reader that sees them differ was
// inside with a writer.
struct GuardedPair {
  zaq::CReadWriteLockUtil lock;
  long first = 0;   // guarded by lock
  long second = 0;  // guarded by lock

  explicit GuardedPair(Kind kind) : lock(kind) {}
};

struct ExclusionCase {
  const char* label;
  Kind kind;
  int readers;  // reader threads, spread over the locks
  int locks;
};

class ReadWriteLockExclusion : public testing::TestWithParam<ExclusionCase> {};

// Readers and writers spread over several locks: every reader sees each
// pair equal, and no writer's increment is lost.
TEST_P(ReadWriteLockExclusion, ReadersNeverSeeAHalfWrittenPairAndNoWriteIsLost) {
  const ExclusionCase& c = GetParam();
  constexpr int kWritesPerLock = 2000;
  std::vector<std::unique_ptr<GuardedPair>> pairs;
  for (int i = 0; i < c.locks; ++i) pairs.push_back(std::make_unique<GuardedPair>(c.kind));
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < c.readers; ++r) {
    readers.emplace_back([&, r] {
      GuardedPair& pair = *pairs[static_cast<size_t>(r % c.locks)];
      while (!stop.load(std::memory_order_relaxed)) {
        zaq::CReadLockUtil guard(&pair.lock);
        if (pair.first != pair.second) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2 * c.locks; ++w) {
    writers.emplace_back([&, w] {
      GuardedPair& pair = *pairs[static_cast<size_t>(w % c.locks)];
      for (int n = 0; n < kWritesPerLock / 2; ++n) {
        zaq::CWriteLockUtil guard(&pair.lock);
        ++pair.first;
        ++pair.second;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  stop.store(true);
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  for (const auto& pair : pairs) {
    zaq::CReadLockUtil guard(&pair->lock);
    EXPECT_EQ(pair->first, kWritesPerLock);
    EXPECT_EQ(pair->second, kWritesPerLock);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadWriteLockExclusion,
    testing::Values(ExclusionCase{"WritersFirstOneLock", Kind::kWritersFirst, 4, 1},
                    ExclusionCase{"WritersFirstBeyondTheSlots", Kind::kWritersFirst,
                                  static_cast<int>(zaq::CReadWriteLockUtil::kReaderSlots) + 16, 3},
                    ExclusionCase{"ReadersFirst", Kind::kReadersFirst, 4, 2}),
    [](const testing::TestParamInfo<ExclusionCase>& row) { return row.param.label; });

// Waits until the writer thread is about to take the lock, and gives it
// time to start waiting (a late writer only weakens the test).
void WaitUntilWriterWaits(std::atomic<bool>& writerStarted) {
  while (!writerStarted.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Takes and releases the shared side (here also where the caller holds it,
// which the annotations cannot follow within one function).
void TakeSharedOnce(zaq::CReadWriteLockUtil& lock) { zaq::CReadLockUtil guard(&lock); }

TEST(ReadWriteLockOrder, WritersFirstQueuesNewReadersBehindAWaitingWriter) {
  zaq::CReadWriteLockUtil lock(Kind::kWritersFirst);
  std::atomic<int> order{0};
  std::atomic<bool> writerStarted{false};
  lock.ReadLock();
  auto writer = std::async(std::launch::async, [&] {
    writerStarted.store(true);
    zaq::CWriteLockUtil guard(&lock);
    return order.fetch_add(1);
  });
  WaitUntilWriterWaits(writerStarted);
  auto lateReader = std::async(std::launch::async, [&] {
    zaq::CReadLockUtil guard(&lock);
    return order.fetch_add(1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lock.ReadUnlock();
  RequireReady(writer, "the writer never got in");
  RequireReady(lateReader, "the late reader never got in");
  EXPECT_EQ(writer.get(), 0) << "the late reader overtook the waiting writer";
  EXPECT_EQ(lateReader.get(), 1);
}

TEST(ReadWriteLockOrder, ReadersFirstLetsAHolderNestWhileAWriterWaits) {
  zaq::CReadWriteLockUtil lock(Kind::kReadersFirst);
  std::atomic<bool> writerStarted{false};
  std::atomic<bool> writerInside{false};
  lock.ReadLock();
  auto writer = std::async(std::launch::async, [&] {
    writerStarted.store(true);
    zaq::CWriteLockUtil guard(&lock);
    writerInside.store(true);
  });
  WaitUntilWriterWaits(writerStarted);
  // Nested on this thread, and on another thread this one waits for.
  auto nested = std::async(std::launch::async, [&] {
    TakeSharedOnce(lock);
    return true;
  });
  RequireReady(nested, "a reader waited for a writer that only waits");
  TakeSharedOnce(lock);
  EXPECT_FALSE(writerInside.load());
  lock.ReadUnlock();
  RequireReady(writer, "the writer never got in");
  EXPECT_TRUE(writerInside.load());
}

// Threads that take the lock once and end, in waves well beyond the slot
// count, while a writer keeps going: released slots are handed on, and no
// count of an ended thread is left behind to block the writer.
TEST(ReadWriteLockThreads, ShortLivedThreadsLeaveNothingBehind) {
  GuardedPair pair(Kind::kWritersFirst);
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::thread writer([&] {
    while (!stop.load()) {
      zaq::CWriteLockUtil guard(&pair.lock);
      ++pair.first;
      ++pair.second;
    }
  });
  for (int wave = 0; wave < 8; ++wave) {
    std::vector<std::thread> wave_threads;
    for (int i = 0; i < 24; ++i) {
      wave_threads.emplace_back([&] {
        zaq::CReadLockUtil guard(&pair.lock);
        if (pair.first != pair.second) torn.fetch_add(1);
      });
    }
    for (std::thread& thread : wave_threads) thread.join();
  }
  stop.store(true);
  writer.join();
  auto last = std::async(std::launch::async, [&] { zaq::CWriteLockUtil guard(&pair.lock); });
  RequireReady(last, "a reader count outlived its thread");
  EXPECT_EQ(torn.load(), 0);
}

// A fork while other threads read and write: the child's only thread can
// take both sides of the lock.
TEST(ReadWriteLockFork, TheChildCanUseALockOtherThreadsHeldAtTheFork) {
  GuardedPair pair(Kind::kWritersFirst);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (i == 0) {
          zaq::CWriteLockUtil guard(&pair.lock);
          ++pair.first;
          ++pair.second;
        } else {
          zaq::CReadLockUtil guard(&pair.lock);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);  // a lock left held ends the child with SIGALRM
    int code = 0;
    {
      zaq::CWriteLockUtil guard(&pair.lock);
      code = pair.first == pair.second ? 0 : 2;
      ++pair.first;
      ++pair.second;
    }
    { zaq::CReadLockUtil guard(&pair.lock); }
    { zaq::CWriteLockUtil guard(&pair.lock); }
    _exit(code);
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  ASSERT_GT(child, 0) << "fork failed";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw a half-written pair";
}

}  // namespace
