// SPDX-License-Identifier: Apache-2.0
// history: what the running agent's last publications changed, from the
// history its view keeps (OnlineSettingsView.h, kOnlineHistoryDepth
// entries). It only reads the view, so any user of the host may run it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "LiveView.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"
#include "Output.h"
#include "Text.h"

namespace ovrel::tool {
namespace {

using ovrel::COnlineHistoryChange;
using ovrel::COnlineHistoryEntry;
using ovrel::EOnlineHistoryResult;

// The changes of entry that the output shows: all of them, or only those of
// the setting in row (-1 for all). A change naming no row of this client's
// table is left out.
std::vector<const COnlineHistoryChange*> ShownChanges(const COnlineHistoryEntry& entry, int row) {
  std::vector<const COnlineHistoryChange*> shown;
  for (int c = 0; c < entry.m_nChangeCount && c < kSettingRows; ++c) {
    const COnlineHistoryChange& change = entry.m_changes[c];
    if (change.m_nSetting >= 0 && change.m_nSetting < kSettingRows &&
        (row < 0 || change.m_nSetting == row)) {
      shown.push_back(&change);
    }
  }
  return shown;
}

const char* ShownOutcome(const COnlineHistoryChange& change) {
  const char* name = OutcomeName(change.m_eOutcome);
  return name == nullptr ? "-" : name;
}

// "TIME revision R KEY OLD -> NEW OUTCOME" per change; an entry without a
// change says what it was (not when a key was asked for).
void WriteHistoryText(const std::vector<COnlineHistoryEntry>& entries, int row) {
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  std::string out;
  for (const COnlineHistoryEntry& entry : entries) {
    const std::string head =
        Rfc3339Time(entry.m_nUnixNs) + " revision " + std::to_string(entry.m_nRevision) + " ";
    const std::vector<const COnlineHistoryChange*> changes = ShownChanges(entry, row);
    if (changes.empty() && row < 0) {
      out += head + (entry.m_nApplyCount == 0 ? "publisher started" : "no setting named") + "\n";
    }
    for (const COnlineHistoryChange* change : changes) {
      out += head + table[change->m_nSetting].m_szKey + " " + std::to_string(change->m_nOldValue) +
             " -> " + std::to_string(change->m_nNewValue) + " " + ShownOutcome(*change) + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
}

void WriteHistoryJson(const std::vector<COnlineHistoryEntry>& entries, int row, long since,
                      long current, long oldest, bool compacted) {
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  Json::Value root(Json::objectValue);
  root["view"] = JsonText(ovrel::GetOnlineSettingsViewPath());
  root["key"] = row < 0 ? Json::Value() : Json::Value(table[row].m_szKey);
  root["since"] = Json::Int64{since};
  root["revision"] = Json::Int64{current};
  root["oldest_revision"] = Json::Int64{oldest};
  root["compacted"] = compacted;
  Json::Value revisions(Json::arrayValue);
  for (const COnlineHistoryEntry& entry : entries) {
    const std::vector<const COnlineHistoryChange*> shown = ShownChanges(entry, row);
    if (row >= 0 && shown.empty()) {
      continue;
    }
    Json::Value item(Json::objectValue);
    item["revision"] = Json::Int64{entry.m_nRevision};
    item["unix_ns"] = Json::Int64{entry.m_nUnixNs};
    item["time_rfc3339"] = Rfc3339Time(entry.m_nUnixNs);
    item["apply_count"] = Json::Int64{entry.m_nApplyCount};
    Json::Value changes(Json::arrayValue);
    for (const COnlineHistoryChange* change : shown) {
      Json::Value one(Json::objectValue);
      one["key"] = table[change->m_nSetting].m_szKey;
      one["old"] = Json::Int64{change->m_nOldValue};
      one["new"] = Json::Int64{change->m_nNewValue};
      one["outcome"] = NameOrNull(OutcomeName(change->m_eOutcome));
      changes.append(one);
    }
    item["changes"] = changes;
    revisions.append(item);
  }
  root["revisions"] = revisions;
  WriteJson(root);
}

}  // namespace

int RunHistory(const Invocation& invocation, const LogRouting&) {
  long since = 0;
  if (!SinceOption(invocation, since)) {
    return kExitUsage;
  }
  std::vector<int> rows;
  if (!SettingRowsOf(invocation, rows)) {
    return kExitUsage;
  }
  const int row = rows.empty() ? -1 : rows.front();
  ovrel::COnlineSettingsView view;
  ovrel::COnlineLiveCopy copy;
  ovrel::COnlineLiveRevision revision;
  if (!OpenAndRead(view, copy, revision)) {
    return kExitFailure;
  }
  std::vector<COnlineHistoryEntry> entries;
  std::string why;
  const EOnlineHistoryResult result = view.ReadHistory(since, &entries, &why);
  if (result == EOnlineHistoryResult::kFailed) {
    PrintViewError(why);
    return kExitFailure;
  }
  const bool compacted = result == EOnlineHistoryResult::kCompacted;
  // The oldest revision the history holds: the first entry read when it
  // was read from the start or reaches back no further, else what the
  // table's copy said.
  const long oldest = !entries.empty() && (compacted || since == 0) ? entries.front().m_nRevision
                                                                    : revision.m_nOldestRevision;
  // Without --since the command asks for whatever the history holds, so
  // only an explicit revision is worth the note.
  if (compacted && invocation.Has("--since")) {
    PrintCompactedNote(since, oldest);
  }
  const long current = entries.empty() ? revision.m_nRevision
                                       : std::max(revision.m_nRevision, entries.back().m_nRevision);
  if (invocation.Has("--json")) {
    WriteHistoryJson(entries, row, since, current, oldest, compacted);
  } else {
    WriteHistoryText(entries, row);
  }
  return kExitOk;
}

}  // namespace ovrel::tool
