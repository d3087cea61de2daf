// SPDX-License-Identifier: Apache-2.0
#include "OnlineClientConf.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>
#include <utility>

#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "OnlineSettingsView.h"
#include "fork/ForkHandlers.h"
#include "online/OnlineRecordState.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/StringUtil.h"
#include "zaq/ToolUtil.h"

namespace {

using ovrel::COnlineApplyReport;
using ovrel::COnlineKeyResult;
using ovrel::COnlineSettingInfo;
using ovrel::COnlineSettings;
using ovrel::EOnlineFollowResult;
using ovrel::EOnlineKeyOutcome;
using ovrel::EOnlineLiveOutcome;
using ovrel::detail::COnlineRecordState;
using ovrel::detail::CPublishedTable;
using ConfTable = std::map<std::string, std::string>;
using Cell = CAtomicInt64<long> COnlineClientConf::*;
using Record = COnlineClientConf;

const char kLogSource[] = "OnlineClientConf";
// The most of a value text that a log line shows.
constexpr std::size_t kMaxLoggedValueText = zaq::CStringUtil::kMaxIntTextSize;

// The settings in declaration order, with their defaults.
#define OVREL_SETTING_ROW(member, key, value, ...) \
  {key, value, &Record::member, &COnlineSettings::member},
constexpr COnlineSettingInfo kSettingTable[] = {OVREL_ONLINE_SETTINGS(OVREL_SETTING_ROW)};
#undef OVREL_SETTING_ROW

// Which numbers a setting takes, and how an accepted number reaches its
// cell. Each ranged rule belongs to one setting, whose key its log lines
// name.
enum class StoreRule {
  kAny,        // any number, stored with SetIfDiff
  kZeroOrOne,  // "heavy_mode": 0 or 1, stored with Set
  kOneTo999,   // "queue_size_ratio": 1 to 999, stored with SetIfDiff and logged
};

// True when rule accepts number; a refusal is logged, and so is an accepted
// queue-size ratio.
bool Accepts(StoreRule rule, long number) {
  zaq::CLogMessage* const logger = zaq::CLogMessage::GetInstance();
  switch (rule) {
    case StoreRule::kAny:
      return true;
    case StoreRule::kZeroOrOne:
      if (number == 0 || number == 1) {
        return true;
      }
      logger->log(zaq::ZAQ_LOG_WARNING, kLogSource, __LINE__, "invalid heavy_mode: %lld",
                  static_cast<long long>(number));
      return false;
    case StoreRule::kOneTo999:
      if (number < 1 || number > 999) {
        logger->log(zaq::ZAQ_LOG_WARNING, kLogSource, __LINE__, "invalid queue_size_ratio");
        return false;
      }
      logger->log(zaq::ZAQ_LOG_INFO, kLogSource, __LINE__, "queue_size_ratio is %d",
                  static_cast<int>(number));
      return true;
  }
  return false;
}

// Stores an accepted number; kApplied when the cell changed.
EOnlineKeyOutcome Store(StoreRule rule, CAtomicInt64<long>& cell, long number) {
  const long old = rule == StoreRule::kZeroOrOne ? cell.Set(number) : cell.SetIfDiff(number);
  return old == number ? EOnlineKeyOutcome::kUnchanged : EOnlineKeyOutcome::kApplied;
}

// One step of an apply. A look-up step (siblingKey null) looks its key up,
// converts it and stores the number by its rule. A follow-sibling step
// acts only when its key is absent from the table and the look-up step of
// siblingKey stored its number: it copies siblingCell into cell with
// SetIfDiff.
struct ApplyStep {
  const char* key = nullptr;
  Cell cell = nullptr;
  StoreRule rule = StoreRule::kAny;
  const char* siblingKey = nullptr;
  Cell siblingCell = nullptr;

