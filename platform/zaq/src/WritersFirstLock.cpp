// SPDX-License-Identifier: Apache-2.0
// The writers-first lock, a big-reader lock. Why it is correct (slots, memory order,
// fork()): doc/design.md#writers-first-lock.

#include "WritersFirstLock.h"

#include <errno.h>
#include <pthread.h>

#include <cstdint>

#include "Futex.h"

namespace zaq {
namespace detail {

__thread unsigned t_nReaderSlotPlusOne __attribute__((tls_model("global-dynamic"))) = 0;

namespace {

// Spins before sleeping: readers hold the lock for a copy, so most waits end
// within a few hundred pause instructions.
constexpr int kSpins = 256;

// How long a fork's claim spins for a writer to leave before it gives up:
// long enough to win against writers that take the lock back to back.
constexpr int kForkClaimSpins = 16 * kSpins;

// The longest sleep of a writer that waits for readers to leave, before it
// looks at their slot again (a reader's wake-up may be missed: the
// plain store of a leaving reader does not order its look at kDrainSleeper).
constexpr long kDrainSleepNs = 50 * 1000;

inline void Pause() { __builtin_ia32_pause(); }

// The claims of the slots, one robust mutex each, held by the slot's thread
// for its life; set up once (pthread_once starts again in a child forked
// during the setup). When they cannot be set up every thread shares the
// last slot.
pthread_mutex_t g_slotOwners[kSharedReaderSlot];
bool g_bSlotOwnersReady = false;
pthread_once_t g_slotOwnersOnce = PTHREAD_ONCE_INIT;

// Initialises a slot's claim as a free robust mutex; false on failure.
bool InitSlotOwner(pthread_mutex_t* owner) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  const bool ready = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                     pthread_mutex_init(owner, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return ready;
}

void InitSlotOwners() {
  bool ready = true;
  for (pthread_mutex_t& owner : g_slotOwners) ready = InitSlotOwner(&owner) && ready;
  g_bSlotOwnersReady = ready;
}

}  // namespace

unsigned ClaimReaderSlot() {
  unsigned slot = kSharedReaderSlot;
  pthread_once(&g_slotOwnersOnce, InitSlotOwners);
  for (unsigned index = 0; g_bSlotOwnersReady && index < kSharedReaderSlot; ++index) {
    const int rc = pthread_mutex_trylock(&g_slotOwners[index]);
    if (rc == EOWNERDEAD) {
      // The slot's thread has ended; this thread owns the claim now.
      pthread_mutex_consistent(&g_slotOwners[index]);
    }
    if (rc == 0 || rc == EOWNERDEAD) {
      slot = index;
      break;
    }
  }
  t_nReaderSlotPlusOne = slot + 1;
  return slot;
}

void ResetReaderSlotsInChild() {
  // The claims name the parent's threads (the forking one under its parent
  // thread id, and out of its robust list, which fork() empties): every
  // claim starts afresh and the forking thread claims its slot again.
  InitSlotOwners();
  const unsigned slotPlusOne = t_nReaderSlotPlusOne;
  if (slotPlusOne != 0 && slotPlusOne <= kSharedReaderSlot &&
      (!g_bSlotOwnersReady || pthread_mutex_trylock(&g_slotOwners[slotPlusOne - 1]) != 0)) {
    t_nReaderSlotPlusOne = kSharedReaderSlot + 1;
  }
}

void CWritersFirstLock::WakeDrainingWriter() {
  m_nDrainSeq.fetch_add(1, std::memory_order_seq_cst);
  futex::Wake(&m_nDrainSeq, 1);
}

void CWritersFirstLock::ReadLockBehindWriter(unsigned index) {
  std::atomic<std::uint64_t>& inside = m_slots[index].m_nInside;
  do {
    LeaveSlot(index);
    WaitWhileWriter();
    inside.fetch_add(1, std::memory_order_seq_cst);
  } while ((m_nState.load(std::memory_order_seq_cst) & kWriter) != 0);
}

void CWritersFirstLock::WaitWhileWriter() {
  for (int spin = 0;; ++spin) {
    const std::uint32_t state = m_nState.load(std::memory_order_relaxed);
    if ((state & kWriter) == 0) {
      return;  // the caller's seq_cst load orders what follows
    }
    if (spin < kSpins) {
      Pause();
      continue;
    }
    SleepWhileWriterInside(state);
  }
}

void CWritersFirstLock::SleepWhileWriterInside(std::uint32_t state) {
  // kSleepers makes the writer's release wake this thread; a failed mark
  // means the state changed, which the caller looks at again.
  if ((state & kSleepers) == 0 &&
      !m_nState.compare_exchange_strong(state, state | kSleepers, std::memory_order_relaxed)) {
    return;
  }
  futex::Wait(&m_nState, state | kSleepers);
}

void CWritersFirstLock::WriteLock() {
  // One writer at a time: kWriter is the writers' mutex as well as the
  // readers' stop sign.
  for (int spin = 0;; ++spin) {
    std::uint32_t state = m_nState.load(std::memory_order_relaxed);
    if ((state & kWriter) == 0) {
      if (m_nState.compare_exchange_weak(state, state | kWriter, std::memory_order_seq_cst)) {
        break;
      }
      continue;
    }
    if (spin < kSpins) {
      Pause();
      continue;
    }
    SleepWhileWriterInside(state);
  }
  for (CReaderSlot& slot : m_slots) {
    WaitUntilEmpty(slot);
  }
}

void CWritersFirstLock::WaitUntilEmpty(CReaderSlot& slot) {
  for (int spin = 0; slot.m_nInside.load(std::memory_order_seq_cst) != 0; ++spin) {
    if (spin < kSpins) {
      Pause();
      continue;
    }
    const std::uint32_t seq = m_nDrainSeq.load(std::memory_order_seq_cst);
    m_nState.fetch_or(kDrainSleeper, std::memory_order_seq_cst);
    if (slot.m_nInside.load(std::memory_order_seq_cst) == 0) {
      return;
    }
    futex::Wait(&m_nDrainSeq, seq, kDrainSleepNs);
  }
}

void CWritersFirstLock::WriteUnlock() {
  const std::uint32_t state = m_nState.exchange(0, std::memory_order_seq_cst);
  if ((state & kSleepers) != 0) {
    futex::Wake(&m_nState, INT32_MAX);
  }
}

bool CWritersFirstLock::TryClaimForFork() {
  for (int spin = 0; spin < kForkClaimSpins; ++spin) {
    std::uint32_t state = m_nState.load(std::memory_order_relaxed);
    if ((state & kWriter) == 0) {
      if (m_nState.compare_exchange_weak(state, state | kWriter, std::memory_order_seq_cst)) {
        return true;
      }
      continue;
    }
    Pause();
  }
  return false;
}

void CWritersFirstLock::ResetInChild() {
  for (CReaderSlot& slot : m_slots) {
    slot.m_nInside.store(0, std::memory_order_relaxed);
  }
  m_nDrainSeq.store(0, std::memory_order_relaxed);
  m_nState.store(0, std::memory_order_release);
}

}  // namespace detail
}  // namespace zaq
