// SPDX-License-Identifier: Apache-2.0
// The COnlineClientConf members of the live settings: publishing the view,
// keeping and restoring the last applied table, following a publisher.
#include "online/RecordLive.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "OnlineSettingsView.h"
#include "Reason.h"
#include "Posix.h"
#include "online/ApplyPlan.h"
#include "online/SettingTable.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace ovrel::detail {

namespace {

namespace posix = zaq::posix;

using ConfTable = std::map<std::string, std::string>;

// What the publisher shows at its start, or after values changed without
// an apply: the values, generation and revision, no key outcomes.
void DescribeCurrent(const COnlineClientConf& record, long generation, long revision,
                     CPublishedTable& table) {
  ReadCells(record, table.m_values);
  std::copy(std::begin(table.m_values), std::end(table.m_values), std::begin(table.m_oldValues));
  for (EOnlineKeyOutcome& outcome : table.m_keyOutcomes) {
    outcome = EOnlineKeyOutcome::kAbsent;
  }
  table.m_nGeneration = generation;
  table.m_nRevision = revision;
  table.m_bIsApply = false;
}

// The kept table's file of the calling process's tree; empty when the
// application directory is unknown.
std::string KeptFilePath() {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  return appDir.empty() ? std::string() : KeptSettingsFile(appDir);
}

// The kept table of values at revision and generation, applied at timeNs.
CKeptSettings KeptTableOf(const long (&values)[kOnlineSettingCount], long revision, long generation,
                          std::int64_t timeNs) {
  CKeptSettings kept;
  kept.m_nRevision = revision;
  kept.m_nGeneration = generation;
  kept.m_nTimeUnixNs = timeNs;
  kept.m_entries = TableEntries(values);
  return kept;
}

// The revision of the tree's kept table; 0 when there is none that can be
// trusted (missing, refused, malformed or with a wrong checksum).
long KeptRevision() {
  const std::string path = KeptFilePath();
  CKeptSettings kept;
  if (path.empty() || ReadKeptSettingsFile(path, &kept, nullptr) != EKeptSettingsState::kValid) {
    return 0;
  }
  return kept.m_nRevision;
}

// Where a starting publisher's record takes its first table from. The
// leftover view's last whole table of this boot outlives a publisher's
// crash (the kept table is written after the observers, so it may lag
// behind) but not a reboot; the kept table outlives both. The leftover is
// taken when it is at least as new as the kept table by revision (equal
// revisions are one publication: the view's table is then the one every
// follower holds); table gets its values by key. Else the kept table is
// the source, applied by RestoreKeptSettings when the host asks: false,
// table untouched. Safe mode's choice comes first (gate, from the tree's
// safe-mode file): after an unclean exit the leftover is never resumed
// (the restore counts the exit and chooses), nor ever the quarantined
// table. The one place that decides the source.
bool ChooseResumeSource(const CLeftoverView& leftover, long keptRevision, const CResumeGate& gate,
                        ConfTable* table) {
  if (!leftover.m_bThisBoot || leftover.m_nRevision <= 0 || leftover.m_nRevision < keptRevision ||
      gate.m_bAfterUncleanExit) {
    return false;
  }
  if (!gate.m_quarantineChecksum.empty() &&
      std::all_of(std::begin(leftover.m_inView), std::end(leftover.m_inView),
                  [](bool inView) { return inView; }) &&
      TableChecksum(TableEntries(leftover.m_values)) == gate.m_quarantineChecksum) {
    return false;
  }
  table->clear();
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    if (leftover.m_inView[row]) {
      (*table)[kSettingTable[row].m_szKey] = std::to_string(leftover.m_values[row]);
    }
  }
  return true;
}

// Whether the record may start publishing: it neither follows nor
// publishes already (else false with the reason).
bool MayPublish(COnlineRecordState& state, std::string* reason) ZAQ_REQUIRES(state.m_roleMutex)
    ZAQ_EXCLUDES(state.m_applyMutex, state.m_followMutex) {
  {
    zaq::CMutexLockUtil guard(&state.m_followMutex);
    if (state.m_bFollowing) {
      SetReason(reason, "this record follows another publisher");
      return false;
    }
  }
  zaq::CMutexLockUtil guard(&state.m_applyMutex);
  if (state.m_pPublisher != nullptr) {
    SetReason(reason, "this record publishes already");
    return false;
  }
  return true;
}

