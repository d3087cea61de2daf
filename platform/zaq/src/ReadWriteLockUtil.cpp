// SPDX-License-Identifier: Apache-2.0
// CReadWriteLockUtil: the algorithm of each kind (WritersFirstLock.cpp,
// ReadersFirstLock.cpp; their memory-order arguments are in
// doc/design.md#locks) and the fork() handlers over every lock of the
// process.
//
// fork(). The handlers are registered when the library is loaded. Before
// the fork the handler claims every lock: a claim keeps
// writers out (and, for the writers-first kind, new readers) but never
// waits for readers, who may stay inside. When a writer holds or drains
// some lock for all of a short spin, the handler gives back the claims it
// made, leaves the list free, sleeps a little and starts again with that
// lock; so it never waits for a lock (beyond that bounded spin) while it
// holds another, and a thread that nests locks in any order, or waits for a
// lock while it holds one, never waits for the handler while the handler
// waits for it. The list's mutex stays held from the last,
// successful round to the end of the fork, so no lock comes or goes in
// between. Afterwards the parent gives every claim back; the child, whose
// only thread is the forking one, starts each lock without a holder but
// that thread's own shared holds of readers-first locks, and the reader
// slots free but that thread's.

#include "zaq/ReadWriteLockUtil.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Futex.h"
#include "ReadersFirstLock.h"
#include "WritersFirstLock.h"
#include "zaq/Locks.h"

