// SPDX-License-Identifier: Apache-2.0
#include "online/ApplyPlan.h"

#include <array>
#include <iterator>

#include "online/SettingTable.h"
#include "zaq/LogMessage.h"
#include "zaq/StringUtil.h"

namespace ovrel::detail {

namespace {

using ConfTable = std::map<std::string, std::string>;
using Cell = CAtomicInt64<long> COnlineClientConf::*;

// The most of a value text that a log line shows.
constexpr std::size_t kMaxLoggedValueText = zaq::CStringUtil::kMaxIntTextSize;

// One step of an apply. A look-up step (m_szSiblingKey null) looks its key
// up, converts it and stores the number by its rule. A follow-sibling step
// acts only when its key is absent from the table and the look-up step of
// m_szSiblingKey stored its number: it copies m_pSiblingCell into m_pCell
// with SetIfDiff.
struct CApplyStep {
  const char* m_szKey = nullptr;
  Cell m_pCell = nullptr;
  EStoreRule m_eRule = EStoreRule::kAny;
  const char* m_szSiblingKey = nullptr;
  Cell m_pSiblingCell = nullptr;

  constexpr bool IsLookUp() const { return m_szSiblingKey == nullptr; }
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
struct CListedSetting {
  const char* m_szKey;
  Cell m_pCell;
  EStoreRule m_eRule;
  int m_nStep;
  const char* m_szFollows;
  int m_nFollowStep;
};
#define OVREL_LISTED_SETTING(member, key, value, step, rule, follows, followStep, line) \
  {key, &COnlineClientConf::member, EStoreRule::rule, step, follows, followStep},
constexpr CListedSetting kListedSettings[] = {OVREL_ONLINE_SETTINGS(OVREL_LISTED_SETTING)};
#undef OVREL_LISTED_SETTING

constexpr bool RulesAgree() {
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    if (kListedSettings[row].m_eRule != RuleOfRow(row)) return false;
  }
  return true;
}
static_assert(RulesAgree(), "SettingRules.h gives each row the rule of the settings list");

constexpr std::size_t CountFollowers() {
  std::size_t count = 0;
  for (const CListedSetting& setting : kListedSettings) {
    count += setting.m_szFollows != nullptr ? 1 : 0;
  }
  return count;
}
constexpr std::size_t kStepCount = kOnlineSettingCount + CountFollowers();

// The application order: each look-up and follow step at the step number
// the list gives it. The table is only read during an apply, so the
// presence of "uni_cpu" and "uni_mem" that the follow-sibling steps test is
// their presence before any step ran.
constexpr std::array<CApplyStep, kStepCount> kApplySteps = [] {
  std::array<CApplyStep, kStepCount> steps{};
  for (const CListedSetting& setting : kListedSettings) {
    steps[static_cast<std::size_t>(setting.m_nStep)] = {setting.m_szKey, setting.m_pCell,
                                                        setting.m_eRule, nullptr, nullptr};
    if (setting.m_szFollows != nullptr) {
      steps[static_cast<std::size_t>(setting.m_nFollowStep)] = {
          setting.m_szKey, setting.m_pCell, EStoreRule::kAny, setting.m_szFollows,
          CellOf(setting.m_szFollows)};
    }
  }
  return steps;
}();

// The list numbers every step once, and a follow step comes after the
// look-ups of both its settings (whose results it reads).
constexpr bool StepOfKeyBefore(const char* key, int end) {
  for (const CListedSetting& setting : kListedSettings) {
    if (SameText(setting.m_szKey, key)) {
      return setting.m_nStep < end;
    }
  }
  return false;
}
constexpr bool StepsAreWhole() {
  for (const CApplyStep& step : kApplySteps) {
    if (step.m_szKey == nullptr) {
      return false;
    }
  }
  for (const CListedSetting& setting : kListedSettings) {
    if (setting.m_szFollows != nullptr &&
        (CellOf(setting.m_szFollows) == nullptr || setting.m_nStep >= setting.m_nFollowStep ||
         !StepOfKeyBefore(setting.m_szFollows, setting.m_nFollowStep))) {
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
      all[i] = kApplySteps[i].m_szKey;
    }
    return all;
  }();
  return keys;
}

// Looks key up and converts it; a converted number the rule refuses is
// kOutOfRange. Otherwise kAbsent, kNotANumber, or kApplied meaning "to be
// stored" (Store tells kApplied from kUnchanged).
EOnlineKeyOutcome LookUpAndCheck(const ConfTable& conf, const std::string& key, EStoreRule rule,
                                 long& number) {
  switch (LookUpNumber(conf, key, number)) {
    case ELookup::kAbsent:
      return EOnlineKeyOutcome::kAbsent;
    case ELookup::kNotANumber:
      return EOnlineKeyOutcome::kNotANumber;
    case ELookup::kConverted:
      break;
  }
  LogRangeCheck(key.c_str(), rule, number);
  return InRange(rule, number) ? EOnlineKeyOutcome::kApplied : EOnlineKeyOutcome::kOutOfRange;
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
  for (const CApplyStep& step : kApplySteps) {
    if (step.IsLookUp()) {
      if (SameText(step.m_szKey, key)) {
        return index;
      }
      ++index;
    }
  }
  return index;
}

// For each follow-sibling step, the results of its own key and of its
// sibling, found at compile time so that an apply searches nothing.
struct CSiblingResults {
  std::size_t m_nOwn;
  std::size_t m_nSibling;
};
constexpr std::array<CSiblingResults, std::size(kApplySteps)> kSiblingResults = [] {
  std::array<CSiblingResults, std::size(kApplySteps)> at{};
  for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
    if (!kApplySteps[i].IsLookUp()) {
      at[i] = {ResultIndex(kApplySteps[i].m_szKey), ResultIndex(kApplySteps[i].m_szSiblingKey)};
    }
  }
  return at;
}();

// For each row of the settings table, where its look-up result sits among
// an apply's results.
constexpr std::array<std::size_t, kOnlineSettingCount> kResultOfRow = [] {
  std::array<std::size_t, kOnlineSettingCount> at{};
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    at[row] = ResultIndex(kSettingTable[row].m_szKey);
  }
  return at;
}();

}  // namespace

