// SPDX-License-Identifier: Apache-2.0
// show --live and watch: the running agent's settings, read from the view
// that its publishing process keeps (OnlineSettingsView.h). Both only read
// the view, so any user of the host may run them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "LiveView.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"
#include "Output.h"
#include "Prometheus.h"
#include "Text.h"

namespace ovrel::tool {
namespace {

using ovrel::COnlineHistoryEntry;
using ovrel::COnlineLiveCopy;
using ovrel::COnlineLiveRevision;
using ovrel::COnlineLiveSetting;
using ovrel::EOnlineFollowResult;
using ovrel::EOnlineHistoryResult;

// The most changes watch --count waits for.
constexpr long kMaxWatchCount = 1000000000;
// Reads in a row that may fail (the view changing on every try) before
// watch gives up.
constexpr int kMaxFailedReads = 100;

std::string PublisherText(const COnlineLiveCopy& copy) {
  return std::to_string(copy.m_nPublisherPid) +
         (copy.m_bPublisherAlive ? " (running)" : " (not running)");
}

std::string Column(std::string text, size_t width) {
  text.resize(std::max(text.size() + 1, width), ' ');
  return text;
}

// What the view says of the table safe mode chose; null when it chose none.
const char* SafeModeRunText(ovrel::EOnlineSafeModeRun run) {
  switch (run) {
    case ovrel::EOnlineSafeModeRun::kKnownGood:
      return "running on the known-good table (a pushed table is quarantined)";
    case ovrel::EOnlineSafeModeRun::kDefaults:
      return "running on the defaults (a pushed table is quarantined, none was confirmed)";
    case ovrel::EOnlineSafeModeRun::kNotChosen:
      break;
  }
  return nullptr;
}

const char* SafeModeRunName(ovrel::EOnlineSafeModeRun run) {
  switch (run) {
    case ovrel::EOnlineSafeModeRun::kKnownGood:
      return "known_good";
    case ovrel::EOnlineSafeModeRun::kDefaults:
      return "defaults";
    case ovrel::EOnlineSafeModeRun::kNotChosen:
      break;
  }
  return nullptr;
}

// One setting's line of the table.
std::string LiveRow(const COnlineLiveCopy& copy, int row) {
  const ovrel::COnlineSettingInfo& info = COnlineClientConf::GetSettingTable()[row];
  const COnlineLiveSetting& setting = copy.m_settings[row];
  std::string line = "  " + Column(info.m_szKey, 28);
  if (!setting.m_bInView) {
    line += Column("-", 12) + Column(std::to_string(info.m_nDefault), 12) +
            "(not published by this agent)";
  } else {
    const char* outcome = OutcomeName(setting.m_eLastOutcome);
    line +=
        Column(std::to_string(setting.m_nValue), 12) + Column(std::to_string(info.m_nDefault), 12) +
        Column(outcome == nullptr ? "-" : outcome, 12) +
        (setting.m_nChangedGeneration == 0 ? "-" : std::to_string(setting.m_nChangedGeneration));
  }
  return line + "\n";
}

// The whole table, or with rows only their lines.
void WriteLiveText(const COnlineLiveCopy& copy, const COnlineLiveRevision& revision,
                   const std::vector<int>& rows, ovrel::EOnlineSafeModeRun safeRun) {
  std::string out;
  if (rows.empty()) {
    out += LabelledLine("view", Printable(ovrel::GetOnlineSettingsViewPath()));
    out += LabelledLine("publisher pid", PublisherText(copy));
    if (const char* safe = SafeModeRunText(safeRun)) {
      out += LabelledLine("safe mode", safe);
    }
    out += LabelledLine("generation", std::to_string(copy.m_nGeneration));
    out += LabelledLine("revision", std::to_string(revision.m_nRevision));
    out += LabelledLine("last apply",
                        copy.m_nLastApplyUnixNs == 0 ? "(none)" : UtcTime(copy.m_nLastApplyUnixNs));
    out += LabelledLine("apply count", std::to_string(copy.m_nApplyCount));
    out += "online settings:\n  " + Column("key", 28) + Column("value", 12) +
           Column("default", 12) + Column("outcome", 12) + "changed in\n";
  }
  for (const int row : ShownRows(rows)) out += LiveRow(copy, row);
  std::fputs(out.c_str(), stdout);
}

void WriteLiveJson(const COnlineLiveCopy& copy, const COnlineLiveRevision& revision,
                   const std::vector<int>& rows, ovrel::EOnlineSafeModeRun safeRun) {
  Json::Value root(Json::objectValue);
  root["view"] = JsonText(ovrel::GetOnlineSettingsViewPath());
  root["safe_mode_run"] = NameOrNull(SafeModeRunName(safeRun));
  root["publisher_pid"] = Json::Int64{copy.m_nPublisherPid};
  root["publisher_running"] = copy.m_bPublisherAlive;
  root["generation"] = Json::Int64{copy.m_nGeneration};
  root["revision"] = Json::Int64{revision.m_nRevision};
  root["last_apply"] = OptionalJson(copy.m_nLastApplyUnixNs != 0, UtcTime(copy.m_nLastApplyUnixNs));
  root["last_apply_unix_ns"] = Json::Int64{copy.m_nLastApplyUnixNs};
  root["last_apply_rfc3339"] =
      OptionalJson(copy.m_nLastApplyUnixNs != 0, Rfc3339Time(copy.m_nLastApplyUnixNs));
  root["apply_count"] = Json::Int64{copy.m_nApplyCount};
  Json::Value online(Json::objectValue);
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (const int i : ShownRows(rows)) {
    const COnlineLiveSetting& setting = copy.m_settings[i];
    const char* outcome = setting.m_bInView ? OutcomeName(setting.m_eLastOutcome) : nullptr;
    Json::Value entry(Json::objectValue);
    entry["value"] = OptionalJson(setting.m_bInView, Json::Int64{setting.m_nValue});
    entry["default"] = Json::Int64{table[i].m_nDefault};
    entry["last_outcome"] = NameOrNull(outcome);
    entry["changed_generation"] = Json::Int64{setting.m_nChangedGeneration};
    online[table[i].m_szKey] = entry;
  }
  root["online"] = online;
  WriteJson(root);
}

// Parses a positive decimal count no larger than kMaxWatchCount.
bool ParseCount(const std::string& text, long& count) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  count = std::stol(text);
  return count > 0 && count <= kMaxWatchCount;
}

// A setting as watch last printed it.
struct ShownSetting {
  bool inView = false;
  long value = 0;

