// SPDX-License-Identifier: Apache-2.0
// What every unit of the online record shares: the settings table (the
// list's rows with each setting's cell and copy field, known at compile
// time) and the source name the record's log lines carry.

#ifndef OVREL_SRC_ONLINE_SETTING_TABLE_H_
#define OVREL_SRC_ONLINE_SETTING_TABLE_H_

#include "OnlineClientConf.h"

namespace ovrel::detail {

inline constexpr char kRecordLogSource[] = "OnlineClientConf";

// The settings in declaration order, with their defaults.
#define OVREL_SETTING_ROW(member, key, value, ...) \
  {key, value, &COnlineClientConf::member, &COnlineSettings::member},
inline constexpr COnlineSettingInfo kSettingTable[] = {OVREL_ONLINE_SETTINGS(OVREL_SETTING_ROW)};
#undef OVREL_SETTING_ROW

}  // namespace ovrel::detail

#endif  // OVREL_SRC_ONLINE_SETTING_TABLE_H_
