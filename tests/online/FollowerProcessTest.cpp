// SPDX-License-Identifier: Apache-2.0
// Following across processes: publishers in child processes that start,
// die (SIGKILL) and are succeeded, followers that need no loop of their
// own, and the rule that no follower ever takes an older table after a
// newer one. The run directory is a scratch tmpfs directory of the test's
// own; the kept table lives in a scratch tree.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "InstallLayout.h"
#include "OnlineClientConf.h"
#include "OnlineTestTables.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

using Clock = std::chrono::steady_clock;
using ovrel::COnlineFollowInfo;
using ovrel::EOnlineFollowResult;

const char* ResultName(EOnlineFollowResult result) {
  switch (result) {
    case EOnlineFollowResult::kUpdated:
      return "updated";
    case EOnlineFollowResult::kTimedOut:
      return "timed out";
    case EOnlineFollowResult::kPublisherGone:
      return "publisher gone";
    case EOnlineFollowResult::kFailed:
      return "failed";
    case EOnlineFollowResult::kStopped:
      return "stopped";
  }
  return "?";
}

// Table n: every setting n, except the two with a range rule:
// heavy_mode n % 2, queue_size_ratio 1 + n % 999.
long NumberedValue(const std::string& key, long n) {
  if (key == "heavy_mode") return n % 2;
  if (key == "queue_size_ratio") return 1 + n % 999;
  return n;
}

ConfTable NumberedTable(long n) {
  ConfTable table;
  for (const ExpectedSetting& setting : kExpectedSettings) {
    table[setting.key] = std::to_string(NumberedValue(setting.key, n));
  }
  return table;
}

// The number of the table settings holds (its max_fd), or -1 with what is
// wrong in problem when it is no numbered table.
long TableNumber(const COnlineSettings& settings, std::string* problem) {
  const long n = settings.m_maxFd;
  for (const ExpectedSetting& setting : kExpectedSettings) {
    if (settings.*setting.field != NumberedValue(setting.key, n)) {
      *problem = std::string(setting.key) + " holds " + std::to_string(settings.*setting.field) +
                 " in table " + std::to_string(n);
      return -1;
    }
  }
  return n;
}

// Memory that the test process and its children share.
template <typename T>
T* SharedBlock() {
  void* block = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  return new (block) T();
}

template <typename T>
void FreeSharedBlock(T* block) {
  block->~T();
  munmap(block, sizeof(T));
}

// What a publisher child does once it publishes.
enum class PublisherRun {
  kOneTable,   // applies the table after the one it holds, then waits
  kFullSpeed,  // applies table after table as fast as it can
};

// Starts a publisher in a child, as a host starts: StartPublishing,
// StartKeeping, RestoreKeptSettings, then the tables of run, each one
// numbered one more than the table the record holds. With a ready pipe
// (kOneTable), the child writes one byte once its table is published.
pid_t StartPublisher(PublisherRun run, int readyFd = -1) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  COnlineClientConf conf;
  std::string why;
  // A predecessor's lock goes with its process; a start that races its
  // reaping is tried again.
  for (int tries = 0; !conf.StartPublishing(&why); ++tries) {
    if (tries == 100) _exit(3);
    usleep(1000);
  }
  conf.StartKeeping(&why);
  conf.RestoreKeptSettings(&why);
  std::string problem;
  long n = std::max(TableNumber(conf.GetSettings(), &problem), 0L);
  if (run == PublisherRun::kOneTable) {
    conf.SetOnlineClientConf(NumberedTable(++n));
    const char ready = 'r';
    if (write(readyFd, &ready, 1) != 1) _exit(4);
    for (;;) pause();
  }
  for (;;) conf.SetOnlineClientConf(NumberedTable(++n));
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
}

// Waits up to 5 s for one byte on fd.
bool AwaitByte(int fd) {
  pollfd poll_fd{fd, POLLIN, 0};
  char byte = 0;
  return poll(&poll_fd, 1, 5000) == 1 && read(fd, &byte, 1) == 1;
}

class FollowerProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(m_ready), 0); }
  void TearDown() override {
    for (const pid_t pid : m_publishers) KillAndReap(pid);
    close(m_ready[0]);
    close(m_ready[1]);
  }

  // A publisher that published one table; ended by the test or TearDown.
  pid_t StartOneTablePublisher() {
    const pid_t pid = StartPublisher(PublisherRun::kOneTable, m_ready[1]);
    m_publishers.push_back(pid);
    EXPECT_TRUE(AwaitByte(m_ready[0])) << "the publisher did not publish";
    return pid;
  }

  void Kill(pid_t pid) {
    KillAndReap(pid);
    m_publishers.erase(std::remove(m_publishers.begin(), m_publishers.end(), pid),
                       m_publishers.end());
  }

  ScopedLogLevel m_quiet{1};
  ScopedTmpfsRunDir m_runDir;
  ScratchTree m_tree;
  int m_ready[2] = {-1, -1};
  std::vector<pid_t> m_publishers;
};

