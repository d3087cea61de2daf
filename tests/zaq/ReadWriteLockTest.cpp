// SPDX-License-Identifier: Apache-2.0
// The read-write lock of both kinds under many threads: exclusion, writer
// preference or reader nesting, threads beyond the reader slots, threads
// that come and go (also in their last thread-exit destructors), several
// locks, and forks while other threads hold, nest and wait for locks. Every
// wait is a deadlock guard (the test fails instead of hanging), never a
// timing check.

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WritersFirstLock.h"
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
  bool carriedHold = false;  // readers take CSharedLockUtil, not CReadLockUtil
};

// Whether a reader of pair sees its halves differ, under the guard c names.
bool ReadsTorn(const ExclusionCase& c, GuardedPair& pair) {
  if (c.carriedHold) {
    zaq::CSharedLockUtil guard(&pair.lock);
    return pair.first != pair.second;
  }
  zaq::CReadLockUtil guard(&pair.lock);
  return pair.first != pair.second;
}

class ReadWriteLockExclusion : public testing::TestWithParam<ExclusionCase> {};

// Readers and writers spread over several locks: every reader sees each
// pair equal, and no writer's increment is lost. Every reader has read
// once before the first write, and the writers go on until readers read
// after the writes began.
TEST_P(ReadWriteLockExclusion, ReadersNeverSeeAHalfWrittenPairAndNoWriteIsLost) {
  const ExclusionCase& c = GetParam();
  constexpr int kWritesPerLock = 2000;
  std::vector<std::unique_ptr<GuardedPair>> pairs;
  for (int i = 0; i < c.locks; ++i) pairs.push_back(std::make_unique<GuardedPair>(c.kind));
  std::vector<std::atomic<long>> writes(static_cast<size_t>(c.locks));
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};
  ovrel::test::StartLine start(c.readers);

  std::vector<std::thread> readers;
  for (int r = 0; r < c.readers; ++r) {
    readers.emplace_back([&, r] {
      GuardedPair& pair = *pairs[static_cast<size_t>(r % c.locks)];
      for (bool first = true; first || !stop.load(std::memory_order_relaxed); first = false) {
        if (ReadsTorn(c, pair)) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
        if (first) start.Arrive();
      }
    });
  }
  const bool started = start.WaitForAll();
  const long readsBefore = reads.load();
  std::vector<std::thread> writers;
  for (int w = 0; w < 2 * c.locks; ++w) {
    writers.emplace_back([&, w] {
      const size_t index = static_cast<size_t>(w % c.locks);
      GuardedPair& pair = *pairs[index];
      ovrel::test::RepeatUntil(
          kWritesPerLock / 2, [&] { return reads.load() > readsBefore; },
          [&] {
            zaq::CWriteLockUtil guard(&pair.lock);
            ++pair.first;
            ++pair.second;
            writes[index].fetch_add(1, std::memory_order_relaxed);
          });
    });
  }
  for (std::thread& writer : writers) writer.join();
  const long readsDuringWrites = reads.load() - readsBefore;
  stop.store(true);
  for (std::thread& reader : readers) reader.join();

  EXPECT_TRUE(started) << "the readers did not all start";
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(readsDuringWrites, 0);
  for (size_t i = 0; i < pairs.size(); ++i) {
    zaq::CReadLockUtil guard(&pairs[i]->lock);
    EXPECT_GE(writes[i].load(), kWritesPerLock);
    EXPECT_EQ(pairs[i]->first, writes[i].load());
    EXPECT_EQ(pairs[i]->second, writes[i].load());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadWriteLockExclusion,
    testing::Values(ExclusionCase{"WritersFirstOneLock", Kind::kWritersFirst, 4, 1},
                    ExclusionCase{"WritersFirstBeyondTheSlots", Kind::kWritersFirst,
                                  static_cast<int>(zaq::CReadWriteLockUtil::kReaderSlots) + 16, 3},
                    ExclusionCase{"ReadersFirst", Kind::kReadersFirst, 4, 2},
                    ExclusionCase{"WritersFirstCarriedHold", Kind::kWritersFirst,
                                  static_cast<int>(zaq::CReadWriteLockUtil::kReaderSlots) + 16, 3,
                                  true},
                    ExclusionCase{"ReadersFirstCarriedHold", Kind::kReadersFirst, 4, 2, true}),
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

// --- fork() while other threads use the locks --------------------------------

// Runs body in a child forked now (other threads may run) and waits for it
// with a deadlock guard: a child still running after 20 s is killed (and
// one whose parent went first ends itself with SIGALRM). The child's exit
// code, or -1 when it hung or died.
int ForkAndWait(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    _exit(body());
  }
  if (child < 0) return -2;
  int status = 0;
  for (int ms = 0; ms < 20000; ++ms) {
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// Takes and releases both sides of lock; the child's check that nobody of
// the parent is left inside.
int UseBothSides(zaq::CReadWriteLockUtil& lock) {
  { zaq::CWriteLockUtil guard(&lock); }
  { zaq::CReadLockUtil guard(&lock); }
  return 0;
}

// Threads that take the shared side and hold it until destroyed: readers
// that are inside for certain when the test forks.
class ReadersInside {
 public:
  ReadersInside(zaq::CReadWriteLockUtil& lock, int count) {
    std::shared_future<void> release = m_release.get_future().share();
    for (int i = 0; i < count; ++i) {
      std::promise<void> inside;
      std::future<void> isInside = inside.get_future();
      m_threads.emplace_back([&lock, release, inside = std::move(inside)]() mutable {
        zaq::CReadLockUtil guard(&lock);
        inside.set_value();
        release.wait();
      });
      RequireReady(isInside, "a reader could not get in");
    }
  }
  ~ReadersInside() {
    m_release.set_value();
    for (std::thread& thread : m_threads) thread.join();
  }
  ReadersInside(const ReadersInside&) = delete;
  ReadersInside& operator=(const ReadersInside&) = delete;

 private:
  std::promise<void> m_release;
  std::vector<std::thread> m_threads;
};

// Threads that take a lock's sides in a loop until destroyed.
class Churn {
 public:
  Churn(zaq::CReadWriteLockUtil& lock, int readers, int writers) {
    for (int i = 0; i < readers + writers; ++i) {
      m_threads.emplace_back([this, &lock, write = i >= readers] {
        while (!m_bStop.load(std::memory_order_relaxed)) {
          if (write) {
            zaq::CWriteLockUtil guard(&lock);
          } else {
            zaq::CReadLockUtil guard(&lock);
          }
        }
      });
    }
  }
  ~Churn() {
    m_bStop.store(true);
    for (std::thread& thread : m_threads) thread.join();
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

 private:
  std::atomic<bool> m_bStop{false};
  std::vector<std::thread> m_threads;
};

struct HeldCase {
  const char* label;
  Kind kind;
  // Threads that take the write side in a loop. None for the writers-first
  // kind: a writer there drains the held readers, which wait for the test,
  // and the fork would rightly wait for that writer.
  int writers;
};

class ReadWriteLockForkWhileHeld : public testing::TestWithParam<HeldCase> {};

// Readers of the parent are inside at every fork (more than there are reader
// slots, so the shared slot counts too) while others come and go: the
// child's only thread takes the write side, so the child kept none of the
// parent's reader counts, and the fork itself never waited for the readers.
TEST_P(ReadWriteLockForkWhileHeld, TheChildTakesTheWriteSideTheParentsReadersHeld) {
  const HeldCase& c = GetParam();
  zaq::CReadWriteLockUtil lock(c.kind);
  Churn churn(lock, 2, c.writers);  // ends after the readers inside have left
  ReadersInside inside(lock, static_cast<int>(zaq::CReadWriteLockUtil::kReaderSlots) + 8);
  auto forks = std::async(std::launch::async, [&] {
    std::vector<int> codes;
    for (int i = 0; i < 20; ++i) codes.push_back(ForkAndWait([&] { return UseBothSides(lock); }));
    return codes;
  });
  RequireReady(forks, "a fork waited for the readers inside, or children hung");
  for (int code : forks.get()) EXPECT_EQ(code, 0) << "a child hung on the parent's readers";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadWriteLockForkWhileHeld,
                         testing::Values(HeldCase{"WritersFirst", Kind::kWritersFirst, 0},
                                         HeldCase{"ReadersFirst", Kind::kReadersFirst, 1}),
                         [](const testing::TestParamInfo<HeldCase>& row) {
                           return row.param.label;
                         });

// Takes outer's side, inner's side inside it, and leaves both.
void ReadInsideRead(zaq::CReadWriteLockUtil& outer, zaq::CReadWriteLockUtil& inner) {
  zaq::CReadLockUtil outerGuard(&outer);
  zaq::CReadLockUtil innerGuard(&inner);
}
void ReadInsideWrite(zaq::CReadWriteLockUtil& outer, zaq::CReadWriteLockUtil& inner) {
  zaq::CWriteLockUtil outerGuard(&outer);
  zaq::CReadLockUtil innerGuard(&inner);
}
void WriteInsideRead(zaq::CReadWriteLockUtil& outer, zaq::CReadWriteLockUtil& inner) {
  zaq::CReadLockUtil outerGuard(&outer);
  zaq::CWriteLockUtil innerGuard(&inner);
}

struct NestCase {
  const char* label;
  void (*nest)(zaq::CReadWriteLockUtil& outer, zaq::CReadWriteLockUtil& inner);
};

class ReadWriteLockForkWhileNested : public testing::TestWithParam<NestCase> {};

// Threads nest two writers-first locks (a host's lock held around a read of
// the library's, say; the inner one made last) while another thread forks
// 200 times: no fork waits for ever, and every child uses both locks.
TEST_P(ReadWriteLockForkWhileNested, ForksNeverDeadlockAndChildrenUseBothLocks) {
  const NestCase& c = GetParam();
  zaq::CReadWriteLockUtil outer(Kind::kWritersFirst);
  zaq::CReadWriteLockUtil inner(Kind::kWritersFirst);
  std::atomic<bool> stop{false};
  std::atomic<long> nests{0};
  constexpr int kNesting = 3;
  ovrel::test::StartLine start(kNesting);  // each has nested once
  std::vector<std::thread> nesting;
  for (int i = 0; i < kNesting; ++i) {
    nesting.emplace_back([&] {
      for (bool first = true; first || !stop.load(std::memory_order_relaxed); first = false) {
        c.nest(outer, inner);
        nests.fetch_add(1, std::memory_order_relaxed);
        if (first) start.Arrive();
        std::this_thread::yield();  // other work between two uses
      }
    });
  }
  EXPECT_TRUE(start.WaitForAll()) << "the nesting threads did not all start";
  constexpr int kForks = 200;
  std::vector<std::promise<int>> children(kForks);
  std::thread forking([&] {
    for (std::promise<int>& child : children) {
      child.set_value(ForkAndWait([&] { return UseBothSides(outer) + UseBothSides(inner); }));
    }
  });
  int failed = 0;
  for (std::promise<int>& child : children) {
    std::future<int> code = child.get_future();
    RequireReady(code, "a fork deadlocked with a thread that nests two locks");
    failed += code.get() != 0;
  }
  forking.join();
  stop.store(true);
  for (std::thread& thread : nesting) thread.join();
  EXPECT_EQ(failed, 0) << "children that hung or could not use a lock";
  EXPECT_GT(nests.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, ReadWriteLockForkWhileNested,
                         testing::Values(NestCase{"ReadInsideRead", ReadInsideRead},
                                         NestCase{"ReadInsideWrite", ReadInsideWrite},
                                         NestCase{"WriteInsideRead", WriteInsideRead}),
                         [](const testing::TestParamInfo<NestCase>& row) {
                           return row.param.label;
                         });

// Takes or leaves the shared side count times (nested holds, which the
// annotations cannot follow).
void HoldShared(zaq::CReadWriteLockUtil& lock, int count) ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < count; ++i) lock.ReadLock();
}
void ReleaseShared(zaq::CReadWriteLockUtil& lock, int count) ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < count; ++i) lock.ReadUnlock();
}

