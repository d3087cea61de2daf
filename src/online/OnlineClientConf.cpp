#include "OnlineClientConf.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/StringUtil.h"

namespace {

using ovrel::COnlineApplyReport;
using ovrel::COnlineKeyResult;
using ovrel::COnlineSettingInfo;
using ovrel::EOnlineKeyOutcome;
using ConfTable = std::map<std::string, std::string>;
using Cell = CAtomicInt64<long> COnlineClientConf::*;
using Record = COnlineClientConf;

const char kLogSource[] = "OnlineClientConf";
// The most of a value text that a log line shows.
constexpr std::size_t kMaxLoggedValueText = zaq::CStringUtil::kMaxIntTextSize;

// The settings in declaration order, with their defaults.
constexpr COnlineSettingInfo kSettingTable[] = {
    {"cpu", 10, &Record::m_cpu},
    {"wio", 20480, &Record::m_wio},
    {"rio", 20480, &Record::m_rio},
    {"cpu_all", 0, &Record::m_cpuAll},
    {"max_fd", 1024, &Record::m_maxFd},
    {"max_pid_check", 100, &Record::m_maxPidCheck},
    {"throw_dump", 0, &Record::m_throwDump},
    {"hash_mode", 0, &Record::m_hashMode},
    {"mem", 200, &Record::m_mem},
    {"heavy_mode", 0, &Record::m_heavyMode},
    {"proc_limit", 1, &Record::m_procLimit},
    {"queue_size_ratio", 100, &Record::m_queueSizeRatio},
    {"resource_limit_mode", 3, &Record::m_resourceLimitMode},
    {"rtap_update_mode", 0, &Record::m_rtapUpdateMode},
    {"debug", 0, &Record::m_debug},
    {"update_mode", 0, &Record::m_updateMode},
    {"http_mode", 0, &Record::m_httpMode},
    {"rtap_enable", 1, &Record::m_rtapEnable},
    {"rtap_new_agent", 1, &Record::m_rtapNewAgent},
    {"rtap_proc_reuse_memsize", 40, &Record::m_rtapProcReuseMemsize},
    {"mem_low_mark", 0, &Record::m_memLowMark},
    {"obnormal_report_interval", 0, &Record::m_obnormalReportInterval},
    {"cache_mode", 0, &Record::m_cacheMode},
    {"abnormal_monitor_mode", 0, &Record::m_abnormalMonitorMode},
    {"rtap_low_mem_force_run", 0, &Record::m_rtapLowMemForceRun},
    {"rtap_small_big_check_size", 1024, &Record::m_rtapSmallBigCheckSize},
    {"rtap_small_mem_limit", 100, &Record::m_rtapSmallMemLimit},
    {"rtap_big_mem_limit", 200, &Record::m_rtapBigMemLimit},
    {"uni_cpu", 10, &Record::m_uniCpu},
    {"uni_mem", 200, &Record::m_uniMem},
};
static_assert(sizeof kSettingTable / sizeof kSettingTable[0] == ovrel::kOnlineSettingCount,
              "one row per setting");

// Outcome of storing number into a cell that held old.
EOnlineKeyOutcome Stored(long old, long number) {
  return old == number ? EOnlineKeyOutcome::kUnchanged : EOnlineKeyOutcome::kApplied;
}

// A rule for a converted number: stores it into the cell or rejects it.
using StoreRule = EOnlineKeyOutcome (*)(CAtomicInt64<long>& cell, long number);

// The common rule: any number, stored with SetIfDiff.
EOnlineKeyOutcome StoreCommon(CAtomicInt64<long>& cell, long number) {
  return Stored(cell.SetIfDiff(number), number);
}

// Only 0 or 1, stored with Set.
EOnlineKeyOutcome StoreHeavyMode(CAtomicInt64<long>& cell, long number) {
  if (number != 0 && number != 1) {
    zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_WARNING, kLogSource, __LINE__,
                                         "invalid heavy_mode: %lld",
                                         static_cast<long long>(number));
    return EOnlineKeyOutcome::kOutOfRange;
  }
  return Stored(cell.Set(number), number);
}

