// SPDX-License-Identifier: Apache-2.0
// The record: defaults, the settings table hosts read, the cell layout, and
// the two statics with and without a registered record.

#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "OnlineClientConf.h"
#include "OnlineTestTables.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

// Checks a settings record through three views that must agree: the live cells, the static
// settings table and the copy from GetSettings, each compared with the shared kExpectedSettings
// list. The static functions take no record argument and work on whichever record is currently
// registered, so each test builds its own local record, and its destruction leaves none registered
// for the next test. Some tests write cells directly with Set, while others go through
// SetOnlineClientConf, which also advances the generation.
std::uintptr_t AddressOf(const COnlineClientConf& conf, Cell cell) {
  return reinterpret_cast<std::uintptr_t>(&(conf.*cell));
}

TEST(OnlineClientConf, RegistersOnlyWhileAlive) {
  EXPECT_EQ(CSingleton<COnlineClientConf>::GetInstance(), nullptr);
  {
    COnlineClientConf conf;
    EXPECT_EQ(CSingleton<COnlineClientConf>::GetInstance(), &conf);
  }
  EXPECT_EQ(CSingleton<COnlineClientConf>::GetInstance(), nullptr);
}

TEST(OnlineClientConf, StartsWithEveryDefaultAndTheSettingTableSaysSo) {
  COnlineClientConf conf;
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  ASSERT_NE(table, nullptr);
  // Stops the test on a size mismatch, because the loop below indexes both tables with the same
  // counter.
  ASSERT_EQ(std::size(kExpectedSettings), ovrel::kOnlineSettingCount);
  for (std::size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    const ExpectedSetting& expected = kExpectedSettings[i];
    SCOPED_TRACE(expected.key);
    EXPECT_EQ((conf.*expected.cell).Get(), expected.defaultValue);
    EXPECT_STREQ(table[i].m_szKey, expected.key);
    EXPECT_EQ(table[i].m_nDefault, expected.defaultValue);
    EXPECT_EQ(table[i].m_pCell, expected.cell);
    EXPECT_EQ(table[i].m_pField, expected.field);
  }
  // Filling in the defaults does not count as an apply, so the generation starts at 0.
  EXPECT_EQ(conf.GetGeneration(), 0);
}

// Each field of a copy holds its own cell: with the defaults, and after a
// table that gives every setting a value of its own.
TEST(OnlineClientConf, ACopyNamesEachSettingByItsCell) {
  LogCapture log;
  COnlineClientConf conf;
  // Captures the record by reference, so the same check sees the defaults on its first call and
  // the applied values on its second.
  const auto expectCopyMatchesCells = [&conf] {
    const ovrel::COnlineSettings copy = conf.GetSettings();
    for (const ExpectedSetting& setting : kExpectedSettings) {
      SCOPED_TRACE(setting.key);
      EXPECT_EQ(copy.*setting.field, (conf.*setting.cell).Get());
    }
    EXPECT_EQ(copy.m_nGeneration, conf.GetGeneration());
  };
  expectCopyMatchesCells();
  ConfTable distinct;
  long value = 500;
  for (const ExpectedSetting& setting : kExpectedSettings) {
    // The counter also advances for heavy_mode, so a value tells the position in the list: 527
    // belongs to index 27. Distinct values expose two swapped fields, which equal ones would hide.
    distinct[setting.key] = std::to_string(value++);
  }
  // Replaces the counted value, since this setting accepts only 0 and 1.
  distinct["heavy_mode"] = "1";
  conf.SetOnlineClientConf(distinct);
  EXPECT_EQ(conf.GetGeneration(), 1);
  EXPECT_EQ(conf.m_rtapBigMemLimit.Get(), 527);
  expectCopyMatchesCells();
}

