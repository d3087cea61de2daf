// SPDX-License-Identifier: Apache-2.0
// The one export macro of libovrelConfig.
//
// The library is compiled with hidden visibility; only declarations marked
// OVREL_API are part of its ABI.

#ifndef OVREL_OVREL_EXPORT_H_
#define OVREL_OVREL_EXPORT_H_

#define OVREL_API __attribute__((visibility("default")))

#endif  // OVREL_OVREL_EXPORT_H_