// Only 1 to 999, stored with SetIfDiff and logged.
EOnlineKeyOutcome StoreQueueSizeRatio(CAtomicInt64<long>& cell, long number) {
  zaq::CLogMessage* const logger = zaq::CLogMessage::GetInstance();
  if (number < 1 || number > 999) {
    logger->log(zaq::ZAQ_LOG_WARNING, kLogSource, __LINE__, "invalid queue_size_ratio");
    return EOnlineKeyOutcome::kOutOfRange;
  }
  const EOnlineKeyOutcome outcome = StoreCommon(cell, number);
  logger->log(zaq::ZAQ_LOG_INFO, kLogSource, __LINE__, "queue_size_ratio is %d",
              static_cast<int>(number));
  return outcome;
}

// One step of an apply. A look-up step (store set) looks its key up,
// converts it and hands the number to store. A follow-sibling step (store
// null) acts only when its key is absent from the table and the look-up
// step of siblingKey stored its number: it copies siblingCell into cell
// with SetIfDiff.
struct ApplyStep {
  const char* key;
  Cell cell;
  StoreRule store;
  const char* siblingKey;
  Cell siblingCell;
};

constexpr ApplyStep LookUp(const char* key, Cell cell, StoreRule store) {
  return {key, cell, store, nullptr, nullptr};
}

constexpr ApplyStep FollowSibling(const char* key, Cell cell, const char* siblingKey,
                                  Cell siblingCell) {
  return {key, cell, nullptr, siblingKey, siblingCell};
}

// The application order. The table is only read during an apply, so the
// presence of "uni_cpu" and "uni_mem" that the follow-sibling steps test is
// their presence before any step ran.
constexpr ApplyStep kApplySteps[] = {
    LookUp("cpu", &Record::m_cpu, StoreCommon),
    LookUp("rio", &Record::m_rio, StoreCommon),
    LookUp("wio", &Record::m_wio, StoreCommon),
    LookUp("cpu_all", &Record::m_cpuAll, StoreCommon),
    LookUp("max_pid_check", &Record::m_maxPidCheck, StoreCommon),
    LookUp("throw_dump", &Record::m_throwDump, StoreCommon),
    LookUp("hash_mode", &Record::m_hashMode, StoreCommon),
    LookUp("mem", &Record::m_mem, StoreCommon),
    LookUp("max_fd", &Record::m_maxFd, StoreCommon),
    LookUp("heavy_mode", &Record::m_heavyMode, StoreHeavyMode),
    LookUp("proc_limit", &Record::m_procLimit, StoreCommon),
    LookUp("resource_limit_mode", &Record::m_resourceLimitMode, StoreCommon),
    LookUp("rtap_update_mode", &Record::m_rtapUpdateMode, StoreCommon),
    LookUp("debug", &Record::m_debug, StoreCommon),
    LookUp("update_mode", &Record::m_updateMode, StoreCommon),
    LookUp("http_mode", &Record::m_httpMode, StoreCommon),
    LookUp("rtap_enable", &Record::m_rtapEnable, StoreCommon),
    LookUp("rtap_new_agent", &Record::m_rtapNewAgent, StoreCommon),
    LookUp("rtap_proc_reuse_memsize", &Record::m_rtapProcReuseMemsize, StoreCommon),
    LookUp("mem_low_mark", &Record::m_memLowMark, StoreCommon),
    LookUp("obnormal_report_interval", &Record::m_obnormalReportInterval, StoreCommon),
    LookUp("cache_mode", &Record::m_cacheMode, StoreCommon),
    LookUp("abnormal_monitor_mode", &Record::m_abnormalMonitorMode, StoreCommon),
    LookUp("rtap_low_mem_force_run", &Record::m_rtapLowMemForceRun, StoreCommon),
    LookUp("rtap_small_big_check_size", &Record::m_rtapSmallBigCheckSize, StoreCommon),
    LookUp("rtap_small_mem_limit", &Record::m_rtapSmallMemLimit, StoreCommon),
    LookUp("rtap_big_mem_limit", &Record::m_rtapBigMemLimit, StoreCommon),
    LookUp("uni_cpu", &Record::m_uniCpu, StoreCommon),
    LookUp("uni_mem", &Record::m_uniMem, StoreCommon),
    FollowSibling("uni_cpu", &Record::m_uniCpu, "cpu", &Record::m_cpu),
    FollowSibling("uni_mem", &Record::m_uniMem, "mem", &Record::m_mem),
    LookUp("queue_size_ratio", &Record::m_queueSizeRatio, StoreQueueSizeRatio),
};

