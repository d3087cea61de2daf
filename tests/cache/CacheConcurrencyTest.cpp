// SPDX-License-Identifier: Apache-2.0
// The symbol may be read on any thread while the host saves or reloads it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CurrentVersionCache.h"
#include "ScratchTree.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace {

TEST(CacheConcurrency, ReadersSeeWholeSymbolsWhileTheHostSavesAndReloads) {
  ovrel::test::ScratchTree tree;
  CCurrentVersionCache* const registered = CSingleton<CCurrentVersionCache>::m_pInstance;
  {
    // Longer than the short-string buffer, so that a torn copy would show.
    const std::string first(64, 'a');
    const std::string second(80, 'b');
    CCurrentVersionCache cache;
    constexpr int kReaders = 4;
    std::atomic<bool> done(false);
    std::atomic<int> foreign(0);
    // Per reader: whether it saw the first text, the second.
    std::vector<std::atomic<bool>> sawFirst(kReaders);
    std::vector<std::atomic<bool>> sawSecond(kReaders);
    ovrel::test::StartLine start(kReaders);

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        start.Arrive();
        while (!done.load()) {
          const std::string seen = cache.GetDoExecveSymbol();
          if (seen == first) {
            sawFirst[static_cast<size_t>(i)] = true;
          } else if (seen == second) {
            sawSecond[static_cast<size_t>(i)] = true;
          } else if (!seen.empty()) {
            ++foreign;
          }
        }
      });
    }
    const auto everyReaderSawBoth = [&] {
      for (int i = 0; i < kReaders; ++i) {
        if (!sawFirst[static_cast<size_t>(i)] || !sawSecond[static_cast<size_t>(i)]) return false;
      }
      return true;
    };
    // The host saves and reloads, from before the readers' first read until
    // every reader has seen both texts.
    EXPECT_TRUE(start.WaitForAll()) << "the readers did not all start";
    int round = 0;
    std::string last;
    ovrel::test::RepeatUntil(40, everyReaderSawBoth, [&] {
      last = round++ % 2 == 0 ? first : second;
      EXPECT_EQ(cache.CacheDoExecveSymbol(last), 1);
      EXPECT_EQ(cache.ReadCache(), 1);
    });
    done = true;
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(foreign.load(), 0);
    EXPECT_TRUE(everyReaderSawBoth()) << "a reader did not overlap the saves";
    EXPECT_EQ(cache.GetDoExecveSymbol(), last);
  }
  CSingleton<CCurrentVersionCache>::m_pInstance = registered;
}

}  // namespace
