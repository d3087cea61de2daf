// SPDX-License-Identifier: Apache-2.0
// How an operation that may fail says why: through an optional
// std::string* reason, which the caller may pass as null when it does not
// want the text.

#ifndef OVREL_SRC_INTERNAL_REASON_H_
#define OVREL_SRC_INTERNAL_REASON_H_

#include <string>
#include <utility>

namespace ovrel::detail {

// Sets *reason to text; nothing when reason is null. Throws only
// std::bad_alloc.
inline void SetReason(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
}

// SetReason, then false: the one line of a refusal ("return Refuse(...)").
inline bool Refuse(std::string* reason, std::string text) {
  SetReason(reason, std::move(text));
  return false;
}

}  // namespace ovrel::detail

#endif  // OVREL_SRC_INTERNAL_REASON_H_
