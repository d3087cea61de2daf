// SPDX-License-Identifier: Apache-2.0
// Fixtures shared by the benchmarks: a discarding log sink, a temporary
// install tree, raw file reading for the baselines, and latency percentiles.

#ifndef OVREL_BENCH_BENCH_SUPPORT_H_
#define OVREL_BENCH_BENCH_SUPPORT_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientVersionDir.h"
#include "ScratchTree.h"
#include "OnlineClientConf.h"
#include "zaq/ToolUtil.h"

namespace ovrel::bench {

// While alive, every message up to maxLevel is formatted and handed to a
// sink that drops it; afterwards the default sink and level 4 are back.
class DiscardLogs {
 public:
  explicit DiscardLogs(int maxLevel);
  ~DiscardLogs();
  DiscardLogs(const DiscardLogs&) = delete;
  DiscardLogs& operator=(const DiscardLogs&) = delete;
};

// Writes content to path (parents created), then sets mode; aborts the
// benchmark binary when that fails, since no figure would mean anything.
void WriteFileOrDie(const std::string& path, const std::string& content, mode_t mode = 0644);

// Where the code of an observer lives.
enum class ObserverModule {
  kThisBinary,   // the benchmark binary, as a host's own observers
  kOtherModule,  // libovrel-bench-observers
};

// Counting observers (CrossModuleObserver.h), owned. Their class is defined
// out of the callers' sight, so that every walk pays one indirect call per
// observer.
class CountingObservers {
 public:
  CountingObservers(int count, ObserverModule module);
  ~CountingObservers();
  CountingObservers(const CountingObservers&) = delete;
  CountingObservers& operator=(const CountingObservers&) = delete;

  const std::vector<IOnlineClientConfNotify*>& Get() const { return m_observers; }

 private:
  std::vector<IOnlineClientConfNotify*> m_observers;  // owned
};

// The baselines' file read: open, fstat, one read loop, close. True with
// the whole content in out; false when the file cannot be opened or read.
bool RawReadFile(const char* path, std::string& out);

// Gives this process a private mount namespace with an empty tmpfs on
// /run, so that what the benchmarks publish never reaches the host's /run.
// Call before any thread starts. False when not permitted (not root).
bool EnterPrivateRun();

// The p-th percentile (0 < p <= 100, nearest rank) of samples; sorts them.
double Percentile(std::vector<double>& samples, double p);

}  // namespace ovrel::bench

#endif  // OVREL_BENCH_BENCH_SUPPORT_H_