  constexpr bool IsLookUp() const { return siblingKey == nullptr; }
};

constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

constexpr Cell CellOf(const char* key) {
  for (const COnlineSettingInfo& setting : kSettingTable) {
    if (SameText(setting.m_szKey, key)) {
      return setting.m_pCell;
    }
  }
  return nullptr;
}

// A setting as the list states it, for the steps of an apply.
struct ListedSetting {
  const char* key;
  Cell cell;
  StoreRule rule;
  int step;
  const char* follows;
  int followStep;
};
#define OVREL_LISTED_SETTING(member, key, value, step, rule, follows, followStep, line) \
  {key, &Record::member, StoreRule::rule, step, follows, followStep},
constexpr ListedSetting kListedSettings[] = {OVREL_ONLINE_SETTINGS(OVREL_LISTED_SETTING)};
#undef OVREL_LISTED_SETTING

constexpr std::size_t CountFollowers() {
  std::size_t count = 0;
  for (const ListedSetting& setting : kListedSettings) {
    count += setting.follows != nullptr ? 1 : 0;
  }
  return count;
}
constexpr std::size_t kStepCount = ovrel::kOnlineSettingCount + CountFollowers();

// The application order: each look-up and follow step at the step number
// the list gives it. The table is only read during an apply, so the
// presence of "uni_cpu" and "uni_mem" that the follow-sibling steps test is
// their presence before any step ran.
constexpr std::array<ApplyStep, kStepCount> kApplySteps = [] {
  std::array<ApplyStep, kStepCount> steps{};
  for (const ListedSetting& setting : kListedSettings) {
    steps[static_cast<std::size_t>(setting.step)] = {setting.key, setting.cell, setting.rule,
                                                     nullptr, nullptr};
    if (setting.follows != nullptr) {
      steps[static_cast<std::size_t>(setting.followStep)] = {
          setting.key, setting.cell, StoreRule::kAny, setting.follows, CellOf(setting.follows)};
    }
  }
  return steps;
}();

// The list numbers every step once, and a follow step comes after the
// look-ups of both its settings (whose results it reads).
constexpr bool StepOfKeyBefore(const char* key, int end) {
  for (const ListedSetting& setting : kListedSettings) {
    if (SameText(setting.key, key)) {
      return setting.step < end;
    }
  }
  return false;
}
constexpr bool StepsAreWhole() {
  for (const ApplyStep& step : kApplySteps) {
    if (step.key == nullptr) {
      return false;
    }
  }
  for (const ListedSetting& setting : kListedSettings) {
    if (setting.follows != nullptr &&
        (CellOf(setting.follows) == nullptr || setting.step >= setting.followStep ||
         !StepOfKeyBefore(setting.follows, setting.followStep))) {
      return false;
    }
  }
  return true;
}
static_assert(StepsAreWhole(), "the settings list numbers steps 0 to 31, follows after look-ups");

// The keys of kApplySteps, in step order, as the strings the table is
// searched with: built once on first use (thread-safe), so that an apply
// builds none. Never destroyed: a host may still apply a table while the
// process exits.
const std::string* StepKeys() {
  static const std::string* const keys = [] {
    auto* all = new std::string[std::size(kApplySteps)];
    for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
      all[i] = kApplySteps[i].key;
    }
    return all;
  }();
  return keys;
}

enum class Lookup { kAbsent, kNotANumber, kConverted };

// The look-up and conversion of GetIntValueFromConf, with its log lines,
// telling apart the two ways it can fail.
Lookup LookUpNumber(const ConfTable& conf, const std::string& key, long& value) {
  zaq::CLogMessage* const logger = zaq::CLogMessage::GetInstance();
  const auto found = conf.find(key);
  if (found == conf.end()) {
    logger->log(zaq::ZAQ_LOG_INFO, kLogSource, __LINE__, "can not find key %s in online conf",
                key.c_str());
    return Lookup::kAbsent;
  }
  bool ok = false;
  value = zaq::CStringUtil::StringToInt(found->second, &ok, 10);
  if (!ok) {
    logger->log(zaq::ZAQ_LOG_WARNING, kLogSource, __LINE__, "online conf %s to int fail",
                key.c_str());
    return Lookup::kNotANumber;
  }
  // Cut here as well: the log line stays bounded whatever texts the
  // converter accepts. A text within the bound is logged as it is, without
  // a copy.
  std::string cut;
  const std::string& shown =
      found->second.size() <= kMaxLoggedValueText
          ? found->second
          : (cut = zaq::CStringUtil::stringCutForLog(found->second, kMaxLoggedValueText));
  logger->log(zaq::ZAQ_LOG_INFO, kLogSource, __LINE__, "key : %s, value : %s", key.c_str(),
              shown.c_str());
  return Lookup::kConverted;
}

