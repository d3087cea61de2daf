// SPDX-License-Identifier: Apache-2.0
// The live view in the Prometheus text exposition format (version 0.0.4),
// as the node exporter's textfile collector reads it: export --prometheus
// and show --live --prometheus.
//
// Every sample carries the label tree, the name of the client version
// directory (TreeName), so that the agents of several trees on one host
// stay apart. The families, each with its # HELP and # TYPE line:
//   ovrel_setting{tree,key}                            gauge    the value
//   ovrel_setting_default{tree,key}                    gauge    its default
//   ovrel_setting_last_change_timestamp_seconds{tree,key} gauge when it last
//       changed (Unix time); only for a setting whose change the history
//       still holds, since its publisher began (LastChangeUnixNs)
//   ovrel_revision{tree}                               gauge
//   ovrel_generation{tree}                             gauge
//   ovrel_applies_total{tree}                          counter
//   ovrel_rejected_values_total{tree}                  counter
//   ovrel_last_apply_timestamp_seconds{tree}           gauge    none before
//       the publisher's first apply
//   ovrel_publisher_up{tree}                           gauge    1 or 0
// A setting the publisher's view does not name has no samples. The
// counters start at 0 with each publisher.

#ifndef OVREL_TOOLS_OVREL_CONFIG_PROMETHEUS_H_
#define OVREL_TOOLS_OVREL_CONFIG_PROMETHEUS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "OnlineSettingsView.h"

namespace ovrel::tool {

// text as a label value of the format, without the quotes: a backslash as
// \\, a double quote as \", a line end as \n; everything else as it is.
std::string PrometheusLabelValue(const std::string& text);

// unixNs (nanoseconds since the epoch) as Unix seconds with all nine
// digits of the fraction: "1767445800.250000000".
std::string PrometheusSeconds(std::int64_t unixNs);

// When the value of settings-table row row last changed, in ns since the
// epoch, from the history entries (oldest first, as ReadHistory gives
// them) up to the table's revision; 0 when that cannot be told: the
// setting holds the value it had when its publisher began (a first table
// is no change, and may differ from the table before it), or its last
// change is older than what the history holds.
std::int64_t LastChangeUnixNs(int row, const ovrel::COnlineLiveCopy& copy,
                              const ovrel::COnlineLiveRevision& revision,
                              const std::vector<ovrel::COnlineHistoryEntry>& history);

// What the exposition shows.
struct PrometheusView {
  ovrel::COnlineLiveCopy copy;
  ovrel::COnlineLiveRevision revision;
  std::vector<ovrel::COnlineHistoryEntry> history;  // oldest first
  std::string tree;
  // What the publisher's safe mode started it on.
  ovrel::EOnlineSafeModeRun safeModeRun = ovrel::EOnlineSafeModeRun::kNotChosen;
  // The rows of the settings shown, in this order; empty: all, in table
  // order.
  std::vector<int> rows;
};

// The whole exposition, ending in a line end.
std::string PrometheusText(const PrometheusView& view);

// Fills view from an open view (the table, its revision, the history up
// to now; tree = TreeName()). False with a reason when the view cannot be
// read.
bool ReadPrometheusView(const ovrel::COnlineSettingsView& source, PrometheusView& view,
                        std::string& reason);

// ReadPrometheusView for a view whose table and revision were just read
// into view.copy and view.revision: fills in the rest only.
bool ReadPrometheusRest(const ovrel::COnlineSettingsView& source, PrometheusView& view,
                        std::string& reason);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_PROMETHEUS_H_