// The file that the view's name leads to now (an lstat, no open); false
// when there is none.
bool LookAtViewName(dev_t* device, ino_t* inode) {
  struct stat named {};
  if (!posix::LStat(GetOnlineSettingsViewPath(), &named).ok() || !S_ISREG(named.st_mode)) {
    return false;
  }
  *device = named.st_dev;
  *inode = named.st_ino;
  return true;
}

std::int64_t MonotonicNs() {
  std::int64_t now = 0;
  posix::ClockNs(CLOCK_MONOTONIC, &now);
  return now;
}

// The longest sleep between two looks for a publisher while none is
// followed: a first publisher or a successor is found within it.
constexpr std::int64_t kLookIntervalNs = 100 * 1000 * 1000;

}  // namespace

std::vector<std::pair<std::string, std::string>> TableEntries(
    const long (&values)[kOnlineSettingCount]) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(kOnlineSettingCount);
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    entries.emplace_back(kSettingTable[row].m_szKey, std::to_string(values[row]));
  }
  return entries;
}

bool ReadKeptForRestore(const COnlineClientConf& record, CKeptSettings* kept, std::string* reason) {
  // Decided again under the apply mutex, by Apply; this early answer only
  // spares reading the file and logging its keys.
  if (record.GetGeneration() != 0) {
    SetReason(reason, kAppliedBeforeRestore);
    return false;
  }
  const std::string path = KeptFilePath();
  if (path.empty()) {
    SetReason(reason, "the application directory is unknown");
    return false;
  }
  std::string why;
  switch (ReadKeptSettingsFile(path, kept, &why)) {
    case EKeptSettingsState::kValid:
      return true;
    case EKeptSettingsState::kBadChecksum:
      SetReason(reason, path + ": the checksum does not match the content");
      return false;
    case EKeptSettingsState::kMissing:
      SetReason(reason, path + ": no kept table");
      return false;
    case EKeptSettingsState::kMalformed:
    case EKeptSettingsState::kRefused:
      SetReason(reason, path + ": " + why);
      return false;
  }
  return false;
}

bool KeptIsCurrent(COnlineRecordState& state, const CKeptSettings& kept, std::string* reason) {
  // A kept table below a revision this record saw of the tree was put
  // back after a newer table replaced it (the file proves its content,
  // not its age). A record that does not publish (yet) counts the view of
  // this boot as well: StartPublishing counted it for one that does, whose
  // own publications since are newer than any kept table.
  long seen = state.m_nSeenRevision.load();
  bool publishing = false;
  {
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    publishing = state.m_pPublisher != nullptr;
  }
  CLeftoverView view;
  if (!publishing && ReadLeftoverView(&view, nullptr) && view.m_bThisBoot) {
    seen = std::max(seen, view.m_nRevision);
  }
  if (kept.m_nRevision < seen) {
    SetReason(reason, KeptFilePath() + ": the kept table (revision " +
                          std::to_string(kept.m_nRevision) + ") is older than revision " +
                          std::to_string(seen) + " published before; it was not restored");
    return false;
  }
  return true;
}

void ReadCells(const COnlineClientConf& record, long (&values)[kOnlineSettingCount]) {
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    values[row] = (record.*kSettingTable[row].m_pCell).Get();
  }
}

void DescribeApply(const COnlineClientConf& record, const COnlineApplyReport& report,
                   const long (&oldValues)[kOnlineSettingCount], long revision,
                   CPublishedTable& table) {
  ReadCells(record, table.m_values);
  std::copy(std::begin(oldValues), std::end(oldValues), std::begin(table.m_oldValues));
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    table.m_keyOutcomes[row] = report.m_results[ResultOfRow(row)].m_eOutcome;
  }
  table.m_nGeneration = report.m_nGeneration;
  table.m_nRevision = revision;
  table.m_bIsApply = true;
}

std::int64_t UnixTimeNs() {
  std::int64_t now = 0;
  posix::ClockNs(CLOCK_REALTIME, &now);
  return now;
}

