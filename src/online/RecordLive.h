// SPDX-License-Identifier: Apache-2.0
// The record's live settings (publish, keep, restore, follow: the
// COnlineClientConf members in RecordLive.cpp) and what an apply needs of
// them: the table it hands the publisher and the kept-table write.

#ifndef OVREL_SRC_ONLINE_RECORD_LIVE_H_
#define OVREL_SRC_ONLINE_RECORD_LIVE_H_

#include <cstdint>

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

}  // namespace ovrel::detail

#endif  // OVREL_SRC_ONLINE_RECORD_LIVE_H_
