// SPDX-License-Identifier: Apache-2.0
// The COnlineClientConf members of the live settings: publishing the view,
// keeping and restoring the last applied table, following a publisher.
#include "online/RecordLive.h"

#include <time.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "OnlineSettingsView.h"
#include "online/ApplyPlan.h"
#include "online/SettingTable.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace ovrel::detail {

namespace {

void SetReason(std::string* reason, std::string text) {
  if (reason != nullptr) {
    *reason = std::move(text);
  }
}

// What the publisher shows at its start, or after values changed without
// an apply: the values and generation, no key outcomes.
void DescribeCurrent(const COnlineClientConf& record, long generation, CPublishedTable& table) {
  ReadCells(record, table.m_values);
  for (EOnlineKeyOutcome& outcome : table.m_keyOutcomes) {
    outcome = EOnlineKeyOutcome::kAbsent;
  }
  table.m_nGeneration = generation;
  // Placeholders until the record stamps revisions of its own: one more
  // than the generation, so that a first table is never revision 0.
  table.m_nRevision = generation + 1;
  std::copy(std::begin(table.m_values), std::end(table.m_values), std::begin(table.m_oldValues));
  table.m_bIsApply = false;
}

// The kept table's file of the calling process's tree; empty when the
// application directory is unknown.
std::string KeptFilePath() {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  return appDir.empty() ? std::string() : KeptSettingsFile(appDir);
}

// The kept table of values at generation, applied at timeNs.
CKeptSettings KeptTableOf(const long (&values)[kOnlineSettingCount], long generation,
                          std::int64_t timeNs) {
  CKeptSettings kept;
  kept.m_nGeneration = generation;
  kept.m_nTimeUnixNs = timeNs;
  kept.m_entries.reserve(kOnlineSettingCount);
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    kept.m_entries.emplace_back(kSettingTable[row].m_szKey, std::to_string(values[row]));
  }
  return kept;
}

const char kAppliedBeforeRestore[] =
    "a table was applied to this record already; the kept table is older and was not restored";

}  // namespace

void ReadCells(const COnlineClientConf& record, long (&values)[kOnlineSettingCount]) {
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    values[row] = (record.*kSettingTable[row].m_pCell).Get();
  }
}

void DescribeApply(const COnlineClientConf& record, const COnlineApplyReport& report,
                   CPublishedTable& table) {
  ReadCells(record, table.m_values);
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    table.m_keyOutcomes[row] = report.m_results[ResultOfRow(row)].m_eOutcome;
  }
  table.m_nGeneration = report.m_nGeneration;
  // Placeholders until the record stamps revisions and old values of its
  // own (see DescribeCurrent).
  table.m_nRevision = report.m_nGeneration + 1;
  std::copy(std::begin(table.m_values), std::end(table.m_values), std::begin(table.m_oldValues));
  table.m_bIsApply = true;
}

std::int64_t UnixTimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void KeepTable(COnlineRecordState& state, const long (&values)[kOnlineSettingCount],
               long generation, std::int64_t timeNs)
    ZAQ_EXCLUDES(state.m_applyMutex, state.m_keepMutex) {
  const CKeptSettings kept = KeptTableOf(values, generation, timeNs);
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
using ovrel::EOnlineFollowResult;
using ovrel::kOnlineSettingCount;
using ovrel::detail::CKeptSettings;
using ovrel::detail::COnlineRecordState;
using ovrel::detail::CPublishedTable;
using ovrel::detail::DescribeCurrent;
using ovrel::detail::InRange;
using ovrel::detail::kAppliedBeforeRestore;
using ovrel::detail::KeptFilePath;
using ovrel::detail::KeptTableOf;
using ovrel::detail::kOnlyIntoAFreshRecord;
using ovrel::detail::kSettingTable;
using ovrel::detail::ReadCells;
using ovrel::detail::RuleOfRow;
using ovrel::detail::SetReason;
using ovrel::detail::Store;
using ovrel::detail::UnixTimeNs;
using ConfTable = std::map<std::string, std::string>;

bool COnlineClientConf::StartPublishing(std::string* reason) {
  COnlineRecordState& state = *m_pState;
  // The role is checked and taken in one step, and the view made, locked
  // and stored in it: StartFollowing decides under the same mutex, and a
  // fork() claims it, so no child inherits the lock of a view that is not
  // stored yet (which it would then keep for as long as it lives).
  zaq::CMutexLockUtil role(&state.m_roleMutex);
  {
    zaq::CMutexLockUtil guard(&state.m_followMutex);
    if (state.m_pFollowed != nullptr) {
      SetReason(reason, "this record follows another publisher");
      return false;
    }
  }
  long generation = 0;
  CPublishedTable current;
  {
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    if (state.m_pPublisher != nullptr) {
      SetReason(reason, "this record publishes already");
      return false;
    }
    generation = state.m_nGeneration.Get();
    DescribeCurrent(*this, generation, current);
  }
  // The view is made outside the apply mutex (it creates files); an apply
  // that completed meanwhile is published once the publisher is in place.
  std::unique_ptr<ovrel::detail::CSettingsPublisher> publisher =
      ovrel::detail::CSettingsPublisher::Start(current, reason);
  if (publisher == nullptr) {
    return false;
  }
  zaq::CMutexLockUtil guard(&state.m_applyMutex);
  if (state.m_nGeneration.Get() != generation) {
    DescribeCurrent(*this, state.m_nGeneration.Get(), current);
    publisher->Publish(current);
  }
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
          path, KeptTableOf(values, GetGeneration(), UnixTimeNs()), &why)) {
    SetReason(reason, "cannot keep the online settings in " + path + ": " + why);
    return false;
  }
  zaq::CMutexLockUtil guard(&state.m_applyMutex);
  if (state.m_pPublisher == nullptr) {
    SetReason(reason, "only a publishing record keeps its settings");
    return false;
  }
  state.m_bKeeping.store(true, std::memory_order_release);
  return true;
}

