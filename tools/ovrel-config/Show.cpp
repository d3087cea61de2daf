// SPDX-License-Identifier: Apache-2.0
// show: every fact the library knows, as an agent process of this tree sees
// it.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "AgentHost.h"
#include "Commands.h"
#include "CurrentVersionCache.h"
#include "Output.h"
#include "Text.h"
#include "UuidKey.h"

namespace ovrel::tool {
namespace {

// Enough for any host; the library pauses once above 32 addresses.
constexpr int kMaxLocalIps = 256;

using OptionalText = std::optional<std::string>;

// A text fact: its JSON key, its label, and its value (none when unknown).
struct TextFact {
  const char* key;
  const char* label;
  OptionalText value;
};

// The facade getters that answer a text, in the order show lists them.
struct FacadeFact {
  const char* key;
  const char* label;
  bool (CConfig::*get)(std::string&);
};
const FacadeFact kFacadeFacts[] = {
    {"client_version", "client version", &CConfig::GetClientVersion},
    {"build_unix_time", "build unix time", &CConfig::GetBuildUnixTime},
    {"build_git_commit", "build git commit", &CConfig::GetBuildGitCommit},
    {"sys_info", "system", &CConfig::GetSysInfo},
    {"machine_name", "machine name", &CConfig::GetMachineName},
    {"monitor_name", "monitor name", &CConfig::GetMonitorName},
    {"update_name", "update name", &CConfig::GetUpdateName},
    {"update_file_path", "update program", &CConfig::GetUpdateFilePath},
    {"update_version", "update version", &CConfig::GetUpdateVersion},
    {"machine_uuid", "machine UUID", &CConfig::GetMachineUuid},
    {"identity_ip", "identity IP", &CConfig::GetIdentityIp},
};

OptionalText Known(bool found, std::string value) {
  return found && !value.empty() ? OptionalText(std::move(value)) : std::nullopt;
}

// Everything show reports, in its order.
struct ShowFacts {
  std::vector<TextFact> facade;
  std::optional<std::vector<std::string>> localIps;  // none: list unavailable
  OptionalText doExecveSymbol;
};

ShowFacts CollectFacts(CConfig& config) {
  ShowFacts facts;
  // The UUID stays unknown until the host loads it.
  config.LoadMachineUuidFromFile();
  for (const FacadeFact& fact : kFacadeFacts) {
    std::string value;
    const bool found = (config.*fact.get)(value);
    facts.facade.push_back({fact.key, fact.label, Known(found, std::move(value))});
  }
  std::vector<std::string> ips;
  if (config.GetLocalIpList(ips, kMaxLocalIps)) {
    facts.localIps = std::move(ips);
  }
  CCurrentVersionCache* cache = CSingleton<CCurrentVersionCache>::GetInstance();
  if (cache != nullptr) {
    facts.doExecveSymbol = Known(true, cache->GetDoExecveSymbol());
  }
  return facts;
}

Json::Value TextJson(const OptionalText& text) { return text ? JsonText(*text) : Json::Value(); }

void WriteShowJson(const ShowFacts& facts, const COnlineClientConf& online) {
  Json::Value root(Json::objectValue);
  for (const TextFact& fact : facts.facade) {
    root[fact.key] = TextJson(fact.value);
  }
  Json::Value ips;
  if (facts.localIps) {
    ips = Json::Value(Json::arrayValue);
    for (const std::string& ip : *facts.localIps) {
      ips.append(JsonText(ip));
    }
  }
  root["local_ips"] = ips;
  root["do_execve_symbol"] = TextJson(facts.doExecveSymbol);
  root["online"] = OnlineSettingsJson(online);
  WriteJson(root);
  WipeJsonStrings(root);
}

std::string ShownText(const OptionalText& text) { return text ? ShownValue(*text) : "(unknown)"; }

std::string ShownList(const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    return "(unknown)";
  }
  if (list->empty()) {
    return "(none)";
  }
  std::string out;
  for (const std::string& item : *list) {
    out += (out.empty() ? "" : ", ") + ShownValue(item);
  }
  return out;
}

void WriteShowText(const ShowFacts& facts, const COnlineClientConf& online) {
  std::string out;
  for (const TextFact& fact : facts.facade) {
    out += LabelledLine(fact.label, ShownText(fact.value));
  }
  out += LabelledLine("local IPv4 addresses", ShownList(facts.localIps));
  out += LabelledLine("do_execve symbol", ShownText(facts.doExecveSymbol));
  out += "online settings:\n" + OnlineSettingsText(online);
  std::fputs(out.c_str(), stdout);
}

// Under --verbose, says why no UUID was found: the library reports some
// causes (a missing directory, a refused key file) but not all.
void ExplainMissingUuid(const ShowFacts& facts) {
  for (const TextFact& fact : facts.facade) {
    if (std::string(fact.key) == "machine_uuid" && !fact.value) {
      const std::string why = DiagnoseUuidFile(GlobalCfgDir());
      PrintError("no machine UUID: " + Printable(why.empty() ? "it is empty" : why));
    }
  }
}

}  // namespace

int RunShow(const Invocation& invocation, const LogRouting&) {
  if (invocation.Has("--live") && invocation.Has("--saved")) {
    PrintError("show: --live and --saved exclude each other (see 'ovrel-config show --help')");
    return kExitUsage;
  }
  if (invocation.Has("--prometheus") && (!invocation.Has("--live") || invocation.Has("--json"))) {
    PrintError(
        "show: --prometheus goes with --live, without --json (see 'ovrel-config show "
        "--help')");
    return kExitUsage;
  }
  if (!invocation.operands.empty() && !invocation.Has("--live") && !invocation.Has("--saved")) {
    PrintError("show: KEY goes with --live or --saved (see 'ovrel-config show --help')");
    return kExitUsage;
  }
  if (invocation.Has("--live")) {
    return RunShowLive(invocation);
  }
  if (invocation.Has("--saved")) {
    return RunShowSaved(invocation);
  }
  AgentHost host;
  const ShowFacts facts = CollectFacts(host.Config());
  if (invocation.verbose) {
    ExplainMissingUuid(facts);
  }
  if (invocation.Has("--json")) {
    WriteShowJson(facts, host.Online());
  } else {
    WriteShowText(facts, host.Online());
  }
  return kExitOk;
}

}  // namespace ovrel::tool