// The forking thread is inside a notification (two nested shared holds of a
// readers-first lock) while other threads hold it too: the child keeps its
// own two holds, nests a third, releases its two and then takes the write
// side, which none of the parent's other holders block.
TEST(ReadWriteLockFork, AChildForkedInsideANotificationKeepsOnlyItsOwnHolds) {
  zaq::CReadWriteLockUtil lock(Kind::kReadersFirst);
  ReadersInside inside(lock, 4);
  HoldShared(lock, 2);
  const int code = ForkAndWait([&] {
    TakeSharedOnce(lock);
    ReleaseShared(lock, 2);
    return UseBothSides(lock);
  });
  ReleaseShared(lock, 2);
  EXPECT_EQ(code, 0) << "the child hung: it kept other threads' holds, or lost its own";
}

// --- Reader slots -------------------------------------------------------------

// A key whose destructor runs in every round pthread allows, and takes a
// writers-first lock for the first time only in the last round, where
// pthread calls no destructor again. Deleted with the object.
class LastRoundLocker {
 public:
  explicit LastRoundLocker(zaq::CReadWriteLockUtil* lock) {
    s_pLock = lock;
    s_nLocks.store(0);
    EXPECT_EQ(pthread_key_create(&s_key, LockInLastRound), 0);
  }
  ~LastRoundLocker() {
    pthread_key_delete(s_key);
    s_pLock = nullptr;
  }
  LastRoundLocker(const LastRoundLocker&) = delete;
  LastRoundLocker& operator=(const LastRoundLocker&) = delete;