void LogRangeCheck(const char* key, EStoreRule rule, long number) {
  zaq::CLogMessage* const logger = zaq::CLogMessage::GetInstance();
  switch (rule) {
    case EStoreRule::kAny:
      return;
    case EStoreRule::kZeroOrOne:
      if (!InRange(rule, number)) {
        logger->log(zaq::ZAQ_LOG_WARNING, kRecordLogSource, __LINE__, "invalid %s: %lld", key,
                    static_cast<long long>(number));
      }
      return;
    case EStoreRule::kOneTo999:
      if (!InRange(rule, number)) {
        logger->log(zaq::ZAQ_LOG_WARNING, kRecordLogSource, __LINE__, "invalid %s", key);
      } else {
        // The range test leaves a number that fits an int.
        logger->log(zaq::ZAQ_LOG_INFO, kRecordLogSource, __LINE__, "%s is %d", key,
                    static_cast<int>(number));
      }
      return;
  }
}

EOnlineKeyOutcome Store(EStoreRule rule, CAtomicInt64<long>& cell, long number) {
  const long old = rule == EStoreRule::kZeroOrOne ? cell.Set(number) : cell.SetIfDiff(number);
  return old == number ? EOnlineKeyOutcome::kUnchanged : EOnlineKeyOutcome::kApplied;
}