// Looks key up and converts it; a converted number the rule refuses is
// kOutOfRange. Otherwise kAbsent, kNotANumber, or kApplied meaning "to be
// stored" (Store tells kApplied from kUnchanged).
EOnlineKeyOutcome LookUpAndCheck(const ConfTable& conf, const std::string& key, StoreRule rule,
                                 long& number) {
  switch (LookUpNumber(conf, key, number)) {
    case Lookup::kAbsent:
      return EOnlineKeyOutcome::kAbsent;
    case Lookup::kNotANumber:
      return EOnlineKeyOutcome::kNotANumber;
    case Lookup::kConverted:
      break;
  }
  return Accepts(rule, number) ? EOnlineKeyOutcome::kApplied : EOnlineKeyOutcome::kOutOfRange;
}

// True when the number reached the cell: what SetIntValueFromConf answers,
// and what "cpu" / "mem" must have done for their siblings to follow them.
bool WasStored(EOnlineKeyOutcome outcome) {
  return outcome == EOnlineKeyOutcome::kApplied || outcome == EOnlineKeyOutcome::kUnchanged;
}

// Where the result of key's look-up step sits among an apply's results:
// the number of look-up steps before it.
constexpr std::size_t ResultIndex(const char* key) {
  std::size_t index = 0;
  for (const ApplyStep& step : kApplySteps) {
    if (step.IsLookUp()) {
      if (SameText(step.key, key)) {
        return index;
      }
      ++index;
    }
  }
  return index;
}

// For each follow-sibling step, the results of its own key and of its
// sibling, found at compile time so that an apply searches nothing.
struct SiblingResults {
  std::size_t own;
  std::size_t sibling;
};
constexpr std::array<SiblingResults, std::size(kApplySteps)> kSiblingResults = [] {
  std::array<SiblingResults, std::size(kApplySteps)> at{};
  for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
    if (!kApplySteps[i].IsLookUp()) {
      at[i] = {ResultIndex(kApplySteps[i].key), ResultIndex(kApplySteps[i].siblingKey)};
    }
  }
  return at;
}();

// First half of an apply, before any store: looks up, converts, checks and
// logs every key in step order, leaving in each result what is to be
// stored (m_nNumber when the outcome is kApplied).
void CheckTable(const ConfTable& conf, COnlineKeyResult* results) {
  const std::string* const keys = StepKeys();
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
    const ApplyStep& step = kApplySteps[i];
    if (step.IsLookUp()) {
      long number = 0;
      const EOnlineKeyOutcome outcome = LookUpAndCheck(conf, keys[i], step.rule, number);
      const bool converted =
          outcome == EOnlineKeyOutcome::kApplied || outcome == EOnlineKeyOutcome::kOutOfRange;
      results[used++] = {step.key, outcome, converted ? number : 0, 0};
    }
  }
}

// Second half, while the apply holds the sequence counter: stores in step
// order and completes each result with the outcome and the cell's value.
// True when a cell changed.
bool StoreTable(COnlineClientConf& record, COnlineKeyResult* results) {
  bool changed = false;
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
    const ApplyStep& step = kApplySteps[i];
    CAtomicInt64<long>& cell = record.*step.cell;
    if (step.IsLookUp()) {
      COnlineKeyResult& own = results[used++];
      if (own.m_eOutcome == EOnlineKeyOutcome::kApplied) {
        own.m_eOutcome = Store(step.rule, cell, own.m_nNumber);
        changed = changed || own.m_eOutcome == EOnlineKeyOutcome::kApplied;
      }
      own.m_nValue = cell.Get();
      continue;
    }
    COnlineKeyResult& own = results[kSiblingResults[i].own];
    const COnlineKeyResult& sibling = results[kSiblingResults[i].sibling];
    if (own.m_eOutcome == EOnlineKeyOutcome::kAbsent && WasStored(sibling.m_eOutcome)) {
      own.m_nNumber = (record.*step.siblingCell).Get();
      changed = cell.SetIfDiff(own.m_nNumber) != own.m_nNumber || changed;
      own.m_eOutcome = EOnlineKeyOutcome::kFilledFromSibling;
      own.m_nValue = cell.Get();
    }
  }
  return changed;
}

