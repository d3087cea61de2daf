// SPDX-License-Identifier: Apache-2.0
// Futex games on the readable view, played by another user's process (uid
// 65534 when the test runs as root): one that requeues the followers'
// waiters to a word of its own, and one that floods the view's word with
// wakes. A follower's wait stays bounded by its slice, and a flood costs a
// root follower little CPU (the figures are printed).

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "InstallLayout.h"
#include "LiveTestSupport.h"
#include "OnlineSettingsView.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "live/SettingsPublisher.h"
#include "live/SettingsViewFormat.h"

namespace ovrel::test {
namespace {

using Clock = std::chrono::steady_clock;
using detail::CSettingsPublisher;
using detail::CViewFile;

enum class Game {
  kRequeue,  // FUTEX_CMP_REQUEUE of every waiter to the attacker's own word
  kWake,     // FUTEX_WAKE of every waiter, flat out
};

// What an attacker did, in memory it shares with the test.
struct AttackCounts {
  std::atomic<long> calls{0};
  std::atomic<long> moved{0};  // waiters woken or requeued
};

// An attacker process: maps the view read-only as another user, waits for
// a byte on goFd, then plays game until killed. -1 when it could not start.
pid_t ForkAttacker(Game game, int goFd, AttackCounts* counts) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      _exit(1);
    }
    const int fd = open(detail::SettingsViewFile().c_str(), O_RDONLY | O_CLOEXEC);
    void* address =
        fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(CViewFile), PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED || write(ready[1], "r", 1) != 1) _exit(1);
    const auto* view = static_cast<const CViewFile*>(address);
    auto* word = const_cast<std::atomic<std::uint32_t>*>(&view->m_live.m_nFutexWord);
    std::uint32_t own = 0;
    char go = 0;
    if (read(goFd, &go, 1) != 1) _exit(1);
    for (;;) {
      long moved = 0;
      if (game == Game::kRequeue) {
        // Wakes none, requeues all: val2 travels in the timeout argument.
        moved = syscall(SYS_futex, word, FUTEX_CMP_REQUEUE, 0,
                        reinterpret_cast<const timespec*>(static_cast<long>(INT_MAX)), &own,
                        word->load());
      } else {
        moved = syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
      }
      counts->calls.fetch_add(1, std::memory_order_relaxed);
      if (moved > 0) counts->moved.fetch_add(moved, std::memory_order_relaxed);
    }
  }
  close(ready[1]);
  char answer = 0;
  const bool started = child > 0 && read(ready[0], &answer, 1) == 1;
  close(ready[0]);
  if (!started && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return started ? child : -1;
}

template <typename T>
T* SharedBlock() {
  void* block = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : new (block) T();
}

// Polls condition every millisecond for up to 20 s; true once it held.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class LiveWakeAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    m_publisher = CSettingsPublisher::Start(NumberedTable(1, false), &why);
    ASSERT_NE(m_publisher, nullptr) << why;
    ASSERT_EQ(pipe2(m_go, O_CLOEXEC), 0);
    m_counts = SharedBlock<AttackCounts>();
    ASSERT_NE(m_counts, nullptr);
  }
  void TearDown() override {
    if (m_attacker > 0) {
      kill(m_attacker, SIGKILL);
      waitpid(m_attacker, nullptr, 0);
    }
    for (int fd : m_go) close(fd);
    if (m_counts != nullptr) munmap(m_counts, sizeof(AttackCounts));
  }

  // Forked before any thread of the test starts.
  void StartAttacker(Game game) {
    m_attacker = ForkAttacker(game, m_go[0], m_counts);
    ASSERT_GT(m_attacker, 0) << "the attacker could not map the view";
  }
  void Go() { ASSERT_EQ(write(m_go[1], "g", 1), 1); }

  ScopedTmpfsRunDir m_runDir;
  std::unique_ptr<CSettingsPublisher> m_publisher;
  int m_go[2] = {-1, -1};
  AttackCounts* m_counts = nullptr;
  pid_t m_attacker = -1;
};

// A follower whose waiter another process keeps moving to its own word
// misses the publisher's wake, but its slice (100 ms) ends the sleep: it
// takes each new table within a slice and a margin.
TEST_F(LiveWakeAttackTest, ARequeueToAnotherWordCostsAFollowerAtMostOneSlice) {
  StartAttacker(Game::kRequeue);
  COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  std::atomic<bool> stop{false};
  std::atomic<long> taken{1};
  std::atomic<long> takenNs{0};
  std::thread follower([&] {
    std::string reason;
    long seen = 1;
    while (!stop.load()) {
      if (view.WaitForRevision(seen, 20000, &stop, &reason) != EOnlineFollowResult::kUpdated) {
        continue;
      }
      COnlineLiveCopy live{};
      COnlineLiveRevision revision{};
      if (!view.Read(&live, &revision, &reason)) break;
      seen = revision.m_nRevision;
      takenNs.store(Clock::now().time_since_epoch().count());
      taken.store(seen);
    }
  });
  Go();
  constexpr long kTables = 8;
  double longestMs = 0;
  for (long number = 2; number <= kTables + 1; ++number) {
    // The follower's waiter was moved since the table before.
    const long moved = m_counts->moved.load();
    ASSERT_TRUE(Eventually([&] { return m_counts->moved.load() > moved; }))
        << "no waiter was requeued";
    const auto published = Clock::now();
    m_publisher->Publish(NumberedTable(number, true));
    ASSERT_TRUE(Eventually([&] { return taken.load() >= number; })) << "table " << number;
    const double ms =
        static_cast<double>(takenNs.load() - published.time_since_epoch().count()) / 1e6;
    longestMs = std::max(longestMs, ms);
  }
  stop.store(true);
  m_publisher->Publish(NumberedTable(kTables + 2, true));
  follower.join();
  std::printf("requeue attack: %ld calls moved %ld waiters; longest take %.1f ms\n",
              m_counts->calls.load(), m_counts->moved.load(), longestMs);
  RecordProperty("requeue_longest_take_ms", std::to_string(longestMs));
  EXPECT_LT(longestMs, 1000.0) << "bound: the 100 ms slice, with room for a busy machine";
}

// Another process wakes the view's word flat out while nothing is
// published: the follower's empty wakes are paused and its CPU stays low.
TEST_F(LiveWakeAttackTest, AWakeFloodCostsAFollowerLittleCpu) {
  StartAttacker(Game::kWake);
  COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  std::atomic<bool> stop{false};
  EOnlineFollowResult result = EOnlineFollowResult::kFailed;
  std::thread follower([&] {
    std::string reason;
    result = view.WaitForRevision(1, 60000, &stop, &reason);
  });
  Go();
  ASSERT_TRUE(Eventually([&] { return m_counts->moved.load() > 100; })) << "no wake reached it";
  const double cpuBefore = CpuSeconds();
  const auto before = Clock::now();
  const long callsBefore = m_counts->calls.load();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = CpuSeconds() - cpuBefore;
  const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
  const double calls = static_cast<double>(m_counts->calls.load() - callsBefore);
  stop.store(true);
  follower.join();
  std::printf("wake flood: %.0f wakes/s; the follower's process used %.1f%% of a CPU\n",
              calls / seconds, 100.0 * cpu / seconds);
  RecordProperty("wake_flood_follower_cpu_percent", std::to_string(100.0 * cpu / seconds));
  EXPECT_EQ(result, EOnlineFollowResult::kStopped);
  EXPECT_LT(cpu / seconds, 0.25) << "a flood of empty wakes is paused";
}

}  // namespace
}  // namespace ovrel::test