ELookup LookUpNumber(const std::map<std::string, std::string>& conf, const std::string& key,
                     long& value) {
  zaq::CLogMessage* const logger = zaq::CLogMessage::GetInstance();
  const auto found = conf.find(key);
  if (found == conf.end()) {
    logger->log(zaq::ZAQ_LOG_INFO, kRecordLogSource, __LINE__, "can not find key %s in online conf",
                key.c_str());
    return ELookup::kAbsent;
  }
  if (!ConvertSettingText(found->second, value)) {
    logger->log(zaq::ZAQ_LOG_WARNING, kRecordLogSource, __LINE__, "online conf %s to int fail",
                key.c_str());
    return ELookup::kNotANumber;
  }
  // Cut here as well: the log line stays bounded whatever texts the
  // converter accepts. A text within the bound is logged as it is, without
  // a copy.
  std::string cut;
  const std::string& shown =
      found->second.size() <= kMaxLoggedValueText
          ? found->second
          : (cut = zaq::CStringUtil::stringCutForLog(found->second, kMaxLoggedValueText));
  logger->log(zaq::ZAQ_LOG_INFO, kRecordLogSource, __LINE__, "key : %s, value : %s", key.c_str(),
              shown.c_str());
  return ELookup::kConverted;
}

void CheckTable(const std::map<std::string, std::string>& conf, COnlineKeyResult* results) {
  const std::string* const keys = StepKeys();
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
    const CApplyStep& step = kApplySteps[i];
    if (step.IsLookUp()) {
      long number = 0;
      const EOnlineKeyOutcome outcome = LookUpAndCheck(conf, keys[i], step.m_eRule, number);
      const bool converted =
          outcome == EOnlineKeyOutcome::kApplied || outcome == EOnlineKeyOutcome::kOutOfRange;
      results[used++] = {step.m_szKey, outcome, converted ? number : 0, 0};
    }
  }
}

bool StoreTable(COnlineClientConf& record, COnlineKeyResult* results) {
  bool changed = false;
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
    const CApplyStep& step = kApplySteps[i];
    CAtomicInt64<long>& cell = record.*step.m_pCell;
    if (step.IsLookUp()) {
      COnlineKeyResult& own = results[used++];
      if (own.m_eOutcome == EOnlineKeyOutcome::kApplied) {
        own.m_eOutcome = Store(step.m_eRule, cell, own.m_nNumber);
        changed = changed || own.m_eOutcome == EOnlineKeyOutcome::kApplied;
      }
      own.m_nValue = cell.Get();
      continue;
    }
    COnlineKeyResult& own = results[kSiblingResults[i].m_nOwn];
    const COnlineKeyResult& sibling = results[kSiblingResults[i].m_nSibling];
    if (own.m_eOutcome == EOnlineKeyOutcome::kAbsent && WasStored(sibling.m_eOutcome)) {
      own.m_nNumber = (record.*step.m_pSiblingCell).Get();
      changed = cell.SetIfDiff(own.m_nNumber) != own.m_nNumber || changed;
      own.m_eOutcome = EOnlineKeyOutcome::kFilledFromSibling;
      own.m_nValue = cell.Get();
    }
  }
  return changed;
}

void PlanTable(const COnlineClientConf& record, const COnlineKeyResult* results,
               long (&values)[kOnlineSettingCount]) {
  const auto rowOf = [](Cell cell) {
    std::size_t row = 0;
    while (row + 1 < kOnlineSettingCount && kSettingTable[row].m_pCell != cell) ++row;
    return row;
  };
  for (std::size_t row = 0; row < kOnlineSettingCount; ++row) {
    values[row] = (record.*kSettingTable[row].m_pCell).Get();
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::size(kApplySteps); ++i) {
    const CApplyStep& step = kApplySteps[i];
    if (step.IsLookUp()) {
      const COnlineKeyResult& own = results[used++];
      if (own.m_eOutcome == EOnlineKeyOutcome::kApplied) {
        values[rowOf(step.m_pCell)] = own.m_nNumber;
      }
      continue;
    }
    const COnlineKeyResult& own = results[kSiblingResults[i].m_nOwn];
    const COnlineKeyResult& sibling = results[kSiblingResults[i].m_nSibling];
    // Before the stores, an accepted number of the sibling is kApplied.
    if (own.m_eOutcome == EOnlineKeyOutcome::kAbsent && WasStored(sibling.m_eOutcome)) {
      values[rowOf(step.m_pCell)] = values[rowOf(step.m_pSiblingCell)];
    }
  }
}

std::size_t ResultOfRow(std::size_t row) { return kResultOfRow[row]; }

}  // namespace ovrel::detail
