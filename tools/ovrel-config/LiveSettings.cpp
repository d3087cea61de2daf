// SPDX-License-Identifier: Apache-2.0
// show --live and watch: the running agent's settings, read from the view
// that its publishing process keeps (OnlineSettingsView.h). Both only read
// the view, so any user of the host may run them.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Commands.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"
#include "Output.h"
#include "Text.h"

namespace ovrel::tool {
namespace {

using ovrel::COnlineLiveCopy;
using ovrel::COnlineLiveSetting;
using ovrel::EOnlineFollowResult;

// The most changes watch --count waits for.
constexpr long kMaxWatchCount = 1000000000;
// How long one wait of watch sleeps before it looks at the stop flag, and
// how often it tries the view again while no publisher runs.
constexpr int kWatchSliceMs = 1000;
// Reads in a row that may fail (the view changing on every try) before
// watch gives up.
constexpr int kMaxFailedReads = 100;

// Opens the view and copies it once. False after the error line: a plain
// sentence when there is no view, the reader's reason otherwise.
bool OpenAndRead(ovrel::COnlineSettingsView& view, COnlineLiveCopy& copy) {
  const std::string path = ovrel::GetOnlineSettingsViewPath();
  std::string why;
  if (view.Open(&why) && view.Read(&copy, &why)) {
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

std::string PublisherText(const COnlineLiveCopy& copy) {
  return std::to_string(copy.m_nPublisherPid) +
         (copy.m_bPublisherAlive ? " (running)" : " (not running)");
}

std::string Column(std::string text, size_t width) {
  text.resize(std::max(text.size() + 1, width), ' ');
  return text;
}

void WriteLiveText(const COnlineLiveCopy& copy) {
  std::string out = LabelledLine("view", Printable(ovrel::GetOnlineSettingsViewPath()));
  out += LabelledLine("publisher pid", PublisherText(copy));
  out += LabelledLine("generation", std::to_string(copy.m_nGeneration));
  out += LabelledLine("last apply",
                      copy.m_nLastApplyUnixNs == 0 ? "(none)" : UtcTime(copy.m_nLastApplyUnixNs));
  out += LabelledLine("apply count", std::to_string(copy.m_nApplyCount));
  out += "online settings:\n  " + Column("key", 28) + Column("value", 12) + Column("default", 12) +
         Column("outcome", 12) + "changed in\n";
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    const COnlineLiveSetting& setting = copy.m_settings[i];
    std::string line = "  " + Column(table[i].m_szKey, 28);
    if (!setting.m_bInView) {
      line += Column("-", 12) + Column(std::to_string(table[i].m_nDefault), 12) +
              "(not published by this agent)";
    } else {
      const char* outcome = OutcomeName(setting.m_eLastOutcome);
      line +=
          Column(std::to_string(setting.m_nValue), 12) +
          Column(std::to_string(table[i].m_nDefault), 12) +
          Column(outcome == nullptr ? "-" : outcome, 12) +
          (setting.m_nChangedGeneration == 0 ? "-" : std::to_string(setting.m_nChangedGeneration));
    }
    out += line + "\n";
  }
  std::fputs(out.c_str(), stdout);
}

Json::Value OptionalJson(bool known, const Json::Value& value) {
  return known ? value : Json::Value();
}

void WriteLiveJson(const COnlineLiveCopy& copy) {
  Json::Value root(Json::objectValue);
  root["view"] = ovrel::GetOnlineSettingsViewPath();
  root["publisher_pid"] = Json::Int64{copy.m_nPublisherPid};
  root["publisher_running"] = copy.m_bPublisherAlive;
  root["generation"] = Json::Int64{copy.m_nGeneration};
  root["last_apply"] = OptionalJson(copy.m_nLastApplyUnixNs != 0, UtcTime(copy.m_nLastApplyUnixNs));
  root["last_apply_unix_ns"] = Json::Int64{copy.m_nLastApplyUnixNs};
  root["last_apply_rfc3339"] =
      OptionalJson(copy.m_nLastApplyUnixNs != 0, Rfc3339Time(copy.m_nLastApplyUnixNs));
  root["apply_count"] = Json::Int64{copy.m_nApplyCount};
  Json::Value online(Json::objectValue);
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    const COnlineLiveSetting& setting = copy.m_settings[i];
    const char* outcome = setting.m_bInView ? OutcomeName(setting.m_eLastOutcome) : nullptr;
    Json::Value entry(Json::objectValue);
    entry["value"] = OptionalJson(setting.m_bInView, Json::Int64{setting.m_nValue});
    entry["default"] = Json::Int64{table[i].m_nDefault};
    entry["last_outcome"] = outcome == nullptr ? Json::Value() : Json::Value(outcome);
    entry["changed_generation"] = Json::Int64{setting.m_nChangedGeneration};
    online[table[i].m_szKey] = entry;
  }
  root["online"] = online;
  WriteJson(root);
}

// Set by SIGINT and SIGTERM while watch runs.
volatile sig_atomic_t g_stopRequested = 0;

void RequestStop(int) { g_stopRequested = 1; }

// Without SA_RESTART, so that a signal also ends a sleep at once.
void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = &RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void SleepOneSlice() {
  const timespec slice = {kWatchSliceMs / 1000, (kWatchSliceMs % 1000) * 1000000L};
  nanosleep(&slice, nullptr);  // a stop signal ends it early
}

// Parses a positive decimal count no larger than kMaxWatchCount.
bool ParseCount(const std::string& text, long& count) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  count = std::stol(text);
  return count > 0 && count <= kMaxWatchCount;
}

// Prints the changes watch reports: one line per setting whose value
// differs between two copies, until the count is reached.
class ChangePrinter {
 public:
  explicit ChangePrinter(long limit) : m_nLimit(limit) {}