// Compile-time proof that the two tables agree: there is one look-up step
// per setting, under the setting's key and into its cell, and every
// follow-sibling step names settings whose look-up steps both ran before it
// (so that an apply finds their results in the report).
constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

constexpr bool IsSetting(const char* key, Cell cell) {
  for (const COnlineSettingInfo& setting : kSettingTable) {
    if (SameText(setting.m_szKey, key)) {
      return setting.m_pCell == cell;
    }
  }
  return false;
}

// True when a look-up step of key comes before step number end.
constexpr bool LookedUpBefore(const char* key, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    if (kApplySteps[i].store != nullptr && SameText(kApplySteps[i].key, key)) {
      return true;
    }
  }
  return false;
}

constexpr bool TablesAgree() {
  std::size_t lookUps = 0;
  for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
    const ApplyStep& step = kApplySteps[i];
    if (!IsSetting(step.key, step.cell)) {
      return false;
    }
    if (step.store != nullptr) {
      ++lookUps;
    } else if (!IsSetting(step.siblingKey, step.siblingCell) ||
               !LookedUpBefore(step.key, i) || !LookedUpBefore(step.siblingKey, i)) {
      return false;
    }
  }
  for (const COnlineSettingInfo& setting : kSettingTable) {
    std::size_t found = 0;
    for (const ApplyStep& step : kApplySteps) {
      found += step.store != nullptr && SameText(step.key, setting.m_szKey) ? 1 : 0;
    }
    if (found != 1) {
      return false;
    }
  }
  return lookUps == ovrel::kOnlineSettingCount;
}
static_assert(TablesAgree(),
              "the application order looks every setting up once, before any step "
              "that follows it");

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
    logger->log(zaq::ZAQ_LOG_INFO, kLogSource, __LINE__,
                "can not find key %s in online conf", key.c_str());
    return Lookup::kAbsent;
  }
  bool ok = false;
  value = zaq::CStringUtil::StringToInt(found->second, &ok, 10);
  if (!ok) {
    logger->log(zaq::ZAQ_LOG_WARNING, kLogSource, __LINE__,
                "online conf %s to int fail", key.c_str());
    return Lookup::kNotANumber;
  }
  // Cut here as well: the log line stays bounded whatever texts the
  // converter accepts.
  logger->log(zaq::ZAQ_LOG_INFO, kLogSource, __LINE__, "key : %s, value : %s", key.c_str(),
              zaq::CStringUtil::stringCutForLog(found->second, kMaxLoggedValueText).c_str());
  return Lookup::kConverted;
}

// Looks key up and hands a converted number to store.
EOnlineKeyOutcome LookUpAndStore(const ConfTable& conf, const std::string& key,
                                 CAtomicInt64<long>& cell, StoreRule store,
                                 long& number) {
  switch (LookUpNumber(conf, key, number)) {
    case Lookup::kAbsent:
      return EOnlineKeyOutcome::kAbsent;
    case Lookup::kNotANumber:
      return EOnlineKeyOutcome::kNotANumber;
    case Lookup::kConverted:
      break;
  }
  return store(cell, number);
}

// True when the number reached the cell: what SetIntValueFromConf answers,
// and what "cpu" / "mem" must have done for their siblings to follow them.
bool WasStored(EOnlineKeyOutcome outcome) {
  return outcome == EOnlineKeyOutcome::kApplied || outcome == EOnlineKeyOutcome::kUnchanged;
}

bool WasConverted(EOnlineKeyOutcome outcome) {
  return WasStored(outcome) || outcome == EOnlineKeyOutcome::kOutOfRange;
}