void KeepTable(COnlineRecordState& state, const long (&values)[kOnlineSettingCount], long revision,
               long generation, std::int64_t timeNs)
    ZAQ_EXCLUDES(state.m_applyMutex, state.m_keepMutex) {
  const CKeptSettings kept = KeptTableOf(values, revision, generation, timeNs);
  const std::string path = KeptFilePath();
  std::string why = "the application directory is unknown";
  {
    zaq::CMutexLockUtil guard(&state.m_keepMutex);
    if (generation <= state.m_nKeptGeneration) {
      return;
    }
    if (!path.empty() && WriteKeptSettingsFile(path, kept, &why)) {
      state.m_nKeptGeneration = generation;
      return;
    }
  }
  // Logged with no lock held: the host's sink may take locks of its own.
  zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_WARNING, kRecordLogSource, __LINE__,
                                       "cannot keep the online settings in %s: %s", path.c_str(),
                                       why.c_str());
}

}  // namespace ovrel::detail

using ovrel::COnlineApplyReport;
using ovrel::COnlineFollowInfo;
using ovrel::EOnlineFollowResult;
using ovrel::kOnlineSettingCount;
using ovrel::detail::ChooseResumeSource;
using ovrel::detail::CKeptSettings;
using ovrel::detail::CLeftoverView;
using ovrel::detail::COnlineRecordState;
using ovrel::detail::CPublishedTable;
using ovrel::detail::DescribeCurrent;
using ovrel::detail::InRange;
using ovrel::detail::kAppliedBeforeRestore;
using ovrel::detail::KeepTable;
using ovrel::detail::KeptFilePath;
using ovrel::detail::KeptIsCurrent;
using ovrel::detail::KeptRevision;
using ovrel::detail::KeptTableOf;
using ovrel::detail::kLookIntervalNs;
using ovrel::detail::kOnlyIntoAFreshRecord;
using ovrel::detail::kSettingTable;
using ovrel::detail::LookAtViewName;
using ovrel::detail::MayPublish;
using ovrel::detail::MonotonicNs;
using ovrel::detail::ReadCells;
using ovrel::detail::ReadKeptForRestore;
using ovrel::detail::RuleOfRow;
using ovrel::detail::SetReason;
using ovrel::detail::Store;
using ovrel::detail::UnixTimeNs;
using ConfTable = std::map<std::string, std::string>;

bool COnlineClientConf::StartPublishing(std::string* reason) {
  COnlineRecordState& state = *m_pState;
  {
    zaq::CMutexLockUtil role(&state.m_roleMutex);
    if (!MayPublish(state, reason)) {
      return false;
    }
  }
  // The revisions published before on this host: the leftover view's of
  // this boot and the kept table's. The first publication comes after all.
  CLeftoverView leftover;
  std::string ignored;
  if (!ovrel::detail::ReadLeftoverView(&leftover, &ignored)) {
    leftover = CLeftoverView{};
  }
  const long keptRevision = KeptRevision();
  const long seen = std::max(keptRevision, leftover.m_bThisBoot ? leftover.m_nRevision : 0L);
  long before = state.m_nSeenRevision.load();
  while (before < seen && !state.m_nSeenRevision.compare_exchange_weak(before, seen)) {
  }
  // A leftover table newer than the kept one goes through the checks, log
  // lines and observers of an apply, into a record no table reached yet,
  // before the first publication shows it. It is an apply like a host's,
  // outside the role mutex (which a fork() claims: an observer may fork).
  ConfTable resumed;
  if (ChooseResumeSource(leftover, keptRevision, ovrel::detail::SafeResumeGate(), &resumed)) {
    COnlineApplyReport report{};
    report.m_nGeneration = kOnlyIntoAFreshRecord;
    Apply(resumed, report);
  }
  // The role is checked again and taken in one step, and the view made,
  // locked and stored in it: StartFollowing decides under the same mutex,
  // and a fork() claims it, so no child inherits the lock of a view that
  // is not stored yet (which it would then keep for as long as it lives).
  zaq::CMutexLockUtil role(&state.m_roleMutex);
  if (!MayPublish(state, reason)) {
    return false;
  }
  long generation = 0;
  CPublishedTable current;
  {
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    generation = state.m_nGeneration.Get();
    DescribeCurrent(*this, generation, std::max(seen, state.m_nRevision.load()) + 1, current);
  }
  // The view is made outside the apply mutex (it creates files); an apply
  // that completed meanwhile is published once the publisher is in place.
  CLeftoverView replaced;
  std::unique_ptr<ovrel::detail::CSettingsPublisher> publisher =
      ovrel::detail::CSettingsPublisher::Start(current, &replaced, reason);
  if (publisher == nullptr) {
    return false;
  }
  zaq::CMutexLockUtil guard(&state.m_applyMutex);
  long revision = current.m_nRevision;
  // Another successor that published between the look above and Start
  // (and is gone again, or Start would have failed) may have gone past the
  // first revision: the next publication comes after its last, and a
  // follower never takes the first one, whose revision it passed.
  const bool overtaken = replaced.m_bThisBoot && replaced.m_nRevision >= revision;
  if (overtaken) {
    revision = replaced.m_nRevision;
  }
  if (overtaken || state.m_nGeneration.Get() != generation) {
    ++revision;
    DescribeCurrent(*this, state.m_nGeneration.Get(), revision, current);
    publisher->Publish(current);
  }
  state.m_nRevision.store(revision);
  state.m_pPublisher = std::move(publisher);
  return true;
}

