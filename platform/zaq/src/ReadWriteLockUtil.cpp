// SPDX-License-Identifier: Apache-2.0
// The writers-first lock is a big-reader lock: each thread counts itself
// into a reader slot of its own (one cache line per slot), and the writer
// announces itself in m_nState, then waits until every slot is empty.
//
// Slots. A thread claims a free slot at its first lock and keeps it until
// it ends, when a thread-exit destructor frees it; only that thread writes
// the slot. Threads beyond kReaderSlots, and threads whose slot could not
// be claimed, share the last slot and count with read-modify-writes there.
// The slot is the same from a lock to its release, so each release
// decrements the slot its lock incremented.
//
// Memory order. Entering, a reader increments its slot and then loads
// m_nState; a writer sets kWriter in m_nState and then loads every slot.
// All four are seq_cst, and the two increments are read-modify-writes, so
// in the single total order of seq_cst operations either the reader's load
// comes after the writer's RMW (the reader sees kWriter and backs out) or
// the writer's load of that slot comes after the reader's RMW (the writer
// sees the reader and waits). No fence is needed: the RMW on the thread's
// own slot orders the store before the load (on x86 the lock prefix does it
// where a seq_cst fence would cost an mfence).
//
// Leaving, a reader of its own slot stores the decrement with release (no
// other thread writes that slot, so no RMW is needed); a reader of the
// shared slot decrements it with a release RMW. The writer's acquire load
// that finds a slot empty reads that store, or that RMW or a later one of
// its release sequence, so the writer's critical section comes after every
// reader that was inside. A leaving reader then looks for kDrainSleeper and
// wakes a sleeping writer. The plain store does not order that look after
// itself, so a writer may miss the wake-up: it sleeps for a bounded time
// only and looks at the slot again.
//
// The writer's release (the exchange that clears m_nState) is read by the
// reader's seq_cst load of m_nState, so a reader sees every write of the
// writer's critical section.

#include "zaq/ReadWriteLockUtil.h"

#include <pthread.h>

#include <cstdint>

#include "Futex.h"
#include "zaq/Locks.h"

namespace zaq {
namespace {

using Kind = ZaqReadWriteLockKind;

constexpr std::uint32_t kWriter = 1;        // a writer holds the lock or drains it
constexpr std::uint32_t kSleepers = 2;      // threads sleep on m_nState
constexpr std::uint32_t kDrainSleeper = 4;  // the writer sleeps on m_nDrainSeq

// Spins before sleeping: readers hold the lock for a copy, so most waits end
// within a few hundred pause instructions.
constexpr int kSpins = 256;

constexpr unsigned kSharedSlot = CReadWriteLockUtil::kReaderSlots;

// The longest sleep of a writer that waits for readers to leave, before it
// looks at their slot again (a reader's wake-up may be missed, see above).
constexpr long kDrainSleepNs = 50 * 1000;

inline void Pause() { __builtin_ia32_pause(); }

// The calling thread's slot + 1; 0 before its first lock. Initial-exec TLS
// keeps the lookup one instruction; the word is plain data with no
// destructor, valid until the thread ends, so readers that run in other
// thread-exit destructors still find it.
__thread unsigned t_nSlotPlusOne __attribute__((tls_model("initial-exec"))) = 0;

// Slots in use, one bit each, shared by every lock of the process.
std::atomic<std::uint64_t> g_nClaimedSlots{0};

// Frees the exiting thread's slot. Runs as a thread-specific-data
// destructor, after every C++ thread_local destructor; a lock taken later
// still (in another such destructor) uses the shared slot.
void ReleaseSlotAtThreadExit(void* slotPlusOne) {
  const auto slot = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(slotPlusOne) - 1);
  t_nSlotPlusOne = kSharedSlot + 1;
  g_nClaimedSlots.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_release);
}

