// SPDX-License-Identifier: Apache-2.0
// fork() while other threads write the identity IP and copy the cached
// symbol: the child's only thread finds the store and the cache with no
// mutex held and can set the identity IP and save the cache.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CurrentVersionCache.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace {

// Child exit codes.
constexpr int kChildOk = 0;
constexpr int kChildIdentityIpNotSet = 2;
constexpr int kChildCacheNotSaved = 3;

TEST(StoreFork, ChildrenForkedDuringIdentityIpWritesSetItAndSaveTheCache) {
  ovrel::test::ScopedLogLevel quiet(1);
  ovrel::test::ScratchTree tree;
  CConfigPrivate store;
  CCurrentVersionCache cache;
  // A long symbol, so that each copy holds the cache's mutex a while.
  cache.CacheDoExecveSymbol(std::string(4000, 's'));
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::vector<std::thread> threads;
  // Each write changes the value, so each one writes the file durably
  // while it holds the identity-IP write mutex.
  threads.emplace_back([&] {
    for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      store.SetIdentityIp(n % 2 == 0 ? "10.0.0.1" : "10.0.0.2");
      writes.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::string ip;
      store.GetIdentityIp(ip);
      cache.GetDoExecveSymbol();
    }
  });
  while (writes.load() < 2) std::this_thread::yield();
  std::map<int, int> outcomes;
  for (int i = 0; i < 20; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(5);  // a child that would hang ends with SIGALRM
      // (The parent's thread goes on writing the file meanwhile.)
      const std::string ip = "10.9.9." + std::to_string(i);
      std::string got;
      if (!store.SetIdentityIp(ip) || !store.GetIdentityIp(got) || got != ip) {
        _exit(kChildIdentityIpNotSet);
      }
      _exit(cache.SaveCache() == 1 ? kChildOk : kChildCacheNotSaved);
    }
    ASSERT_GT(child, 0) << "fork failed";
    ++outcomes[ovrel::test::WaitForChild(child)];
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(outcomes[kChildOk], 20)
      << "children that hung (128 + SIGALRM = 142, or -1), could not set the identity IP (2) or "
         "save the cache (3): "
      << ::testing::PrintToString(outcomes);
}

}  // namespace
