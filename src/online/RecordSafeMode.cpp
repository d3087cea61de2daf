// SPDX-License-Identifier: Apache-2.0
// Safe mode of a keeping record: the clean-exit beacon, the streak of
// unclean exits of one candidate (the kept table), its quarantine and the
// known-good table, all in the safe-mode file (SafeModeFile.h). Every
// write of the file is a read, a change and one durable replacement under
// the record's m_keepMutex, so that a change the host tool made meanwhile
// (safe-mode clear) is kept.
#include <algorithm>
#include <cstdint>
#include <string>

#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "Posix.h"
#include "Reason.h"
#include "SafeModeFile.h"
#include "live/SettingsViewFormat.h"
#include "live/ViewSupport.h"
#include "online/ApplyPlan.h"
#include "online/RecordLive.h"
#include "online/SettingTable.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace ovrel::detail {
namespace {

using ConfTable = std::map<std::string, std::string>;

// The safe-mode file of the calling process's tree; empty when the
// application directory is unknown.
std::string SafeFilePath() {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  return appDir.empty() ? std::string() : SafeModeFile(appDir);
}

// The kept table now: its checksum (empty when there is none to trust)
// and revision.
void ReadCandidate(std::string* checksum, long* revision) {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  CKeptSettings kept;
  // Both outputs are cleared before the read, so an unknown directory or a kept file in a state
  // other than valid leaves an empty checksum and revision 0. EnableSafeMode depends on that: an
  // empty candidate has no unclean exit counted against it.
  checksum->clear();
  *revision = 0;
  if (!appDir.empty() && ReadKeptSettingsFile(KeptSettingsFile(appDir), &kept, nullptr) ==
                             EKeptSettingsState::kValid) {
    *checksum = TableChecksum(kept.m_entries);
    *revision = kept.m_nRevision;
  }
}

// The id of the current boot, or empty when it cannot be read or does not fit the file's form.
// EnableSafeMode treats an empty id as matching no earlier start, so where reboots do not count,
// an unknown boot adds nothing to the streak.
std::string ThisBootId() {
  char boot[kViewBootIdSize] = {};
  if (!ReadBootId(boot)) return std::string();
  const std::string text(boot);
  // Kept only in the form the file takes (the kernel's always is).
  const bool fits = !text.empty() && text.size() <= kMaxSafeModeBootId &&
                    text.find_first_not_of("0123456789abcdef-") == std::string::npos;
  return fits ? text : std::string();
}

// Reads the file for a change: true with state (a missing file gives a
// fresh state when missingIsFresh); false with the reason, path included.
bool ReadForChange(const std::string& path, bool missingIsFresh, CSafeModeState* state,
                   std::string* reason) {
  std::string why;
  // The cases leave the switch by break to reach the shared failure return below; the two that
  // succeed return from inside it.
  switch (ReadSafeModeFile(path, state, &why)) {
    case EKeptSettingsState::kValid:
      return true;
    case EKeptSettingsState::kMissing:
      // EnableSafeMode is the caller that asks for this, since it creates the file on first use.
      // The clean exit, the confirmation and the restore pass false, so a file removed while the
      // process runs is reported by them and not made anew.
      if (missingIsFresh) {
        *state = CSafeModeState{};
        return true;
      }
      break;
    case EKeptSettingsState::kBadChecksum:
    case EKeptSettingsState::kMalformed:
    case EKeptSettingsState::kRefused:
      break;
  }
  SetReason(reason, path + ": " + why);
  return false;
}

// The caller passes its own __LINE__, so the log names the place of the event and not this helper.
// The text goes in as an argument of "%s" because it can hold a path, whose percent signs must not
// be read as a format.
void LogWarning(int line, const std::string& text) {
  zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_WARNING, kRecordLogSource, line, "%s",
                                       text.c_str());
}

void LogInfo(int line, const std::string& text) {
  zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_INFO, kRecordLogSource, line, "%s",
                                       text.c_str());
}

}  // namespace