// For each row of the settings table, where its look-up result sits among
// an apply's results.
constexpr std::array<std::size_t, ovrel::kOnlineSettingCount> kResultOfRow = [] {
  std::array<std::size_t, ovrel::kOnlineSettingCount> at{};
  for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    at[row] = ResultIndex(kSettingTable[row].m_szKey);
  }
  return at;
}();

// What the live view says of a key, given what the apply did with it. A
// key the table did not name (a sibling's fill included) keeps the outcome
// of the last apply that named it.
EOnlineLiveOutcome LiveOutcome(EOnlineKeyOutcome outcome) {
  switch (outcome) {
    case EOnlineKeyOutcome::kApplied:
      return EOnlineLiveOutcome::kApplied;
    case EOnlineKeyOutcome::kUnchanged:
      return EOnlineLiveOutcome::kIgnored;
    case EOnlineKeyOutcome::kNotANumber:
    case EOnlineKeyOutcome::kOutOfRange:
      return EOnlineLiveOutcome::kRejected;
    case EOnlineKeyOutcome::kAbsent:
    case EOnlineKeyOutcome::kFilledFromSibling:
      break;
  }
  return EOnlineLiveOutcome::kNotNamed;
}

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

// Tries until a copy succeeds. An apply stores for well under a
// microsecond; one that takes longer has lost its processor, which this
// thread then yields.
__attribute__((noinline)) void CopyRetrying(const COnlineClientConf& record,
                                            const ovrel::detail::CSequenceCounter& seq,
                                            COnlineSettings& out) {
  for (int tries = 1; !TryCopy(record, seq, out); ++tries) {
    if (tries % 64 == 0) {
      std::this_thread::yield();
    } else {
      __builtin_ia32_pause();
    }
  }
}

// The two inline statics of the header, referenced here so that the library
// emits their out-of-line definitions; OVREL_API on their declarations
// exports them.
[[maybe_unused]] __attribute__((used)) long (*const kExportedRatio)(long) =
    &COnlineClientConf::CalcMaxCountWithQueueSizeRatio;
[[maybe_unused]] __attribute__((used)) bool (*const kExportedHeavyMode)() =
    &COnlineClientConf::IsHeavyModeEnabled;

void SetReason(std::string* reason, std::string text) {
  if (reason != nullptr) {
    *reason = std::move(text);
  }
}

// The cells' values in settings-table order. Under the apply mutex, which
// no store runs without, the values are one table.
void ReadCells(const COnlineClientConf& record, long (&values)[ovrel::kOnlineSettingCount]) {
  for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    values[row] = (record.*kSettingTable[row].m_pCell).Get();
  }
}

// What the publisher shows of an apply that produced report.
void DescribeApply(const COnlineClientConf& record, const COnlineApplyReport& report,
                   CPublishedTable& table) {
  ReadCells(record, table.m_values);
  for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    table.m_outcomes[row] = LiveOutcome(report.m_results[kResultOfRow[row]].m_eOutcome);
  }
  table.m_nGeneration = report.m_nGeneration;
  table.m_bIsApply = true;
}

// What the publisher shows at its start, or after values changed without
// an apply: the values and generation, outcomes untouched.
void DescribeCurrent(const COnlineClientConf& record, long generation, CPublishedTable& table) {
  ReadCells(record, table.m_values);
  for (EOnlineLiveOutcome& outcome : table.m_outcomes) {
    outcome = EOnlineLiveOutcome::kNotNamed;
  }
  table.m_nGeneration = generation;
  table.m_bIsApply = false;
}

