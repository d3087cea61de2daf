// SPDX-License-Identifier: Apache-2.0
// Internal: the futex calls the read-write lock sleeps and wakes with.
// Both are hints: a wait may return early (a signal, a changed word, a
// spurious wake-up), so every caller checks its condition again.

#ifndef ZAQ_SRC_FUTEX_H_
#define ZAQ_SRC_FUTEX_H_

#include <atomic>
#include <cstdint>

namespace zaq {
namespace futex {

// Sleeps while *word holds expected (compared atomically by the kernel),
// at most timeoutNs nanoseconds when timeoutNs is positive.
void Wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, long timeoutNs = 0);
// Wakes up to count threads sleeping on word.
void Wake(std::atomic<std::uint32_t>* word, int count);

}  // namespace futex
}  // namespace zaq

#endif  // ZAQ_SRC_FUTEX_H_