CResumeGate SafeResumeGate() {
  CResumeGate gate;
  const std::string path = SafeFilePath();
  CSafeModeState state;
  // A file that is missing or unreadable leaves the gate at its defaults, which hold back nothing.
  if (!path.empty() && ReadSafeModeFile(path, &state, nullptr) == EKeptSettingsState::kValid) {
    // EnableSafeMode sets this flag and WriteCleanExit clears it, so a flag still set tells of an
    // unclean exit as long as the gate is read before this process enables its own safe mode. Read
    // afterwards, it would describe the running process.
    gate.m_bAfterUncleanExit = state.m_bRunning;
    gate.m_quarantineChecksum = state.m_quarantineChecksum;
  }
  return gate;
}

void WriteCleanExit(COnlineRecordState& state) ZAQ_EXCLUDES(state.m_keepMutex) {
  if (!state.m_bSafeMode.load()) return;
  const std::string path = SafeFilePath();
  std::string why;
  bool written = false;
  {
    zaq::CMutexLockUtil guard(&state.m_keepMutex);
    CSafeModeState safe;
    // The whole state is read back and rewritten, so the candidate, the quarantine and the
    // known-good table survive the clean exit; just the beacon, the streak and the time change.
    if (!path.empty() && ReadForChange(path, false, &safe, &why)) {
      safe.m_bRunning = false;
      safe.m_nStreak = 0;
      // A clock set before the epoch would give a negative time; it is stored as 0.
      safe.m_nCleanExitUnixNs = std::max<std::int64_t>(UnixTimeNs(), 0);
      written = WriteSafeModeFile(path, safe, &why);
    }
  }
  // Logged after the mutex is released, so that no store of the safe-mode file waits for the log.
  if (!written) {
    LogWarning(__LINE__, "safe mode: cannot record the clean exit in " + path + ": " + why);
  }
}

bool AppliesQuarantinedTable(const COnlineClientConf& record, const COnlineKeyResult* results,
                             const std::string& quarantineChecksum) {
  long values[kOnlineSettingCount];
  // The comparison covers the full table that would result, not just the keys given. An apply of a
  // single key is therefore recognised too, when that key was the last one in which the cells
  // differed from the quarantined table.
  PlanTable(record, results, values);
  return TableChecksum(TableEntries(values)) == quarantineChecksum;
}

void SetSafeModeRun(COnlineRecordState& state, std::uint32_t run) ZAQ_REQUIRES(state.m_applyMutex) {
  state.m_nSafeRun = run;
  // Without a publisher the record's own copy above is the one place that holds the value.
  if (state.m_pPublisher != nullptr) {
    state.m_pPublisher->SetSafeModeRun(run);
  }
}

}  // namespace ovrel::detail

using ovrel::COnlineApplyReport;
using ovrel::EOnlineRestoreResult;
using ovrel::detail::CKeptSettings;
using ovrel::detail::COnlineRecordState;
using ovrel::detail::CSafeModeState;
using ovrel::detail::EViewSafeModeRun;
using ovrel::detail::kAppliedBeforeRestore;
using ovrel::detail::kOnlyIntoAFreshRecord;
using ovrel::detail::LogInfo;
using ovrel::detail::LogWarning;
using ovrel::detail::ReadForChange;
using ovrel::detail::SafeFilePath;
using ovrel::detail::SetReason;
using ovrel::detail::TableChecksum;
using ConfTable = std::map<std::string, std::string>;

bool COnlineClientConf::EnableSafeMode(int crashStreak, std::string* reason) {
  return EnableSafeMode(crashStreak, true, reason);
}

