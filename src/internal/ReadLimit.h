// SPDX-License-Identifier: Apache-2.0
// The size limit of every whole-file read of the configuration store.

#ifndef OVREL_SRC_INTERNAL_READ_LIMIT_H_
#define OVREL_SRC_INTERNAL_READ_LIMIT_H_

#include <cstddef>

namespace ovrel::detail {

// 100 MiB: a larger file is refused whole, never truncated.
constexpr size_t kStoreReadLimit = 104857600;

}  // namespace ovrel::detail

#endif  // OVREL_SRC_INTERNAL_READ_LIMIT_H_