// key is step.key as a string.
COnlineKeyResult RunLookUpStep(const ApplyStep& step, const std::string& key,
                               const ConfTable& conf, CAtomicInt64<long>& cell) {
  long number = 0;
  const EOnlineKeyOutcome outcome = LookUpAndStore(conf, key, cell, step.store, number);
  return {step.key, outcome, WasConverted(outcome) ? number : 0, cell.Get()};
}

// The result recorded for key among the first used results; the tables
// guarantee that it is there (TablesAgree).
COnlineKeyResult& FindResult(COnlineKeyResult* results, std::size_t used, const char* key) {
  return *std::find_if(results, results + used, [key](const COnlineKeyResult& result) {
    return std::strcmp(result.m_szKey, key) == 0;
  });
}

void RunFollowSiblingStep(const ApplyStep& step, COnlineClientConf& record,
                          COnlineKeyResult* results, std::size_t used) {
  COnlineKeyResult& own = FindResult(results, used, step.key);
  const COnlineKeyResult& sibling = FindResult(results, used, step.siblingKey);
  if (own.m_eOutcome != EOnlineKeyOutcome::kAbsent || !WasStored(sibling.m_eOutcome)) {
    return;
  }
  CAtomicInt64<long>& cell = record.*step.cell;
  own.m_nNumber = (record.*step.siblingCell).Get();
  cell.SetIfDiff(own.m_nNumber);
  own.m_eOutcome = EOnlineKeyOutcome::kFilledFromSibling;
  own.m_nValue = cell.Get();
}

// The two inline statics of the header, referenced here so that the library
// emits their out-of-line definitions; OVREL_API on their declarations
// exports them.
[[maybe_unused]] __attribute__((used)) long (*const kExportedRatio)(long) =
    &COnlineClientConf::CalcMaxCountWithQueueSizeRatio;
[[maybe_unused]] __attribute__((used)) bool (*const kExportedHeavyMode)() =
    &COnlineClientConf::IsHeavyModeEnabled;

}  // namespace

IOnlineClientConfNotify::~IOnlineClientConfNotify() = default;

COnlineClientConf::COnlineClientConf() {
  for (const COnlineSettingInfo& setting : kSettingTable) {
    (this->*setting.m_pCell).Set(setting.m_nDefault);
  }
}

COnlineClientConf::~COnlineClientConf() = default;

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
  const std::string* const keys = StepKeys();
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
    const ApplyStep& step = kApplySteps[i];
    if (step.store != nullptr) {
      report.m_results[used++] = RunLookUpStep(step, keys[i], conf, this->*step.cell);
    } else {
      RunFollowSiblingStep(step, *this, report.m_results, used);
    }
  }
  report.m_nGeneration = m_nGeneration.Add(1) + 1;
  NotifyUpdate();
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
  zaq::CWriteLockUtil guard(&m_rwLock);
  m_vecNotify.push_back(notify);
}

void COnlineClientConf::RemoveNotify(IOnlineClientConfNotify* notify) {
  zaq::CWriteLockUtil guard(&m_rwLock);
  m_vecNotify.erase(std::remove(m_vecNotify.begin(), m_vecNotify.end(), notify),
                    m_vecNotify.end());
}

void COnlineClientConf::NotifyUpdate() {
  zaq::CReadLockUtil guard(&m_rwLock);
  for (IOnlineClientConfNotify* notify : m_vecNotify) {
    notify->OnConfUpdate();
  }
}

long COnlineClientConf::GetGeneration() const { return m_nGeneration.Get(); }

const COnlineSettingInfo* COnlineClientConf::GetSettingTable() { return kSettingTable; }

bool GetIntValueFromConf(const ConfTable& conf, const std::string& key, long& value) {
  return LookUpNumber(conf, key, value) == Lookup::kConverted;
}

bool SetIntValueFromConf(const ConfTable& conf, const std::string& key,
                         CAtomicInt64<long>& cell) {
  long number = 0;
  return WasStored(LookUpAndStore(conf, key, cell, StoreCommon, number));
}

template class CSingleton<COnlineClientConf>;
