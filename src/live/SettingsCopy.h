// SPDX-License-Identifier: Apache-2.0
// Copies into a COnlineSettings with the settings table's fields known at
// compile time: thirty loads and stores at fixed offsets, as GetSettings
// makes them.

#ifndef OVREL_SRC_LIVE_SETTINGS_COPY_H_
#define OVREL_SRC_LIVE_SETTINGS_COPY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "OnlineClientConf.h"

namespace ovrel::detail {

// out's thirty settings from values[0 .. kOnlineSettingCount), which hold
// them in settings-table order, each read with a relaxed load; the
// generation is left alone. Inline, and expanded from the settings list,
// so that every load and store has a fixed offset.
inline void LoadSettingsInTableOrder(const std::atomic<std::int64_t>* values,
                                     COnlineSettings& out) {
  std::size_t row = 0;
#define OVREL_LOAD_FIELD(member, ...) out.member = values[row++].load(std::memory_order_relaxed);
  OVREL_ONLINE_SETTINGS(OVREL_LOAD_FIELD)
#undef OVREL_LOAD_FIELD
}

}  // namespace ovrel::detail

#endif  // OVREL_SRC_LIVE_SETTINGS_COPY_H_
