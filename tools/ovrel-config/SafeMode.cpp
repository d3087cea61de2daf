// SPDX-License-Identifier: Apache-2.0
// safe-mode and safe-mode clear: the state of the agent's safe mode
// ("conf/online_settings.safe" beside the tool), read under the library's
// own rules, and the lifting of a quarantine, written as the library
// writes the file.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Commands.h"
#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "Output.h"
#include "SafeModeFile.h"
#include "Text.h"
#include "zaq/ToolUtil.h"

namespace ovrel::tool {
namespace {

using ovrel::detail::CSafeModeState;
using ovrel::detail::EKeptSettingsState;

// For the text output only; WriteSafeJson gives null for the same empty checksum.
std::string ChecksumShown(const std::string& checksum) {
  return checksum.empty() ? "(none)" : checksum;
}

// Builds the whole report first and writes it with one call. Each label appears in every state,
// with "(none)" or similar wording for a fact that is not there, so the layout stays the same.
void WriteSafeText(const std::string& path, const CSafeModeState& s) {
  std::string out = LabelledLine("file", Printable(path));
  out +=
      LabelledLine("beacon", s.m_bRunning ? "running (pid " + std::to_string(s.m_nPid) + ", boot " +
                                                (s.m_bootId.empty() ? "unknown" : s.m_bootId) +
                                                "), no clean exit yet"
                                          : std::string("exited cleanly"));
  out += LabelledLine("last clean exit",
                      s.m_nCleanExitUnixNs == 0 ? "(none)" : UtcTime(s.m_nCleanExitUnixNs));
  out += LabelledLine("streak limit", std::to_string(s.m_nLimit) + " unclean exits in a row" +
                                          (s.m_bRebootCounts ? "" : " (reboots do not count)"));
  out += LabelledLine("candidate", "revision " + std::to_string(s.m_nCandidateRevision) +
                                       ", checksum " + ChecksumShown(s.m_candidateChecksum));
  out += LabelledLine("streak", std::to_string(s.m_nStreak));
  out +=
      LabelledLine("quarantined", s.HasQuarantine()
                                      ? "revision " + std::to_string(s.m_nQuarantineRevision) +
                                            ", checksum " + s.m_quarantineChecksum + ", after " +
                                            std::to_string(s.m_nQuarantineStreak) + " unclean exits"
                                      : std::string("(none)"));
  if (s.HasKnownGood()) {
    out +=
        LabelledLine("known good", "revision " + std::to_string(s.m_nKnownGoodRevision) +
                                       ", confirmed " + UtcTime(s.m_nKnownGoodUnixNs) +
                                       ", checksum " + ovrel::detail::TableChecksum(s.m_knownGood));
    for (const auto& [key, value] : s.m_knownGood) {
      out += SettingColumns(ShownValue(key), ShownValue(value)) + "\n";
    }
  } else {
    out += LabelledLine("known good", "(none: no table was confirmed)");
  }
  std::fputs(out.c_str(), stdout);
}

// Gives the same facts to programs. The top-level keys are the same in every state, with null for
// a text or object that is not there, so a reader can test the value and need not test whether the
// key exists.
void WriteSafeJson(const std::string& path, const CSafeModeState& s) {
  Json::Value root(Json::objectValue);
  root["file"] = JsonText(path);
  root["beacon"] = s.m_bRunning ? "running" : "clean";
  // The braces make a narrowing conversion a compile error, so a field of a wider type could not
  // be cut without notice.
  root["pid"] = Json::Int64{s.m_nPid};
  root["boot_id"] = s.m_bootId.empty() ? Json::Value() : Json::Value(s.m_bootId);
  // Both arguments are evaluated before the call, so UtcTime runs even for 0 and its text is then
  // dropped. The number below stays 0 in that case and does not become null.
  root["last_clean_exit"] = OptionalJson(s.m_nCleanExitUnixNs != 0, UtcTime(s.m_nCleanExitUnixNs));
  root["last_clean_exit_unix_ns"] = Json::Int64{s.m_nCleanExitUnixNs};
  root["last_clean_exit_rfc3339"] =
      OptionalJson(s.m_nCleanExitUnixNs != 0, Rfc3339Time(s.m_nCleanExitUnixNs));
  root["streak_limit"] = Json::Int64{s.m_nLimit};
  root["reboot_counts_as_crash"] = s.m_bRebootCounts;
  Json::Value candidate(Json::objectValue);
  candidate["revision"] = Json::Int64{s.m_nCandidateRevision};
  candidate["checksum"] =
      s.m_candidateChecksum.empty() ? Json::Value() : Json::Value(s.m_candidateChecksum);
  root["candidate"] = candidate;
  root["streak"] = Json::Int64{s.m_nStreak};
  // A Json::Value built without arguments is null, and it stays so unless there is a quarantine to
  // describe; knownGood below works the same way.
  Json::Value quarantine;
  if (s.HasQuarantine()) {
    quarantine = Json::Value(Json::objectValue);
    quarantine["revision"] = Json::Int64{s.m_nQuarantineRevision};
    quarantine["checksum"] = s.m_quarantineChecksum;
    quarantine["streak"] = Json::Int64{s.m_nQuarantineStreak};
  }
  root["quarantine"] = quarantine;
  Json::Value knownGood;
  if (s.HasKnownGood()) {
    knownGood = Json::Value(Json::objectValue);
    knownGood["revision"] = Json::Int64{s.m_nKnownGoodRevision};
    knownGood["checksum"] = ovrel::detail::TableChecksum(s.m_knownGood);
    knownGood["confirmed"] = UtcTime(s.m_nKnownGoodUnixNs);
    knownGood["confirmed_unix_ns"] = Json::Int64{s.m_nKnownGoodUnixNs};
    knownGood["confirmed_rfc3339"] = Rfc3339Time(s.m_nKnownGoodUnixNs);
    Json::Value online(Json::objectValue);
    for (const auto& [key, value] : s.m_knownGood) {
      // The key goes through JsonText as well, because a member name must be valid Unicode just as
      // a value must.
      online[JsonText(key).asString()] = JsonText(value);
    }
    knownGood["online"] = online;
  }
  root["known_good"] = knownGood;
  WriteJson(root);
}

// Reads the safe-mode file at path into state; kMissing after the error
// line that safe mode was never enabled in this tree.
EKeptSettingsState ReadState(const std::string& path, CSafeModeState& state, std::string& why) {
  // Only a missing file is reported here. Any other result goes back with why still unprinted,
  // since the callers differ: RunClear replaces an unusable file, RunSafeMode prints the reason
  // and fails.
  const EKeptSettingsState read = ovrel::detail::ReadSafeModeFile(path, &state, &why);
  if (read == EKeptSettingsState::kMissing) {
    PrintError("safe mode was never enabled in this tree (" + Printable(path) + ")");
  }
  return read;
}

// Lifts the quarantine of the file at path (root only, by the real user:
// the tool may run setuid or with capabilities for another command). A
// file the library refuses is replaced with a fresh state, which is what
// lets an agent enable safe mode again.
int RunClear(const std::string& path) {
  // Tested before the file is read, so another user gets this same answer whatever state the file
  // is in.
  if (getuid() != 0) {
    PrintError("safe-mode clear: only root may lift a quarantine");
    return kExitFailure;
  }
  CSafeModeState state;
  std::string why;
  const EKeptSettingsState read = ReadState(path, state, why);
  // No fresh file is written here, so clearing does not create safe-mode state in a tree that has
  // none. ReadState has already printed the error.
  if (read == EKeptSettingsState::kMissing) {
    return kExitFailure;
  }
  // Holds the success message until the file is written, so that nothing is announced which was
  // not saved.
  std::string done;
  if (read != EKeptSettingsState::kValid) {
    // Reached for every result other than kMissing and kValid. The reset keeps anything that a
    // refused read may have left in state from being written back.
    state = CSafeModeState{};
    // why is used here, before the write below can put a reason of its own into it.
    done = "replaced the unusable safe-mode file (" + Printable(why) + ") with a fresh state";
  } else if (!state.HasQuarantine()) {
    // Success without a write: running clear a second time changes nothing and still exits with
    // kExitOk.
    std::printf("no table is quarantined\n");
    return kExitOk;
  } else {
    // The revision is put into the message first, because LiftQuarantine then changes the state it
    // is read from.
    done = "lifted the quarantine of revision " + std::to_string(state.m_nQuarantineRevision);
    ovrel::detail::LiftQuarantine(&state);
  }
  if (!ovrel::detail::WriteSafeModeFile(path, state, &why)) {
    PrintError(Printable(path) + ": " + Printable(why));
    return kExitFailure;
  }
  std::printf("%s\n", done.c_str());
  return kExitOk;
}

}  // namespace

// Finds the file from the tool's own directory, so the working directory plays no part. Without an
// operand it shows the state; with "clear" it hands over to RunClear. Wrong usage returns
// kExitUsage, a file that cannot be used kExitFailure. The log routing is not needed here, hence
// the unnamed parameter.
int RunSafeMode(const Invocation& invocation, const LogRouting&) {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  if (appDir.empty()) {
    PrintError("cannot find the tool's own directory, so not the safe-mode file either");
    return kExitFailure;
  }
  const std::string path = ovrel::detail::SafeModeFile(appDir);
  if (!invocation.operands.empty()) {
    if (invocation.operands[0] != "clear") {
      PrintError("safe-mode: unknown action '" + Printable(invocation.operands[0]) +
                 "' (see 'ovrel-config safe-mode --help')");
      return kExitUsage;
    }
    // RunClear reports in plain text only, so the option is refused before anything is changed.
    if (invocation.Has("--json")) {
      PrintError("safe-mode clear: --json is for the state only");
      return kExitUsage;
    }
    return RunClear(path);
  }
  CSafeModeState state;
  std::string why;
  const EKeptSettingsState read = ReadState(path, state, why);
  if (read == EKeptSettingsState::kMissing) {
    return kExitFailure;
  }
  // Showing is stricter than clearing: a file that is not valid is reported with its reason, and
  // none of its content is printed.
  if (read != EKeptSettingsState::kValid) {
    PrintError(Printable(path) + ": " + Printable(why));
    return kExitFailure;
  }
  if (invocation.Has("--json")) {
    WriteSafeJson(path, state);
  } else {
    WriteSafeText(path, state);
  }
  return kExitOk;
}

}  // namespace ovrel::tool
