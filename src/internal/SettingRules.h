// SPDX-License-Identifier: Apache-2.0
// Which value texts the online settings take: the conversion of a text to
// a number and each setting's range rule (the rule column of
// OnlineSettingList.h). The record's apply (online/ApplyPlan.cpp) and the
// host tool's strict check (apply --strict) both decide by these, so that
// the tool refuses exactly what an apply would reject.

#ifndef OVREL_SRC_INTERNAL_SETTING_RULES_H_
#define OVREL_SRC_INTERNAL_SETTING_RULES_H_

#include <cstddef>
#include <string>

#include "OnlineSettingList.h"
#include "zaq/StringUtil.h"

namespace ovrel::detail {

// Which numbers a setting takes, and how an accepted number reaches its
// cell.
enum class EStoreRule {
  kAny,        // any number, stored with SetIfDiff
  kZeroOrOne,  // "heavy_mode": 0 or 1, stored with Set
  kOneTo999,   // "queue_size_ratio": 1 to 999, stored with SetIfDiff and logged
};

// True when rule takes number. Pure: an apply logs the check with
// LogRangeCheck, a follower logs a refusal of its own.
constexpr bool InRange(EStoreRule rule, long number) {
  switch (rule) {
    case EStoreRule::kAny:
      return true;
    case EStoreRule::kZeroOrOne:
      return number == 0 || number == 1;
    case EStoreRule::kOneTo999:
      return number >= 1 && number <= 999;
  }
  return false;
}

// The rule of each row of the settings table, in the list's order.
#define OVREL_SETTING_RULE(member, key, value, step, rule, ...) EStoreRule::rule,
inline constexpr EStoreRule kRowRules[] = {OVREL_ONLINE_SETTINGS(OVREL_SETTING_RULE)};
#undef OVREL_SETTING_RULE

// The rule of settings-table row row (row < the number of settings).
constexpr EStoreRule RuleOfRow(std::size_t row) { return kRowRules[row]; }

// Converts a setting's value text as an apply does: a base-10 integer
// (zaq::CStringUtil::StringToInt). True with the number in value; false
// when the text is no number (value unspecified).
inline bool ConvertSettingText(const std::string& text, long& value) {
  bool ok = false;
  value = zaq::CStringUtil::StringToInt(text, &ok, 10);
  return ok;
}

}  // namespace ovrel::detail

#endif  // OVREL_SRC_INTERNAL_SETTING_RULES_H_
