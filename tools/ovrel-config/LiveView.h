// SPDX-License-Identifier: Apache-2.0
// What show --live, watch and history share: opening the running agent's
// view, the names of its outcomes and its revisions as the command line
// gives them.

#ifndef OVREL_TOOLS_OVREL_CONFIG_LIVE_VIEW_H_
#define OVREL_TOOLS_OVREL_CONFIG_LIVE_VIEW_H_

#include <atomic>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "OnlineSettingsView.h"

namespace ovrel::tool {

// Opens the view and copies it once, with its revision. False after the
// error line: "no agent publishes settings for this tree (PATH)" when there
// is no view, the reader's reason otherwise.
bool OpenAndRead(ovrel::COnlineSettingsView& view, ovrel::COnlineLiveCopy& copy,
                 ovrel::COnlineLiveRevision& revision);

// Writes the error line "PATH: why" for the view at
// GetOnlineSettingsViewPath(), both shown through Printable.
void PrintViewError(const std::string& why);

// "applied", "rejected", "ignored"; null for kNotNamed.
const char* OutcomeName(ovrel::EOnlineLiveOutcome outcome);

// The value of "--since" for command: 0 when it was not given. False after
// the usage error line when it is not a whole number from 0 to LONG_MAX in
// decimal digits.
bool SinceOption(const Invocation& invocation, long& since);

// The rows of COnlineClientConf::GetSettingTable(), as the history's
// changes count them.
inline constexpr int kSettingRows = static_cast<int>(ovrel::kOnlineSettingCount);

// The row of COnlineClientConf::GetSettingTable() whose key is key; -1 for
// none.
int SettingRow(const std::string& key);

// The rows of the KEY operands of command, in their order (repeats
// kept). False after the usage error line that names the first operand
// that is no setting.
bool SettingRowsOf(const Invocation& invocation, std::vector<int>& rows);

// The rows shown for the rows asked for: those, else every row in table
// order.
std::vector<int> ShownRows(const std::vector<int>& asked);

// The name of the tree as the view's path has it: the last component of
// the client version directory ("ovrel_13_11").
std::string TreeName();

// How long one wait of watch and export sleeps before it looks at the stop
// flag, and how often they try the view again while no publisher runs.
inline constexpr int kWatchSliceMs = 1000;

// Set by SIGINT and SIGTERM once InstallStopHandlers ran; a view's wait
// looks at it before each of its slices.
std::atomic<bool>& StopFlag();
inline bool StopRequested() { return StopFlag().load(std::memory_order_relaxed); }

// Makes SIGINT and SIGTERM set StopFlag, without SA_RESTART, so that a
// signal also ends a sleep at once.
void InstallStopHandlers();

// Sleeps ms milliseconds, less when a stop signal arrives.
void SleepMs(int ms);
inline void SleepOneSlice() { SleepMs(kWatchSliceMs); }

// Says on stderr that the history starts at revision oldest, so that the
// revisions after since up to oldest - 1 are gone.
void PrintCompactedNote(long since, long oldest);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_LIVE_VIEW_H_
