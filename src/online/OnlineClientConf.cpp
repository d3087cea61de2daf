// SPDX-License-Identifier: Apache-2.0
// The record's core: construction, applies, copies, observers. The apply
// plan is in ApplyPlan.cpp, the live settings in RecordLive.cpp, the
// registry the fork() handlers walk in fork/RecordRegistry.cpp.
#include "OnlineClientConf.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "fork/RecordRegistry.h"
#include "online/ApplyPlan.h"
#include "online/OnlineRecordState.h"
#include "online/RecordLive.h"
#include "online/SettingTable.h"
#include "SpinPause.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"

namespace {

using ovrel::COnlineApplyReport;
using ovrel::COnlineSettingInfo;
using ovrel::COnlineSettings;
using ovrel::detail::AppliesQuarantinedTable;
using ovrel::detail::CheckTable;
using ovrel::detail::COnlineRecordState;
using ovrel::detail::CPublishedTable;
using ovrel::detail::DescribeApply;
using ovrel::detail::ELookup;
using ovrel::detail::KeepTable;
using ovrel::detail::kOnlyIntoAFreshRecord;
using ovrel::detail::kSettingTable;
using ovrel::detail::LookUpNumber;
using ovrel::detail::ReadCells;
using ovrel::detail::SetSafeModeRun;
using ovrel::detail::StoreTable;
using ovrel::detail::UnixTimeNs;
using ConfTable = std::map<std::string, std::string>;

static_assert(sizeof(COnlineSettings) == (ovrel::kOnlineSettingCount + 1) * sizeof(long),
              "the copy holds the settings and the generation, nothing else");

// Copies every cell into its field; the member pointers are constants, so
// this compiles to thirty plain loads and stores.
template <std::size_t... I>
void CopyCells(const COnlineClientConf& record, COnlineSettings& out, std::index_sequence<I...>) {
  ((out.*kSettingTable[I].m_pField = (record.*kSettingTable[I].m_pCell).Get()), ...);
}

// One try of a copy: true when no apply stored meanwhile.
inline bool TryCopy(const COnlineClientConf& record, const ovrel::detail::CSequenceCounter& seq,
                    COnlineSettings& out) {
  const long begin = seq.ReadBegin();
  if ((begin & 1) != 0) {
    return false;
  }
  CopyCells(record, out, std::make_index_sequence<ovrel::kOnlineSettingCount>());
  out.m_nGeneration = record.GetGeneration();
  return seq.ReadValid(begin);
}

// Tries until a copy succeeds, pausing between tries.
__attribute__((noinline)) void CopyRetrying(const COnlineClientConf& record,
                                            const ovrel::detail::CSequenceCounter& seq,
                                            COnlineSettings& out) {
  for (int tries = 1; !TryCopy(record, seq, out); ++tries) {
    ovrel::detail::PauseBeforeRetry(tries);
  }
}

// The two inline statics of the header, referenced here so that the library
// emits their out-of-line definitions; OVREL_API on their declarations
// exports them.
[[maybe_unused]] __attribute__((used)) long (*const kExportedRatio)(long) =
    &COnlineClientConf::CalcMaxCountWithQueueSizeRatio;
[[maybe_unused]] __attribute__((used)) bool (*const kExportedHeavyMode)() =
    &COnlineClientConf::IsHeavyModeEnabled;

}  // namespace

namespace ovrel::detail {

COnlineRecordState::COnlineRecordState() { RegisterRecord(this); }

// The publisher goes while the record is still registered, under the role
// mutex a fork claims: a child forked meanwhile either comes after it or
// abandons it, and never keeps its descriptor.
COnlineRecordState::~COnlineRecordState() {
  // The clean exit of a record with safe mode, before the publisher goes.
  WriteCleanExit(*this);
  {
    zaq::CMutexLockUtil role(&m_roleMutex);
    std::unique_ptr<CSettingsPublisher> publisher;
    {
      zaq::CMutexLockUtil guard(&m_applyMutex);
      publisher = std::move(m_pPublisher);
    }
  }
  UnregisterRecord(this);
}

}  // namespace ovrel::detail

IOnlineClientConfNotify::~IOnlineClientConfNotify() = default;

COnlineClientConf::COnlineClientConf() : m_pState(new COnlineRecordState) {
  for (const COnlineSettingInfo& setting : kSettingTable) {
    (this->*setting.m_pCell).Set(setting.m_nDefault);
  }
}

COnlineClientConf::~COnlineClientConf() { delete m_pState; }

void COnlineClientConf::SetOnlineClientConf(const ConfTable& conf) {
  COnlineApplyReport unused{};
  Apply(conf, unused);
}

COnlineApplyReport COnlineClientConf::ApplyOnlineClientConf(const ConfTable& conf) {
  COnlineApplyReport report{};
  Apply(conf, report);
  return report;
}

