// SPDX-License-Identifier: Apache-2.0
#include "LiveView.h"

#include <signal.h>
#include <time.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "OnlineClientConf.h"
#include "Text.h"

namespace ovrel::tool {
namespace {

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void RequestStop(int) { g_stopRequested.store(true, std::memory_order_relaxed); }

}  // namespace

std::atomic<bool>& StopFlag() { return g_stopRequested; }

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = &RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void SleepMs(int ms) {
  const timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);  // a stop signal ends it early
}

bool SettingRowsOf(const Invocation& invocation, std::vector<int>& rows) {
  rows.clear();
  for (const std::string& key : invocation.operands) {
    const int row = SettingRow(key);
    if (row < 0) {
      PrintError(std::string(invocation.command->name) + ": '" + Printable(key) +
                 "' is no online setting (see 'ovrel-config " + invocation.command->name +
                 " --help')");
      return false;
    }
    rows.push_back(row);
  }
  return true;
}

std::vector<int> ShownRows(const std::vector<int>& asked) {
  if (!asked.empty()) return asked;
  std::vector<int> rows;
  for (int row = 0; row < kSettingRows; ++row) rows.push_back(row);
  return rows;
}

std::string TreeName() {
  const std::string path = ovrel::GetOnlineSettingsViewPath();
  const size_t file = path.rfind('/');
  const size_t dir =
      file == std::string::npos || file == 0 ? std::string::npos : path.rfind('/', file - 1);
  return dir == std::string::npos ? std::string() : path.substr(dir + 1, file - dir - 1);
}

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
    PrintViewError(why);
  }
  return false;
}

void PrintViewError(const std::string& why) {
  PrintError(Printable(ovrel::GetOnlineSettingsViewPath()) + ": " + Printable(why));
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
  PrintWarning("history starts at revision " + std::to_string(oldest) + "; revisions after " +
               std::to_string(since) + " up to " + std::to_string(oldest - 1) +
               " are no longer kept");
}

}  // namespace ovrel::tool
