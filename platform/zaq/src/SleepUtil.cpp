// SPDX-License-Identifier: Apache-2.0
#include "zaq/SleepUtil.h"

#include "Posix.h"

namespace zaq {

void CSleepUtil::SleepToLimitCpu() { posix::SleepFor(timespec{0, 1000000}); }

}  // namespace zaq
