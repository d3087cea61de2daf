// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>

#include "zaq/Locks.h"

namespace zaq {

void AbortOnFailedLockCall() { std::abort(); }

CMutexUtil::CMutexUtil() { CheckLockCall(pthread_mutex_init(&m_mutex, nullptr)); }
// No thread may still hold the mutex here: destroying a locked pthread mutex is undefined.
CMutexUtil::~CMutexUtil() { pthread_mutex_destroy(&m_mutex); }

}  // namespace zaq
