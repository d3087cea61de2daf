// SPDX-License-Identifier: Apache-2.0
// The record's live settings (publish, keep, restore, follow: the
// COnlineClientConf members in RecordLive.cpp) and what an apply needs of
// them: the table it hands the publisher and the kept-table write.

#ifndef OVREL_SRC_ONLINE_RECORD_LIVE_H_
#define OVREL_SRC_ONLINE_RECORD_LIVE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KeptSettingsFile.h"
#include "OnlineClientConf.h"
#include "live/SettingsPublisher.h"
#include "online/OnlineRecordState.h"
#include "zaq/ThreadAnnotations.h"

namespace ovrel::detail {

// The generation a restore hands Apply in its report: store the table only
// into a record that no table reached yet (generation 0, decided under the
// apply mutex), so that a restore never overwrites a newer apply or
// follow, nor keeps its older table as the newest. Apply leaves it in the
// report when it stored nothing.
inline constexpr long kOnlyIntoAFreshRecord = -1;

// The cells' values in settings-table order. Under the apply mutex, which
// no store runs without, the values are one table.
void ReadCells(const COnlineClientConf& record, long (&values)[kOnlineSettingCount]);

// What the publisher is given of an apply that produced report: the values
// before (oldValues) and after it, what it did with each key (the publisher
// makes the view's notes of them) and the revision the record stamped on
// it.
void DescribeApply(const COnlineClientConf& record, const COnlineApplyReport& report,
                   const long (&oldValues)[kOnlineSettingCount], long revision,
                   CPublishedTable& table);

// The wall-clock time now, in ns since the epoch.
std::int64_t UnixTimeNs();

// Writes values of revision and generation to the kept file unless a later
// table was kept already (concurrent applies may finish their observers in
// any order). A failed write is logged with its reason; the record is not
// affected.
void KeepTable(COnlineRecordState& state, const long (&values)[kOnlineSettingCount], long revision,
               long generation, std::int64_t timeNs)
    ZAQ_EXCLUDES(state.m_applyMutex, state.m_keepMutex);

// The reason of a restore into a record that a table reached already.
inline constexpr char kAppliedBeforeRestore[] =
    "a table was applied to this record already; the kept table is older and was not restored";

// The thirty values as a table's entries: key and decimal text, in
// settings-table order (what the kept table and the safe-mode file hold).
std::vector<std::pair<std::string, std::string>> TableEntries(
    const long (&values)[kOnlineSettingCount]);

// The kept table a restore into record would apply: true with kept filled;
// false with the reason (and the path) when the record holds a table
// already, or the file is missing, refused, malformed or fails its
// checksum.
bool ReadKeptForRestore(const COnlineClientConf& record, CKeptSettings* kept, std::string* reason);

// Whether kept is at least as new as the highest revision state found of
// the tree (and, while it does not publish, the tree's view of this boot);
// false with the reason otherwise.
bool KeptIsCurrent(COnlineRecordState& state, const CKeptSettings& kept, std::string* reason);

// What safe mode says of a successor's resume (ChooseResumeSource), from
// the tree's safe-mode file; a tree without one (or with one that cannot
// be read) gates nothing.
struct CResumeGate {
  // The last start with safe mode did not exit cleanly: its restore
  // counts the exit and chooses the table, so no leftover is resumed.
  bool m_bAfterUncleanExit = false;
  // The quarantined table's checksum; empty: none.
  std::string m_quarantineChecksum;
};
CResumeGate SafeResumeGate();

// For a record with safe mode, at its destruction: the beacon becomes
// "exited cleanly" (the time noted, the streak ended), durably. A failed
// write is logged. Nothing for a record without safe mode.
void WriteCleanExit(COnlineRecordState& state) ZAQ_EXCLUDES(state.m_keepMutex);

// For an apply while a table is quarantined (quarantineChecksum not
// empty), under the apply mutex: whether results (as CheckTable left them)
// would leave the cells holding that very table.
bool AppliesQuarantinedTable(const COnlineClientConf& record, const COnlineKeyResult* results,
                             const std::string& quarantineChecksum);

// The view's word for what the record runs on (EViewSafeModeRun), stored
// with the record's own copy, under the apply mutex.
void SetSafeModeRun(COnlineRecordState& state, std::uint32_t run) ZAQ_REQUIRES(state.m_applyMutex);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_ONLINE_RECORD_LIVE_H_
