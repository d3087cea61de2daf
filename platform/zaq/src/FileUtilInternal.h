// SPDX-License-Identifier: Apache-2.0
// Internal: what tests of CFileUtil reach beyond its public operations.

#ifndef ZAQ_SRC_FILE_UTIL_INTERNAL_H_
#define ZAQ_SRC_FILE_UTIL_INTERNAL_H_

namespace zaq {
namespace detail {

// Lets the next read that finds no /proc log its level-2 line again, as the
// first one of a process does. For tests, which share one process.
void ForgetMissingProcReport();

}  // namespace detail
}  // namespace zaq

#endif  // ZAQ_SRC_FILE_UTIL_INTERNAL_H_