bool COnlineClientConf::RestoreKeptSettings(std::string* reason) {
  // Decided again under the apply mutex, by Apply; this early answer only
  // spares reading the file and logging its keys.
  if (GetGeneration() != 0) {
    SetReason(reason, kAppliedBeforeRestore);
    return false;
  }
  const std::string path = KeptFilePath();
  if (path.empty()) {
    SetReason(reason, "the application directory is unknown");
    return false;
  }
  CKeptSettings kept;
  std::string why;
  switch (ovrel::detail::ReadKeptSettingsFile(path, &kept, &why)) {
    case ovrel::detail::EKeptSettingsState::kValid:
      break;
    case ovrel::detail::EKeptSettingsState::kBadChecksum:
      SetReason(reason, path + ": the checksum does not match the content");
      return false;
    case ovrel::detail::EKeptSettingsState::kMissing:
      SetReason(reason, path + ": no kept table");
      return false;
    case ovrel::detail::EKeptSettingsState::kMalformed:
    case ovrel::detail::EKeptSettingsState::kRefused:
      SetReason(reason, path + ": " + why);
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
  auto view = std::make_shared<ovrel::COnlineSettingsView>();
  ovrel::COnlineLiveCopy live;
  if (!view->Open(reason) || !view->Read(&live, reason)) {
    return false;
  }
  // A dead publisher's view is left in place until a successor replaces
  // it; following it would hand its last table out again.
  if (!live.m_bPublisherAlive) {
    SetReason(reason, "the publisher of the view (process " + std::to_string(live.m_nPublisherPid) +
                          ") no longer runs");
    return false;
  }
  zaq::CMutexLockUtil guard(&state.m_followMutex);
  state.m_pFollowed = std::move(view);
  state.m_nFollowedGeneration.store(-1);
  return true;
}

EOnlineFollowResult COnlineClientConf::WaitForPublishedSettings(int timeoutMs,
                                                                std::string* reason) {
  COnlineRecordState& state = *m_pState;
  std::shared_ptr<ovrel::COnlineSettingsView> view;
  {
    zaq::CMutexLockUtil guard(&state.m_followMutex);
    view = state.m_pFollowed;
  }
  if (view == nullptr) {
    SetReason(reason, "this record follows no publisher");
    return EOnlineFollowResult::kFailed;
  }
  const EOnlineFollowResult waited =
      view->WaitForChange(state.m_nFollowedGeneration.load(), timeoutMs, reason);
  if (waited != EOnlineFollowResult::kUpdated) {
    return waited;
  }
  ovrel::COnlineLiveCopy live;
  if (!view->Read(&live, reason)) {
    return EOnlineFollowResult::kFailed;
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
    state.m_applySeq.EndWrite();
  }
  state.m_nFollowedGeneration.store(live.m_nGeneration);
  NotifyUpdate();
  return EOnlineFollowResult::kUpdated;
}
