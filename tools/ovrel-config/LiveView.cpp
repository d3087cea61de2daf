// SPDX-License-Identifier: Apache-2.0
#include "LiveView.h"

#include <climits>
#include <filesystem>
#include <system_error>

#include "OnlineClientConf.h"
#include "Text.h"

namespace ovrel::tool {

bool OpenAndRead(ovrel::COnlineSettingsView& view, ovrel::COnlineLiveCopy& copy,
                 ovrel::COnlineLiveRevision& revision) {
  const std::string path = ovrel::GetOnlineSettingsViewPath();
  std::string why;
  if (view.Open(&why) && view.Read(&copy, &revision, &why)) {
    return true;
  }
  std::error_code error;
  if (std::filesystem::symlink_status(path, error).type() ==
      std::filesystem::file_type::not_found) {
    PrintError("no agent publishes settings for this tree (" + Printable(path) + ")");
  } else {
    PrintError(Printable(path) + ": " + Printable(why));
  }
  return false;
}

const char* OutcomeName(ovrel::EOnlineLiveOutcome outcome) {
  switch (outcome) {
    case ovrel::EOnlineLiveOutcome::kApplied:
      return "applied";
    case ovrel::EOnlineLiveOutcome::kRejected:
      return "rejected";
    case ovrel::EOnlineLiveOutcome::kIgnored:
      return "ignored";
    case ovrel::EOnlineLiveOutcome::kNotNamed:
      break;
  }
  return nullptr;
}

bool SinceOption(const Invocation& invocation, long& since) {
  since = 0;
  if (!invocation.Has("--since")) {
    return true;
  }
  const std::string text = invocation.Value("--since");
  // Digits only, so neither a sign nor white space nor a base prefix passes;
  // 19 digits hold every long, and the overflow check catches the rest.
  bool valid = !text.empty() && text.size() <= 19 &&
               text.find_first_not_of("0123456789") == std::string::npos;
  if (valid) {
    long value = 0;
    for (const char digit : text) {
      const long next = digit - '0';
      if (value > (LONG_MAX - next) / 10) {
        valid = false;
        break;
      }
      value = value * 10 + next;
    }
    since = value;
  }
  if (!valid) {
    since = 0;
    PrintError(std::string(invocation.command->name) +
               ": --since needs a revision, a whole number from 0, not '" + Printable(text) + "'");
  }
  return valid;
}

int SettingRow(const std::string& key) {
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    if (key == table[i].m_szKey) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void PrintCompactedNote(long since, long oldest) {
  PrintError("history starts at revision " + std::to_string(oldest) + "; revisions after " +
             std::to_string(since) + " up to " + std::to_string(oldest - 1) +
             " are no longer kept");
}

}  // namespace ovrel::tool
