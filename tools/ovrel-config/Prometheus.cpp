// SPDX-License-Identifier: Apache-2.0
#include "Prometheus.h"

#include <cinttypes>
#include <cstdio>

#include "LiveView.h"
#include "OnlineClientConf.h"
#include "Output.h"

namespace ovrel::tool {
namespace {

using ovrel::COnlineHistoryEntry;

// One family: its # HELP and # TYPE lines, then its samples.
class Family {
 public:
  // Writes the two header lines at once, so they stand before the samples and appear even when no
  // sample follows. The object keeps a reference to out and the bare name pointer, so both must
  // outlive it.
  Family(std::string& out, const char* name, const char* type, const char* help)
      : m_out(out), m_szName(name) {
    m_out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }

  // labels go in as they are: they must already be quoted, escaped and joined with commas, as
  // Label and the callers do.
  void Sample(const std::string& labels, const std::string& value) {
    m_out += std::string(m_szName) + "{" + labels + "} " + value + "\n";
  }

 private:
  std::string& m_out;
  const char* m_szName;
};

std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + PrometheusLabelValue(value) + "\"";
}

}  // namespace

std::string PrometheusLabelValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each character is looked at once, so a backslash added as an escape is not escaped again: a"b
  // becomes a\"b.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string PrometheusSeconds(std::int64_t unixNs) {
  std::int64_t seconds = 0;
  std::int64_t ns = 0;
  SplitUnixNs(unixNs, seconds, ns);  // the fraction is never negative
  char text[48];
  // The zero-padded width keeps each digit in its place: 5 ns is written as ".000000005", not
  // ".5".
  std::snprintf(text, sizeof text, "%" PRId64 ".%09" PRId64, seconds, ns);
  return text;
}

std::int64_t LastChangeUnixNs(int row, const ovrel::COnlineLiveCopy& copy,
                              const ovrel::COnlineLiveRevision& revision,
                              const std::vector<COnlineHistoryEntry>& history) {
  // The range test comes first because it guards the array index in the two tests after it.
  if (row < 0 || row >= kSettingRows || !copy.m_settings[row].m_bInView ||
      copy.m_settings[row].m_nChangedGeneration == 0) {
    return 0;
  }
  // Newest first: the first entry that changed the value is its last
  // change; the publisher's first table ends the search.
  for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
    // The history is read after the table, so it may already hold newer publications. With
    // revision 7 in hand, entry 8 is passed over and 7 is the first one searched.
    if (entry->m_nRevision > revision.m_nRevision) continue;
    for (int c = 0; c < entry->m_nChangeCount && c < kSettingRows; ++c) {
      const ovrel::COnlineHistoryChange& change = entry->m_changes[c];
      // A change entry whose old and new values are equal does not count, and the search goes on
      // to older publications.
      if (change.m_nSetting == row && change.m_nOldValue != change.m_nNewValue) {
        return entry->m_nUnixNs;
      }
    }
    // An apply count of 0 marks the publisher's first table, so older entries come from before it
    // began. The test follows the loop: this entry's own changes have been searched by now.
    if (entry->m_nApplyCount == 0) break;
  }
  return 0;
}