TEST(OnlineClientConf, CellsKeepDeclarationOrderAndHeavyModeOwnsItsCacheLine) {
  COnlineClientConf conf;
  for (std::size_t i = 1; i < ovrel::kOnlineSettingCount; ++i) {
    SCOPED_TRACE(kExpectedSettings[i].key);
    // Comparing neighbours is enough: if each address is above the one before, the whole list is
    // in order.
    EXPECT_LT(AddressOf(conf, kExpectedSettings[i - 1].cell),
              AddressOf(conf, kExpectedSettings[i].cell));
  }
  const std::uintptr_t heavy = AddressOf(conf, &COnlineClientConf::m_heavyMode);
  EXPECT_EQ(heavy % 64, 0u);
  for (const ExpectedSetting& other : kExpectedSettings) {
    if (other.cell != &COnlineClientConf::m_heavyMode) {
      SCOPED_TRACE(other.key);
      // Alignment alone would not keep a later cell out of the same line. With heavy at 128, a
      // cell at 136 also gives 136 / 64 = 2 and fails here.
      EXPECT_NE(AddressOf(conf, other.cell) / 64, heavy / 64);
    }
  }
}

TEST(OnlineClientConf, StaticsWithoutARecord) {
  // A record left alive elsewhere would make the checks below meaningless, so the test stops here.
  ASSERT_EQ(CSingleton<COnlineClientConf>::GetInstance(), nullptr);
  EXPECT_FALSE(COnlineClientConf::IsHeavyModeEnabled());
  for (long count : {0L, 200L, -150L, LONG_MAX, LONG_MIN}) {
    EXPECT_EQ(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(count), count);
  }
}

TEST(OnlineClientConf, ADestroyedRecordReadsAsNone) {
  {
    COnlineClientConf conf;
    conf.m_heavyMode.Set(1);
    conf.m_queueSizeRatio.Set(150);
    EXPECT_TRUE(COnlineClientConf::IsHeavyModeEnabled());
    EXPECT_EQ(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(200), 300);
  }
  EXPECT_FALSE(COnlineClientConf::IsHeavyModeEnabled());
  // Without a record the count comes back unscaled: 200, not the 300 that the ratio of 150 gave
  // above.
  EXPECT_EQ(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(200), 200);
}

TEST(OnlineClientConf, HeavyModeIsEnabledExactlyAtOne) {
  COnlineClientConf conf;
  const struct {
    long cell;
    bool enabled;
  } rows[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cell);
    // Set stores 2 and -1 as they are, which shows that the test is for exactly 1 and not for any
    // nonzero value.
    conf.m_heavyMode.Set(row.cell);
    EXPECT_EQ(COnlineClientConf::IsHeavyModeEnabled(), row.enabled);
    EXPECT_EQ(conf.m_heavyMode.Get(), row.cell);  // the fenced read changes nothing
  }
}

TEST(OnlineClientConf, CountScaledByTheRatioTruncatesAndSaturates) {
  COnlineClientConf conf;
  // The expected result is count * ratio / 100, cut toward zero and clamped to the range of long:
  // -150 * 1 / 100 is -1.5 and gives -1. For LONG_MAX / 2 at 150 the product exceeds a 64-bit long
  // although the quotient fits, so clamping the product before dividing would give a wrong result.
  const struct {
    const char* label;
    long ratio;
    long count;
    long expected;
  } rows[] = {
      {"default ratio", 100, 200, 200},
      {"150 percent", 150, 200, 300},
      {"1 percent", 1, 200, 2},
      {"truncated to zero", 1, 99, 0},
      {"negative truncates toward zero", 1, -150, -1},
      {"whole range at 100", 100, LONG_MAX, LONG_MAX},
      {"product overflows, quotient fits", 150, LONG_MAX / 2, 6917529027641081854L},
      {"above LONG_MAX saturates", 150, LONG_MAX, LONG_MAX},
      {"below LONG_MIN saturates", 999, LONG_MIN, LONG_MIN},
      {"negative ratio set by a host", -150, LONG_MIN, LONG_MAX},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    conf.m_queueSizeRatio.Set(row.ratio);
    EXPECT_EQ(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(row.count), row.expected);
  }
}

}  // namespace
}  // namespace ovrel::test
