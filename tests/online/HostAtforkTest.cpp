// SPDX-License-Identifier: Apache-2.0
// A host with a pthread_atfork handler of its own, registered in main
// before it first uses the libraries, whose threads call the libraries
// while they hold that handler's mutex. Linked against the shared
// libraries, as a host is: their fork handlers, registered when they were
// loaded, must claim their locks after the host's handler took its mutex,
// so that no fork waits for a thread that waits for the fork.

#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "Config.h"
#include "CurrentVersionCache.h"
#include "OnlineClientConf.h"
#include "ScratchTree.h"
#include "gtest/gtest.h"
#include "zaq/LogMessage.h"

namespace {

// The host's own lock, taken by its prepare handler and released after the
// fork in parent and child.
pthread_mutex_t g_hostMutex = PTHREAD_MUTEX_INITIALIZER;

void HostPrepare() { pthread_mutex_lock(&g_hostMutex); }
void HostAfterFork() { pthread_mutex_unlock(&g_hostMutex); }

class NoOpObserver : public IOnlineClientConfNotify {
 public:
  void OnConfUpdate() override {}
};

void SleepMicroseconds(long us) {
  const timespec pause{0, us * 1000};
  nanosleep(&pause, nullptr);
}

TEST(HostAtfork, ForksNeverWaitForAThreadThatHoldsTheHostsForkMutex) {
  // Before anything of the libraries is used (as a host's main does).
  ASSERT_EQ(pthread_atfork(HostPrepare, HostAfterFork, HostAfterFork), 0);
  zaq::CLogMessage::SetLevel(1);
  ovrel::test::ScratchTree tree;
  CConfig config;
  COnlineClientConf online;
  CCurrentVersionCache* const cache = CSingleton<CCurrentVersionCache>::GetInstance();
  ASSERT_NE(cache, nullptr);
  NoOpObserver observer;
  long round = 0;
  struct Path {
    const char* label;
    std::function<void()> call;
  };
  const Path paths[] = {
      {"apply",
       [&] {
         online.SetOnlineClientConf({{"cpu", std::to_string(++round % 90)}});
       }},
      {"observer registration",
       [&] {
         online.AddNotify(&observer);
         online.RemoveNotify(&observer);
       }},
      {"notification", [&] { online.NotifyUpdate(); }},
      {"register reader", [&] { config.SelfGuardDriverMode(); }},
      {"register writer", [&] { config.SetSelfGuardVersion(std::to_string(++round)); }},
      {"machine UUID",
       [&] {
         std::string uuid;
         config.SetMachineUuid("uuid-" + std::to_string(++round % 2));
         config.GetMachineUuid(uuid);
       }},
      {"identity IP write", [&] { config.SetIdentityIp(++round % 2 ? "10.0.0.1" : "10.0.0.2"); }},
      {"cache symbol", [&] { cache->GetDoExecveSymbol(); }},
  };
  constexpr int kForks = 2000;
  for (const Path& path : paths) {
    SCOPED_TRACE(path.label);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    // The host thread holds its fork mutex across several calls of the
    // path, and lets it go between them for a moment.
    std::thread host([&] {
      while (!stop.load()) {
        pthread_mutex_lock(&g_hostMutex);
        for (int i = 0; i < 8; ++i) path.call();
        pthread_mutex_unlock(&g_hostMutex);
        calls.fetch_add(1);
        SleepMicroseconds(20);
      }
    });
    while (calls.load() == 0) std::this_thread::yield();
    // A fork that hangs ends the process with the path's name: the threads
    // it left stuck could never be joined.
    std::atomic<int> forked{0};
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      int seen = -1;
      auto since = std::chrono::steady_clock::now();
      while (!done.load()) {
        const int now = forked.load();
        if (now != seen) {
          seen = now;
          since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(20)) {
          std::fprintf(stderr,
                       "deadlock: fork %d of %d while a host thread holding its fork "
                       "mutex calls the libraries (%s)\n",
                       now + 1, kForks, path.label);
          std::fflush(stderr);
          std::_Exit(1);
        }
        SleepMicroseconds(10000);
      }
    });
    std::map<int, int> statuses;
    for (int i = 0; i < kForks; ++i) {
      const pid_t child = fork();
      if (child == 0) _exit(0);
      ASSERT_GT(child, 0);
      int status = 0;
      waitpid(child, &status, 0);
      ++statuses[WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)];
      forked.fetch_add(1);
    }
    done.store(true);
    watchdog.join();
    stop.store(true);
    host.join();
    EXPECT_EQ(statuses[0], kForks) << ::testing::PrintToString(statuses);
  }
}

}  // namespace
