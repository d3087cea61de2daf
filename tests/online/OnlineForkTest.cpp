// SPDX-License-Identifier: Apache-2.0
// fork() while other threads apply tables and notify observers: the child's
// only thread finds the record whole and can copy, apply, register and
// notify. fork() while another thread starts publishing: no child keeps the
// tree's publisher lock once the publisher is gone.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "InstallLayout.h"
#include "OnlineClientConf.h"
#include "OnlineTestTables.h"
#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace {

using ovrel::test::ScopedLogLevel;

class CountingObserver : public IOnlineClientConfNotify {
 public:
  void OnConfUpdate() override { m_nCalls.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> m_nCalls{0};
};

// A table whose cpu and mem (and so uni_cpu and uni_mem) are n.
std::map<std::string, std::string> TableOf(long n) {
  return {{"cpu", std::to_string(n)}, {"mem", std::to_string(n)}};
}

// Child exit codes.
constexpr int kChildOk = 0;
constexpr int kChildMixedCopy = 2;
constexpr int kChildLostApply = 3;
constexpr int kChildObserverMissed = 4;

// What the child does with the record it inherited; alarm() ends a child
// that would hang.
int UseRecordInChild(COnlineClientConf& conf) {
  alarm(10);
  const ovrel::COnlineSettings copy = conf.GetSettings();
  if (copy.m_cpu != copy.m_uniCpu || copy.m_mem != copy.m_uniMem || copy.m_cpu != copy.m_mem) {
    return kChildMixedCopy;
  }
  CountingObserver observer;
  conf.AddNotify(&observer);
  conf.SetOnlineClientConf(TableOf(-7));
  if (conf.GetSettings().m_cpu != -7) {
    return kChildLostApply;
  }
  conf.NotifyUpdate();
  conf.RemoveNotify(&observer);
  return observer.m_nCalls.load() == 2 ? kChildOk : kChildObserverMissed;
}

TEST(OnlineFork, ChildrenForkedDuringAppliesAndNotificationsUseTheRecord) {
  ScopedLogLevel quiet(1);
  COnlineClientConf conf;
  CountingObserver observer;
  conf.AddNotify(&observer);
  conf.SetOnlineClientConf(TableOf(0));  // cpu and mem equal from here on
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      conf.SetOnlineClientConf(TableOf(n));
    }
  });
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      conf.NotifyUpdate();
    }
  });
  std::map<int, int> outcomes;
  for (int i = 0; i < 200; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      _exit(UseRecordInChild(conf));
    }
    ASSERT_GT(child, 0) << "fork failed";
    ++outcomes[ovrel::test::WaitForChild(child)];
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  conf.RemoveNotify(&observer);
  EXPECT_EQ(outcomes[kChildOk], 200) << "children that hung (-1), saw a mixed copy (2), lost "
                                        "an apply (3) or missed a notification (4), or died "
                                        "(128 + signal): "
                                     << ::testing::PrintToString(outcomes);
}

// Holds StartPublishing at the moment its new view, built and locked, is
// put in place, until a fork() happened or 200 ms passed.
class HoldWhenTheViewGoesInPlace : public ovrel::test::SystemCallLayer {
 public:
  int RenameAt2(int fromDirFd, const char* from, int toDirFd, const char* to,
                unsigned flags) override {
    if (std::strcmp(to, ovrel::detail::kSettingsViewFileName) == 0) {
      m_bHolding.store(true);
      for (int i = 0; i < 200 && m_nForked.load() == 0; ++i) usleep(1000);
    }
    return SystemCallLayer::RenameAt2(fromDirFd, from, toDirFd, to, flags);
  }

  std::atomic<bool> m_bHolding{false};
  std::atomic<int> m_nForked{0};
};

// What the publishing process tells the test: whether it publishes, and
// the children it forked meanwhile.
struct PublisherReport {
  int m_nPublishing = 0;
  int m_nChildren = 0;
  pid_t m_children[64] = {};
};

// The publishing process: one thread starts publishing while this one
// forks children (which live until they are killed) as long as the start
// runs, one of them while the new view goes in place. Reports on out, then
// waits to be killed.
[[noreturn]] void PublishWhileForking(int out) {
  HoldWhenTheViewGoesInPlace layer;
  COnlineClientConf conf;
  PublisherReport report;
  std::atomic<bool> started{false};
  std::thread publisher([&] {
    std::string why;
    report.m_nPublishing = conf.StartPublishing(&why) ? 1 : 0;
    started.store(true);
  });
  while (!layer.m_bHolding.load() && !started.load()) usleep(100);
  do {
    const pid_t child = fork();
    if (child == 0) {
      alarm(30);
      for (;;) pause();
    }
    if (child > 0) report.m_children[report.m_nChildren++] = child;
    layer.m_nForked.fetch_add(1);
  } while (!started.load() && report.m_nChildren < 64);
  publisher.join();
  (void)!write(out, &report, sizeof report);
  for (;;) pause();
}

TEST(OnlineFork, ASuccessorPublishesWhileChildrenForkedDuringThePublishersStartLive) {
  ScopedLogLevel quiet(1);
  ovrel::test::ScopedTmpfsRunDir runDir;
  ovrel::test::ScratchTree tree;
  // The children outlive the publisher, their parent: they come back to
  // this process, which reaps them.
  int wasSubreaper = 0;
  ASSERT_EQ(prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper), 0);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t publisher = fork();
  if (publisher == 0) {
    close(fds[0]);
    PublishWhileForking(fds[1]);
  }
  ASSERT_GT(publisher, 0);
  close(fds[1]);
  PublisherReport report;
  pollfd ready{fds[0], POLLIN, 0};
  const bool reported = poll(&ready, 1, 20000) == 1 &&
                        read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  close(fds[0]);
  // The publisher dies without stopping: its view and lock stay as they were.
  kill(publisher, SIGKILL);
  waitpid(publisher, nullptr, 0);
  std::string why;
  bool successorPublishes = false;
  if (reported) {
    COnlineClientConf successor;
    successorPublishes = successor.StartPublishing(&why);
  }
  for (int i = 0; i < report.m_nChildren; ++i) {
    kill(report.m_children[i], SIGKILL);
    waitpid(report.m_children[i], nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, wasSubreaper);
  ASSERT_TRUE(reported) << "the publishing process did not report";
  ASSERT_EQ(report.m_nPublishing, 1) << "the first publisher did not start";
  EXPECT_GT(report.m_nChildren, 0);
  EXPECT_TRUE(successorPublishes) << report.m_nChildren << " children alive: " << why;
}

}  // namespace
