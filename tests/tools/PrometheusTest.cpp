// SPDX-License-Identifier: Apache-2.0
// The tool's Prometheus exposition and its journal lines, from the tool's
// own sources: label escaping read back by a real parser of the format,
// seconds with nine digits, when a setting last changed, and the priority
// prefix of a diagnostic.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "OnlineClientConf.h"
#include "PrometheusCheck.h"
#include "Prometheus.h"
#include "Text.h"
#include "gtest/gtest.h"

namespace ovrel::tool {
namespace {

using ovrel::COnlineHistoryEntry;
using ovrel::COnlineLiveCopy;
using ovrel::COnlineLiveRevision;

// Checks the exposition that PrometheusText and its helpers produce, and the prefix that a
// diagnostic line gets. The helpers at the top build the input: Row turns a key into its index in
// the setting table, which also indexes m_settings, while DefaultCopy fills a view and Entry one
// history record. The table-driven tests call one function per row and compare the result. The
// parser test writes a whole exposition to a temporary directory, states the expected families as
// JSON and lets the checker compare the two. An unknown key fails the test, yet Row returns 0 so
// that indexing stays in range.
int Row(const std::string& key) {
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    if (key == COnlineClientConf::GetSettingTable()[i].m_szKey) return static_cast<int>(i);
  }
  ADD_FAILURE() << "no setting " << key;
  return 0;
}

// Every setting published at its default, revision 10, no apply.
COnlineLiveCopy DefaultCopy() {
  // The empty braces zero what is not set below, so the changed generations and the counters start
  // at 0 until a test sets them.
  COnlineLiveCopy copy{};
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    copy.m_settings[i].m_bInView = true;
    copy.m_settings[i].m_nValue = COnlineClientConf::GetSettingTable()[i].m_nDefault;
  }
  copy.m_nPublisherPid = 4242;
  copy.m_bPublisherAlive = true;
  return copy;
}

// An entry of revision whose changes are (row, old, new).
COnlineHistoryEntry Entry(long revision, std::int64_t unixNs, long applyCount,
                          const std::vector<std::vector<long>>& changes) {
  // Zeroed first because m_nChangeCount is the next free place in m_changes while the loop below
  // fills it; the changes passed in must fit that array, and each needs three numbers.
  COnlineHistoryEntry entry{};
  entry.m_nRevision = revision;
  entry.m_nUnixNs = unixNs;
  entry.m_nApplyCount = applyCount;
  for (const std::vector<long>& change : changes) {
    ovrel::COnlineHistoryChange& one = entry.m_changes[entry.m_nChangeCount++];
    one.m_nSetting = static_cast<int>(change[0]);
    one.m_nOldValue = change[1];
    one.m_nNewValue = change[2];
    // Equal old and new values mark a change as ignored: {mem, 200, 200} becomes kIgnored, {cpu,
    // 10, 30} becomes kApplied.
    one.m_eOutcome = change[1] == change[2] ? ovrel::EOnlineLiveOutcome::kIgnored
                                            : ovrel::EOnlineLiveOutcome::kApplied;
  }
  return entry;
}

TEST(ToolPrometheus, LabelValuesAndSecondsFollowTheFormat) {
  // A backslash, a quote and a line feed each become two characters; the fifth row holds all
  // three, so 3 characters become 6. A tab and a carriage return pass unchanged.
  const struct {
    const char* text;
    const char* escaped;
  } labels[] = {
      {"ovrel_13_11", "ovrel_13_11"},
      {"back\\slash", "back\\\\slash"},
      {"double \"quote\"", "double \\\"quote\\\""},
      {"line\nend", "line\\nend"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"tab\tand\rreturn stay", "tab\tand\rreturn stay"},
  };
  for (const auto& c : labels) EXPECT_EQ(PrometheusLabelValue(c.text), c.escaped) << c.text;
  // Comparing text rather than a double keeps every digit: 1 ns must show its eight leading zeros,
  // and 1798977600123456789 its last 789.
  const struct {
    std::int64_t unixNs;
    const char* seconds;
  } times[] = {
      {0, "0.000000000"},
      {1, "0.000000001"},
      {1798977600123456789, "1798977600.123456789"},
      {-1, "-1.999999999"},
  };
  for (const auto& c : times) EXPECT_EQ(PrometheusSeconds(c.unixNs), c.seconds) << c.unixNs;
}

