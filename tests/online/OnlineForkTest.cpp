// SPDX-License-Identifier: Apache-2.0
// fork() while other threads apply tables and notify observers: the child's
// only thread finds the record whole and can copy, apply, register and
// notify.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "OnlineClientConf.h"
#include "OnlineTestTables.h"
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

// Waits for child, up to 20 s; a child still running then is killed.
int WaitForChild(pid_t child) {
  for (int waited = 0; waited < 2000; ++waited) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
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
    ++outcomes[WaitForChild(child)];
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  conf.RemoveNotify(&observer);
  EXPECT_EQ(outcomes[kChildOk], 200) << "children that hung (-1), saw a mixed copy (2), lost "
                                        "an apply (3) or missed a notification (4), or died "
                                        "(128 + signal): "
                                     << ::testing::PrintToString(outcomes);
}

}  // namespace
