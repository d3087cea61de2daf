// SPDX-License-Identifier: Apache-2.0
#include <time.h>

#include <cerrno>

#include "zaq/SleepUtil.h"

namespace zaq {

void CSleepUtil::SleepToLimitCpu() {
  // A signal ends nanosleep early; sleep the rest. Any other error (none is
  // possible with these arguments) ends the pause rather than spinning.
  timespec pause{0, 1000000};
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

}  // namespace zaq