// cpu changed at revision 12 (t = 1200), mem at 13 (t = 1300); the
// publisher's first table is revision 11.
TEST(ToolPrometheus, ALastChangeIsTakenFromTheHistoryOnlyWhenItHoldsIt) {
  const int cpu = Row("cpu");
  const int mem = Row("mem");
  const int rio = Row("rio");
  COnlineLiveCopy copy = DefaultCopy();
  copy.m_settings[cpu].m_nValue = 30;
  // The changed generation equals the apply count of the entry that made the change: 1 for cpu as
  // in revision 12, 2 for mem as in revision 13.
  copy.m_settings[cpu].m_nChangedGeneration = 1;
  copy.m_settings[mem].m_nValue = 300;
  copy.m_settings[mem].m_nChangedGeneration = 2;
  // The view stands at revision 13 and its publisher began at 11, so entries 9 and 14 of the
  // history lie outside the range that may give a time.
  const COnlineLiveRevision revision{13, 11, 0};
  const std::vector<COnlineHistoryEntry> whole = {
      Entry(9, 900, 4, {{rio, 1, 2}}),  // the predecessor's
      Entry(11, 1100, 0, {}),           // this publisher's first table
      Entry(12, 1200, 1, {{cpu, 10, 30}, {mem, 200, 200}}),
      Entry(13, 1300, 2, {{mem, 200, 300}}),
      Entry(14, 1400, 3, {{cpu, 30, 40}}),  // after the table read
  };
  struct Case {
    const char* label;
    int row;
    std::vector<COnlineHistoryEntry> history;
    std::int64_t expected;
  };
  // cpu yields 1200 and not 1400, since revision 14 is newer than the view. mem yields 1300, since
  // its 200 to 200 at revision 12 was ignored. The last row orders the entries 12, 11, 13: going
  // back from the end, the first table is met before cpu's change, so 0 is expected.
  const Case cases[] = {
      {"changed in the history", cpu, whole, 1200},
      {"an ignored value is no change", mem, whole, 1300},
      {"never changed since the publisher began", rio, whole, 0},
      {"the change is older than the history", cpu, {whole[3]}, 0},
      {"a first table ends the search", cpu, {whole[2], whole[1], whole[3]}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(LastChangeUnixNs(c.row, copy, revision, c.history), c.expected);
  }
  // A setting the view does not name has no time, even with a change.
  copy.m_settings[cpu].m_bInView = false;
  // The same history gave 1200 for cpu above, so the 0 comes from m_bInView alone.
  EXPECT_EQ(LastChangeUnixNs(cpu, copy, revision, whole), 0);
}

// The text the tool writes, read back by prometheus_client: every family,
// and label values with a backslash, a quote and a line end intact.
TEST(ToolPrometheus, TheParserReadsEveryFamilyAndEscapedLabelsBack) {
  // A missing parser fails the test instead of skipping it, so the format cannot go unchecked
  // unnoticed.
  if (!ovrel::test::HavePrometheusParser()) {
    FAIL() << "python3-prometheus-client is missing (scripts/setup installs it)";
  }
  const int cpu = Row("cpu");
  PrometheusView view;
  view.copy = DefaultCopy();
  view.copy.m_settings[cpu].m_nValue = 30;
  view.copy.m_settings[cpu].m_nChangedGeneration = 1;
  // With mem out of view, the loop over the settings below expects no sample for it in either
  // family.
  view.copy.m_settings[Row("mem")].m_bInView = false;
  view.copy.m_nGeneration = 1;
  view.copy.m_nApplyCount = 1;
  view.copy.m_nLastApplyUnixNs = 1798977600123456789;
  view.copy.m_bPublisherAlive = false;
  view.revision = {8, 7, 3};
  // Revision 7 is the publisher's first table and 8 holds cpu's change, which makes cpu the one
  // key with a last change time.
  view.history = {Entry(7, 1, 0, {}), Entry(8, 1798977600123456789, 1, {{cpu, 10, 30}})};
  view.tree = "odd\\tree \"name\"\nhere";
  view.safeModeRun = ovrel::EOnlineSafeModeRun::kKnownGood;
  // mkdtemp writes the real name over the six X characters, so this must be a writable array.
  char dir[] = "/tmp/ovrel-prometheus-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/view.prom";
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // checker opens it.
  std::ofstream(path) << PrometheusText(view);

  using Labels = ovrel::test::PrometheusExpectation::Labels;
  ovrel::test::PrometheusExpectation expected;
  // This is the raw tree name, not its escaped form: the check passes when the parser undoes what
  // the tool escaped.
  const Labels tree = {{"tree", "odd\\tree \"name\"\nhere"}};
  for (const char* family : {"ovrel_setting", "ovrel_setting_default"}) {
    expected.Family(family, "gauge");
    for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
      if (!view.copy.m_settings[i].m_bInView) continue;
      Labels labels = tree;
      labels["key"] = COnlineClientConf::GetSettingTable()[i].m_szKey;
      const long value = std::string(family) == "ovrel_setting"
                             ? view.copy.m_settings[i].m_nValue
                             : COnlineClientConf::GetSettingTable()[i].m_nDefault;
      expected.Sample(family, labels, static_cast<double>(value));
    }
  }
  expected.Family("ovrel_setting_last_change_timestamp_seconds", "gauge");
  // A range, because a double near 1.8e9 has steps of about 2.4e-7 and cannot hold all nine
  // digits.
  expected.SampleIn("ovrel_setting_last_change_timestamp_seconds",
                    {{"tree", tree.at("tree")}, {"key", "cpu"}}, 1798977600.12, 1798977600.13);
  expected.Family("ovrel_revision", "gauge");
  expected.Sample("ovrel_revision", tree, 8);
  expected.Family("ovrel_generation", "gauge");
  expected.Sample("ovrel_generation", tree, 1);
  expected.Family("ovrel_applies_total", "counter");
  expected.Sample("ovrel_applies_total", tree, 1);
  expected.Family("ovrel_rejected_values_total", "counter");
  expected.Sample("ovrel_rejected_values_total", tree, 3);
  expected.Family("ovrel_last_apply_timestamp_seconds", "gauge");
  expected.SampleIn("ovrel_last_apply_timestamp_seconds", tree, 1798977600.12, 1798977600.13);
  expected.Family("ovrel_publisher_up", "gauge");
  expected.Sample("ovrel_publisher_up", tree, 0);
  expected.Family("ovrel_safe_mode_run", "gauge");
  expected.Sample("ovrel_safe_mode_run", tree, 1);
  const ovrel::test::PrometheusCheckResult check = ovrel::test::CheckPrometheusFile(path, expected);
  // EXPECT does not leave the test, so the directory is still removed below when the check fails.
  EXPECT_EQ(check.status, 0) << check.output << PrometheusText(view);
  std::system((std::string("rm -rf '") + dir + "'").c_str());
}

