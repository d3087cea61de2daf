// SPDX-License-Identifier: Apache-2.0
#include "Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zaq {
namespace futex {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own storage");

// The results are ignored on purpose: EAGAIN (the word changed), EINTR and
// spurious returns all mean "check again", which every caller does.
void Wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, long timeoutNs) {
  timespec timeout{timeoutNs / 1000000000, timeoutNs % 1000000000};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
          timeoutNs > 0 ? &timeout : nullptr, nullptr, 0);
}

void Wake(std::atomic<std::uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

}  // namespace futex
}  // namespace zaq
