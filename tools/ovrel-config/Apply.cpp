// SPDX-License-Identifier: Apache-2.0
// apply: an online settings table applied to a fresh record, as the agent
// applies a pushed one, so that an operator sees what the agent would make
// of it before the server pushes it.
#include <cstdio>
#include <string>
#include <vector>

#include "AgentHost.h"
#include "Commands.h"
#include "LiveView.h"
#include "OnlineTable.h"
#include "Output.h"
#include "SettingRules.h"
#include "Text.h"

namespace ovrel::tool {
namespace {

// A value the record refused; the setting kept its value.
struct Rejection {
  std::string key;
  std::string text;  // the value text of the table
  const char* reason;
  // The number the setting still holds after the refusal, taken from the apply report.
  long kept;
};

// What the apply did, for the output.
struct ApplyOutcome {
  size_t applied = 0;  // keys converted and stored
  std::vector<Rejection> rejected;
  std::vector<std::string> ignoredKeys;  // no setting has these keys
  std::vector<std::string> messages;     // the library's rejected-value lines
};

// Null means that the outcome is no rejection, and Summarize uses it as that test. An outcome
// without a case here is therefore never listed as rejected.
const char* RejectionReason(ovrel::EOnlineKeyOutcome outcome) {
  switch (outcome) {
    case ovrel::EOnlineKeyOutcome::kNotANumber:
      return "not a base-10 integer";
    case ovrel::EOnlineKeyOutcome::kOutOfRange:
      return "out of range";
    default:
      return nullptr;
  }
}

ApplyOutcome Summarize(const OnlineTable& table, const ovrel::COnlineApplyReport& report,
                       std::vector<std::string> messages) {
  ApplyOutcome outcome;
  for (const ovrel::COnlineKeyResult& result : report.m_results) {
    if (const char* reason = RejectionReason(result.m_eOutcome)) {
      const auto found = table.find(result.m_szKey);
      outcome.rejected.push_back(
          {result.m_szKey, found != table.end() ? found->second : "", reason, result.m_nValue});
    } else if (result.m_eOutcome == ovrel::EOnlineKeyOutcome::kApplied ||
               result.m_eOutcome == ovrel::EOnlineKeyOutcome::kUnchanged) {
      ++outcome.applied;
    }
  }
  for (const auto& entry : table) {
    if (SettingRow(entry.first) < 0) {
      outcome.ignoredKeys.push_back(entry.first);
    }
  }
  outcome.messages = std::move(messages);
  return outcome;
}

Json::Value StringArray(const std::vector<std::string>& texts) {
  // Created as an array so that an empty list is written as [] and not as null.
  Json::Value array(Json::arrayValue);
  for (const std::string& text : texts) {
    array.append(JsonText(text));
  }
  return array;
}

void WriteApplyJson(const std::string& path, const ApplyOutcome& outcome,
                    const COnlineClientConf& online) {
  Json::Value root(Json::objectValue);
  root["file"] = JsonText(path);
  root["applied"] = Json::UInt64{outcome.applied};
  // An array from the start, for the same reason as in StringArray: no rejections must still give
  // a list.
  Json::Value rejected(Json::arrayValue);
  for (const Rejection& rejection : outcome.rejected) {
    Json::Value item(Json::objectValue);
    item["key"] = JsonText(rejection.key);
    item["value"] = JsonText(rejection.text);
    item["reason"] = rejection.reason;
    item["kept"] = Json::Int64{rejection.kept};
    rejected.append(item);
  }
  root["rejected"] = rejected;
  root["ignored_keys"] = StringArray(outcome.ignoredKeys);
  root["messages"] = StringArray(outcome.messages);
  root["online"] = OnlineSettingsJson(online);
  WriteJson(root);
}

void WriteApplyText(const std::string& path, const ApplyOutcome& outcome,
                    const COnlineClientConf& online) {
  // Builds the whole report in one string and writes it once at the end. The first line reads, for
  // example, "table.conf: 2 applied, 1 rejected, 0 ignored".
  std::string out = Printable(path) + ": " + std::to_string(outcome.applied) + " applied, " +
                    std::to_string(outcome.rejected.size()) + " rejected, " +
                    std::to_string(outcome.ignoredKeys.size()) + " ignored\n";
  // A log message alone also opens this block, which matches the exit status: RunApply reports
  // failure for either.
  if (!outcome.rejected.empty() || !outcome.messages.empty()) {
    out += "rejected values (the setting keeps its value):\n";
    for (const Rejection& rejection : outcome.rejected) {
      out += "  " + ShownValue(rejection.key) + " = \"" + ShownValue(rejection.text) +
             "\": " + rejection.reason + ", keeps " + std::to_string(rejection.kept) + "\n";
    }
    for (const std::string& message : outcome.messages) {
      out += "  log: " + ShownValue(message) + "\n";
    }
  }
  if (!outcome.ignoredKeys.empty()) {
    out += "ignored keys (no such setting):\n";
    for (const std::string& key : outcome.ignoredKeys) {
      out += "  " + ShownValue(key) + "\n";
    }
  }
  out += "online settings after the apply:\n" + OnlineSettingsText(online);
  std::fputs(out.c_str(), stdout);
}

constexpr int kStandardInput = 0;

// The check of apply --strict, before anything is applied: every key of
// table is a setting, and every value is one an apply takes (the
// conversion and the range rules of SettingRules.h, which the record's
// apply uses). True when so; otherwise false after one error line per
// offending key, in key order, and a last line that says nothing was
// applied.
bool PassesStrictCheck(const std::string& shown, const OnlineTable& table) {
  size_t offences = 0;
  for (const auto& [key, text] : table) {
    const int row = SettingRow(key);
    long number = 0;
    const char* reason = nullptr;
    if (row < 0) {
      reason = "is no setting";
    } else if (!ovrel::detail::ConvertSettingText(text, number)) {
      reason = RejectionReason(ovrel::EOnlineKeyOutcome::kNotANumber);
    } else if (!ovrel::detail::InRange(ovrel::detail::RuleOfRow(static_cast<size_t>(row)),
                                       number)) {
      reason = RejectionReason(ovrel::EOnlineKeyOutcome::kOutOfRange);
    }
    if (reason != nullptr) {
      ++offences;
      PrintError("apply: " + Printable(shown) + ": " + ShownValue(key) +
                 (row < 0 ? std::string(" ") : " = \"" + ShownValue(text) + "\": ") + reason);
    }
  }
  if (offences != 0) {
    PrintError("apply: " + Printable(shown) + ": refused under --strict (" +
               std::to_string(offences) + " offending " + (offences == 1 ? "key" : "keys") +
               "); nothing applied");
  }
  return offences == 0;
}

}  // namespace

int RunApply(const Invocation& invocation, const LogRouting& log) {
  const std::string& path = invocation.operands[0];
  const bool fromStdin = path == "-";
  OnlineTable table;
  std::string error;
  if (!(fromStdin ? ReadOnlineTableFrom(kStandardInput, table, error)
                  : ReadOnlineTableFile(path, table, error))) {
    PrintError(error);
    return kExitUsage;
  }
  const std::string shown = fromStdin ? "standard input" : path;
  if (invocation.Has("--strict") && !PassesStrictCheck(shown, table)) {
    return kExitFailure;
  }
  AgentHost host;
  const std::vector<std::string> before = log.Warnings();
  const ovrel::COnlineApplyReport report = host.Online().ApplyOnlineClientConf(table);
  std::vector<std::string> messages = log.Warnings();
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(before.size()));
  const ApplyOutcome outcome = Summarize(table, report, std::move(messages));
  if (invocation.Has("--json")) {
    WriteApplyJson(path, outcome, host.Online());
  } else {
    WriteApplyText(shown, outcome, host.Online());
  }
  return outcome.rejected.empty() && outcome.messages.empty() ? kExitOk : kExitFailure;
}

}  // namespace ovrel::tool