std::int64_t UnixTimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The process's records, which the fork() handlers walk.
zaq::CMutexUtil& RecordRegistryMutex() {
  static zaq::CMutexUtil* const s_mutex = new zaq::CMutexUtil;
  return *s_mutex;
}
COnlineRecordState* g_pFirstRecord = nullptr;  // changed under RecordRegistryMutex()

void RegisterRecord(COnlineRecordState* state) {
  if (!ovrel::detail::EnsureForkHandlers()) {
    throw std::bad_alloc();  // pthread_atfork fails for want of memory only
  }
  zaq::CMutexLockUtil guard(&RecordRegistryMutex());
  state->m_pNextRecord = g_pFirstRecord;
  if (g_pFirstRecord != nullptr) {
    g_pFirstRecord->m_pPrevRecord = state;
  }
  g_pFirstRecord = state;
}

void UnregisterRecord(COnlineRecordState* state) {
  zaq::CMutexLockUtil guard(&RecordRegistryMutex());
  (state->m_pPrevRecord != nullptr ? state->m_pPrevRecord->m_pNextRecord : g_pFirstRecord) =
      state->m_pNextRecord;
  if (state->m_pNextRecord != nullptr) {
    state->m_pNextRecord->m_pPrevRecord = state->m_pPrevRecord;
  }
}

// The kept table's file of the calling process's tree; empty when the
// application directory is unknown.
std::string KeptFilePath() {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  return appDir.empty() ? std::string() : ovrel::detail::KeptSettingsFile(appDir);
}

// The kept table of values at generation, applied at timeNs.
ovrel::detail::CKeptSettings KeptTableOf(const long (&values)[ovrel::kOnlineSettingCount],
                                         long generation, std::int64_t timeNs) {
  ovrel::detail::CKeptSettings kept;
  kept.m_nGeneration = generation;
  kept.m_nTimeUnixNs = timeNs;
  kept.m_entries.reserve(ovrel::kOnlineSettingCount);
  for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    kept.m_entries.emplace_back(kSettingTable[row].m_szKey, std::to_string(values[row]));
  }
  return kept;
}

// Writes values of generation to the kept file unless a later table was
// kept already (concurrent applies may finish their observers in any
// order). A failed write is logged with its reason; the record is not
// affected.
void KeepTable(COnlineRecordState& state, const long (&values)[ovrel::kOnlineSettingCount],
               long generation, std::int64_t timeNs)
    ZAQ_EXCLUDES(state.m_applyMutex, state.m_keepMutex) {
  const ovrel::detail::CKeptSettings kept = KeptTableOf(values, generation, timeNs);
  const std::string path = KeptFilePath();
  std::string why = "the application directory is unknown";
  {
    zaq::CMutexLockUtil guard(&state.m_keepMutex);
    if (generation <= state.m_nKeptGeneration) {
      return;
    }
    if (!path.empty() && ovrel::detail::WriteKeptSettingsFile(path, kept, &why)) {
      state.m_nKeptGeneration = generation;
      return;
    }
  }
  // Logged with no lock held: the host's sink may take locks of its own.
  zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_WARNING, kLogSource, __LINE__,
                                       "cannot keep the online settings in %s: %s", path.c_str(),
                                       why.c_str());
}

// The generation a restore hands Apply in its report: store the table only
// into a record that no table reached yet (generation 0, decided under the
// apply mutex), so that a restore never overwrites a newer apply or
// follow, nor keeps its older table as the newest. Apply leaves it in the
// report when it stored nothing.
constexpr long kOnlyIntoAFreshRecord = -1;
const char kAppliedBeforeRestore[] =
    "a table was applied to this record already; the kept table is older and was not restored";

// The rule of settings-table row row (a follower stores a published value
// by it, as an apply would): the settings list gives kListedSettings and
// kSettingTable the same order.
StoreRule RuleOfRow(std::size_t row) { return kListedSettings[row].rule; }

}  // namespace