// The key whose destructor frees a thread's slot; false when none could be
// created (threads then share the last slot).
bool SlotKey(pthread_key_t* key) {
  static pthread_key_t s_key;
  static const bool s_bReady = pthread_key_create(&s_key, ReleaseSlotAtThreadExit) == 0;
  *key = s_key;
  return s_bReady;
}

// Gives the calling thread a free slot, or the shared one when none is
// free. Runs once per thread; allocates nothing for the first keys of the
// process (glibc keeps them in the thread), and falls back to the shared
// slot where it would have to and cannot.
unsigned ClaimSlot() {
  unsigned slot = kSharedSlot;
  pthread_key_t key;
  std::uint64_t claimed = g_nClaimedSlots.load(std::memory_order_relaxed);
  while (SlotKey(&key) && claimed != ~std::uint64_t{0}) {
    const auto candidate = static_cast<unsigned>(__builtin_ctzll(~claimed));
    const std::uint64_t bit = std::uint64_t{1} << candidate;
    if (g_nClaimedSlots.compare_exchange_weak(claimed, claimed | bit,
                                              std::memory_order_acquire)) {
      if (pthread_setspecific(key, reinterpret_cast<void*>(std::uintptr_t{candidate} + 1)) == 0) {
        slot = candidate;
      } else {
        g_nClaimedSlots.fetch_and(~bit, std::memory_order_release);
      }
      break;
    }
  }
  t_nSlotPlusOne = slot + 1;
  return slot;
}

inline unsigned MySlot() {
  const unsigned slotPlusOne = t_nSlotPlusOne;
  return __builtin_expect(slotPlusOne != 0, 1) ? slotPlusOne - 1 : ClaimSlot();
}

// The writers-first locks of the process, for the fork() handlers.
pthread_mutex_t g_registryMutex = PTHREAD_MUTEX_INITIALIZER;
CReadWriteLockUtil* g_pFirstRegistered = nullptr;  // guarded by g_registryMutex

}  // namespace

CReadWriteLockUtil::CReadWriteLockUtil(ZaqReadWriteLockKind kind) : m_eKind(kind) {
  if (m_eKind == Kind::kReadersFirst) {
    // glibc's default kind: readers join while the lock is read-held, even
    // with a writer waiting; nested shared holds are allowed.
    CheckLockCall(pthread_rwlock_init(&m_rwlock, nullptr));
  } else {
    Register();
  }
}

CReadWriteLockUtil::~CReadWriteLockUtil() {
  if (m_eKind == Kind::kReadersFirst) {
    pthread_rwlock_destroy(&m_rwlock);
  } else {
    Unregister();
  }
}

void CReadWriteLockUtil::ReadLock() {
  if (m_eKind == Kind::kReadersFirst) {
    CheckLockCall(pthread_rwlock_rdlock(&m_rwlock));
    return;
  }
  const unsigned index = MySlot();
  CReaderSlot& slot = m_slots[index];
  for (;;) {
    slot.m_nInside.fetch_add(1, std::memory_order_seq_cst);
    if (__builtin_expect((m_nState.load(std::memory_order_seq_cst) & kWriter) == 0, 1)) {
      return;
    }
    LeaveSlot(index);
    WaitWhileWriter();
  }
}

void CReadWriteLockUtil::ReadUnlock() {
  if (m_eKind == Kind::kReadersFirst) {
    CheckLockCall(pthread_rwlock_unlock(&m_rwlock));
    return;
  }
  LeaveSlot(MySlot());
}