  bool Done() const { return m_nLimit > 0 && m_nPrinted >= m_nLimit; }

  void PrintChanges(const COnlineLiveCopy& before, const COnlineLiveCopy& after) {
    const std::string when =
        UtcTime(after.m_nLastApplyUnixNs != 0 ? after.m_nLastApplyUnixNs : NowUnixNs());
    const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
    for (size_t i = 0; i < ovrel::kOnlineSettingCount && !Done(); ++i) {
      const COnlineLiveSetting& old = before.m_settings[i];
      const COnlineLiveSetting& now = after.m_settings[i];
      if (old.m_bInView == now.m_bInView && old.m_nValue == now.m_nValue) {
        continue;
      }
      std::printf("%s generation %ld %s %s -> %s\n", when.c_str(), after.m_nGeneration,
                  table[i].m_szKey, Shown(old).c_str(), Shown(now).c_str());
      ++m_nPrinted;
    }
    std::fflush(stdout);
  }

 private:
  static std::string Shown(const COnlineLiveSetting& setting) {
    return setting.m_bInView ? std::to_string(setting.m_nValue) : "(unpublished)";
  }

  const long m_nLimit;  // 0: no limit
  long m_nPrinted = 0;
};

// A line about the publisher, stamped with the current time.
void PrintPublisherEvent(const std::string& event) {
  std::printf("%s %s\n", UtcTime(NowUnixNs()).c_str(), event.c_str());
  std::fflush(stdout);
}

// Waits, a slice at a time, until a live publisher's view opens; false when
// a stop was requested first.
bool AwaitPublisher(ovrel::COnlineSettingsView& view, COnlineLiveCopy& copy) {
  while (g_stopRequested == 0) {
    SleepOneSlice();
    std::string why;
    if (g_stopRequested == 0 && view.Open(&why) && view.Read(&copy, &why) &&
        copy.m_bPublisherAlive) {
      return true;
    }
  }
  return false;
}

}  // namespace

int RunShowLive(const Invocation& invocation) {
  ovrel::COnlineSettingsView view;
  COnlineLiveCopy copy;
  if (!OpenAndRead(view, copy)) {
    return kExitFailure;
  }
  if (invocation.Has("--json")) {
    WriteLiveJson(copy);
  } else {
    WriteLiveText(copy);
  }
  return kExitOk;
}

int RunWatch(const Invocation& invocation, const LogRouting&) {
  long count = 0;
  if (invocation.Has("--count") && !ParseCount(invocation.Value("--count"), count)) {
    PrintError("watch: --count needs a whole number from 1 to " + std::to_string(kMaxWatchCount) +
               ", not '" + Printable(invocation.Value("--count")) + "'");
    return kExitUsage;
  }
  InstallStopHandlers();
  ovrel::COnlineSettingsView view;
  COnlineLiveCopy seen;
  if (!OpenAndRead(view, seen)) {
    return kExitFailure;
  }
  ChangePrinter printer(count);
  bool publisherRuns = seen.m_bPublisherAlive;
  PrintPublisherEvent("publisher " + PublisherText(seen) + ", generation " +
                      std::to_string(seen.m_nGeneration));
  int failedReads = 0;
  while (g_stopRequested == 0 && !printer.Done()) {
    if (!publisherRuns) {
      COnlineLiveCopy successor;
      if (!AwaitPublisher(view, successor)) {
        break;
      }
      PrintPublisherEvent("publisher " + PublisherText(successor) + ", generation " +
                          std::to_string(successor.m_nGeneration));
      printer.PrintChanges(seen, successor);
      seen = successor;
      publisherRuns = true;
      continue;
    }
    std::string why;
    const EOnlineFollowResult result = view.WaitForChange(seen.m_nGeneration, kWatchSliceMs, &why);
    if (result == EOnlineFollowResult::kTimedOut) {
      continue;
    }
    if (result == EOnlineFollowResult::kPublisherGone) {
      PrintPublisherEvent("publisher " + std::to_string(seen.m_nPublisherPid) +
                          " is gone; waiting for another");
      publisherRuns = false;
      continue;
    }
    COnlineLiveCopy now;
    if (result == EOnlineFollowResult::kUpdated && view.Read(&now, &why)) {
      failedReads = 0;
      printer.PrintChanges(seen, now);
      seen = now;
    } else if (result == EOnlineFollowResult::kFailed || ++failedReads == kMaxFailedReads) {
      PrintError(Printable(ovrel::GetOnlineSettingsViewPath()) + ": " + Printable(why));
      return kExitFailure;
    }
  }
  return kExitOk;
}

}  // namespace ovrel::tool