bool COnlineClientConf::StartKeeping(std::string* reason) {
  // Looked up and tried before the mutex, which is held for the checks and
  // the store only.
  const std::string path = KeptFilePath();
  COnlineRecordState& state = *m_pState;
  {
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    if (state.m_pPublisher == nullptr) {
      SetReason(reason, "only a publishing record keeps its settings");
      return false;
    }
  }
  if (path.empty()) {
    SetReason(reason, "the application directory is unknown");
    return false;
  }
  // Every step of a keep but the rename, with the current values: a
  // directory that is missing, no directory, read-only or full refuses
  // keeping now rather than failing every apply later. The probe leaves
  // nothing behind and a table kept before stays for RestoreKeptSettings.
  long values[kOnlineSettingCount];
  ReadCells(*this, values);
  std::string why;
  if (!ovrel::detail::ProbeKeptSettingsFile(
          path, KeptTableOf(values, GetRevision(), GetGeneration(), UnixTimeNs()), &why)) {
    SetReason(reason, "cannot keep the online settings in " + path + ": " + why);
    return false;
  }
  long generation = 0;
  long revision = 0;
  {
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    if (state.m_pPublisher == nullptr) {
      SetReason(reason, "only a publishing record keeps its settings");
      return false;
    }
    state.m_bKeeping.store(true, std::memory_order_release);
    generation = state.m_nGeneration.Get();
    revision = state.m_nRevision.load();
    ReadCells(*this, values);
  }
  // A table the record holds already (resumed from a leftover view, or
  // applied before publishing) is newer than the kept one, which no
  // restore would take any more: it is kept now, not at the next apply.
  if (generation != 0) {
    KeepTable(state, values, revision, generation, UnixTimeNs());
  }
  return true;
}

bool COnlineClientConf::RestoreKeptSettings(std::string* reason) {
  CKeptSettings kept;
  if (!ReadKeptForRestore(*this, &kept, reason) || !KeptIsCurrent(*m_pState, kept, reason)) {
    return false;
  }
  const ConfTable table(kept.m_entries.begin(), kept.m_entries.end());
  COnlineApplyReport report{};
  report.m_nGeneration = kOnlyIntoAFreshRecord;
  Apply(table, report);
  if (report.m_nGeneration == kOnlyIntoAFreshRecord) {
    SetReason(reason, kAppliedBeforeRestore);
    return false;
  }
  return true;
}

bool COnlineClientConf::StartFollowing(std::string* reason) {
  COnlineRecordState& state = *m_pState;
  // Checked and taken in one step with StartPublishing's (see there).
  zaq::CMutexLockUtil role(&state.m_roleMutex);
  {
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    if (state.m_pPublisher != nullptr) {
      SetReason(reason, "this record publishes; it cannot follow");
      return false;
    }
  }
  // Only what would make every later look fail refuses: no run directory
  // name at all. A missing directory or view is what a wait waits for.
  if (ovrel::detail::TreeRunDir().empty()) {
    SetReason(reason, "the tree's run directory is unknown");
    return false;
  }
  zaq::CMutexLockUtil guard(&state.m_followMutex);
  state.m_bFollowing = true;
  state.m_bStopFollowing.store(false);
  return true;
}

