// SPDX-License-Identifier: Apache-2.0
// The sequence counter on its own: a copy is kept only when no write
// overlapped it, and a kept copy of data written under the counter is
// never a mix of two writes.

#include <atomic>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"
#include "online/SequenceCounter.h"

namespace {

using ovrel::detail::CSequenceCounter;

TEST(SequenceCounter, ACopyIsValidOnlyWhenNoWriteOverlappedIt) {
  struct Case {
    const char* label;
    int writesBeforeBegin;  // completed writes before ReadBegin
    bool beginInsideWrite;  // ReadBegin while a write is under way
    bool writeDuringCopy;   // a whole write between ReadBegin and ReadValid
    bool valid;
  };
  const Case cases[] = {
      {"no write at all", 0, false, false, true},
      {"after two writes", 2, false, false, true},
      {"begun inside a write", 1, true, false, false},
      {"a write during the copy", 1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CSequenceCounter seq;
    for (int i = 0; i < c.writesBeforeBegin; ++i) {
      seq.BeginWrite();
      seq.EndWrite();
    }
    if (c.beginInsideWrite) seq.BeginWrite();
    const long begin = seq.ReadBegin();
    if (c.beginInsideWrite) seq.EndWrite();
    if (c.writeDuringCopy) {
      seq.BeginWrite();
      seq.EndWrite();
    }
    EXPECT_EQ(seq.ReadValid(begin), c.valid);
  }
}

// The readers run before the first write, and the writer goes on until
// every reader has kept copies of written values and some copy was refused
// (a write did overlap a copy), however the threads are scheduled.
TEST(SequenceCounter, KeptCopiesNeverMixTwoWrites) {
  constexpr int kReaders = 3;
  constexpr long kMinimumWrites = 200000;
  constexpr long kKeptPerReader = 100;
  CSequenceCounter seq;
  std::atomic<long> first{0};
  std::atomic<long> second{0};
  std::atomic<bool> done{false};
  std::atomic<long> mixed{0};
  std::atomic<long> refused{0};
  std::vector<std::atomic<long>> kept(kReaders);  // copies of written values
  ovrel::test::StartLine start(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      start.Arrive();
      while (!done.load(std::memory_order_relaxed)) {
        const long begin = seq.ReadBegin();
        const long a = first.load();
        const long b = second.load();
        if (!seq.ReadValid(begin)) {
          refused.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (a > 0) kept[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
        if (a != b) mixed.fetch_add(1);
      }
    });
  }
  const bool started = start.WaitForAll();
  const auto overlapSeen = [&] {
    if (refused.load() == 0) return false;
    for (const std::atomic<long>& count : kept) {
      if (count.load() < kKeptPerReader) return false;
    }
    return true;
  };
  long n = 0;
  ovrel::test::RepeatUntil(kMinimumWrites, overlapSeen, [&] {
    seq.BeginWrite();
    ++n;
    first.store(n);
    second.store(n);
    seq.EndWrite();
  });
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(started) << "the readers did not all start";
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_TRUE(overlapSeen()) << "no write overlapped a copy, or a reader kept too few copies ("
                             << refused.load() << " refused)";
}

}  // namespace
