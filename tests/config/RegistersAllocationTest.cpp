// SPDX-License-Identifier: Apache-2.0
// SetSelfGuardConfig under allocation failure: the exception passes, and
// the pair stays whole, the old one or the new one. Failures are injected by
// replacing the global allocation function of this test binary.
#include <cstdlib>
#include <new>
#include <string>

#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace {

// Allocations left before the one that fails; 0 when none is to fail.
long g_allocationsBeforeFailure = 0;

// Out of line, so that the compiler does not pair an inlined free() with
// the operator new that produced the pointer and warn of a mismatch.
__attribute__((noinline)) void Release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) {
  if (g_allocationsBeforeFailure > 0 && --g_allocationsBeforeFailure == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }

namespace {

TEST(RegistersAllocationTest, FailedSetSelfGuardConfigLeavesAWholePair) {
  ovrel::test::ScratchTree tree;
  CConfigPrivate store;
  // Beyond the small-string buffer, so that every copy allocates.
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  for (long failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    store.SetSelfGuardConfig("old1", "old2");
    bool threw = false;
    g_allocationsBeforeFailure = failing;
    try {
      store.SetSelfGuardConfig(first, second);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool failureUnused = g_allocationsBeforeFailure > 0;
    g_allocationsBeforeFailure = 0;
    std::string version, config1, config2;
    store.GetSelfGuardInfo(version, config1, config2);
    if (threw) {
      EXPECT_EQ(config1 + "|" + config2, "old1|old2");
    } else {
      EXPECT_TRUE(failureUnused);
      EXPECT_EQ(config1 + "|" + config2, first + "|" + second);
    }
  }
}

}  // namespace
