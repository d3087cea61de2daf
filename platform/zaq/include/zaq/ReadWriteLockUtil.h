// SPDX-License-Identifier: Apache-2.0
// CReadWriteLockUtil: a read-write lock for data that many threads read and
// few change, with the scoped guards CReadLockUtil (shared side) and
// CWriteLockUtil (exclusive side).

#ifndef ZAQ_READ_WRITE_LOCK_UTIL_H_
#define ZAQ_READ_WRITE_LOCK_UTIL_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zaq/ThreadAnnotations.h"
#include "zaq/ZaqExport.h"

namespace zaq {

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
  // waits while shared holds keep overlapping.
  kReadersFirst = 1,
};

// Neither copyable nor movable. About 4 KiB per lock. Any thread; taking
// and releasing never allocate and cannot fail: a system call of the lock
// that fails (corruption, or no fork handler could be registered at
// construction) ends the process, as for CMutexUtil. Misuse (releasing a
// side not held) is undefined.
class ZAQ_CAPABILITY("mutex") ZAQ_API CReadWriteLockUtil {
 public:
  // Reader slots of a writers-first lock; threads beyond them share one more.
  static constexpr std::size_t kReaderSlots = 64;

  explicit CReadWriteLockUtil(ZaqReadWriteLockKind kind = ZaqReadWriteLockKind::kWritersFirst);
  // The lock must be free.
  ~CReadWriteLockUtil();
  CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
  CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

  // Takes and releases the shared side.
  void ReadLock() ZAQ_ACQUIRE_SHARED();
  void ReadUnlock() ZAQ_RELEASE_SHARED();
  // Takes and releases the exclusive side.
  void WriteLock() ZAQ_ACQUIRE();
  void WriteUnlock() ZAQ_RELEASE();

 private:
  struct alignas(64) CReaderSlot {
    std::atomic<std::uint64_t> m_nInside{0};
  };

  void WaitWhileWriter();
  // Sleeps while m_nState still holds state, which has kWriter set.
  void SleepWhileWriterInside(std::uint32_t state);
  void WaitUntilEmpty(CReaderSlot& slot);
  // Counts the calling thread out of slot index.
  void LeaveSlot(unsigned index);
  // Links a writers-first lock into the process's list, which fork()
  // handlers walk, and takes it out.
  void Register();
  void Unregister();
  // fork() handlers: before the fork every writers-first lock is taken
  // exclusively, so that no thread is inside one; afterwards the parent
  // releases them and the child, whose only thread is the forking one,
  // starts them afresh. (A lock set the analysis cannot follow.)
  static void TakeAllForFork() ZAQ_NO_THREAD_SAFETY_ANALYSIS;
  static void ReleaseAllInParent() ZAQ_NO_THREAD_SAFETY_ANALYSIS;
  static void ResetAllInChild() ZAQ_NO_THREAD_SAFETY_ANALYSIS;

  // Readers inside, one counter per slot and the last for every thread
  // without a slot of its own (writers-first).
  CReaderSlot m_slots[kReaderSlots + 1];
  // kWriter, kSleepers and kDrainSleeper bits (writers-first); the futex
  // word of threads that wait for the writer to leave.
  alignas(64) std::atomic<std::uint32_t> m_nState{0};
  // Bumped by a leaving reader when the writer sleeps until the readers
  // have left; the writer's futex word.
  std::atomic<std::uint32_t> m_nDrainSeq{0};
  const ZaqReadWriteLockKind m_eKind;
  // The readers-first lock.
  pthread_rwlock_t m_rwlock;
  // The process's writers-first locks, for fork().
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
