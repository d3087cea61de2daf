// SPDX-License-Identifier: Apache-2.0
// The pause of a reader that retries a copy which a writer was storing: a
// writer stores for well under a microsecond, so most tries pause the
// processor briefly; one that takes longer has lost its processor, and
// every kTriesPerYield-th failed try yields to let it run.

#ifndef OVREL_SRC_INTERNAL_SPIN_PAUSE_H_
#define OVREL_SRC_INTERNAL_SPIN_PAUSE_H_

#include "Posix.h"

namespace ovrel::detail {

inline constexpr int kTriesPerYield = 64;

// The pause after failedTries failed tries (1 after the first). Any thread;
// never fails.
inline void PauseBeforeRetry(int failedTries) {
  if (failedTries % kTriesPerYield == 0) {
    zaq::posix::Yield();
  } else {
    __builtin_ia32_pause();
  }
}

}  // namespace ovrel::detail

#endif  // OVREL_SRC_INTERNAL_SPIN_PAUSE_H_
