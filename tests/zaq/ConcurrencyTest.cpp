// SPDX-License-Identifier: Apache-2.0
// The locks and the logger under several threads. The waits below are
// deadlock guards (the test fails instead of hanging), never timing checks.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"

namespace {

using std::chrono::seconds;

constexpr auto kDeadlockGuard = seconds(10);

// Waits until the flag is set or the deadlock guard runs out.
class Latch {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_set = true;
    }
    m_cv.notify_all();
  }
  bool WaitWithGuard() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kDeadlockGuard, [this] { return m_set; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;  // guarded by m_mutex
};

TEST(ReadWriteLock, AWriterGetsInWhileReadersKeepTheSharedSideTaken) {
  constexpr int kReaders = 4;
  zaq::CReadWriteLockUtil lock;
  std::atomic<bool> stop{false};
  std::atomic<int> readersInside{0};
  std::atomic<bool> writerInside{false};
  std::atomic<int> violations{0};
  std::atomic<bool> overlapSeen{false};
  Latch readersOverlap;

  // Each reader takes the shared side again as soon as it lets it go, and
  // holds it long enough that the readers overlap: the shared side is never
  // free while they run.
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        zaq::CReadLockUtil guard(&lock);
        if (writerInside.load()) ++violations;
        if (readersInside.fetch_add(1) > 0 && !overlapSeen.exchange(true)) {
          readersOverlap.Set();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        readersInside.fetch_sub(1);
      }
    });
  }
  const bool overlapped = readersOverlap.WaitWithGuard();

  Latch writerDone;
  std::thread writer([&] {
    zaq::CWriteLockUtil guard(&lock);
    writerInside.store(true);
    if (readersInside.load() != 0) ++violations;
    writerInside.store(false);
    writerDone.Set();
  });
  const bool writerGotIn = writerDone.WaitWithGuard();

  // Stopping the readers lets a starved writer through, so every thread ends.
  stop.store(true);
  writer.join();
  for (std::thread& reader : readers) reader.join();

  EXPECT_TRUE(overlapped) << "the readers never held the shared side together";
  EXPECT_TRUE(writerGotIn) << "the writer was starved by the readers";
  EXPECT_EQ(violations.load(), 0) << "readers and the writer were inside together";
}

TEST(MutexLock, TheGuardMakesIncrementsExclusive) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  zaq::CMutexUtil mutex;
  long counter = 0;  // guarded by mutex
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kIncrements; ++n) {
        zaq::CMutexLockUtil guard(&mutex);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kIncrements);
}

TEST(Guards, AnExceptionReleasesTheLock) {
  zaq::CMutexUtil mutex;
  zaq::CReadWriteLockUtil rwlock;
  const auto throwUnder = [](auto makeGuard) {
    try {
      const auto guard = makeGuard();
      throw std::runtime_error("inside the critical section");
    } catch (const std::runtime_error&) {
    }
  };
  throwUnder([&] { return std::make_unique<zaq::CMutexLockUtil>(&mutex); });
  throwUnder([&] { return std::make_unique<zaq::CWriteLockUtil>(&rwlock); });
  throwUnder([&] { return std::make_unique<zaq::CReadLockUtil>(&rwlock); });

  // Taking each lock exclusively again would block on a lock left held; the
  // alarm then ends the test process.
  alarm(20);
  { zaq::CMutexLockUtil guard(&mutex); }
  { zaq::CWriteLockUtil guard(&rwlock); }
  alarm(0);
}

TEST(LogMessage, MessagesReachExactlyOneSinkWhileSinksAreSwapped) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 2000;
  std::atomic<int> toFirst{0};
  std::atomic<int> toSecond{0};
  const zaq::LogSink first = [&](const zaq::LogRecord&) { ++toFirst; };
  const zaq::LogSink second = [&](const zaq::LogRecord&) { ++toSecond; };
  zaq::CLogMessage::SetSink(first);

  std::atomic<bool> logging{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kMessages; ++n) {
        zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_INFO, "Unit", __LINE__,
                                             "thread %d message %d", i, n);
      }
    });
  }
  std::thread swapper([&] {
    for (int n = 0; logging.load(); ++n) {
      zaq::CLogMessage::SetSink(n % 2 == 0 ? second : first);
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();
  logging.store(false);
  swapper.join();
  zaq::CLogMessage::SetSink(nullptr);

  EXPECT_EQ(toFirst.load() + toSecond.load(), kThreads * kMessages);
}

}  // namespace
