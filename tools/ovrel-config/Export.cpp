// SPDX-License-Identifier: Apache-2.0
// export: the running agent's live view written to a file in the
// Prometheus text format (Prometheus.h) for a collector that reads files,
// such as the node exporter's textfile collector. Only reads the view.
#include <algorithm>
#include <chrono>
#include <string>

#include "Commands.h"
#include "LiveView.h"
#include "OnlineSettingsView.h"
#include "Prometheus.h"
#include "Text.h"
#include "zaq/FileUtil.h"

namespace ovrel::tool {
namespace {

// The longest --every: a day.
constexpr long kMaxEveryMs = 24L * 60 * 60 * 1000;

using Clock = std::chrono::steady_clock;

// Parses a whole number of milliseconds from 1 to kMaxEveryMs.
bool ParseEvery(const std::string& text, long& ms) {
  if (text.empty() || text.size() > 8 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  ms = std::stol(text);
  return ms >= 1 && ms <= kMaxEveryMs;
}

// Writes the exposition of view to path: a temporary file in the same
// directory, synced, mode 0644, renamed over path (zaq::CFileUtil::
// WriteNewFile), so that a reader finds the old file or the new one, never
// a part. False after the error line.
bool WriteExposition(const std::string& path, const PrometheusView& view) {
  zaq::CFileUtil::WriteOutcome outcome = zaq::CFileUtil::WriteOutcome::kNotWritten;
  std::string problem;
  if (zaq::CFileUtil::WriteNewFile(path, PrometheusText(view), false, outcome, &problem)) {
    return true;
  }
  // A failed sync of the directory leaves the new file in place: a reader
  // has it, only a crash could undo it.
  if (outcome == zaq::CFileUtil::WriteOutcome::kUnsynced) {
    PrintWarning("export: wrote " + Printable(path) + ", but " + Printable(problem));
    return true;
  }
  PrintError("export: cannot write " + Printable(path) + ": " + Printable(problem));
  return false;
}

// Reads source into view; a publisher found gone meanwhile is exported
// as gone. False after the error line.
bool ReadView(const ovrel::COnlineSettingsView& source, bool publisherGone, PrometheusView& view) {
  std::string why;
  if (!ReadPrometheusView(source, view, why)) {
    PrintViewError(why);
    return false;
  }
  if (publisherGone) view.copy.m_bPublisherAlive = false;
  return true;
}

}  // namespace

int RunExport(const Invocation& invocation, const LogRouting&) {
  const std::string path = invocation.Value("--prometheus");
  if (!invocation.Has("--prometheus") || path.empty()) {
    PrintError(
        "export: --prometheus FILE names the file to write (see 'ovrel-config export "
        "--help')");
    return kExitUsage;
  }
  long everyMs = 0;
  if (invocation.Has("--every") && !ParseEvery(invocation.Value("--every"), everyMs)) {
    PrintError("export: --every needs a whole number of milliseconds from 1 to " +
               std::to_string(kMaxEveryMs) + ", not '" + Printable(invocation.Value("--every")) +
               "'");
    return kExitUsage;
  }
  if (everyMs > 0) InstallStopHandlers();
  ovrel::COnlineSettingsView source;
  PrometheusView view;
  std::string reason;
  if (!OpenAndRead(source, view.copy, view.revision)) return kExitFailure;
  if (!ReadPrometheusRest(source, view, reason)) {
    PrintViewError(reason);
    return kExitFailure;
  }
  if (!WriteExposition(path, view)) return kExitFailure;
  if (everyMs == 0) return kExitOk;

  // Keeps the file current: sleeps on the view until its revision moves
  // or its publisher goes, then writes again, at most once every everyMs.
  // While no publisher runs it looks for a successor's view once a slice.
  const Clock::duration every = std::chrono::milliseconds(everyMs);
  Clock::time_point lastWrite = Clock::now();
  bool publisherRuns = view.copy.m_bPublisherAlive;
  bool publisherGone = !publisherRuns;
  bool due = false;  // the file is behind the view
  while (!StopRequested()) {
    if (due) {
      const Clock::duration left = lastWrite + every - Clock::now();
      if (left > Clock::duration::zero()) {
        SleepMs(static_cast<int>(std::min<long>(
            kWatchSliceMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1)));
        continue;
      }
      if (ReadView(source, publisherGone, view)) {
        WriteExposition(path, view);  // a failure is said; the next change tries again
        due = false;
      }
      lastWrite = Clock::now();
      continue;
    }
    std::string why;
    if (!publisherRuns) {
      SleepOneSlice();
      ovrel::COnlineLiveCopy copy;
      ovrel::COnlineLiveRevision revision;
      if (!StopRequested() && source.Open(&why) && source.Read(&copy, &revision, &why) &&
          copy.m_bPublisherAlive) {
        PrintInfo("export: publisher " + std::to_string(copy.m_nPublisherPid) +
                  " runs; exporting its settings");
        publisherRuns = true;
        publisherGone = false;
        due = true;
      }
      continue;
    }
    const ovrel::EOnlineFollowResult result =
        source.WaitForRevision(view.revision.m_nRevision, kWatchSliceMs, &StopFlag(), &why);
    switch (result) {
      case ovrel::EOnlineFollowResult::kUpdated:
        due = true;
        break;
      case ovrel::EOnlineFollowResult::kPublisherGone:
        PrintInfo("export: publisher " + std::to_string(view.copy.m_nPublisherPid) +
                  " is gone; exporting it as down until another one publishes");
        publisherRuns = false;
        publisherGone = true;
        due = true;
        break;
      case ovrel::EOnlineFollowResult::kFailed:
        PrintWarning("export: " + Printable(ovrel::GetOnlineSettingsViewPath()) + ": " +
                     Printable(why) + "; opening it again");
        publisherRuns = false;
        break;
      case ovrel::EOnlineFollowResult::kTimedOut:
      case ovrel::EOnlineFollowResult::kStopped:
        break;
    }
  }
  return kExitOk;
}

}  // namespace ovrel::tool