void COnlineClientConf::Apply(const ConfTable& conf, COnlineApplyReport& report) {
  const bool onlyIntoAFreshRecord = report.m_nGeneration == kOnlyIntoAFreshRecord;
  CheckTable(conf, report.m_results);
  COnlineRecordState& state = *m_pState;
  const bool keeping = state.m_bKeeping.load(std::memory_order_acquire);
  // While a table is quarantined (safe mode), an apply of it stores
  // nothing: the plan is compared under the apply mutex, which guards the
  // checksum, with the cells it would change.
  bool changed = false;
  bool refused = false;
  long kept[ovrel::kOnlineSettingCount];
  long revision = 0;
  {
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    if (onlyIntoAFreshRecord && state.m_nGeneration.Get() != 0) {
      return;  // the report keeps kOnlyIntoAFreshRecord: nothing stored
    }
    refused = !state.m_quarantineChecksum.empty() &&
              AppliesQuarantinedTable(*this, report.m_results, state.m_quarantineChecksum);
    if (refused) {
      // Nothing stored: an apply into a fresh record keeps its mark.
      if (!onlyIntoAFreshRecord) {
        report.m_nGeneration = state.m_nGeneration.Get();
      }
    } else {
      const bool publishing = state.m_pPublisher != nullptr;
      long before[ovrel::kOnlineSettingCount];
      if (publishing) {
        ReadCells(*this, before);
      }
      state.m_applySeq.BeginWrite();
      changed = StoreTable(*this, report.m_results);
      report.m_nGeneration = state.m_nGeneration.Add(1) + 1;
      // Each publication takes the next revision, stamped with the
      // generation under this mutex, so that publications and revisions
      // come in one order.
      revision = state.m_nRevision.load(std::memory_order_relaxed) + (publishing ? 1 : 0);
      state.m_nRevision.store(revision, std::memory_order_release);
      state.m_applySeq.EndWrite();
      if (publishing) {
        CPublishedTable published;
        DescribeApply(*this, report, before, revision, published);
        state.m_pPublisher->Publish(published);
      }
      // Another table: no longer the one safe mode chose.
      if (changed && state.m_nSafeRun != 0) {
        SetSafeModeRun(state, 0);
      }
      if (keeping && changed) {
        ReadCells(*this, kept);
      }
    }
  }
  if (refused) {
    // Logged with no lock held; the record is as it was, no observer told.
    zaq::CLogMessage::GetInstance()->log(
        zaq::ZAQ_LOG_WARNING, ovrel::detail::kRecordLogSource, __LINE__,
        "safe mode: the table is the quarantined one; it was not applied");
    return;
  }
  if (!keeping || !changed) {
    NotifyUpdate();
    return;
  }
  const std::int64_t timeNs = UnixTimeNs();
  try {
    NotifyUpdate();
  } catch (...) {
    KeepTable(state, kept, revision, report.m_nGeneration, timeNs);
    throw;
  }
  KeepTable(state, kept, revision, report.m_nGeneration, timeNs);
}

COnlineSettings COnlineClientConf::GetSettings() const {
  // A sequence-lock read (see SequenceCounter.h). The first try is
  // straight code; retries are out of line.
  COnlineSettings out;
  if (!TryCopy(*this, m_pState->m_applySeq, out)) {
    CopyRetrying(*this, m_pState->m_applySeq, out);
  }
  return out;
}

long COnlineClientConf::SaturatedQuotient(long count, long ratio) {
  // Formed in 128 bits, the product cannot overflow; only the quotient is
  // narrowed, saturating where it leaves long.
  __extension__ using Wide = __int128;
  const Wide quotient = static_cast<Wide>(count) * ratio / 100;
  if (quotient > LONG_MAX) {
    return LONG_MAX;
  }
  if (quotient < LONG_MIN) {
    return LONG_MIN;
  }
  return static_cast<long>(quotient);
}

void COnlineClientConf::AddNotify(IOnlineClientConfNotify* notify) {
  if (notify == nullptr) {
    return;
  }
  zaq::CWriteLockUtil guard(&m_pState->m_observerLock);
  m_pState->m_vecNotify.push_back(notify);
}

void COnlineClientConf::RemoveNotify(IOnlineClientConfNotify* notify) {
  zaq::CWriteLockUtil guard(&m_pState->m_observerLock);
  std::vector<IOnlineClientConfNotify*>& list = m_pState->m_vecNotify;
  list.erase(std::remove(list.begin(), list.end(), notify), list.end());
}

void COnlineClientConf::NotifyUpdate() {
  zaq::CReadLockUtil guard(&m_pState->m_observerLock);
  for (IOnlineClientConfNotify* notify : m_pState->m_vecNotify) {
    notify->OnConfUpdate();
  }
}

long COnlineClientConf::GetGeneration() const { return m_pState->m_nGeneration.Get(); }

const COnlineSettingInfo* COnlineClientConf::GetSettingTable() { return kSettingTable; }

bool GetIntValueFromConf(const ConfTable& conf, const std::string& key, long& value) {
  return LookUpNumber(conf, key, value) == ELookup::kConverted;
}

bool SetIntValueFromConf(const ConfTable& conf, const std::string& key, CAtomicInt64<long>& cell) {
  long number = 0;
  if (LookUpNumber(conf, key, number) != ELookup::kConverted) {
    return false;
  }
  cell.SetIfDiff(number);
  return true;
}

template class CSingleton<COnlineClientConf>;