namespace ovrel::detail {

// Before a fork every record's mutexes are claimed (the order and why it
// cannot deadlock: fork/ForkHandlers.h), so that no table is half stored
// (the sequence counter is even), no view half made and no mutex held by a
// thread the child will not have; parent and child release them.
void ClaimRecordsForFork() ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  RecordRegistryMutex().Lock();
  for (COnlineRecordState* state = g_pFirstRecord; state != nullptr; state = state->m_pNextRecord) {
    state->m_roleMutex.Lock();
    state->m_keepMutex.Lock();
    state->m_applyMutex.Lock();
    state->m_followMutex.Lock();
  }
}

void ReleaseRecordsInParent() ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  for (COnlineRecordState* state = g_pFirstRecord; state != nullptr; state = state->m_pNextRecord) {
    state->m_followMutex.Unlock();
    state->m_applyMutex.Unlock();
    state->m_keepMutex.Unlock();
    state->m_roleMutex.Unlock();
  }
  RecordRegistryMutex().Unlock();
}

// The child is not the publisher: it drops the publisher without touching
// the parent's view or lock (closing the descriptor it inherited), and
// keeps no table. A publisher is whole or absent here: it is made and
// stored under m_roleMutex, which the fork claimed.
void ReleaseRecordsInChild() ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  for (COnlineRecordState* state = g_pFirstRecord; state != nullptr; state = state->m_pNextRecord) {
    if (state->m_pPublisher != nullptr) {
      state->m_pPublisher->AbandonAfterFork();
      state->m_pPublisher.reset();
    }
    state->m_bKeeping.store(false);
  }
  ReleaseRecordsInParent();
}

COnlineRecordState::COnlineRecordState() { RegisterRecord(this); }

// The publisher goes while the record is still registered, under the role
// mutex a fork claims: a child forked meanwhile either comes after it or
// abandons it, and never keeps its descriptor.
COnlineRecordState::~COnlineRecordState() {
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
  bool changed = false;
  long kept[ovrel::kOnlineSettingCount];
  {
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    if (onlyIntoAFreshRecord && state.m_nGeneration.Get() != 0) {
      return;  // the report keeps kOnlyIntoAFreshRecord: nothing stored
    }
    state.m_applySeq.BeginWrite();
    changed = StoreTable(*this, report.m_results);
    report.m_nGeneration = state.m_nGeneration.Add(1) + 1;
    state.m_applySeq.EndWrite();
    if (state.m_pPublisher != nullptr) {
      CPublishedTable published;
      DescribeApply(*this, report, published);
      state.m_pPublisher->Publish(published);
    }
    if (keeping && changed) {
      ReadCells(*this, kept);
    }
  }
  if (!keeping || !changed) {
    NotifyUpdate();
    return;
  }
  const std::int64_t timeNs = UnixTimeNs();
  try {
    NotifyUpdate();
  } catch (...) {
    KeepTable(state, kept, report.m_nGeneration, timeNs);
    throw;
  }
  KeepTable(state, kept, report.m_nGeneration, timeNs);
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
  long values[ovrel::kOnlineSettingCount];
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
  ovrel::detail::CKeptSettings kept;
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
  // The range rules log, so they run before the stores.
  bool accepted[ovrel::kOnlineSettingCount];
  for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    accepted[row] =
        live.m_settings[row].m_bInView && Accepts(RuleOfRow(row), live.m_settings[row].m_nValue);
  }
  {
    zaq::CMutexLockUtil guard(&state.m_applyMutex);
    state.m_applySeq.BeginWrite();
    for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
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

bool GetIntValueFromConf(const ConfTable& conf, const std::string& key, long& value) {
  return LookUpNumber(conf, key, value) == Lookup::kConverted;
}

bool SetIntValueFromConf(const ConfTable& conf, const std::string& key, CAtomicInt64<long>& cell) {
  long number = 0;
  if (LookUpNumber(conf, key, number) != Lookup::kConverted) {
    return false;
  }
  cell.SetIfDiff(number);
  return true;
}

template class CSingleton<COnlineClientConf>;
