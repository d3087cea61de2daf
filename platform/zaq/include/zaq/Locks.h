// Locks and scoped guards. The locks are neither copyable nor movable.
// Taking and releasing are inline (one pthread call each, no call into this
// library); a failed lock call ends the process through
// AbortOnFailedLockCall.

#ifndef ZAQ_LOCKS_H_
#define ZAQ_LOCKS_H_

#include <pthread.h>

#include "zaq/ZaqExport.h"

namespace zaq {

// Ends the process with abort(). A lock call fails only on misuse (deadlock
// detected, not the owner) or on a corrupted lock; going on would break the
// guarantee the lock gives.
[[noreturn]] ZAQ_API void AbortOnFailedLockCall();

// Passes rc, the result of a pthread lock call, or ends the process on a
// failure.
inline void CheckLockCall(int rc) {
  if (__builtin_expect(rc != 0, 0)) AbortOnFailedLockCall();
}

// A plain, non-recursive mutex.
class ZAQ_API CMutexUtil {
 public:
  CMutexUtil();
  ~CMutexUtil();
  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;

  void Lock() { CheckLockCall(pthread_mutex_lock(&m_mutex)); }
  void Unlock() { CheckLockCall(pthread_mutex_unlock(&m_mutex)); }

 private:
  pthread_mutex_t m_mutex;
};

// Locks the mutex when built, unlocks it when destroyed.
class ZAQ_API CMutexLockUtil {
 public:
  explicit CMutexLockUtil(CMutexUtil* mutex) : m_pMutex(mutex) { m_pMutex->Lock(); }
  ~CMutexLockUtil() { m_pMutex->Unlock(); }
  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

 private:
  CMutexUtil* const m_pMutex;
};

// A read-write lock that prefers writers: once a writer waits, new readers
// wait behind it, so a constant stream of readers cannot starve writers.
// A thread must not take the shared side twice (a waiting writer would then
// block it behind itself).
class ZAQ_API CReadWriteLockUtil {
 public:
  CReadWriteLockUtil();
  ~CReadWriteLockUtil();
  CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
  CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

  void ReadLock() { CheckLockCall(pthread_rwlock_rdlock(&m_rwlock)); }
  void WriteLock() { CheckLockCall(pthread_rwlock_wrlock(&m_rwlock)); }
  void Unlock() { CheckLockCall(pthread_rwlock_unlock(&m_rwlock)); }

 private:
  pthread_rwlock_t m_rwlock;
};

// Takes the shared side when built, releases it when destroyed.
class ZAQ_API CReadLockUtil {
 public:
  explicit CReadLockUtil(CReadWriteLockUtil* lock) : m_pLock(lock) { m_pLock->ReadLock(); }
  ~CReadLockUtil() { m_pLock->Unlock(); }
  CReadLockUtil(const CReadLockUtil&) = delete;
  CReadLockUtil& operator=(const CReadLockUtil&) = delete;

 private:
  CReadWriteLockUtil* const m_pLock;
};

// Takes the exclusive side when built, releases it when destroyed.
class ZAQ_API CWriteLockUtil {
 public:
  explicit CWriteLockUtil(CReadWriteLockUtil* lock) : m_pLock(lock) { m_pLock->WriteLock(); }
  ~CWriteLockUtil() { m_pLock->Unlock(); }
  CWriteLockUtil(const CWriteLockUtil&) = delete;
  CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

 private:
  CReadWriteLockUtil* const m_pLock;
};

}  // namespace zaq

#endif  // ZAQ_LOCKS_H_
