// SPDX-License-Identifier: Apache-2.0
// How the facade CConfig reaches its store: one rule for all of its
// operations, so that the fallback without a store is the same everywhere.

#ifndef OVREL_SRC_CONFIG_STORE_FORWARD_H_
#define OVREL_SRC_CONFIG_STORE_FORWARD_H_

#include <utility>

#include "config/ConfigPrivate.h"

namespace ovrel::detail {

// Calls operation on store with args and answers its result unchanged. With
// no store, calls nothing, touches no argument and answers a value-
// initialised R: false, 0, an empty string, or nothing for void.
template <typename R, typename... Params, typename... Args>
R ForwardToStore(CConfigPrivate* store, R (CConfigPrivate::*operation)(Params...), Args&&... args) {
  if (store == nullptr) return R();
  return (store->*operation)(std::forward<Args>(args)...);
}

}  // namespace ovrel::detail

#endif  // OVREL_SRC_CONFIG_STORE_FORWARD_H_