// Reads the beacon the last start left, counts an unclean exit against the kept table, then sets
// the beacon for this process, all in one write. It belongs after keeping is enabled and before
// RestoreKeptSettingsSafely, which judges by the streak and limit written here. On failure
// m_bSafeMode stays unset and that restore acts as the plain one.
bool COnlineClientConf::EnableSafeMode(int crashStreak, bool rebootCountsAsCrash,
                                       std::string* reason) {
  COnlineRecordState& state = *m_pState;
  if (!state.m_bKeeping.load(std::memory_order_acquire)) {
    SetReason(reason, "only a record that keeps its settings has a safe mode");
    return false;
  }
  // The message spells out the upper bound as text, so it has to change together with
  // kMaxSafeModeLimit.
  if (crashStreak < 1 || crashStreak > ovrel::detail::kMaxSafeModeLimit) {
    SetReason(reason, "the crash streak must be 1 to 1000000, not " + std::to_string(crashStreak));
    return false;
  }
  const std::string path = SafeFilePath();
  if (path.empty()) {
    SetReason(reason, "the application directory is unknown");
    return false;
  }
  std::string candidate;
  long candidateRevision = 0;
  ovrel::detail::ReadCandidate(&candidate, &candidateRevision);
  const std::string boot = ovrel::detail::ThisBootId();
  long streak = 0;
  bool counted = false;
  std::string why;
  {
    zaq::CMutexLockUtil guard(&state.m_keepMutex);
    // Tested under the keep mutex, where the flag is also set at the end, so two concurrent calls
    // cannot both count the same unclean exit.
    if (state.m_bSafeMode.load()) {
      SetReason(reason, "safe mode is enabled already");
      return false;
    }
    CSafeModeState safe;
    if (!ReadForChange(path, true, &safe, reason)) {
      return false;
    }
    // The unclean exit counts for the candidate of now: the kept table is
    // written after each apply, so it names the table the process ran on
    // when it died (or, in the instants between an apply and its keep, the
    // table before it, which a restore would take).
    if (safe.m_candidateChecksum != candidate) {
      // A streak belongs to one table. With 2 unclean exits on table A and table B kept now, it
      // drops to 0 here, and an exit counted below makes it 1 for B.
      safe.m_nStreak = 0;
      safe.m_candidateChecksum = candidate;
    }
    safe.m_nCandidateRevision = candidateRevision;
    // The beacon and boot id read here are still those of the last start, so this must come before
    // both are overwritten below. When reboots do not count, a beacon left from another boot adds
    // nothing, as after a power loss.
    counted = safe.m_bRunning && !candidate.empty() &&
              (rebootCountsAsCrash || (!boot.empty() && safe.m_bootId == boot));
    if (counted) {
      ++safe.m_nStreak;
    }
    streak = safe.m_nStreak;
    safe.m_nLimit = crashStreak;
    safe.m_bRebootCounts = rebootCountsAsCrash;
    safe.m_bRunning = true;
    safe.m_bootId = boot;
    safe.m_nPid = zaq::posix::ProcessId();
    // The flag is set only once the beacon is on disk; otherwise the next start could not tell how
    // this one ended.
    if (!ovrel::detail::WriteSafeModeFile(path, safe, &why)) {
      SetReason(reason, "cannot record the clean-exit beacon in " + path + ": " + why);
      return false;
    }
    {
      // The lock order is keep mutex first, apply mutex inside it, here and in the restore. Code
      // that took them the other way round could deadlock. The copy is guarded by the apply mutex
      // because applies are compared with it there.
      zaq::CMutexLockUtil apply(&state.m_applyMutex);
      state.m_quarantineChecksum = safe.m_quarantineChecksum;
    }
    // Stored last, so whoever sees safe mode enabled finds the file written and the quarantine
    // copy in place.
    state.m_bSafeMode.store(true);
  }
  if (counted) {
    LogInfo(__LINE__, "safe mode: the last start did not exit cleanly; the kept table (revision " +
                          std::to_string(candidateRevision) + ") has " + std::to_string(streak) +
                          " unclean exit(s) in a row of " + std::to_string(crashStreak));
  }
  return true;
}

