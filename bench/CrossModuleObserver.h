// SPDX-License-Identifier: Apache-2.0
// The observer that the NotifyUpdate benchmarks register: OnConfUpdate()
// adds one to a counter.
//
// The class is defined here, inline, and every module that includes this
// header compiles its own hidden copy of it: the benchmark binary (as a
// host's own observers) and libovrel-bench-observers (a module of its own,
// so that a baseline in the benchmark binary can call observers in another
// module, as libovrelConfig calls the host's). Callers see only
// IOnlineClientConfNotify, so no call is devirtualized.

#ifndef OVREL_BENCH_CROSS_MODULE_OBSERVER_H_
#define OVREL_BENCH_CROSS_MODULE_OBSERVER_H_

#include "OnlineClientConf.h"

namespace ovrel::bench {

class CCountingObserver : public IOnlineClientConfNotify {
 public:
  void OnConfUpdate() override { ++m_nCalls; }

 private:
  long m_nCalls = 0;
};

// A new observer compiled into libovrel-bench-observers; the caller deletes
// it.
__attribute__((visibility("default"))) IOnlineClientConfNotify* NewCrossModuleObserver();

}  // namespace ovrel::bench

#endif  // OVREL_BENCH_CROSS_MODULE_OBSERVER_H_
