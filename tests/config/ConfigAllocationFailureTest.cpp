// SPDX-License-Identifier: Apache-2.0
// A facade whose construction fails leaves nothing behind: no registration,
// no cache reference, no store. Failures are injected by replacing the
// global allocation functions of this test binary, which the code under
// test calls like any other.
#include <cstdlib>
#include <new>
#include <string>

#include "Config.h"
#include "CurrentVersionCache.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"
#include "zaq/LogMessage.h"

namespace {

// Allocations left before the one that fails; 0 when none is to fail.
long g_allocationsBeforeFailure = 0;
// Allocations made and not yet released, and allocations made in all.
long g_liveAllocations = 0;
long g_allocations = 0;

void* Allocate(std::size_t size) {
  if (g_allocationsBeforeFailure > 0 && --g_allocationsBeforeFailure == 0) {
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++g_liveAllocations;
  ++g_allocations;
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  --g_liveAllocations;
  std::free(p);
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

// Makes the nth allocation from now fail while alive.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) { g_allocationsBeforeFailure = n; }
  ~FailingAllocation() { g_allocationsBeforeFailure = 0; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

// An install tree with every file the facade reads, a silent log sink (a
// log line must not be what fails), and the registrations put back after.
class AllocationFailureTest : public ::testing::Test {
 protected:
  AllocationFailureTest()
      : m_pConfigBefore(CSingleton<CConfig>::m_pInstance),
        m_pCacheBefore(CSingleton<CCurrentVersionCache>::m_pInstance) {
    ovrel::test::WriteFile(m_tree.ConfDir() + "/clientver_config",
                           "client_version=ovrel_13_11\nbuild_git_commit=4f2a9c1\n");
    ovrel::test::WriteFile(m_tree.ConfDir() + "/info_cache.json",
                           "// cache\n{\"do_execve_symbol\": \"do_execve\", \"x\": [1]}\n");
    zaq::CLogMessage::SetSink([](const zaq::LogRecord&) {});
    DropCache();
  }
  ~AllocationFailureTest() override {
    DropCache();
    zaq::CLogMessage::SetSink(nullptr);
    CSingleton<CCurrentVersionCache>::m_pInstance = m_pCacheBefore;
    CSingleton<CConfig>::m_pInstance = m_pConfigBefore;
  }

  // Deletes the cache a facade of this test created, so that the next
  // facade creates (and can fail to create) its own.
  void DropCache() {
    if (CSingleton<CCurrentVersionCache>::m_pInstance != m_pCacheBefore) {
      delete CSingleton<CCurrentVersionCache>::m_pInstance;
    }
    CSingleton<CCurrentVersionCache>::m_pInstance = nullptr;
  }

  ovrel::test::ScratchTree m_tree;
  CConfig* const m_pConfigBefore;
  CCurrentVersionCache* const m_pCacheBefore;
};

TEST_F(AllocationFailureTest, StoreThatCannotBeAllocatedLeavesNothingRegistered) {
  CConfig older;
  const int refBefore = CSingleton<CCurrentVersionCache>::m_nRef;
  CCurrentVersionCache* const cache = CSingleton<CCurrentVersionCache>::GetInstance();
  const long liveBefore = g_liveAllocations;

  // The store is the constructor's first allocation.
  EXPECT_THROW(
      {
        FailingAllocation fail(1);
        CConfig config;
      },
      std::bad_alloc);
  EXPECT_EQ(CSingleton<CConfig>::GetInstance(), nullptr);
  EXPECT_EQ(CSingleton<CCurrentVersionCache>::GetInstance(), cache);
  EXPECT_EQ(CSingleton<CCurrentVersionCache>::m_nRef, refBefore);
  EXPECT_EQ(g_liveAllocations, liveBefore);
}

// Allocations a function makes.
template <typename Function>
long AllocationsOf(Function function) {
  const long before = g_allocations;
  function();
  return g_allocations - before;
}

// Every allocation made while the facade takes its first cache reference
// (creating and loading the cache) is made to fail in turn. Each failure
// must reach the host and leave no facade and no cache registered, no
// reference taken, and the already built store freed.
TEST_F(AllocationFailureTest, EveryFailingAllocationOfTheFirstCacheReferenceIsClean) {
  // The facade allocates its store, the store's constructor allocates, then
  // the cache reference is taken.
  const long beforeCache = 1 + AllocationsOf([] { CConfigPrivate store; });
  const long wholeConstruction = AllocationsOf([] { CConfig config; });
  DropCache();
  ASSERT_GT(wholeConstruction, beforeCache);

  for (long n = beforeCache + 1; n <= wholeConstruction; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    const int refBefore = CSingleton<CCurrentVersionCache>::m_nRef;
    const long liveBefore = g_liveAllocations;
    bool threw = false;
    try {
      FailingAllocation fail(n);
      CConfig config;
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const long liveAfter = g_liveAllocations;
    EXPECT_TRUE(threw);
    EXPECT_EQ(liveAfter, liveBefore);
    EXPECT_EQ(CSingleton<CConfig>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CCurrentVersionCache>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CCurrentVersionCache>::m_nRef, refBefore);
    DropCache();
  }
}

}  // namespace