// Records the values the cells hold now, not the kept file, as the table to fall back on. The
// beacon stays set, so an unclean exit after a confirmation still counts at the next start.
bool COnlineClientConf::ConfirmSettingsSafe(std::string* reason) {
  COnlineRecordState& state = *m_pState;
  if (!state.m_bSafeMode.load()) {
    SetReason(reason, "safe mode is not enabled");
    return false;
  }
  long values[ovrel::kOnlineSettingCount];
  long revision = 0;
  {
    // Values and revision are taken under one lock so that they describe the same table. It is
    // released before the keep mutex is taken, which keeps to the lock order of EnableSafeMode.
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    ovrel::detail::ReadCells(*this, values);
    revision = state.m_nRevision.load();
  }
  const auto entries = ovrel::detail::TableEntries(values);
  const std::string checksum = TableChecksum(entries);
  const std::string path = SafeFilePath();
  std::string why;
  zaq::CMutexLockUtil guard(&state.m_keepMutex);
  CSafeModeState safe;
  if (!ReadForChange(path, false, &safe, reason)) {
    return false;
  }
  // A quarantined table must not become the fallback for itself, so it is refused until the
  // quarantine is lifted.
  if (safe.m_quarantineChecksum == checksum) {
    SetReason(reason, "the table (revision " + std::to_string(revision) +
                          ") is quarantined; lift the quarantine first");
    return false;
  }
  safe.m_knownGood = entries;
  safe.m_nKnownGoodRevision = revision;
  safe.m_nKnownGoodUnixNs = std::max<std::int64_t>(ovrel::detail::UnixTimeNs(), 0);
  // Confirming the candidate ends its streak, say from 2 of 3 back to 0. If an apply has changed
  // the cells since the start, the streak belongs to another table and stays.
  if (safe.m_candidateChecksum == checksum) {
    safe.m_nStreak = 0;
  }
  if (!ovrel::detail::WriteSafeModeFile(path, safe, &why)) {
    SetReason(reason, "cannot record the known-good table in " + path + ": " + why);
    return false;
  }
  return true;
}