// Every Family appends to the same string, so the order of the statements is the order of the
// output. Finish one family's samples before building the next, or its samples would land under
// the wrong header. A row number indexes both the settings table and copy.m_settings, which must
// therefore keep the same order.
std::string PrometheusText(const PrometheusView& view) {
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  const std::vector<int> rows = ShownRows(view.rows);
  const std::string tree = Label("tree", view.tree);
  const auto settingLabels = [&](int row) { return tree + "," + Label("key", table[row].m_szKey); };
  const ovrel::COnlineLiveCopy& copy = view.copy;
  std::string out;

  Family setting(out, "ovrel_setting", "gauge",
                 "The value of each online setting that the running agent publishes.");
  for (const int row : rows) {
    if (copy.m_settings[row].m_bInView) {
      setting.Sample(settingLabels(row), std::to_string(copy.m_settings[row].m_nValue));
    }
  }
  Family defaults(out, "ovrel_setting_default", "gauge",
                  "The default of each online setting, its value before any table arrives.");
  for (const int row : rows) {
    if (copy.m_settings[row].m_bInView) {
      defaults.Sample(settingLabels(row), std::to_string(table[row].m_nDefault));
    }
  }
  Family changed(out, "ovrel_setting_last_change_timestamp_seconds", "gauge",
                 "When each online setting last changed its value (Unix time); absent while it "
                 "holds the value it had when its publisher began, or when the change is older "
                 "than the view's history of the last 64 publications.");
  for (const int row : rows) {
    const std::int64_t when = LastChangeUnixNs(row, copy, view.revision, view.history);
    // 0 means that the time cannot be told; written as a sample it would read as a change in 1970.
    if (when != 0) changed.Sample(settingLabels(row), PrometheusSeconds(when));
  }
  // A temporary is enough for a family with a single sample: the constructor writes the header
  // lines, then Sample adds its line to out.
  Family(out, "ovrel_revision", "gauge",
         "The revision of the published table: one more with each publication on this host, "
         "across restarts of the publisher.")
      .Sample(tree, std::to_string(view.revision.m_nRevision));
  Family(out, "ovrel_generation", "gauge",
         "The publisher's generation: the applies its record of the settings completed.")
      .Sample(tree, std::to_string(copy.m_nGeneration));
  Family(out, "ovrel_applies_total", "counter",
         "Tables the publisher applied since it began publishing.")
      .Sample(tree, std::to_string(copy.m_nApplyCount));
  Family(out, "ovrel_rejected_values_total", "counter",
         "Values the publisher's applies rejected (not a number, or out of the setting's "
         "range; the setting kept its value) since it began publishing.")
      .Sample(tree, std::to_string(view.revision.m_nRejectionCount));
  Family lastApply(out, "ovrel_last_apply_timestamp_seconds", "gauge",
                   "When the publisher's last apply completed (Unix time); absent before its "
                   "first apply.");
  // The family is a named object because its sample is conditional: before the first apply only
  // the header lines are written.
  if (copy.m_nLastApplyUnixNs != 0) {
    lastApply.Sample(tree, PrometheusSeconds(copy.m_nLastApplyUnixNs));
  }
  Family(out, "ovrel_publisher_up", "gauge",
         "Whether the process that publishes the settings runs (1) or is gone (0); the values "
         "of a gone publisher are its last.")
      .Sample(tree, copy.m_bPublisherAlive ? "1" : "0");
  Family(out, "ovrel_safe_mode_run", "gauge",
         "What the agent's safe mode started it on: 0 a table that came as any table does "
         "(or safe mode is off), 1 its known-good table instead of a quarantined one, 2 its "
         "defaults (a table is quarantined and none was ever confirmed).")
      .Sample(tree, std::to_string(static_cast<int>(view.safeModeRun)));
  return out;
}

bool ReadPrometheusView(const ovrel::COnlineSettingsView& source, PrometheusView& view,
                        std::string& reason) {
  // The table and its revision must be read before the history: publications that arrive in
  // between are then extra entries, which LastChangeUnixNs skips. If the first read fails, the
  // second is not tried and reason stays that of the first.
  return source.Read(&view.copy, &view.revision, &reason) &&
         ReadPrometheusRest(source, view, reason);
}

bool ReadPrometheusRest(const ovrel::COnlineSettingsView& source, PrometheusView& view,
                        std::string& reason) {
  // Only kFailed ends the read; with any other result the exposition is built on the history as
  // delivered. After a failure view is only partly filled and must not be printed.
  if (source.ReadHistory(0, &view.history, &reason) == ovrel::EOnlineHistoryResult::kFailed) {
    return false;
  }
  // A view that cannot say is one whose safe mode chose nothing.
  if (!source.ReadSafeModeRun(&view.safeModeRun, nullptr)) {
    view.safeModeRun = ovrel::EOnlineSafeModeRun::kNotChosen;
  }
  view.tree = TreeName();
  return true;
}

}  // namespace ovrel::tool
