// SPDX-License-Identifier: Apache-2.0
#include "AtomicInt64.h"

#include "gtest/gtest.h"

namespace {

// Checks on one thread that Set, SetIfDiff and Add return the value from before the call, while
// Get shows the new one.
TEST(AtomicInt64, FreshCellReadsZeroAndSetReturnsOld) {
  CAtomicInt64<long> cell;
  EXPECT_EQ(cell.Get(), 0);
  EXPECT_EQ(cell.Set(5), 0);
  EXPECT_EQ(cell.Get(), 5);
  cell.Set(-1);
  EXPECT_EQ(cell.Get(), -1);
}

TEST(AtomicInt64, SetIfDiffAndAdd) {
  CAtomicInt64<long> cell;
  cell.Set(5);
  // Both calls answer 5, though only the second changes the cell.
  EXPECT_EQ(cell.SetIfDiff(5), 5);
  EXPECT_EQ(cell.SetIfDiff(7), 5);
  EXPECT_EQ(cell.Get(), 7);
  cell.Set(5);
  EXPECT_EQ(cell.Add(3), 5);
  EXPECT_EQ(cell.Get(), 8);
  EXPECT_EQ(cell.Add(0), 8);
  EXPECT_EQ(cell.Get(), 8);
}

}  // namespace
