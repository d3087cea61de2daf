#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "zaq/ZaqUtil.h"

namespace zaq {
namespace {

// A lock call fails only on misuse (deadlock detected, not owner) or on a
// corrupted lock; going on would break the guarantee the lock gives.
void CheckLockCall(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

CMutexUtil::CMutexUtil() { CheckLockCall(pthread_mutex_init(&m_mutex, nullptr)); }
CMutexUtil::~CMutexUtil() { pthread_mutex_destroy(&m_mutex); }
void CMutexUtil::Lock() { CheckLockCall(pthread_mutex_lock(&m_mutex)); }
void CMutexUtil::Unlock() { CheckLockCall(pthread_mutex_unlock(&m_mutex)); }

CMutexLockUtil::CMutexLockUtil(CMutexUtil* mutex) : m_pMutex(mutex) { m_pMutex->Lock(); }
CMutexLockUtil::~CMutexLockUtil() { m_pMutex->Unlock(); }

CReadWriteLockUtil::CReadWriteLockUtil() {
  pthread_rwlockattr_t attr;
  CheckLockCall(pthread_rwlockattr_init(&attr));
  // glibc's default prefers readers and lets a steady stream of them starve
  // writers; this kind queues new readers behind a waiting writer.
  CheckLockCall(pthread_rwlockattr_setkind_np(
      &attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  CheckLockCall(pthread_rwlock_init(&m_rwlock, &attr));
  pthread_rwlockattr_destroy(&attr);
}
CReadWriteLockUtil::~CReadWriteLockUtil() { pthread_rwlock_destroy(&m_rwlock); }
void CReadWriteLockUtil::ReadLock() { CheckLockCall(pthread_rwlock_rdlock(&m_rwlock)); }
void CReadWriteLockUtil::WriteLock() { CheckLockCall(pthread_rwlock_wrlock(&m_rwlock)); }
void CReadWriteLockUtil::Unlock() { CheckLockCall(pthread_rwlock_unlock(&m_rwlock)); }

CReadLockUtil::CReadLockUtil(CReadWriteLockUtil* lock) : m_pLock(lock) { m_pLock->ReadLock(); }
CReadLockUtil::~CReadLockUtil() { m_pLock->Unlock(); }

CWriteLockUtil::CWriteLockUtil(CReadWriteLockUtil* lock) : m_pLock(lock) { m_pLock->WriteLock(); }
CWriteLockUtil::~CWriteLockUtil() { m_pLock->Unlock(); }

void CSleepUtil::SleepToLimitCpu() {
  // A signal ends nanosleep early; sleep the rest. Any other error (none is
  // possible with these arguments) ends the pause rather than spinning.
  timespec pause{0, 1000000};
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

}  // namespace zaq