// The returns of one phase of following.
struct Phase {
  std::map<EOnlineFollowResult, int> counts;

  int Count(EOnlineFollowResult result) const {
    const auto found = counts.find(result);
    return found == counts.end() ? 0 : found->second;
  }
  int returns = 0;
  long longestMs = 0;  // the longest single wait
  COnlineFollowInfo lastUpdate{};

  std::string Describe() const {
    std::string text = std::to_string(returns) + " returns:";
    for (const auto& [result, count] : counts) {
      text += std::string(" ") + ResultName(result) + " " + std::to_string(count);
    }
    return text + ", longest wait " + std::to_string(longestMs) + " ms";
  }
};

// Waits with timeoutMs for forMs, or only until conf holds table
// untilTable (0: the whole time).
Phase Follow(COnlineClientConf& conf, int timeoutMs, long forMs, long untilTable = 0) {
  Phase phase;
  const auto end = Clock::now() + std::chrono::milliseconds(forMs);
  while (Clock::now() < end) {
    COnlineFollowInfo info{};
    std::string why;
    const auto before = Clock::now();
    const EOnlineFollowResult result = conf.WaitForPublishedSettings(timeoutMs, &info, &why);
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
    phase.longestMs = std::max(phase.longestMs, ms);
    ++phase.counts[result];
    ++phase.returns;
    if (result == EOnlineFollowResult::kUpdated) {
      phase.lastUpdate = info;
      if (untilTable != 0 && conf.m_maxFd.Get() == untilTable) break;
    }
    if (phase.returns > 100000) break;  // a wait that does not wait
  }
  return phase;
}

// Follows for up to forMs until conf holds a numbered table; its number,
// or -1.
long TableNumberNow(COnlineClientConf& conf, long forMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(forMs);
  while (Clock::now() < end) {
    std::string why;
    if (conf.WaitForPublishedSettings(200, &why) == EOnlineFollowResult::kUpdated) {
      std::string problem;
      const long n = TableNumber(conf.GetSettings(), &problem);
      if (n > 0) return n;
    }
  }
  return -1;
}

// A follower's loop is the README's: it returns at most once per timeout
// plus once per event, with no publisher, with a dead one, and across a
// successor's start, and takes the successor's table by itself.
TEST_F(FollowerProcess, AWaitReturnsOncePerTimeoutOrEventWhateverThePublisherDoes) {
  constexpr int kTimeoutMs = 200;
  constexpr long kPhaseMs = 2000;
  // One return per timeout over the phase, one more for the wait the phase
  // ends in, plus its events; a wait may run over its timeout only by the
  // time a look takes.
  constexpr int kTimeouts = kPhaseMs / kTimeoutMs + 1;
  constexpr long kLongestMs = kTimeoutMs + 150;
  COnlineClientConf follower;
  std::string why;
  ASSERT_TRUE(follower.StartFollowing(&why)) << "with no publisher: " << why;

  EXPECT_EQ(follower.WaitForPublishedSettings(0, &why), EOnlineFollowResult::kTimedOut);
  EXPECT_NE(why.find("no view"), std::string::npos) << why;
  const Phase none = Follow(follower, kTimeoutMs, kPhaseMs);
  SCOPED_TRACE("no publisher: " + none.Describe());
  EXPECT_LE(none.returns, kTimeouts);
  EXPECT_EQ(none.Count(EOnlineFollowResult::kTimedOut), none.returns);
  EXPECT_LE(none.longestMs, kLongestMs);

  // The first publisher publishes the defaults (a first revision), then
  // table 1: the follower may take both or only table 1.
  const pid_t first = StartOneTablePublisher();
  const Phase started = Follow(follower, kTimeoutMs, kPhaseMs, 1);
  SCOPED_TRACE("a first publisher: " + started.Describe());
  ASSERT_EQ(follower.m_maxFd.Get(), 1) << "the first publisher's table";
  EXPECT_LE(started.Count(EOnlineFollowResult::kUpdated), 2);
  EXPECT_EQ(started.Count(EOnlineFollowResult::kUpdated), started.returns)
      << "its view is found within one timeout";
  EXPECT_EQ(started.lastUpdate.m_nPublisherPid, first);
  const long firstRevision = started.lastUpdate.m_nRevision;
  EXPECT_EQ(firstRevision, follower.GetRevision());

  Kill(first);
  const Phase dead = Follow(follower, kTimeoutMs, kPhaseMs);
  EXPECT_EQ(follower.WaitForPublishedSettings(0, &why), EOnlineFollowResult::kTimedOut);
  EXPECT_NE(why.find("no longer runs"), std::string::npos) << why;
  SCOPED_TRACE("a dead publisher: " + dead.Describe());
  EXPECT_EQ(dead.Count(EOnlineFollowResult::kPublisherGone), 1) << "once per death";
  EXPECT_LE(dead.returns, kTimeouts + 1);
  EXPECT_EQ(dead.Count(EOnlineFollowResult::kTimedOut) + 1, dead.returns);
  EXPECT_LE(dead.longestMs, kLongestMs);

  // The successor resumes table 1 (revision firstRevision + 1), then
  // applies table 2 (+ 2); a follower that took only table 2 says it
  // skipped one.
  const pid_t successor = StartOneTablePublisher();
  const Phase succeeded = Follow(follower, kTimeoutMs, kPhaseMs, 2);
  SCOPED_TRACE("a successor: " + succeeded.Describe());
  ASSERT_EQ(follower.m_maxFd.Get(), 2) << "the successor's table";
  const int updates = succeeded.Count(EOnlineFollowResult::kUpdated);
  EXPECT_LE(updates, 2);
  EXPECT_EQ(updates, succeeded.returns) << "its view is found within one timeout";
  EXPECT_EQ(succeeded.lastUpdate.m_nPublisherPid, successor);
  EXPECT_EQ(succeeded.lastUpdate.m_nRevision, firstRevision + 2);
  EXPECT_EQ(succeeded.lastUpdate.m_nSkipped, updates == 1 ? 1 : 0);
}

