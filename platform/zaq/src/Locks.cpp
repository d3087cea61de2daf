#include <cstdlib>

#include "zaq/Locks.h"

namespace zaq {

void AbortOnFailedLockCall() { std::abort(); }

CMutexUtil::CMutexUtil() { CheckLockCall(pthread_mutex_init(&m_mutex, nullptr)); }
CMutexUtil::~CMutexUtil() { pthread_mutex_destroy(&m_mutex); }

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

}  // namespace zaq