// Chooses between the kept table, the known-good table and the start values, then applies the
// choice if there is a table to apply. The reason is also filled for kKnownGood and kDefaults, so
// a text in it does not by itself mean failure.
EOnlineRestoreResult COnlineClientConf::RestoreKeptSettingsSafely(std::string* reason) {
  COnlineRecordState& state = *m_pState;
  if (!state.m_bSafeMode.load()) {
    return RestoreKeptSettings(reason) ? EOnlineRestoreResult::kRestored
                                       : EOnlineRestoreResult::kFailed;
  }
  CKeptSettings kept;
  if (!ovrel::detail::ReadKeptForRestore(*this, &kept, reason)) {
    return EOnlineRestoreResult::kFailed;
  }
  const std::string candidate = TableChecksum(kept.m_entries);
  const std::string path = SafeFilePath();
  CSafeModeState safe;
  bool quarantined = false;
  std::string why;
  bool recorded = true;
  {
    zaq::CMutexLockUtil guard(&state.m_keepMutex);
    if (!ReadForChange(path, false, &safe, &why)) {
      // Safe mode cannot choose without its facts: the candidate is
      // restored as without it, and the reason logged below.
      recorded = false;
    } else {
      // With a limit of 3, a streak of 2 still restores the table and a streak of 3 quarantines
      // it. The streak counts only if it was gathered for this very table, as the kept table can
      // have changed since safe mode was enabled.
      quarantined = safe.m_quarantineChecksum == candidate ||
                    (safe.m_candidateChecksum == candidate && safe.m_nStreak >= safe.m_nLimit);
      // Written just when the quarantine is new. A later start on the same table keeps the
      // revision and streak noted at the time. If the write fails, the quarantine still holds for
      // this run and the failure is logged.
      if (quarantined && safe.m_quarantineChecksum != candidate) {
        safe.m_quarantineChecksum = candidate;
        safe.m_nQuarantineRevision = kept.m_nRevision;
        safe.m_nQuarantineStreak = safe.m_nStreak;
        recorded = ovrel::detail::WriteSafeModeFile(path, safe, &why);
        why = "cannot record the quarantine in " + path + ": " + why;
      }
      if (quarantined) {
        zaq::CMutexLockUtil apply(&state.m_applyMutex);
        state.m_quarantineChecksum = candidate;
      }
    }
  }
  if (!recorded) {
    LogWarning(__LINE__, "safe mode: " + why);
  }
  // A table can be confirmed and later reach the limit itself. It is then both known-good and
  // quarantined, and falling back on it would restore the table just refused.
  const bool knownGoodUsable = safe.HasKnownGood() && TableChecksum(safe.m_knownGood) != candidate;
  // The age of the kept table matters only if it is to be applied, so a quarantined one skips this
  // test.
  if (!quarantined) {
    if (!ovrel::detail::KeptIsCurrent(state, kept, reason)) {
      return EOnlineRestoreResult::kFailed;
    }
  }
  // An empty table stands for the start values: the Apply below is skipped and the cells stay as
  // they are.
  const ConfTable table = !quarantined ? ConfTable(kept.m_entries.begin(), kept.m_entries.end())
                          : knownGoodUsable
                              ? ConfTable(safe.m_knownGood.begin(), safe.m_knownGood.end())
                              : ConfTable();
  if (!table.empty()) {
    COnlineApplyReport report{};
    report.m_nGeneration = kOnlyIntoAFreshRecord;
    Apply(table, report);
    // ReadKeptForRestore tested for an earlier table too, but an apply or follow can have come in
    // since. The mark still being in the report means Apply found one and stored nothing.
    if (report.m_nGeneration == kOnlyIntoAFreshRecord) {
      SetReason(reason, kAppliedBeforeRestore);
      return EOnlineRestoreResult::kFailed;
    }
  }
  if (!quarantined) {
    // The candidate is the known-good table while another is quarantined
    // (a restart after a start on it): the view says so.
    if (safe.HasQuarantine() && safe.HasKnownGood() && !knownGoodUsable) {
      // Given the condition above, knownGoodUsable can be false only because the known-good table
      // has the candidate's checksum.
      zaq::CMutexLockUtil guard(&state.m_applyMutex);
      ovrel::detail::SetSafeModeRun(state,
                                    static_cast<std::uint32_t>(EViewSafeModeRun::kKnownGood));
    }
    return EOnlineRestoreResult::kRestored;
  }
  // The larger of the two streaks is named because the current one can be back at 0 after a clean
  // exit, while the one noted at the quarantine, for example 3, still tells why the table was
  // refused.
  const std::string named = "safe mode: the kept table (revision " +
                            std::to_string(kept.m_nRevision) + ") is quarantined after " +
                            std::to_string(std::max(safe.m_nStreak, safe.m_nQuarantineStreak)) +
                            " unclean exit(s) in a row; ";
  {
    // Set after the Apply has succeeded, so a restore that lost to a newer table does not mark the
    // record as running on a fallback.
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    ovrel::detail::SetSafeModeRun(
        state, static_cast<std::uint32_t>(knownGoodUsable ? EViewSafeModeRun::kKnownGood
                                                          : EViewSafeModeRun::kDefaults));
  }
  if (knownGoodUsable) {
    LogWarning(__LINE__, named + "restored the known-good table (revision " +
                             std::to_string(safe.m_nKnownGoodRevision) + ")");
    SetReason(reason, "the kept table is quarantined; the known-good table was restored");
    return EOnlineRestoreResult::kKnownGood;
  }
  LogWarning(__LINE__, named + "no known-good table (revision 0): running on the start values");
  SetReason(reason,
            "the kept table is quarantined and no table was confirmed; the start values stay");
  return EOnlineRestoreResult::kDefaults;
}