  // Runs a thread that only arms the key, and waits for it to end.
  static void RunThread() {
    std::thread([] {
      pthread_setspecific(s_key, reinterpret_cast<void*>(std::uintptr_t{1}));
    }).join();
  }
  // Locks taken in a last round so far.
  static int Locks() { return s_nLocks.load(); }

 private:
  static void LockInLastRound(void* round) {
    const auto value = reinterpret_cast<std::uintptr_t>(round);
    if (value < PTHREAD_DESTRUCTOR_ITERATIONS) {
      pthread_setspecific(s_key, reinterpret_cast<void*>(value + 1));
      return;
    }
    zaq::CReadLockUtil guard(s_pLock);
    s_nLocks.fetch_add(1);
  }

  static inline zaq::CReadWriteLockUtil* s_pLock = nullptr;
  static inline pthread_key_t s_key;
  static inline std::atomic<int> s_nLocks{0};
};

// Far more threads than slots take their first lock in the last round of
// their thread-exit destructors: none keeps a slot once it has ended, so a
// new thread still gets a slot of its own, and a writer finds no count
// left behind.
TEST(ReadWriteLockSlots, ThreadsWhoseFirstLockComesInTheirLastExitRoundFreeTheirSlot) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends its own state of a thread in the last destructor round";
#endif
  zaq::CReadWriteLockUtil lock(Kind::kWritersFirst);
  LastRoundLocker locker(&lock);
  const int threads = 2 * static_cast<int>(zaq::CReadWriteLockUtil::kReaderSlots) + 8;
  for (int i = 0; i < threads; ++i) LastRoundLocker::RunThread();
  EXPECT_EQ(LastRoundLocker::Locks(), threads);

  auto fresh = std::async(std::launch::async, [&] {
    zaq::CReadLockUtil guard(&lock);
    return zaq::detail::ReaderSlotOfThisThread();
  });
  RequireReady(fresh, "a new thread could not read");
  EXPECT_NE(fresh.get(), zaq::detail::kSharedReaderSlot) << "the ended threads kept every slot";
  auto writer = std::async(std::launch::async, [&] { zaq::CWriteLockUtil guard(&lock); });
  RequireReady(writer, "a reader count outlived its thread");
}

}  // namespace
