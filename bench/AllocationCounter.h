// SPDX-License-Identifier: Apache-2.0
// Counts the allocations of the calling thread.
//
// The benchmark binary replaces the global operator new; every allocation
// of the process, those inside libovrelConfig and libzaqUtil included (the
// dynamic linker binds their calls to the executable's definition), adds one
// to a counter of the allocating thread.

#ifndef OVREL_BENCH_ALLOCATION_COUNTER_H_
#define OVREL_BENCH_ALLOCATION_COUNTER_H_

#include <benchmark/benchmark.h>

#include <cstdint>

namespace ovrel::bench {

// Allocations made by the calling thread since it started.
uint64_t ThreadAllocations();

// Reports the allocations of the calling thread during a benchmark's timing
// loop as the counter "allocs_per_op" (per iteration, averaged over the
// benchmark's threads). Build it just before the loop; call Finish() right
// after it, before anything else allocates.
class AllocationsPerOp {
 public:
  explicit AllocationsPerOp(benchmark::State& state)
      : m_state(state), m_nStart(ThreadAllocations()) {}

  void Finish() {
    const uint64_t made = ThreadAllocations() - m_nStart;
    const double iterations =
        m_state.iterations() == 0 ? 1.0 : static_cast<double>(m_state.iterations());
    m_state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(made) / iterations, benchmark::Counter::kAvgThreads);
  }

 private:
  benchmark::State& m_state;
  const uint64_t m_nStart;
};

}  // namespace ovrel::bench

#endif  // OVREL_BENCH_ALLOCATION_COUNTER_H_