void COnlineClientConf::StopFollowing() {
  COnlineRecordState& state = *m_pState;
  {
    zaq::CMutexLockUtil guard(&state.m_followMutex);
    state.m_bFollowing = false;
    state.m_pFollowed.reset();
    state.m_nFollowedDevice = 0;
    state.m_nFollowedInode = 0;
    state.m_nFollowedPid = 0;
    // Set with the role under the mutex, so that a StartFollowing right
    // after clears both.
    state.m_bStopFollowing.store(true);
  }
  state.m_nStopWord.fetch_add(1);
  zaq::posix::FutexWakeShared(&state.m_nStopWord);
}

long COnlineClientConf::GetRevision() const { return m_pState->m_nRevision.load(); }

EOnlineFollowResult COnlineClientConf::WaitForPublishedSettings(int timeoutMs,
                                                                std::string* reason) {
  COnlineFollowInfo unused{};
  return WaitForPublishedSettings(timeoutMs, &unused, reason);
}

EOnlineFollowResult COnlineClientConf::WaitForPublishedSettings(int timeoutMs,
                                                                COnlineFollowInfo* info,
                                                                std::string* reason) {
  COnlineRecordState& state = *m_pState;
  const std::int64_t deadline =
      MonotonicNs() + static_cast<std::int64_t>(std::max(timeoutMs, 0)) * 1000 * 1000;
  // What the record holds and follows, whatever the wait ends with.
  const auto answer = [&](EOnlineFollowResult result, long skipped) {
    info->m_nRevision = state.m_nRevision.load();
    info->m_nSkipped = skipped;
    zaq::CMutexLockUtil guard(&state.m_followMutex);
    info->m_nPublisherPid = state.m_pFollowed != nullptr ? state.m_nFollowedPid : 0;
    return result;
  };
  // Why the last look found no publisher to follow, for a timeout's reason.
  std::string notFound = "no view";
  for (bool waiting = false;; waiting = true) {
    std::shared_ptr<ovrel::COnlineSettingsView> view;
    dev_t passedDevice = 0;
    ino_t passedInode = 0;
    bool following = false;
    {
      zaq::CMutexLockUtil guard(&state.m_followMutex);
      following = state.m_bFollowing;
      view = state.m_pFollowed;
      passedDevice = state.m_nPassedDevice;
      passedInode = state.m_nPassedInode;
    }
    if (!following) {
      // Stopped while this call waited, or not following when called.
      SetReason(reason, waiting ? "following was stopped" : "this record follows no publisher");
      return answer(waiting ? EOnlineFollowResult::kStopped : EOnlineFollowResult::kFailed, 0);
    }
    if (view == nullptr) {
      // No publisher followed: look at the view's name (one lstat) and
      // open only a file not already found without a live publisher.
      dev_t device = 0;
      ino_t inode = 0;
      const bool named = LookAtViewName(&device, &inode);
      if (named && (device != passedDevice || inode != passedInode)) {
        auto fresh = std::make_shared<ovrel::COnlineSettingsView>();
        ovrel::COnlineLiveCopy live{};
        const bool read = fresh->Open(&notFound) && fresh->Read(&live, &notFound);
        zaq::CMutexLockUtil guard(&state.m_followMutex);
        if (!state.m_bFollowing) {
          continue;  // stopped meanwhile: answered above
        }
        if (read && live.m_bPublisherAlive) {
          state.m_pFollowed = std::move(fresh);
          state.m_nFollowedDevice = device;
          state.m_nFollowedInode = inode;
          state.m_nFollowedPid = live.m_nPublisherPid;
          continue;
        }
        // A leftover of a publisher that is gone is not followed as if
        // alive, and opened again only once another file took its name. A
        // file that could not be read is tried again after the sleep.
        if (read) {
          state.m_nPassedDevice = device;
          state.m_nPassedInode = inode;
          notFound = "the view's publisher (process " + std::to_string(live.m_nPublisherPid) +
                     ") no longer runs";
        }
      } else if (named) {
        notFound = "the view's publisher no longer runs";
      } else {
        notFound = "no view";
      }
      const std::int64_t left = deadline - MonotonicNs();
      if (left <= 0) {
        SetReason(reason, "no publisher to follow within the timeout: " + notFound);
        return answer(EOnlineFollowResult::kTimedOut, 0);
      }
      // Taken before the flag: a stop after this load changes the word,
      // so the sleep below returns at once.
      const std::uint32_t word = state.m_nStopWord.load();
      if (state.m_bStopFollowing.load()) {
        continue;
      }
      zaq::posix::FutexWaitShared(&state.m_nStopWord, word,
                                  static_cast<long>(std::min(left, kLookIntervalNs)));
      continue;
    }
    const long taken = state.m_nRevision.load();
    const std::int64_t left = std::max<std::int64_t>(deadline - MonotonicNs(), 0);
    const EOnlineFollowResult waited = view->WaitForRevision(
        taken, static_cast<int>(left / (1000 * 1000)), &state.m_bStopFollowing, reason);
    if (waited == EOnlineFollowResult::kTimedOut) {
      return answer(waited, 0);
    }
    if (waited == EOnlineFollowResult::kStopped) {
      continue;  // answered above (a StartFollowing meanwhile waits on)
    }
    ovrel::COnlineLiveCopy live{};
    ovrel::COnlineLiveRevision revision{};
    const bool read =
        waited == EOnlineFollowResult::kUpdated && view->Read(&live, &revision, reason);
    // A table of a publisher that is gone is not taken (its successor
    // publishes it anew); the death is reported once, then the wait looks
    // for a successor. A view that cannot be read is opened again.
    const bool gone =
        waited == EOnlineFollowResult::kPublisherGone || (read && !live.m_bPublisherAlive);
    if (!read || gone) {
      {
        zaq::CMutexLockUtil guard(&state.m_followMutex);
        if (state.m_pFollowed == view) {
          state.m_pFollowed.reset();
          if (gone) {
            state.m_nPassedDevice = state.m_nFollowedDevice;
            state.m_nPassedInode = state.m_nFollowedInode;
          }
        }
      }
      if (gone) {
        if (read) {
          SetReason(reason,
                    "the publisher (process " + std::to_string(live.m_nPublisherPid) + ") is gone");
        }
        return answer(EOnlineFollowResult::kPublisherGone, 0);
      }
      continue;
    }
    // WaitForRevision answered a revision above the one taken; a table
    // whose revision this record passed is never taken.
    if (revision.m_nRevision <= taken) {
      continue;
    }
    // Checked before the stores, so that a refusal is logged with no lock
    // held. A value within range is taken silently: its lines were the
    // publisher's apply's.
    bool accepted[kOnlineSettingCount];
    for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
      const ovrel::COnlineLiveSetting& setting = live.m_settings[row];
      accepted[row] = setting.m_bInView && InRange(RuleOfRow(row), setting.m_nValue);
      if (setting.m_bInView && !accepted[row]) {
        zaq::CLogMessage::GetInstance()->log(
            zaq::ZAQ_LOG_WARNING, ovrel::detail::kRecordLogSource, __LINE__,
            "the published %s %lld is out of range and was not stored", kSettingTable[row].m_szKey,
            static_cast<long long>(setting.m_nValue));
      }
    }
    {
      zaq::CMutexLockUtil guard(&state.m_applyMutex);
      state.m_applySeq.BeginWrite();
      for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
        if (accepted[row]) {
          Store(RuleOfRow(row), this->*kSettingTable[row].m_pCell, live.m_settings[row].m_nValue);
        }
      }
      state.m_nGeneration.Add(1);
      state.m_nRevision.store(revision.m_nRevision);
      state.m_applySeq.EndWrite();
    }
    NotifyUpdate();
    // The first table taken missed nothing this record could have taken.
    return answer(EOnlineFollowResult::kUpdated, taken == 0 ? 0 : revision.m_nRevision - taken - 1);
  }
}
