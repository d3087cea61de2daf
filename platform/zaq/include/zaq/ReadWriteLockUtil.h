// SPDX-License-Identifier: Apache-2.0
// CReadWriteLockUtil: a read-write lock for data that many threads read and
// few change, with the scoped guards CSharedLockUtil and CReadLockUtil
// (shared side) and CWriteLockUtil (exclusive side).

#ifndef ZAQ_READ_WRITE_LOCK_UTIL_H_
#define ZAQ_READ_WRITE_LOCK_UTIL_H_

#include <cstddef>

#include "zaq/ThreadAnnotations.h"
#include "zaq/ZaqExport.h"

namespace zaq {

namespace detail {
class CReadersFirstLock;
class CWritersFirstLock;
}  // namespace detail

// How a lock orders new readers against a writer that waits.
enum class ZaqReadWriteLockKind : int {
  // Writers first: once a writer waits, new readers wait behind it, so a
  // steady stream of readers cannot starve writers. Readers touch only a
  // cache line of their own on the common path, so readers on different
  // processors do not slow each other down. A thread must never take the
  // shared side while it holds it (a waiting writer would block it behind
  // itself), nor call fork() while it holds this lock.
  kWritersFirst = 0,
  // Readers first: a reader waits only while a writer holds the lock, never
  // for one that merely waits. The shared side may be taken again by a
  // thread that holds it, or by a thread that a holder waits for. A writer
  // waits while shared holds keep overlapping. A thread may call fork()
  // while it holds the shared side (in a notification, say): the child's
  // lock keeps that thread's own shared holds, which it releases as usual,
  // and none of the other threads'. (Holding more than 16 readers-first
  // locks at once at the fork keeps the parent's counts in the child
  // instead.) It must not call fork() while it holds the exclusive side.
  kReadersFirst = 1,
};

// Neither copyable nor movable. Any thread. The object is small; the
// algorithm's state is allocated at construction (about 4 KiB for a
// writers-first lock, one cache line for a readers-first one), which
// throws std::bad_alloc when memory runs out. Taking and releasing never
// allocate (but glibc may, for a thread's first use of this library's
// thread-local data, when the library was loaded by dlopen and that data
// found no room in the static TLS block) and cannot fail: a system call of
// the lock that fails
// (corruption, or no fork handler could be registered, at load or at the
// first construction)
// ends the process, as for CMutexUtil. Misuse (releasing a side not held)
// is undefined.
//
// fork(): handlers registered when the library is loaded let a child forked
// while other threads hold or wait for locks of either kind use every lock
// at once: the fork waits only while a writer is inside some lock, never
// for readers, so it imposes no lock order, and the child starts each lock
// with no holder but the forking thread's own shared holds of a
// readers-first lock (see the kinds). A writer is never inside at the
// fork, so the guarded data is whole in the child.
class ZAQ_CAPABILITY("mutex") ZAQ_API CReadWriteLockUtil {
 public:
  // Reader slots of the writers-first kind, shared by every lock of the
  // process; threads beyond them share one more.
  static constexpr std::size_t kReaderSlots = 64;

  explicit CReadWriteLockUtil(ZaqReadWriteLockKind kind = ZaqReadWriteLockKind::kWritersFirst);
  // The lock must be free.
  ~CReadWriteLockUtil();
  CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
  CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

  // Takes and releases the shared side.
  void ReadLock() ZAQ_ACQUIRE_SHARED();
  void ReadUnlock() ZAQ_RELEASE_SHARED();
  // Takes the shared side as ReadLock does and answers its hold, which
  // ReadUnlock(hold) takes to release it without looking the calling
  // thread's reader slot up again. A hold is for one release, by the thread
  // that took it (a fork() child's thread for a readers-first lock too).
  unsigned ReadLockHold() ZAQ_ACQUIRE_SHARED();
  void ReadUnlock(unsigned hold) ZAQ_RELEASE_SHARED();
  // Takes and releases the exclusive side.
  void WriteLock() ZAQ_ACQUIRE();
  void WriteUnlock() ZAQ_RELEASE();

