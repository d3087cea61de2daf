// SPDX-License-Identifier: Apache-2.0
// The readers-first lock: one futex word. Why it is correct (memory order, sleeping,
// fork()): doc/design.md#readers-first-lock.

#include "ReadersFirstLock.h"

#include <cstdint>

#include "Futex.h"

namespace zaq {
namespace detail {
namespace {

constexpr int kSpins = 256;

// How long a fork's claim spins for a writer to leave before it gives up.
constexpr int kForkClaimSpins = 16 * kSpins;

inline void Pause() { __builtin_ia32_pause(); }

// The readers-first locks the thread holds shared, with their counts.
// Plain data without a destructor, in the dynamic TLS model.
struct CHeldLocks {
  struct CEntry {
    const CReadersFirstLock* m_pLock;
    unsigned m_nHolds;
  };
  CEntry m_entries[CReadersFirstLock::kTrackedLocks];
  unsigned m_nEntries;
  // Holds of locks that found the table full.
  unsigned m_nUntracked;
};

__thread CHeldLocks t_held __attribute__((tls_model("global-dynamic")));

CHeldLocks::CEntry* FindHeld(CHeldLocks& held, const CReadersFirstLock* lock) {
  for (unsigned i = 0; i < held.m_nEntries; ++i) {
    if (held.m_entries[i].m_pLock == lock) return &held.m_entries[i];
  }
  return nullptr;
}

void NoteHeld(const CReadersFirstLock* lock) {
  CHeldLocks& held = t_held;
  if (CHeldLocks::CEntry* entry = FindHeld(held, lock)) {
    ++entry->m_nHolds;
  } else if (held.m_nEntries < CReadersFirstLock::kTrackedLocks) {
    held.m_entries[held.m_nEntries++] = {lock, 1};
  } else {
    ++held.m_nUntracked;
  }
}

void NoteReleased(const CReadersFirstLock* lock) {
  CHeldLocks& held = t_held;
  CHeldLocks::CEntry* entry = FindHeld(held, lock);
  if (entry == nullptr) {
    --held.m_nUntracked;
  } else if (--entry->m_nHolds == 0) {
    *entry = held.m_entries[--held.m_nEntries];
  }
}

}  // namespace

void CReadersFirstLock::ReadLock() {
  // Readers join whenever no writer holds the lock, even while one waits.
  Enter(kWriter, kOneReader);
  NoteHeld(this);
}

void CReadersFirstLock::ReadUnlock() {
  NoteReleased(this);
  const std::uint32_t state = m_nState.fetch_sub(kOneReader, std::memory_order_release);
  // The last reader out wakes the writers that wait for it.
  if (__builtin_expect((state & kSleepers) != 0, 0) && state / kOneReader == 1) {
    WakeAll();
  }
}

void CReadersFirstLock::WriteLock() {
  // A writer enters only when nobody is inside and no fork claim stands.
  Enter(~kSleepers, kWriter);
}

void CReadersFirstLock::Enter(std::uint32_t mustBeClear, std::uint32_t add) {
  for (int spin = 0;; ++spin) {
    std::uint32_t state = m_nState.load(std::memory_order_relaxed);
    if (__builtin_expect((state & mustBeClear) == 0, 1)) {
      if (m_nState.compare_exchange_weak(state, state + add, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (spin < kSpins) {
      Pause();
      continue;
    }
    Sleep(state);
  }
}

void CReadersFirstLock::WriteUnlock() {
  // While the writer is inside only kSleepers can join kWriter.
  const std::uint32_t state = m_nState.exchange(0, std::memory_order_release);
  if ((state & kSleepers) != 0) {
    futex::Wake(&m_nState, INT32_MAX);
  }
}

void CReadersFirstLock::Sleep(std::uint32_t state) {
  // A failed mark means the state changed, which the caller looks at again.
  if ((state & kSleepers) == 0 &&
      !m_nState.compare_exchange_strong(state, state | kSleepers, std::memory_order_relaxed)) {
    return;
  }
  futex::Wait(&m_nState, state | kSleepers);
}

void CReadersFirstLock::WakeAll() {
  m_nState.fetch_and(~kSleepers, std::memory_order_relaxed);
  futex::Wake(&m_nState, INT32_MAX);
}

bool CReadersFirstLock::TryClaimForFork() {
  for (int spin = 0; spin < kForkClaimSpins; ++spin) {
    std::uint32_t state = m_nState.load(std::memory_order_relaxed);
    if ((state & kWriter) == 0) {
      if (m_nState.compare_exchange_weak(state, state | kForkClaim, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    Pause();
  }
  return false;
}

void CReadersFirstLock::ReleaseForkClaim() {
  const std::uint32_t state =
      m_nState.fetch_and(~(kForkClaim | kSleepers), std::memory_order_release);
  if ((state & kSleepers) != 0) {
    futex::Wake(&m_nState, INT32_MAX);
  }
}

void CReadersFirstLock::ResetInChild() {
  if (t_held.m_nUntracked == 0) {
    m_nState.store(HoldsOfThisThread() * kOneReader, std::memory_order_relaxed);
  } else {
    m_nState.fetch_and(~(kForkClaim | kSleepers), std::memory_order_relaxed);
  }
}

unsigned CReadersFirstLock::HoldsOfThisThread() const {
  const CHeldLocks::CEntry* entry = FindHeld(t_held, this);
  return entry != nullptr ? entry->m_nHolds : 0;
}

}  // namespace detail
}  // namespace zaq
