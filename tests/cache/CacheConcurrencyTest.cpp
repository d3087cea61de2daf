// SPDX-License-Identifier: Apache-2.0
// The symbol may be read on any thread while the host saves or reloads it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CurrentVersionCache.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace {

TEST(CacheConcurrency, ReadersSeeWholeSymbolsWhileTheHostSavesAndReloads) {
  ovrel::test::TempDir dir;
  ovrel::test::MakeDirs(dir.Join("conf"));
  ovrel::test::ScopedApplicationDir appDir(dir.path());
  CCurrentVersionCache* const registered = CSingleton<CCurrentVersionCache>::m_pInstance;
  {
    // Longer than the short-string buffer, so that a torn copy would show.
    const std::string first(64, 'a');
    const std::string second(80, 'b');
    CCurrentVersionCache cache;
    std::atomic<bool> done(false);
    std::atomic<int> foreign(0);

    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        while (!done.load()) {
          const std::string seen = cache.GetDoExecveSymbol();
          if (!seen.empty() && seen != first && seen != second) ++foreign;
        }
      });
    }
    for (int round = 0; round < 40; ++round) {
      EXPECT_EQ(cache.CacheDoExecveSymbol(round % 2 == 0 ? first : second), 1);
      EXPECT_EQ(cache.ReadCache(), 1);
    }
    done = true;
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(foreign.load(), 0);
    EXPECT_EQ(cache.GetDoExecveSymbol(), second);
  }
  CSingleton<CCurrentVersionCache>::m_pInstance = registered;
}

}  // namespace