 private:
  // Registers the fork() handlers once; false when pthread_atfork failed.
  // Run when the library is loaded, before a host's main can register
  // handlers of its own, so that the prepare handler runs after the host's
  // (handlers registered later prepare first); and by the first lock when
  // that registration failed. Priority 200: in a binary that links the
  // library's objects, before the initialisers of modules built on it,
  // which register their own handlers at 201 and later.
  ZAQ_LOCAL static bool EnsureForkHandlers();
  __attribute__((constructor(200))) ZAQ_LOCAL static void RegisterForkHandlersAtLoad();
  // Links the lock into the process's list, which the fork() handlers
  // walk, and takes it out.
  ZAQ_LOCAL void Register();
  ZAQ_LOCAL void Unregister();
  // Claims or gives back this lock's fork claim, resets it in the child
  // (the algorithm of its kind).
  ZAQ_LOCAL bool TryClaimForFork();
  ZAQ_LOCAL void ReleaseForkClaim();
  ZAQ_LOCAL void ResetInChild();
  // fork() handlers: before the fork every lock is claimed (no writer is
  // inside, readers may be), backing off while one is busy; afterwards the
  // parent gives the claims back and the child starts every lock afresh.
  // (A lock set the analysis cannot follow.)
  ZAQ_LOCAL static void ClaimAllForFork() ZAQ_NO_THREAD_SAFETY_ANALYSIS;
  ZAQ_LOCAL static void ReleaseAllInParent() ZAQ_NO_THREAD_SAFETY_ANALYSIS;
  ZAQ_LOCAL static void ResetAllInChild() ZAQ_NO_THREAD_SAFETY_ANALYSIS;

  // The algorithm, owned; exactly one is set, by the kind.
  detail::CWritersFirstLock* const m_pWritersFirst;
  detail::CReadersFirstLock* const m_pReadersFirst;
  // The process's locks, for fork().
  CReadWriteLockUtil* m_pPrev = nullptr;
  CReadWriteLockUtil* m_pNext = nullptr;
};

// Takes the shared side when built, releases it when destroyed.
class ZAQ_SCOPED_CAPABILITY ZAQ_API CReadLockUtil {
 public:
  explicit CReadLockUtil(CReadWriteLockUtil* lock) ZAQ_ACQUIRE_SHARED(lock) : m_pLock(lock) {
    m_pLock->ReadLock();
  }
  ~CReadLockUtil() ZAQ_RELEASE() { m_pLock->ReadUnlock(); }
  CReadLockUtil(const CReadLockUtil&) = delete;
  CReadLockUtil& operator=(const CReadLockUtil&) = delete;

 private:
  CReadWriteLockUtil* const m_pLock;
};

// Takes the shared side when built, releases it when destroyed, as
// CReadLockUtil does, and carries the lock's hold in between, so that the
// pair looks the calling thread's reader slot up once: the guard for code
// built against this release (CReadLockUtil keeps the layout that code
// built against earlier ones has).
class ZAQ_SCOPED_CAPABILITY ZAQ_API CSharedLockUtil {
 public:
  explicit CSharedLockUtil(CReadWriteLockUtil* lock) ZAQ_ACQUIRE_SHARED(lock)
      : m_pLock(lock), m_nHold(lock->ReadLockHold()) {}
  ~CSharedLockUtil() ZAQ_RELEASE() { m_pLock->ReadUnlock(m_nHold); }
  CSharedLockUtil(const CSharedLockUtil&) = delete;
  CSharedLockUtil& operator=(const CSharedLockUtil&) = delete;

 private:
  CReadWriteLockUtil* const m_pLock;
  const unsigned m_nHold;
};

// Takes the exclusive side when built, releases it when destroyed.
class ZAQ_SCOPED_CAPABILITY ZAQ_API CWriteLockUtil {
 public:
  explicit CWriteLockUtil(CReadWriteLockUtil* lock) ZAQ_ACQUIRE(lock) : m_pLock(lock) {
    m_pLock->WriteLock();
  }
  ~CWriteLockUtil() ZAQ_RELEASE() { m_pLock->WriteUnlock(); }
  CWriteLockUtil(const CWriteLockUtil&) = delete;
  CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

 private:
  CReadWriteLockUtil* const m_pLock;
};

}  // namespace zaq

#endif  // ZAQ_READ_WRITE_LOCK_UTIL_H_
