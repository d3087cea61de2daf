// SPDX-License-Identifier: Apache-2.0
// What show --live, watch and history share: opening the running agent's
// view, the names of its outcomes and its revisions as the command line
// gives them.

#ifndef OVREL_TOOLS_OVREL_CONFIG_LIVE_VIEW_H_
#define OVREL_TOOLS_OVREL_CONFIG_LIVE_VIEW_H_

#include <string>

#include "CommandLine.h"
#include "OnlineSettingsView.h"

namespace ovrel::tool {

// Opens the view and copies it once, with its revision. False after the
// error line: "no agent publishes settings for this tree (PATH)" when there
// is no view, the reader's reason otherwise.
bool OpenAndRead(ovrel::COnlineSettingsView& view, ovrel::COnlineLiveCopy& copy,
                 ovrel::COnlineLiveRevision& revision);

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

// Says on stderr that the history starts at revision oldest, so that the
// revisions after since up to oldest - 1 are gone.
void PrintCompactedNote(long since, long oldest);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_LIVE_VIEW_H_