// A user (65534) who holds a lock on the readable view of a killed
// publisher, shared or exclusive, keeps no successor from publishing and
// no follower from following it.
TEST_F(FollowerProcess, AnotherUsersLockOnTheViewKeepsNoSuccessorFromItsFollowers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  for (const int operation : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(operation == LOCK_SH ? "shared lock" : "exclusive lock");
    COnlineClientConf follower;
    std::string why;
    ASSERT_TRUE(follower.StartFollowing(&why)) << why;
    const pid_t first = StartOneTablePublisher();
    const long before = TableNumberNow(follower, 5000);
    ASSERT_GT(before, 0) << "the first publisher's table";
    Kill(first);
    int held[2];
    ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      char answer = 'n';
      if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
          setresuid(65534, 65534, 65534) == 0) {
        const int fd = open(ovrel::detail::SettingsViewFile().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, operation | LOCK_NB) == 0) answer = 'y';
      }
      if (write(held[1], &answer, 1) != 1 || answer != 'y') _exit(1);
      for (;;) pause();
    }
    char answer = 'n';
    ASSERT_EQ(read(held[0], &answer, 1), 1);
    close(held[0]);
    close(held[1]);
    ASSERT_EQ(answer, 'y') << "the other user could not lock the view";

    const pid_t successor = StartOneTablePublisher();
    const Phase followed = Follow(follower, 200, 5000, before + 1);
    SCOPED_TRACE("after the kill: " + followed.Describe());
    EXPECT_EQ(follower.m_maxFd.Get(), before + 1) << "the successor's table";
    EXPECT_EQ(followed.lastUpdate.m_nPublisherPid, successor);
    KillAndReap(holder);
    Kill(successor);
  }
}

// StopFollowing from another thread ends a wait in progress, wherever it
// sleeps, within 100 ms; the figure is printed.
TEST_F(FollowerProcess, StopFollowingEndsAWaitInProgress) {
  struct Case {
    const char* label;
    bool publisher;  // a live publisher is followed (else none runs)
  };
  for (const Case c : {Case{"no publisher", false}, Case{"a live publisher", true}}) {
    SCOPED_TRACE(c.label);
    // Forked before the waiting thread starts.
    const pid_t publisher = c.publisher ? StartOneTablePublisher() : 0;
    COnlineClientConf follower;
    std::string why;
    ASSERT_TRUE(follower.StartFollowing(&why)) << why;
    if (c.publisher) {
      ASSERT_EQ(follower.WaitForPublishedSettings(5000, &why), EOnlineFollowResult::kUpdated)
          << why;
    }
    std::atomic<bool> waiting{false};
    std::atomic<long> endedNs{0};
    EOnlineFollowResult result = EOnlineFollowResult::kFailed;
    std::thread waiter([&] {
      waiting = true;
      std::string reason;
      result = follower.WaitForPublishedSettings(20000, &reason);
      endedNs = Clock::now().time_since_epoch().count();
    });
    while (!waiting) std::this_thread::yield();
    // Long enough for the wait to be asleep, in a look's sleep or the
    // view's futex.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    const long stoppedNs = Clock::now().time_since_epoch().count();
    follower.StopFollowing();
    waiter.join();
    const double ms = static_cast<double>(endedNs - stoppedNs) / 1e6;
    std::printf("StopFollowing with %s ended the wait after %.2f ms\n", c.label, ms);
    RecordProperty(std::string("stop_ms_") + (c.publisher ? "publisher" : "none"),
                   std::to_string(ms));
    EXPECT_EQ(ResultName(result), std::string("stopped"));
    EXPECT_LT(ms, 1000.0) << "goal: 100 ms";
    EXPECT_EQ(follower.WaitForPublishedSettings(0, &why), EOnlineFollowResult::kFailed)
        << "a later wait fails until StartFollowing";
    ASSERT_TRUE(follower.StartFollowing(&why)) << why;
    EXPECT_EQ(follower.WaitForPublishedSettings(0, &why), EOnlineFollowResult::kTimedOut)
        << "the table taken before is not taken again";
    if (c.publisher) Kill(publisher);
  }
}

