// SPDX-License-Identifier: Apache-2.0
// Locks and scoped guards: the mutex here, the read-write lock in
// zaq/ReadWriteLockUtil.h (included). The locks are neither copyable nor
// movable. Taking and releasing the mutex is inline (one pthread call each,
// no call into this library); a failed lock call ends the process through
// AbortOnFailedLockCall.

#ifndef ZAQ_LOCKS_H_
#define ZAQ_LOCKS_H_

#include <pthread.h>

#include "zaq/ReadWriteLockUtil.h"
#include "zaq/ThreadAnnotations.h"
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
class ZAQ_CAPABILITY("mutex") ZAQ_API CMutexUtil {
 public:
  CMutexUtil();
  ~CMutexUtil();
  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;

  void Lock() ZAQ_ACQUIRE() { CheckLockCall(pthread_mutex_lock(&m_mutex)); }
  void Unlock() ZAQ_RELEASE() { CheckLockCall(pthread_mutex_unlock(&m_mutex)); }

 private:
  pthread_mutex_t m_mutex;
};

// Locks the mutex when built, unlocks it when destroyed.
class ZAQ_SCOPED_CAPABILITY ZAQ_API CMutexLockUtil {
 public:
  explicit CMutexLockUtil(CMutexUtil* mutex) ZAQ_ACQUIRE(mutex) : m_pMutex(mutex) {
    m_pMutex->Lock();
  }
  ~CMutexLockUtil() ZAQ_RELEASE() { m_pMutex->Unlock(); }
  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

 private:
  CMutexUtil* const m_pMutex;
};

}  // namespace zaq

#endif  // ZAQ_LOCKS_H_