namespace zaq {
namespace {

using Kind = ZaqReadWriteLockKind;

// The fork handler's sleep when a writer is inside some lock: from the
// first to the longest, doubling each round.
constexpr long kFirstBackoffNs = 1000;
constexpr long kLongestBackoffNs = 1000 * 1000;

// The process's locks, for the fork() handlers. Built on first use (a lock
// may be built during static initialisation) and never destroyed (a lock
// may be destroyed during exit).
struct CLockRegistry {
  CMutexUtil m_mutex;
  CReadWriteLockUtil* m_pFirst ZAQ_GUARDED_BY(m_mutex) = nullptr;
};

CLockRegistry& Registry() {
  static CLockRegistry* const s_registry = new CLockRegistry;
  return *s_registry;
}

void SleepNs(long ns) {
  std::atomic<std::uint32_t> nobodyWakes{0};
  futex::Wait(&nobodyWakes, 0, ns);
}

}  // namespace

CReadWriteLockUtil::CReadWriteLockUtil(ZaqReadWriteLockKind kind)
    : m_pWritersFirst(kind == Kind::kWritersFirst ? new detail::CWritersFirstLock() : nullptr),
      m_pReadersFirst(kind == Kind::kWritersFirst ? nullptr : new detail::CReadersFirstLock()) {
  Register();
}

CReadWriteLockUtil::~CReadWriteLockUtil() {
  Unregister();
  delete m_pWritersFirst;
  delete m_pReadersFirst;
}

void CReadWriteLockUtil::ReadLock() {
  if (m_pWritersFirst != nullptr) {
    m_pWritersFirst->ReadLock();
  } else {
    m_pReadersFirst->ReadLock();
  }
}

void CReadWriteLockUtil::ReadUnlock() {
  if (m_pWritersFirst != nullptr) {
    m_pWritersFirst->ReadUnlock();
  } else {
    m_pReadersFirst->ReadUnlock();
  }
}

unsigned CReadWriteLockUtil::ReadLockHold() {
  if (m_pWritersFirst != nullptr) {
    return m_pWritersFirst->ReadLock();
  }
  m_pReadersFirst->ReadLock();
  return 0;
}

void CReadWriteLockUtil::ReadUnlock(unsigned hold) {
  if (m_pWritersFirst != nullptr) {
    m_pWritersFirst->ReadUnlockSlot(hold);
  } else {
    m_pReadersFirst->ReadUnlock();
  }
}

void CReadWriteLockUtil::WriteLock() {
  if (m_pWritersFirst != nullptr) {
    m_pWritersFirst->WriteLock();
  } else {
    m_pReadersFirst->WriteLock();
  }
}

void CReadWriteLockUtil::WriteUnlock() {
  if (m_pWritersFirst != nullptr) {
    m_pWritersFirst->WriteUnlock();
  } else {
    m_pReadersFirst->WriteUnlock();
  }
}

bool CReadWriteLockUtil::TryClaimForFork() {
  return m_pWritersFirst != nullptr ? m_pWritersFirst->TryClaimForFork()
                                    : m_pReadersFirst->TryClaimForFork();
}

void CReadWriteLockUtil::ReleaseForkClaim() {
  if (m_pWritersFirst != nullptr) {
    m_pWritersFirst->ReleaseForkClaim();
  } else {
    m_pReadersFirst->ReleaseForkClaim();
  }
}

void CReadWriteLockUtil::ResetInChild() {
  if (m_pWritersFirst != nullptr) {
    m_pWritersFirst->ResetInChild();
  } else {
    m_pReadersFirst->ResetInChild();
  }
}

bool CReadWriteLockUtil::EnsureForkHandlers() {
  static std::atomic<bool> s_bRegistered{false};
  if (s_bRegistered.load(std::memory_order_acquire)) {
    return true;
  }
  // Never the registry's mutex: a fork's prepare handler takes that while
  // glibc holds its handler list, which pthread_atfork takes.
  static CMutexUtil* const s_pRegistering = new CMutexUtil;
  CMutexLockUtil guard(s_pRegistering);
  if (!s_bRegistered.load(std::memory_order_relaxed)) {
    if (pthread_atfork(ClaimAllForFork, ReleaseAllInParent, ResetAllInChild) != 0) {
      return false;
    }
    s_bRegistered.store(true, std::memory_order_release);
  }
  return true;
}

void CReadWriteLockUtil::RegisterForkHandlersAtLoad() {
  Registry();
  // A failure here is met again, and ends the process, at the first lock.
  EnsureForkHandlers();
}

void CReadWriteLockUtil::Register() {
  if (!EnsureForkHandlers()) {
    AbortOnFailedLockCall();
  }
  CLockRegistry& registry = Registry();
  CMutexLockUtil guard(&registry.m_mutex);
  m_pNext = registry.m_pFirst;
  if (m_pNext != nullptr) {
    m_pNext->m_pPrev = this;
  }
  registry.m_pFirst = this;
}

void CReadWriteLockUtil::Unregister() {
  CLockRegistry& registry = Registry();
  CMutexLockUtil guard(&registry.m_mutex);
  (m_pPrev != nullptr ? m_pPrev->m_pNext : registry.m_pFirst) = m_pNext;
  if (m_pNext != nullptr) {
    m_pNext->m_pPrev = m_pPrev;
  }
}

void CReadWriteLockUtil::ClaimAllForFork() {
  // The position of the lock that was busy last round, claimed first in the
  // next one while nothing else is claimed (a position, since the lock may
  // go while the list is free; a changed list only changes the order).
  std::size_t firstIndex = 0;
  for (long backoffNs = kFirstBackoffNs;; backoffNs = std::min(2 * backoffNs, kLongestBackoffNs)) {
    Registry().m_mutex.Lock();
    CReadWriteLockUtil* first = Registry().m_pFirst;
    for (std::size_t i = 0; i < firstIndex && first != nullptr && first->m_pNext != nullptr; ++i) {
      first = first->m_pNext;
    }
    if (first == nullptr) {
      return;  // no lock; the list stays locked until the fork is over
    }
    CReadWriteLockUtil* busy = first->TryClaimForFork() ? nullptr : first;
    std::size_t index = 0;
    for (CReadWriteLockUtil* lock = Registry().m_pFirst; busy == nullptr && lock != nullptr;
         lock = lock->m_pNext, ++index) {
      if (lock != first && !lock->TryClaimForFork()) {
        busy = lock;
        firstIndex = index;
      }
    }
    if (busy == nullptr) {
      return;  // the list stays locked until the fork is over
    }
    if (busy != first) {
      first->ReleaseForkClaim();
      for (CReadWriteLockUtil* lock = Registry().m_pFirst; lock != busy; lock = lock->m_pNext) {
        if (lock != first) lock->ReleaseForkClaim();
      }
    }
    Registry().m_mutex.Unlock();
    SleepNs(backoffNs);
  }
}

void CReadWriteLockUtil::ReleaseAllInParent() {
  for (CReadWriteLockUtil* lock = Registry().m_pFirst; lock != nullptr; lock = lock->m_pNext) {
    lock->ReleaseForkClaim();
  }
  Registry().m_mutex.Unlock();
}

void CReadWriteLockUtil::ResetAllInChild() {
  for (CReadWriteLockUtil* lock = Registry().m_pFirst; lock != nullptr; lock = lock->m_pNext) {
    lock->ResetInChild();
  }
  detail::ResetReaderSlotsInChild();
  Registry().m_mutex.Unlock();
}

}  // namespace zaq
