// SPDX-License-Identifier: Apache-2.0
// show --saved: the kept table of a publishing agent that keeps its
// settings ("conf/online_settings.last" beside the tool), read under the
// library's own rules, and whether its checksum holds.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "LiveView.h"
#include "OnlineClientConf.h"
#include "Output.h"
#include "Text.h"
#include "zaq/ToolUtil.h"

namespace ovrel::tool {
namespace {

using ovrel::detail::CKeptSettings;
using ovrel::detail::EKeptSettingsState;

// The keys of rows, as the kept table names them.
std::vector<std::string> KeysOf(const std::vector<int>& rows) {
  std::vector<std::string> keys;
  for (const int row : rows) keys.push_back(COnlineClientConf::GetSettingTable()[row].m_szKey);
  return keys;
}

// The line of key in the kept table, or the note that the table lacks it.
std::string SavedRow(const CKeptSettings& kept, const std::string& key) {
  const auto found = std::find_if(kept.m_entries.begin(), kept.m_entries.end(),
                                  [&](const auto& entry) { return entry.first == key; });
  return SettingColumns(ShownValue(key), found == kept.m_entries.end()
                                             ? "(not in the kept table)"
                                             : ShownValue(found->second)) +
         "\n";
}

// The lines of keys alone, in their order.
void WriteSavedRows(const CKeptSettings& kept, const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) out += SavedRow(kept, key);
  std::fputs(out.c_str(), stdout);
}

void WriteSavedText(const std::string& path, const CKeptSettings& kept, bool checksumHolds) {
  std::string out = LabelledLine("file", Printable(path));
  out += LabelledLine("revision", std::to_string(kept.m_nRevision));
  out += LabelledLine("generation", std::to_string(kept.m_nGeneration));
  out += LabelledLine("time", UtcTime(kept.m_nTimeUnixNs));
  out += "online settings:\n";
  for (const auto& [key, value] : kept.m_entries) {
    out += SettingColumns(ShownValue(key), ShownValue(value)) + "\n";
  }
  out += LabelledLine("checksum", checksumHolds ? "ok" : "MISMATCH");
  std::fputs(out.c_str(), stdout);
}

void WriteSavedJson(const std::string& path, const CKeptSettings& kept, bool checksumHolds,
                    const std::vector<std::string>& keys) {
  Json::Value root(Json::objectValue);
  root["file"] = JsonText(path);
  root["revision"] = Json::Int64{kept.m_nRevision};
  root["generation"] = Json::Int64{kept.m_nGeneration};
  root["time"] = UtcTime(kept.m_nTimeUnixNs);
  root["time_unix_ns"] = Json::Int64{kept.m_nTimeUnixNs};
  root["time_rfc3339"] = Rfc3339Time(kept.m_nTimeUnixNs);
  Json::Value online(Json::objectValue);
  for (const auto& [key, value] : kept.m_entries) {
    if (keys.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) {
      online[JsonText(key).asString()] = JsonText(value);
    }
  }
  root["online"] = online;
  root["checksum"] = checksumHolds ? "ok" : "mismatch";
  WriteJson(root);
}

}  // namespace

int RunShowSaved(const Invocation& invocation) {
  std::vector<int> rows;
  if (!SettingRowsOf(invocation, rows)) {
    return kExitUsage;
  }
  const std::vector<std::string> keys = KeysOf(rows);
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  if (appDir.empty()) {
    PrintError("cannot find the tool's own directory, so not the kept table either");
    return kExitFailure;
  }
  const std::string path = ovrel::detail::KeptSettingsFile(appDir);
  CKeptSettings kept;
  std::string why;
  const EKeptSettingsState state = ovrel::detail::ReadKeptSettingsFile(path, &kept, &why);
  if (state == EKeptSettingsState::kMissing) {
    PrintError("no agent kept its settings in this tree (" + Printable(path) + ")");
    return kExitFailure;
  }
  if (state != EKeptSettingsState::kValid && state != EKeptSettingsState::kBadChecksum) {
    PrintError(Printable(path) + ": " + Printable(why));
    return kExitFailure;
  }
  const bool checksumHolds = state == EKeptSettingsState::kValid;
  if (invocation.Has("--json")) {
    WriteSavedJson(path, kept, checksumHolds, keys);
  } else if (!keys.empty()) {
    WriteSavedRows(kept, keys);
  } else {
    WriteSavedText(path, kept, checksumHolds);
  }
  if (!checksumHolds) {
    PrintError(Printable(path) + ": the checksum does not match the content");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace ovrel::tool