  bool operator!=(const ShownSetting& other) const {
    return inView != other.inView || value != other.value;
  }
  std::string Text() const { return inView ? std::to_string(value) : "(unpublished)"; }
};

using ShownTable = std::vector<ShownSetting>;

ShownTable TableOf(const COnlineLiveCopy& copy) {
  ShownTable table(ovrel::kOnlineSettingCount);
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = {copy.m_settings[i].m_bInView, copy.m_settings[i].m_nValue};
  }
  return table;
}

// Prints the changes watch reports: one line per setting whose value
// changes, "TIME revision R KEY OLD -> NEW", until the count is reached.
// It follows the values it printed, so that every change lands once: each
// history entry's changes in turn, then whatever the view's table still
// differs in (what the history no longer holds, or a successor's start).
class ChangePrinter {
 public:
  ChangePrinter(long limit, const COnlineLiveCopy& start, long revision)
      : m_nLimit(limit), m_shown(TableOf(start)), m_nTableRevision(revision) {}

  bool Done() const { return m_nLimit > 0 && m_nPrinted >= m_nLimit; }

  // The revision of the table the printed lines end at.
  long TableRevision() const { return m_nTableRevision; }

  // Takes the changes of entry; prints them, with its time and revision,
  // when print is true.
  void PrintEntry(const COnlineHistoryEntry& entry, bool print = true) {
    const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
    for (int c = 0; c < entry.m_nChangeCount && c < kSettingRows; ++c) {
      const ovrel::COnlineHistoryChange& change = entry.m_changes[c];
      if (change.m_nSetting < 0 || change.m_nSetting >= kSettingRows) {
        continue;
      }
      ShownSetting& shown = m_shown[static_cast<size_t>(change.m_nSetting)];
      const ShownSetting now = {true, change.m_nNewValue};
      if (print && change.m_nOldValue != change.m_nNewValue) {
        const ShownSetting old = {true, change.m_nOldValue};
        Print(entry.m_nUnixNs, entry.m_nRevision, table[change.m_nSetting].m_szKey, old, now);
      }
      shown = now;
    }
    m_nTableRevision = std::max(m_nTableRevision, entry.m_nRevision);
  }

