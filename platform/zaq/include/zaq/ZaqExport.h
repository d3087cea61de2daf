// SPDX-License-Identifier: Apache-2.0
// ZAQ_API: marks a declaration of libzaqUtil that the library exports.

#ifndef ZAQ_ZAQ_EXPORT_H_
#define ZAQ_ZAQ_EXPORT_H_

#define ZAQ_API __attribute__((visibility("default")))
// A member of an exported class that only the library itself calls: kept
// out of the exports (and so out of the ABI).
#define ZAQ_LOCAL __attribute__((visibility("hidden")))

#endif  // ZAQ_ZAQ_EXPORT_H_