void CReadWriteLockUtil::LeaveSlot(unsigned index) {
  std::atomic<std::uint64_t>& inside = m_slots[index].m_nInside;
  if (__builtin_expect(index != kSharedSlot, 1)) {
    inside.store(inside.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  } else {
    inside.fetch_sub(1, std::memory_order_seq_cst);
  }
  if (__builtin_expect((m_nState.load(std::memory_order_seq_cst) & kDrainSleeper) != 0, 0)) {
    m_nDrainSeq.fetch_add(1, std::memory_order_seq_cst);
    futex::Wake(&m_nDrainSeq, 1);
  }
}

void CReadWriteLockUtil::WaitWhileWriter() {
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

void CReadWriteLockUtil::SleepWhileWriterInside(std::uint32_t state) {
  // kSleepers makes the writer's release wake this thread; a failed mark
  // means the state changed, which the caller looks at again.
  if ((state & kSleepers) == 0 &&
      !m_nState.compare_exchange_strong(state, state | kSleepers, std::memory_order_relaxed)) {
    return;
  }
  futex::Wait(&m_nState, state | kSleepers);
}

void CReadWriteLockUtil::WriteLock() {
  if (m_eKind == Kind::kReadersFirst) {
    CheckLockCall(pthread_rwlock_wrlock(&m_rwlock));
    return;
  }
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

void CReadWriteLockUtil::WaitUntilEmpty(CReaderSlot& slot) {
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

void CReadWriteLockUtil::WriteUnlock() {
  if (m_eKind == Kind::kReadersFirst) {
    CheckLockCall(pthread_rwlock_unlock(&m_rwlock));
    return;
  }
  const std::uint32_t state = m_nState.exchange(0, std::memory_order_seq_cst);
  if ((state & kSleepers) != 0) {
    futex::Wake(&m_nState, INT32_MAX);
  }
}

void CReadWriteLockUtil::Register() {
  static const bool s_bForkHandlers =
      pthread_atfork(TakeAllForFork, ReleaseAllInParent, ResetAllInChild) == 0;
  if (!s_bForkHandlers) {
    AbortOnFailedLockCall();
  }
  CheckLockCall(pthread_mutex_lock(&g_registryMutex));
  m_pNext = g_pFirstRegistered;
  if (m_pNext != nullptr) {
    m_pNext->m_pPrev = this;
  }
  g_pFirstRegistered = this;
  CheckLockCall(pthread_mutex_unlock(&g_registryMutex));
}

void CReadWriteLockUtil::Unregister() {
  CheckLockCall(pthread_mutex_lock(&g_registryMutex));
  (m_pPrev != nullptr ? m_pPrev->m_pNext : g_pFirstRegistered) = m_pNext;
  if (m_pNext != nullptr) {
    m_pNext->m_pPrev = m_pPrev;
  }
  CheckLockCall(pthread_mutex_unlock(&g_registryMutex));
}

void CReadWriteLockUtil::TakeAllForFork() {
  CheckLockCall(pthread_mutex_lock(&g_registryMutex));
  for (CReadWriteLockUtil* lock = g_pFirstRegistered; lock != nullptr; lock = lock->m_pNext) {
    lock->WriteLock();
  }
}

void CReadWriteLockUtil::ReleaseAllInParent() {
  for (CReadWriteLockUtil* lock = g_pFirstRegistered; lock != nullptr; lock = lock->m_pNext) {
    lock->WriteUnlock();
  }
  CheckLockCall(pthread_mutex_unlock(&g_registryMutex));
}

void CReadWriteLockUtil::ResetAllInChild() {
  // The child's only thread is the forking one, which held every lock
  // exclusively: no reader is inside, though a reader of the parent that was
  // backing out may have left its count in a slot.
  for (CReadWriteLockUtil* lock = g_pFirstRegistered; lock != nullptr; lock = lock->m_pNext) {
    for (CReaderSlot& slot : lock->m_slots) {
      slot.m_nInside.store(0, std::memory_order_relaxed);
    }
    lock->m_nDrainSeq.store(0, std::memory_order_relaxed);
    lock->m_nState.store(0, std::memory_order_release);
  }
  // Only the forking thread's slot stays claimed.
  const unsigned slotPlusOne = t_nSlotPlusOne;
  g_nClaimedSlots.store(slotPlusOne != 0 && slotPlusOne <= kSharedSlot
                            ? std::uint64_t{1} << (slotPlusOne - 1)
                            : 0,
                        std::memory_order_relaxed);
  CheckLockCall(pthread_mutex_unlock(&g_registryMutex));
}

}  // namespace zaq