  // What the table of copy, at revision, differs in from what was printed.
  void PrintRest(const COnlineLiveCopy& copy, long revision) {
    const std::int64_t when = copy.m_nLastApplyUnixNs != 0 ? copy.m_nLastApplyUnixNs : NowUnixNs();
    const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
    const ShownTable now = TableOf(copy);
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] != m_shown[i]) {
        Print(when, revision, table[i].m_szKey, m_shown[i], now[i]);
      }
    }
    m_shown = now;
    m_nTableRevision = revision;
  }

  // Takes the table of copy, at revision, without printing.
  void Take(const COnlineLiveCopy& copy, long revision) {
    m_shown = TableOf(copy);
    m_nTableRevision = revision;
  }

 private:
  void Print(std::int64_t unixNs, long revision, const char* key, const ShownSetting& old,
             const ShownSetting& now) {
    if (Done()) {
      return;
    }
    std::printf("%s revision %ld %s %s -> %s\n", Rfc3339Time(unixNs).c_str(), revision, key,
                old.Text().c_str(), now.Text().c_str());
    std::fflush(stdout);
    ++m_nPrinted;
  }

  const long m_nLimit;  // 0: no limit
  long m_nPrinted = 0;
  ShownTable m_shown;
  long m_nTableRevision;
};

// A line about the publisher, stamped with the current time.
void PrintPublisherEvent(const std::string& event) {
  std::printf("%s %s\n", UtcTime(NowUnixNs()).c_str(), event.c_str());
  std::fflush(stdout);
}

std::string PublisherLine(const COnlineLiveCopy& copy, const COnlineLiveRevision& revision) {
  return "publisher " + PublisherText(copy) + ", generation " + std::to_string(copy.m_nGeneration) +
         ", revision " + std::to_string(revision.m_nRevision);
}

// Waits, a slice at a time, until a live publisher's view opens; false when
// a stop was requested first.
bool AwaitPublisher(ovrel::COnlineSettingsView& view, COnlineLiveCopy& copy,
                    COnlineLiveRevision& revision) {
  while (!StopRequested()) {
    SleepOneSlice();
    std::string why;
    if (!StopRequested() && view.Open(&why) && view.Read(&copy, &revision, &why) &&
        copy.m_bPublisherAlive) {
      return true;
    }
  }
  return false;
}

// Prints what happened after revision printed up to the table of copy, at
// revision: the history's entries up to it when the history holds them all
// (else the note that it does not), then what copy still differs in.
// printed becomes revision. (printed is above the printer's table only
// after a --since beyond the first table read: the entries up to it are
// then taken without a line.) A successor whose revision is not above
// printed (revisions of this host never go back, but its view is another
// process's word) gets the lines of what its table differs in, and is
// followed from its own revision on.
void CatchUp(const ovrel::COnlineSettingsView& view, const COnlineLiveCopy& copy,
             const COnlineLiveRevision& revision, bool successor, long& printed,
             ChangePrinter& printer) {
  if (revision.m_nRevision <= printed) {
    if (successor) {
      printer.PrintRest(copy, revision.m_nRevision);
      printed = revision.m_nRevision;
    } else if (revision.m_nRevision >= printer.TableRevision()) {
      printer.Take(copy, revision.m_nRevision);
    }
    return;
  }
  std::vector<COnlineHistoryEntry> entries;
  std::string why;
  const long from = std::min(printed, printer.TableRevision());
  const EOnlineHistoryResult result = view.ReadHistory(from, &entries, &why);
  // Every revision after printed is there (the table's own too: the ring
  // entry is written before the table).
  const bool holdsAll = result == EOnlineHistoryResult::kComplete ||
                        (result == EOnlineHistoryResult::kCompacted && !entries.empty() &&
                         entries.front().m_nRevision <= printed + 1);
  if (holdsAll) {
    for (const COnlineHistoryEntry& entry : entries) {
      if (entry.m_nRevision <= revision.m_nRevision) {
        printer.PrintEntry(entry, entry.m_nRevision > printed);
      }
    }
  } else if (result == EOnlineHistoryResult::kCompacted && !entries.empty()) {
    PrintCompactedNote(printed, entries.front().m_nRevision);
  }
  printer.PrintRest(copy, revision.m_nRevision);
  printed = revision.m_nRevision;
}

}  // namespace

