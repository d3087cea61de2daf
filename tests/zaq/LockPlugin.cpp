// SPDX-License-Identifier: Apache-2.0
// A plugin as an agent loads one: a module linked with the shared
// libzaqUtil that uses a read-write lock of each kind from a few threads.

#include <thread>
#include <vector>

#include "zaq/ReadWriteLockUtil.h"

namespace {

// Writers change a pair together under the lock while readers compare it;
// the number of torn reads seen.
long TornReads(zaq::ZaqReadWriteLockKind kind) {
  zaq::CReadWriteLockUtil lock(kind);
  long first = 0;
  long second = 0;
  std::vector<long> torn(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < torn.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 2000; ++n) {
        if (i % 2 == 0) {
          zaq::CWriteLockUtil guard(&lock);
          ++first;
          ++second;
        } else {
          zaq::CReadLockUtil guard(&lock);
          torn[i] += first != second;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  zaq::CReadLockUtil guard(&lock);
  return torn[1] + torn[3] + (first == 4000 && second == 4000 ? 0 : 1);
}

}  // namespace

// 0 when both kinds kept the pair whole and lost no write.
extern "C" __attribute__((visibility("default"))) long ZaqTestPluginUseLocks() {
  return TornReads(zaq::ZaqReadWriteLockKind::kWritersFirst) +
         TornReads(zaq::ZaqReadWriteLockKind::kReadersFirst);
}
