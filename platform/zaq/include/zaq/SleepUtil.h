// SPDX-License-Identifier: Apache-2.0
// Processor use: a short pause that lets other threads run.

#ifndef ZAQ_SLEEP_UTIL_H_
#define ZAQ_SLEEP_UTIL_H_

#include "zaq/ZaqExport.h"

namespace zaq {

class ZAQ_API CSleepUtil {
 public:
  // Pauses the calling thread for about a millisecond to yield the
  // processor.
  static void SleepToLimitCpu();
};

}  // namespace zaq

#endif  // ZAQ_SLEEP_UTIL_H_