int RunShowLive(const Invocation& invocation) {
  std::vector<int> rows;
  if (!SettingRowsOf(invocation, rows)) {
    return kExitUsage;
  }
  ovrel::COnlineSettingsView view;
  COnlineLiveCopy copy;
  COnlineLiveRevision revision;
  if (!OpenAndRead(view, copy, revision)) {
    return kExitFailure;
  }
  if (invocation.Has("--prometheus")) {
    PrometheusView exposition;
    exposition.copy = copy;
    exposition.revision = revision;
    std::string why;
    if (!ReadPrometheusRest(view, exposition, why)) {
      PrintViewError(why);
      return kExitFailure;
    }
    exposition.rows = rows;
    std::fputs(PrometheusText(exposition).c_str(), stdout);
    return kExitOk;
  }
  // A view that cannot say is shown as one safe mode chose nothing for.
  ovrel::EOnlineSafeModeRun safeRun = ovrel::EOnlineSafeModeRun::kNotChosen;
  std::string safeWhy;
  if (!view.ReadSafeModeRun(&safeRun, &safeWhy)) {
    safeRun = ovrel::EOnlineSafeModeRun::kNotChosen;
  }
  if (invocation.Has("--json")) {
    WriteLiveJson(copy, revision, rows, safeRun);
  } else {
    WriteLiveText(copy, revision, rows, safeRun);
  }
  return kExitOk;
}

int RunWatch(const Invocation& invocation, const LogRouting&) {
  long count = 0;
  if (invocation.Has("--count") && !ParseCount(invocation.Value("--count"), count)) {
    PrintError("watch: --count needs a whole number from 1 to " + std::to_string(kMaxWatchCount) +
               ", not '" + Printable(invocation.Value("--count")) + "'");
    return kExitUsage;
  }
  long since = 0;
  if (!SinceOption(invocation, since)) {
    return kExitUsage;
  }
  InstallStopHandlers();
  ovrel::COnlineSettingsView view;
  COnlineLiveCopy seen;
  COnlineLiveRevision seenRevision;
  if (!OpenAndRead(view, seen, seenRevision)) {
    return kExitFailure;
  }
  PrintPublisherEvent(PublisherLine(seen, seenRevision));
  // The revision up to which every change is printed.
  long printed = seenRevision.m_nRevision;
  ChangePrinter printer(count, seen, seenRevision.m_nRevision);
  if (invocation.Has("--since")) {
    std::vector<COnlineHistoryEntry> entries;
    std::string why;
    const EOnlineHistoryResult result = view.ReadHistory(since, &entries, &why);
    if (result == EOnlineHistoryResult::kFailed) {
      PrintViewError(why);
      return kExitFailure;
    }
    if (result == EOnlineHistoryResult::kCompacted && !entries.empty()) {
      PrintCompactedNote(since, entries.front().m_nRevision);
    }
    // The missed changes up to the table read, each with the old and the
    // new value its entry holds; the last of them leave every setting at
    // that table's value, where the printer started.
    for (const COnlineHistoryEntry& entry : entries) {
      if (entry.m_nRevision <= seenRevision.m_nRevision) printer.PrintEntry(entry);
    }
    // A revision beyond the table's: the changes after it.
    printed = std::max(printed, since);
  }
  bool publisherRuns = seen.m_bPublisherAlive;
  int failedReads = 0;
  while (!StopRequested() && !printer.Done()) {
    if (!publisherRuns) {
      COnlineLiveCopy successor;
      COnlineLiveRevision successorRevision;
      if (!AwaitPublisher(view, successor, successorRevision)) {
        break;
      }
      PrintPublisherEvent(PublisherLine(successor, successorRevision));
      CatchUp(view, successor, successorRevision, true, printed, printer);
      seen = successor;
      publisherRuns = true;
      continue;
    }
    std::string why;
    const EOnlineFollowResult result =
        view.WaitForRevision(printed, kWatchSliceMs, &StopFlag(), &why);
    if (result == EOnlineFollowResult::kTimedOut || result == EOnlineFollowResult::kStopped) {
      continue;
    }
    if (result == EOnlineFollowResult::kPublisherGone) {
      PrintPublisherEvent("publisher " + std::to_string(seen.m_nPublisherPid) +
                          " is gone; waiting for another");
      publisherRuns = false;
      continue;
    }
    COnlineLiveCopy now;
    COnlineLiveRevision nowRevision;
    if (result == EOnlineFollowResult::kUpdated && view.Read(&now, &nowRevision, &why)) {
      failedReads = 0;
      CatchUp(view, now, nowRevision, false, printed, printer);
      seen = now;
    } else if (result == EOnlineFollowResult::kFailed || ++failedReads == kMaxFailedReads) {
      PrintViewError(why);
      return kExitFailure;
    }
  }
  return kExitOk;
}

}  // namespace ovrel::tool