// What a follower process found, in memory it shares with the test.
struct FollowerReport {
  std::atomic<long> tables{0};
  std::atomic<long> publishers{0};  // publisher changes seen
  std::atomic<bool> failed{false};
  char problem[256] = {};
};

struct KillRun {
  static constexpr int kFollowers = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> following{0};
  FollowerReport followers[kFollowers];
};

// A follower process: takes tables until the test stops it, and checks
// that each is a whole numbered table, with a revision above the one
// before and a number not below it.
void RunFollower(KillRun* run, FollowerReport* report) {
  COnlineClientConf conf;
  std::string why;
  const auto fail = [report](const std::string& problem) {
    if (report->failed.exchange(true)) return;
    std::snprintf(report->problem, sizeof report->problem, "%s", problem.c_str());
  };
  if (!conf.StartFollowing(&why)) {
    fail("StartFollowing: " + why);
    _exit(1);
  }
  ++run->following;
  long revision = 0;
  long number = 0;
  long pid = 0;
  while (!run->stop) {
    COnlineFollowInfo info{};
    const EOnlineFollowResult result = conf.WaitForPublishedSettings(100, &info, &why);
    if (result == EOnlineFollowResult::kFailed || result == EOnlineFollowResult::kStopped) {
      fail(std::string("the wait ") + ResultName(result) + ": " + why);
      break;
    }
    if (result != EOnlineFollowResult::kUpdated) continue;
    std::string problem;
    const long n = TableNumber(conf.GetSettings(), &problem);
    if (n < 0) {
      fail("revision " + std::to_string(info.m_nRevision) + ": not a numbered table: " + problem);
    } else if (info.m_nRevision <= revision || n < number) {
      fail("table " + std::to_string(n) + " at revision " + std::to_string(info.m_nRevision) +
           " after table " + std::to_string(number) + " at revision " + std::to_string(revision));
    }
    if (info.m_nRevision != conf.GetRevision()) fail("the info and GetRevision disagree");
    revision = info.m_nRevision;
    number = std::max(n, number);
    if (info.m_nPublisherPid != pid) {
      pid = info.m_nPublisherPid;
      ++report->publishers;
    }
    ++report->tables;
  }
  _exit(0);
}

// The publisher is killed at random points, 300 times, while it applies at
// full speed; each successor starts as a host does. No follower ever takes
// a table older than one it took, nor a revision that is not above it.
TEST_F(FollowerProcess, NoFollowerTakesAnOlderTableAcross300PublisherKills) {
  constexpr int kKills = 300;
  KillRun* const run = SharedBlock<KillRun>();
  ASSERT_NE(run, nullptr);
  // Table 1 first, so that every table a follower can take is numbered.
  Kill(StartOneTablePublisher());
  std::vector<pid_t> followers;
  for (FollowerReport& report : run->followers) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) RunFollower(run, &report);
    followers.push_back(pid);
  }
  const auto started = Clock::now();
  while (run->following < KillRun::kFollowers &&
         Clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::mt19937 random(20270103);
  std::uniform_int_distribution<int> lifeUs(0, 20000);
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t publisher = StartPublisher(PublisherRun::kFullSpeed);
    ASSERT_GT(publisher, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(lifeUs(random)));
    KillAndReap(publisher);
  }
  // The last successor runs until every follower took one of its tables.
  const pid_t last = StartPublisher(PublisherRun::kFullSpeed);
  m_publishers.push_back(last);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run->stop = true;
  for (const pid_t pid : followers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "follower status " << status;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (int i = 0; i < KillRun::kFollowers; ++i) {
    const FollowerReport& report = run->followers[i];
    std::printf("follower %d: %ld tables from %ld publishers\n", i, report.tables.load(),
                report.publishers.load());
    EXPECT_FALSE(report.failed) << "follower " << i << ": " << report.problem;
    EXPECT_GT(report.tables, 0) << "follower " << i;
    EXPECT_GT(report.publishers, 1) << "follower " << i << " followed no successor";
  }
  std::printf("%d kills in %.1f s\n", kKills, seconds);
  FreeSharedBlock(run);
}

}  // namespace
}  // namespace ovrel::test
