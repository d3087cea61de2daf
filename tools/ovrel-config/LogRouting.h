// SPDX-License-Identifier: Apache-2.0
// Where the library's log lines go while the tool runs.
//
// Without --verbose they are dropped, so that the tool's own output is all a
// user sees; with it, each goes to stderr as one line. Either way the lines
// of the rejected-value level (ZAQ_LOG_WARNING) are kept for the caller.

#ifndef OVREL_TOOLS_OVREL_CONFIG_LOG_ROUTING_H_
#define OVREL_TOOLS_OVREL_CONFIG_LOG_ROUTING_H_

#include <string>
#include <vector>

#include "zaq/Locks.h"

namespace ovrel::tool {

// Installs its sink when built and restores the default sink when
// destroyed. One at a time.
class LogRouting {
 public:
  explicit LogRouting(bool verbose);
  ~LogRouting();
  LogRouting(const LogRouting&) = delete;
  LogRouting& operator=(const LogRouting&) = delete;

  // The texts of the level-3 lines logged so far, in order.
  std::vector<std::string> Warnings() const;

 private:
  const bool m_bVerbose;
  mutable zaq::CMutexUtil m_mutex;
  std::vector<std::string> m_warnings ZAQ_GUARDED_BY(m_mutex);
};

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_LOG_ROUTING_H_
