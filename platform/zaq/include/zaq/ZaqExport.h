// SPDX-License-Identifier: Apache-2.0
// ZAQ_API: marks a declaration of libzaqUtil that the library exports.

#ifndef ZAQ_ZAQ_EXPORT_H_
#define ZAQ_ZAQ_EXPORT_H_

#define ZAQ_API __attribute__((visibility("default")))

#endif  // ZAQ_ZAQ_EXPORT_H_