TEST(ToolJournal, TheJournalGetsPriorityPrefixesAndOnlyWhenItIsStderr) {
  // A match needs exactly device, colon and inode in plain digits, here 64768 and 1234567. The
  // null pointer stands for an unset variable.
  const struct {
    const char* label;
    const char* stream;
    bool names;
  } streams[] = {
      {"the same file", "64768:1234567", true},
      {"another inode", "64768:1234568", false},
      {"another device", "1:1234567", false},
      {"unset", nullptr, false},
      {"empty", "", false},
      {"no colon", "647681234567", false},
      {"a sign", "+64768:1234567", false},
      {"trailing text", "64768:1234567x", false},
      {"an empty inode", "64768:", false},
  };
  for (const auto& c : streams) {
    EXPECT_EQ(NamesJournalStream(c.stream, 64768, 1234567), c.names) << c.label;
  }
  // The number in angle brackets is the syslog level, from 3 for an error to 7 for debug.
  const struct {
    Severity severity;
    const char* journal;
  } lines[] = {
      {Severity::kError, "<3>ovrel-config: no view"},
      {Severity::kWarning, "<4>ovrel-config: no view"},
      {Severity::kInfo, "<6>ovrel-config: no view"},
      {Severity::kDebug, "<7>ovrel-config: no view"},
  };
  for (const auto& c : lines) {
    EXPECT_EQ(DiagnosticLine(c.severity, "no view", true), c.journal);
    // Without the journal, all four severities give the same text.
    EXPECT_EQ(DiagnosticLine(c.severity, "no view", false), "ovrel-config: no view");
  }
}

}  // namespace
}  // namespace ovrel::tool
