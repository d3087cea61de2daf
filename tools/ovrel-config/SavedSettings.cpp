// SPDX-License-Identifier: Apache-2.0
// show --saved: the kept table of a publishing agent that keeps its
// settings ("conf/online_settings.last" beside the tool), read under the
// library's own rules, and whether its checksum holds.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "Output.h"
#include "Text.h"
#include "zaq/ToolUtil.h"

namespace ovrel::tool {
namespace {

using ovrel::detail::CKeptSettings;
using ovrel::detail::EKeptSettingsState;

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

void WriteSavedJson(const std::string& path, const CKeptSettings& kept, bool checksumHolds) {
  Json::Value root(Json::objectValue);
  root["file"] = JsonText(path);
  root["revision"] = Json::Int64{kept.m_nRevision};
  root["generation"] = Json::Int64{kept.m_nGeneration};
  root["time"] = UtcTime(kept.m_nTimeUnixNs);
  root["time_unix_ns"] = Json::Int64{kept.m_nTimeUnixNs};
  root["time_rfc3339"] = Rfc3339Time(kept.m_nTimeUnixNs);
  Json::Value online(Json::objectValue);
  for (const auto& [key, value] : kept.m_entries) {
    online[JsonText(key).asString()] = JsonText(value);
  }
  root["online"] = online;
  root["checksum"] = checksumHolds ? "ok" : "mismatch";
  WriteJson(root);
}

}  // namespace

int RunShowSaved(const Invocation& invocation) {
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
    WriteSavedJson(path, kept, checksumHolds);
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
