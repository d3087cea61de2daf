// SPDX-License-Identifier: Apache-2.0
// Applying pushed tables: the per-key functions, the rules of every step
// with their log lines, the application order, the report and the
// generation.

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "OnlineClientConf.h"
#include "OnlineTestTables.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "online/ApplyPlan.h"
#include "zaq/LogMessage.h"

namespace ovrel::test {
namespace {

using ovrel::EOnlineKeyOutcome;
using CellValues = std::vector<std::pair<Cell, long>>;

// Checks how tables of text settings are applied to a COnlineClientConf, judged by the cells, the
// log lines, the calls to observers and the report. Most tests capture the log, apply a table to a
// new record and compare. Split and KeysMissingFrom take the lines for absent keys apart from
// those a row is about, and ExpectCells goes through all known cells, so that a stray write shows
// too. kApplicationOrder and kExpectedSettings are the common reference for the order, the cells
// and their defaults.
const std::string kAbsentPrefix = "4|can not find key ";
const std::string kAbsentSuffix = " in online conf";

// A captured log, with the "can not find key" lines reduced to their keys.
struct SplitLog {
  std::vector<std::string> absentKeys;
  std::vector<std::string> others;
};

// Keeps the order of the log within each of the two lists, so both can be compared with an
// expected sequence.
SplitLog Split(const std::vector<std::string>& lines) {
  SplitLog split;
  for (const std::string& line : lines) {
    // A line shorter than the prefix compares as different and goes to others.
    if (line.compare(0, kAbsentPrefix.size(), kAbsentPrefix) == 0) {
      // What remains between prefix and suffix is the key. In the line for cpu, 37 characters less
      // 19 and 15 leave 3. Only the prefix is tested, so a line that has it must end in the suffix
      // too.
      split.absentKeys.push_back(line.substr(
          kAbsentPrefix.size(), line.size() - kAbsentPrefix.size() - kAbsentSuffix.size()));
    } else {
      split.others.push_back(line);
    }
  }
  return split;
}

// Goes through the application order and not through the table, so the result has the order in
// which the absent keys are logged. Unknown keys in the table have no effect.
std::vector<std::string> KeysMissingFrom(const ConfTable& table) {
  std::vector<std::string> keys;
  for (const char* key : kApplicationOrder) {
    if (table.count(key) == 0) {
      keys.push_back(key);
    }
  }
  return keys;
}

// Every cell holds its default except those listed.
void ExpectCells(const COnlineClientConf& conf, const CellValues& changed) {
  // A cell that is not listed must hold its default, so a value written to the wrong cell fails
  // even though no row mentions that cell. If a cell is listed twice, the last entry counts.
  for (const ExpectedSetting& setting : kExpectedSettings) {
    long expected = setting.defaultValue;
    for (const auto& [cell, value] : changed) {
      if (cell == setting.cell) {
        expected = value;
      }
    }
    // The setting names a member of the record, not an address, so one reference table serves
    // every record.
    EXPECT_EQ((conf.*setting.cell).Get(), expected) << "cell of " << setting.key;
  }
}

// Counts its calls and what the record held when called.
class Probe : public IOnlineClientConfNotify {
 public:
  // Keeps a reference, so the record has to outlive the probe's last call.
  explicit Probe(const COnlineClientConf& conf) : m_conf(conf) {}
  void OnConfUpdate() override {
    ++m_nCalls;
    // Read from inside the notification, so a test can tell whether the new state was stored
    // before the observers were called.
    m_nSeenGeneration = m_conf.GetGeneration();
    m_nSeenRatio = m_conf.m_queueSizeRatio.Get();
  }
  const COnlineClientConf& m_conf;
  int m_nCalls = 0;
  // A new record has generation 0, so -1 means that no notification has come.
  long m_nSeenGeneration = -1;
  long m_nSeenRatio = -1;
};

// The value starts at 7 so that three results can be told apart: an absent key returns false and
// leaves 7, a text that is no number returns false and sets 0, and a number returns true and is
// stored.
TEST(GetIntValueFromConf, LooksUpConvertsAndLogs) {
  const struct {
    const char* label;
    ConfTable conf;
    bool found;
    long value;  // starts at 7
    std::vector<std::string> lines;
  } rows[] = {
      {"absent key leaves the value",
       {{"CPU", "1"}},
       false,
       7,
       {"4|can not find key cpu in online conf"}},
      {"converted, text logged as received",
       {{"cpu", " -42 "}},
       true,
       -42,
       {"4|key : cpu, value :  -42 "}},
      {"lowest 64-bit number",
       {{"cpu", "-9223372036854775808"}},
       true,
       LONG_MIN,
       {"4|key : cpu, value : -9223372036854775808"}},
      {"beyond 64 bits is not a number",
       {{"cpu", "9223372036854775808"}},
       false,
       0,
       {"3|online conf cpu to int fail"}},
      {"trailing letters", {{"cpu", "12abc"}}, false, 0, {"3|online conf cpu to int fail"}},
      {"empty text", {{"cpu", ""}}, false, 0, {"3|online conf cpu to int fail"}},
      {"format directives stay data",
       {{"cpu", "%s%n"}},
       false,
       0,
       {"3|online conf cpu to int fail"}},
      // A pushed text is bounded: padding cannot make a huge text a number.
      {"padded to 64 bytes",
       {{"cpu", std::string(62, ' ') + "12"}},
       true,
       12,
       {"4|key : cpu, value : " + std::string(62, ' ') + "12"}},
      {"padded to 65 bytes",
       {{"cpu", std::string(63, ' ') + "12"}},
       false,
       0,
       {"3|online conf cpu to int fail"}},
      {"padded to 20 MiB",
       {{"cpu", std::string(20 << 20, ' ') + "1"}},
       false,
       0,
       {"3|online conf cpu to int fail"}},
  };
  // The length limit counts the whole text: 62 blanks and "12" make 64 bytes and convert, while
  // one blank more makes 65 and fails, although the number is the same.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    LogCapture log;
    long value = 7;
    EXPECT_EQ(GetIntValueFromConf(row.conf, "cpu", value), row.found);
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(log.Lines(), row.lines);
    // Every record must carry this source name, whichever branch logged it.
    for (const zaq::LogRecord& record : log.Records()) {
      EXPECT_EQ(record.file, "OnlineClientConf");
    }
  }
}

// Unlike the plain lookup, which sets 0 for a text that is no number, this leaves the cell alone.
// The result says that a number was converted, not that the cell changed: 5 written over 5 still
// gives true.
TEST(SetIntValueFromConf, StoresOnlyAConvertedNumber) {
  const struct {
    const char* label;
    ConfTable conf;
    bool result;
    long cell;  // starts at 5
  } rows[] = {
      {"absent", {}, false, 5},
      {"not a number", {{"mem", "abc"}}, false, 5},
      {"same number is still true", {{"mem", "5"}}, true, 5},
      {"new number", {{"mem", "6"}}, true, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    LogCapture log;
    CAtomicInt64<long> cell;
    cell.Set(5);
    EXPECT_EQ(SetIntValueFromConf(row.conf, "mem", cell), row.result);
    EXPECT_EQ(cell.Get(), row.cell);
  }
}

// An empty table is still an apply: it logs all keys as absent, changes no cell and notifies the
// observers once.
TEST(SetOnlineClientConf, EmptyTableLogsEveryKeyInApplicationOrderAndNotifiesOnce) {
  COnlineClientConf conf;
  Probe probe(conf);
  conf.AddNotify(&probe);
  LogCapture log;
  conf.SetOnlineClientConf({});

  std::vector<std::string> expected;
  for (const char* key : kApplicationOrder) {
    expected.push_back(kAbsentPrefix + key + kAbsentSuffix);
  }
  // Fixes the length of the reference list itself, since a shortened list would otherwise only
  // show as a puzzling difference in the lines.
  EXPECT_EQ(expected.size(), 30u);
  EXPECT_EQ(log.Lines(), expected);
  for (const zaq::LogRecord& record : log.Records()) {
    EXPECT_EQ(record.file, "OnlineClientConf");
  }
  ExpectCells(conf, {});
  EXPECT_EQ(probe.m_nCalls, 1);
}

TEST(SetOnlineClientConf, FullTableAppliesEveryKeyInApplicationOrder) {
  ConfTable table;
  CellValues cells;
  std::vector<std::string> expected;
  // Ordinary keys get different numbers, 1001 to 1028, so a number stored in the wrong cell shows.
  // heavy_mode and queue_size_ratio accept only certain values and get ones within their ranges.
  long next = 1000;
  for (const char* key : kApplicationOrder) {
    const std::string text = std::strcmp(key, "heavy_mode") == 0         ? "1"
                             : std::strcmp(key, "queue_size_ratio") == 0 ? "150"
                                                                         : std::to_string(++next);
    table[key] = text;
    expected.push_back(std::string("4|key : ") + key + ", value : " + text);
    for (const ExpectedSetting& setting : kExpectedSettings) {
      if (std::strcmp(setting.key, key) == 0) {
        cells.emplace_back(setting.cell, std::stol(text));
      }
    }
  }
  // Expected after the lines of all keys, which fits because queue_size_ratio is the last key to
  // be applied.
  expected.push_back("4|queue_size_ratio is 150");
  // Added after the expected lines were built: an unknown key must leave no trace in the log.
  table["unknown_key"] = "5";

  COnlineClientConf conf;
  LogCapture log;
  conf.SetOnlineClientConf(table);
  EXPECT_EQ(log.Lines(), expected);
  // Every key must have found exactly one cell.
  ASSERT_EQ(cells.size(), 30u);
  ExpectCells(conf, cells);
}

// heavy_mode takes 0 and 1, queue_size_ratio 1 to 999; other numbers are logged and refused. If
// cpu converts and uni_cpu is absent, uni_cpu takes cpu's number, and mem and uni_mem work alike.
// A sibling that is present but no number is not filled. The fill happens even if cpu itself does
// not change: with uni_cpu at 50, cpu 10 equals its default, yet uni_cpu goes to 10.
TEST(SetOnlineClientConf, AppliesEachRule) {
  const struct {
    const char* label;
    // Gives cells a value other than their default, so that keeping the old value can be told from
    // falling back to the default.
    ConfTable before;  // applied first; its log is not checked
    ConfTable table;
    // The state after both tables, so a value from before that must survive is listed here as
    // well.
    CellValues cells;                // cells that differ from their defaults
    std::vector<std::string> lines;  // all but the "can not find key" lines
  } rows[] = {
      {"unknown and differently cased keys are ignored",
       {},
       {{"CPU", "1"}, {"Heavy_Mode", "1"}, {"foo", "2"}},
       {},
       {}},
      {"common rule",
       {},
       {{"wio", "4096"}},
       {{&COnlineClientConf::m_wio, 4096}},
       {"4|key : wio, value : 4096"}},
      {"negative number",
       {},
       {{"debug", "-1"}},
       {{&COnlineClientConf::m_debug, -1}},
       {"4|key : debug, value : -1"}},
      {"text that does not convert keeps the cell",
       {{"max_fd", "2048"}},
       {{"max_fd", "12a"}},
       {{&COnlineClientConf::m_maxFd, 2048}},
       {"3|online conf max_fd to int fail"}},
      {"heavy_mode 1",
       {},
       {{"heavy_mode", "1"}},
       {{&COnlineClientConf::m_heavyMode, 1}},
       {"4|key : heavy_mode, value : 1"}},
      {"heavy_mode 0 after 1",
       {{"heavy_mode", "1"}},
       {{"heavy_mode", "0"}},
       {},
       {"4|key : heavy_mode, value : 0"}},
      {"heavy_mode 2 is rejected",
       {{"heavy_mode", "1"}},
       {{"heavy_mode", "2"}},
       {{&COnlineClientConf::m_heavyMode, 1}},
       {"4|key : heavy_mode, value : 2", "3|invalid heavy_mode: 2"}},
      {"heavy_mode -1 is rejected",
       {},
       {{"heavy_mode", "-1"}},
       {},
       {"4|key : heavy_mode, value : -1", "3|invalid heavy_mode: -1"}},
      {"heavy_mode abc", {}, {{"heavy_mode", "abc"}}, {}, {"3|online conf heavy_mode to int fail"}},
      {"queue_size_ratio 1",
       {},
       {{"queue_size_ratio", "1"}},
       {{&COnlineClientConf::m_queueSizeRatio, 1}},
       {"4|key : queue_size_ratio, value : 1", "4|queue_size_ratio is 1"}},
      {"queue_size_ratio 999",
       {},
       {{"queue_size_ratio", "999"}},
       {{&COnlineClientConf::m_queueSizeRatio, 999}},
       {"4|key : queue_size_ratio, value : 999", "4|queue_size_ratio is 999"}},
      {"queue_size_ratio 0 is rejected",
       {{"queue_size_ratio", "150"}},
       {{"queue_size_ratio", "0"}},
       {{&COnlineClientConf::m_queueSizeRatio, 150}},
       {"4|key : queue_size_ratio, value : 0", "3|invalid queue_size_ratio"}},
      {"queue_size_ratio 1000 is rejected",
       {{"queue_size_ratio", "150"}},
       {{"queue_size_ratio", "1000"}},
       {{&COnlineClientConf::m_queueSizeRatio, 150}},
       {"4|key : queue_size_ratio, value : 1000", "3|invalid queue_size_ratio"}},
      {"queue_size_ratio 2^32+1 is rejected, not narrowed to 1",
       {},
       {{"queue_size_ratio", "4294967297"}},
       {},
       {"4|key : queue_size_ratio, value : 4294967297", "3|invalid queue_size_ratio"}},
      {"cpu without uni_cpu sets both",
       {},
       {{"cpu", "30"}},
       {{&COnlineClientConf::m_cpu, 30}, {&COnlineClientConf::m_uniCpu, 30}},
       {"4|key : cpu, value : 30"}},
      {"uni_cpu present but not a number does not follow cpu",
       {},
       {{"cpu", "30"}, {"uni_cpu", "x"}},
       {{&COnlineClientConf::m_cpu, 30}},
       {"4|key : cpu, value : 30", "3|online conf uni_cpu to int fail"}},
      {"cpu not a number leaves uni_cpu",
       {{"uni_cpu", "50"}},
       {{"cpu", "x"}},
       {{&COnlineClientConf::m_uniCpu, 50}},
       {"3|online conf cpu to int fail"}},
      {"cpu absent leaves uni_cpu",
       {{"uni_cpu", "50"}},
       {},
       {{&COnlineClientConf::m_uniCpu, 50}},
       {}},
      {"uni_cpu alone",
       {},
       {{"uni_cpu", "50"}},
       {{&COnlineClientConf::m_uniCpu, 50}},
       {"4|key : uni_cpu, value : 50"}},
      {"unchanged cpu still resets uni_cpu",
       {{"uni_cpu", "50"}},
       {{"cpu", "10"}},
       {},
       {"4|key : cpu, value : 10"}},
      {"both present keep their own values",
       {},
       {{"cpu", "30"}, {"uni_cpu", "40"}},
       {{&COnlineClientConf::m_cpu, 30}, {&COnlineClientConf::m_uniCpu, 40}},
       {"4|key : cpu, value : 30", "4|key : uni_cpu, value : 40"}},
      {"mem without uni_mem sets both",
       {},
       {{"mem", "300"}},
       {{&COnlineClientConf::m_mem, 300}, {&COnlineClientConf::m_uniMem, 300}},
       {"4|key : mem, value : 300"}},
      {"mem not a number leaves uni_mem",
       {{"uni_mem", "7"}},
       {{"mem", "x"}},
       {{&COnlineClientConf::m_uniMem, 7}},
       {"3|online conf mem to int fail"}},
      {"mem with uni_mem",
       {},
       {{"mem", "300"}, {"uni_mem", "7"}},
       {{&COnlineClientConf::m_mem, 300}, {&COnlineClientConf::m_uniMem, 7}},
       {"4|key : mem, value : 300", "4|key : uni_mem, value : 7"}},
      {"one bad key stops nothing",
       {},
       {{"cpu", "x"}, {"rio", "1"}, {"heavy_mode", "5"}, {"queue_size_ratio", "200"}},
       {{&COnlineClientConf::m_rio, 1}, {&COnlineClientConf::m_queueSizeRatio, 200}},
       {"3|online conf cpu to int fail", "4|key : rio, value : 1", "4|key : heavy_mode, value : 5",
        "3|invalid heavy_mode: 5", "4|key : queue_size_ratio, value : 200",
        "4|queue_size_ratio is 200"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A new record for each row, so nothing carries over but the row's own before table.
    COnlineClientConf conf;
    LogCapture log;
    conf.SetOnlineClientConf(row.before);
    // Drops the lines of the before table, so that only the second apply is compared.
    log.Clear();
    conf.SetOnlineClientConf(row.table);
    const SplitLog split = Split(log.Lines());
    EXPECT_EQ(split.others, row.lines);
    // Checked for every row without being listed there: each known key missing from the table must
    // be logged, in application order.
    EXPECT_EQ(split.absentKeys, KeysMissingFrom(row.table));
    for (const zaq::LogRecord& record : log.Records()) {
      EXPECT_EQ(record.file, "OnlineClientConf") << record.text;
    }
    ExpectCells(conf, row.cells);
  }
}

// The range check is pure; the lines of an apply name the key they are
// given, so a setting that takes an existing rule logs its own key.
TEST(ApplyPlanRangeRules, CheckWithoutLoggingAndLogTheGivenKey) {
  using ovrel::detail::EStoreRule;
  struct Case {
    const char* label;
    EStoreRule rule;
    long number;
    bool inRange;
    std::vector<std::string> lines;  // of LogRangeCheck("some_key", rule, number)
  };
  const Case cases[] = {
      {"any number", EStoreRule::kAny, LONG_MIN, true, {}},
      {"zero or one: 1", EStoreRule::kZeroOrOne, 1, true, {}},
      {"zero or one: 0", EStoreRule::kZeroOrOne, 0, true, {}},
      {"zero or one: 2", EStoreRule::kZeroOrOne, 2, false, {"3|invalid some_key: 2"}},
      {"zero or one: -1", EStoreRule::kZeroOrOne, -1, false, {"3|invalid some_key: -1"}},
      {"1 to 999: 1", EStoreRule::kOneTo999, 1, true, {"4|some_key is 1"}},
      {"1 to 999: 999", EStoreRule::kOneTo999, 999, true, {"4|some_key is 999"}},
      {"1 to 999: 0", EStoreRule::kOneTo999, 0, false, {"3|invalid some_key"}},
      {"1 to 999: 1000", EStoreRule::kOneTo999, 1000, false, {"3|invalid some_key"}},
      {"1 to 999: LONG_MAX", EStoreRule::kOneTo999, LONG_MAX, false, {"3|invalid some_key"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(ovrel::detail::InRange(c.rule, c.number), c.inRange) << c.label;
    EXPECT_TRUE(log.Lines().empty()) << c.label << ": the check logged";
    ovrel::detail::LogRangeCheck("some_key", c.rule, c.number);
    EXPECT_EQ(log.Lines(), c.lines) << c.label;
  }
}

TEST(ApplyOnlineClientConf, ReportsEveryKeyInApplicationOrder) {
  COnlineClientConf conf;
  LogCapture log;
  // Sets up the outcomes below. rio at 7 makes the later 7 unchanged, uni_cpu at 50 makes the fill
  // from cpu 10 a real change, and heavy_mode at 1 shows that the refused 2 leaves it alone.
  conf.SetOnlineClientConf({{"uni_cpu", "50"}, {"heavy_mode", "1"}, {"rio", "7"}});
  const ConfTable table = {{"cpu", "10"},
                           {"rio", "7"},
                           {"wio", "8"},
                           {"max_fd", "x"},
                           {"heavy_mode", "2"},
                           {"mem", "300"},
                           {"queue_size_ratio", "1000"}};
  const ovrel::COnlineApplyReport report = conf.ApplyOnlineClientConf(table);

  const struct {
    const char* key;
    EOnlineKeyOutcome outcome;
    // The number the text gave, even if it was refused, as with 1000 for queue_size_ratio; 0 if
    // the key is absent or its text is no number. A filled key shows its sibling's number.
    long number;
    // What the cell holds after the apply: max_fd keeps its default 1024 because "x" does not
    // convert.
    long value;
  } expected[] = {
      {"cpu", EOnlineKeyOutcome::kUnchanged, 10, 10},
      {"rio", EOnlineKeyOutcome::kUnchanged, 7, 7},
      {"wio", EOnlineKeyOutcome::kApplied, 8, 8},
      {"max_fd", EOnlineKeyOutcome::kNotANumber, 0, 1024},
      {"heavy_mode", EOnlineKeyOutcome::kOutOfRange, 2, 1},
      {"mem", EOnlineKeyOutcome::kApplied, 300, 300},
      {"uni_cpu", EOnlineKeyOutcome::kFilledFromSibling, 10, 10},
      {"uni_mem", EOnlineKeyOutcome::kFilledFromSibling, 300, 300},
      {"queue_size_ratio", EOnlineKeyOutcome::kOutOfRange, 1000, 100},
      {"debug", EOnlineKeyOutcome::kAbsent, 0, 0},
      {"rtap_enable", EOnlineKeyOutcome::kAbsent, 0, 1},
  };
  // The report has an entry for every key, absent ones included, at the key's place in the
  // application order.
  for (std::size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    EXPECT_STREQ(report.m_results[i].m_szKey, kApplicationOrder[i]);
  }
  for (const auto& row : expected) {
    SCOPED_TRACE(row.key);
    const ovrel::COnlineKeyResult* found = nullptr;
    for (const ovrel::COnlineKeyResult& result : report.m_results) {
      if (std::strcmp(result.m_szKey, row.key) == 0) {
        found = &result;
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->m_eOutcome, row.outcome);
    EXPECT_EQ(found->m_nNumber, row.number);
    EXPECT_EQ(found->m_nValue, row.value);
  }
  // The apply that set up the record was the first, so this one is number 2.
  EXPECT_EQ(report.m_nGeneration, 2);
}

TEST(ApplyOnlineClientConf, LogsAndNotifiesExactlyLikeSetOnlineClientConf) {
  // The table mixes a number that applies, one out of range and a text that is no number, so the
  // two ways are compared on refusals too.
  const ConfTable table = {
      {"cpu", "30"}, {"heavy_mode", "3"}, {"max_fd", "y"}, {"queue_size_ratio", "20"}};
  std::vector<std::string> lines[2];
  int calls[2] = {0, 0};
  // Each pass has its own record, because a second apply to the same one would start from other
  // values.
  for (int reporting = 0; reporting < 2; ++reporting) {
    COnlineClientConf conf;
    Probe probe(conf);
    conf.AddNotify(&probe);
    LogCapture log;
    if (reporting == 1) {
      conf.ApplyOnlineClientConf(table);
    } else {
      conf.SetOnlineClientConf(table);
    }
    lines[reporting] = log.Lines();
    calls[reporting] = probe.m_nCalls;
  }
  EXPECT_EQ(lines[0], lines[1]);
  // Equal counts alone would also hold if neither way notified anyone, so both are compared with
  // 1.
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
}

TEST(OnlineGeneration, CountsAppliesAndLeadsTheNotification) {
  COnlineClientConf conf;
  Probe probe(conf);
  conf.AddNotify(&probe);
  LogCapture log;
  EXPECT_EQ(conf.GetGeneration(), 0);

  conf.SetOnlineClientConf({{"queue_size_ratio", "250"}});
  EXPECT_EQ(conf.GetGeneration(), 1);
  // The probe reads these during its call, so the generation and the new ratio must both be in
  // place before the observers are told.
  EXPECT_EQ(probe.m_nSeenGeneration, 1);
  EXPECT_EQ(probe.m_nSeenRatio, 250);

  // An empty table changes no cell but still counts as an apply.
  EXPECT_EQ(conf.ApplyOnlineClientConf({}).m_nGeneration, 2);
  EXPECT_EQ(conf.GetGeneration(), 2);
  EXPECT_EQ(probe.m_nSeenGeneration, 2);

  conf.NotifyUpdate();  // tells observers, applies nothing
  EXPECT_EQ(conf.GetGeneration(), 2);
  // Two applies and the direct NotifyUpdate make three calls, while the generation stays at 2.
  EXPECT_EQ(probe.m_nCalls, 3);
}

}  // namespace
}  // namespace ovrel::test
