// SPDX-License-Identifier: Apache-2.0
// The apply plan: in which order an apply looks the keys of a table up,
// which numbers each setting takes, and the two halves of an apply, all
// expanded at compile time from OnlineSettingList.h. CheckTable runs
// before any store and takes no lock; StoreTable runs while the record's
// sequence counter is odd.

#ifndef OVREL_SRC_ONLINE_APPLY_PLAN_H_
#define OVREL_SRC_ONLINE_APPLY_PLAN_H_

#include <cstddef>
#include <map>
#include <string>

#include "AtomicInt64.h"
#include "OnlineClientConf.h"
#include "SettingRules.h"

namespace ovrel::detail {

// EStoreRule, InRange and RuleOfRow come from SettingRules.h.

// The lines an apply writes of the converted number of key under rule, key
// being the setting's key in the settings list: for kZeroOrOne a refusal
// ("invalid <key>: <number>", level 3); for kOneTo999 a refusal ("invalid
// <key>", level 3) or the accepted number ("<key> is <number>", level 4);
// nothing for kAny.
void LogRangeCheck(const char* key, EStoreRule rule, long number);

// Stores an accepted number; kApplied when the cell changed.
EOnlineKeyOutcome Store(EStoreRule rule, CAtomicInt64<long>& cell, long number);

// Where the look-up result of settings-table row row sits among an apply's
// results.
std::size_t ResultOfRow(std::size_t row);

enum class ELookup { kAbsent, kNotANumber, kConverted };

// The look-up and conversion of GetIntValueFromConf, with its log lines,
// telling apart the two ways it can fail.
ELookup LookUpNumber(const std::map<std::string, std::string>& conf, const std::string& key,
                     long& value);

// First half of an apply, before any store: looks up, converts, checks and
// logs every key in step order, leaving in each of the kOnlineSettingCount
// results what is to be stored (m_nNumber when the outcome is kApplied).
void CheckTable(const std::map<std::string, std::string>& conf, COnlineKeyResult* results);

// Second half, while the apply holds the sequence counter: stores in step
// order and completes each result with the outcome and the cell's value.
// True when a cell changed.
bool StoreTable(COnlineClientConf& record, COnlineKeyResult* results);

// What StoreTable would leave in the cells, without a store: the thirty
// values in settings-table order, from results as CheckTable left them
// and the record's current values. Called under the apply mutex, so that
// the values are those a store right after it would make.
void PlanTable(const COnlineClientConf& record, const COnlineKeyResult* results,
               long (&values)[kOnlineSettingCount]);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_ONLINE_APPLY_PLAN_H_
