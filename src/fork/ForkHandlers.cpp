// SPDX-License-Identifier: Apache-2.0
#include "fork/ForkHandlers.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <new>

#include "fork/RecordRegistry.h"
#include "zaq/Locks.h"
#include "zaq/ThreadAnnotations.h"

namespace ovrel::detail {
namespace {

// One group of ClaimAcrossFork. Kept outside its owner, whose layout is
// public ABI.
struct CClaimGroup {
  const void* m_pOwner;
  zaq::CMutexUtil* m_pFirst;
  zaq::CMutexUtil* m_pSecond;
  CClaimGroup* m_pPrev;
  CClaimGroup* m_pNext;
};

// The groups, oldest first. Built on first use (a store may be built
// during static initialisation) and never destroyed (one may be destroyed
// during exit).
struct CGroupRegistry {
  zaq::CMutexUtil m_mutex;
  CClaimGroup* m_pFirst ZAQ_GUARDED_BY(m_mutex) = nullptr;
  CClaimGroup* m_pLast ZAQ_GUARDED_BY(m_mutex) = nullptr;
};

CGroupRegistry& Groups() {
  static CGroupRegistry* const s_registry = new CGroupRegistry;
  return *s_registry;
}

// The registry's mutex stays held from the claim to the release, so no
// group comes or goes in between.
void ClaimGroupsForFork() ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  CGroupRegistry& groups = Groups();
  groups.m_mutex.Lock();
  for (CClaimGroup* group = groups.m_pFirst; group != nullptr; group = group->m_pNext) {
    group->m_pFirst->Lock();
    if (group->m_pSecond != nullptr) group->m_pSecond->Lock();
  }
}

void ReleaseGroupsAfterFork() ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  CGroupRegistry& groups = Groups();
  for (CClaimGroup* group = groups.m_pLast; group != nullptr; group = group->m_pPrev) {
    if (group->m_pSecond != nullptr) group->m_pSecond->Unlock();
    group->m_pFirst->Unlock();
  }
  groups.m_mutex.Unlock();
}

void ClaimLibraryForFork() {
  ClaimRecordsForFork();
  ClaimGroupsForFork();
}

void ReleaseLibraryInParent() {
  ReleaseGroupsAfterFork();
  ReleaseRecordsInParent();
}

void ReleaseLibraryInChild() {
  ReleaseGroupsAfterFork();
  ReleaseRecordsInChild();
}

// At load, after libzaqUtil's initialisers (a dependency's run first; in a
// binary that links both libraries' objects, priority 201 comes after the
// read-write locks' 200) and before a host's main.
__attribute__((constructor(201))) void RegisterForkHandlersAtLoad() {
  Groups();
  // A failure here is met again at the first record or group, which then
  // throws std::bad_alloc.
  EnsureForkHandlers();
}

}  // namespace

bool EnsureForkHandlers() {
  static std::atomic<bool> s_bRegistered{false};
  if (s_bRegistered.load(std::memory_order_acquire)) {
    return true;
  }
  // No mutex a fork handler takes: glibc holds its handler list while the
  // handlers run, and pthread_atfork takes that list.
  static zaq::CMutexUtil* const s_pRegistering = new zaq::CMutexUtil;
  zaq::CMutexLockUtil guard(s_pRegistering);
  if (!s_bRegistered.load(std::memory_order_relaxed)) {
    if (pthread_atfork(ClaimLibraryForFork, ReleaseLibraryInParent, ReleaseLibraryInChild) != 0) {
      return false;
    }
    s_bRegistered.store(true, std::memory_order_release);
  }
  return true;
}

void ClaimAcrossFork(const void* owner, zaq::CMutexUtil* first, zaq::CMutexUtil* second) {
  if (!EnsureForkHandlers()) {
    throw std::bad_alloc();  // pthread_atfork fails for want of memory only
  }
  auto group = std::make_unique<CClaimGroup>(CClaimGroup{owner, first, second, nullptr, nullptr});
  CGroupRegistry& groups = Groups();
  zaq::CMutexLockUtil guard(&groups.m_mutex);
  group->m_pPrev = groups.m_pLast;
  (groups.m_pLast != nullptr ? groups.m_pLast->m_pNext : groups.m_pFirst) = group.get();
  groups.m_pLast = group.release();
}

void StopClaimingAcrossFork(const void* owner) {
  CClaimGroup* found = nullptr;
  {
    CGroupRegistry& groups = Groups();
    zaq::CMutexLockUtil guard(&groups.m_mutex);
    for (found = groups.m_pFirst; found != nullptr && found->m_pOwner != owner;
         found = found->m_pNext) {
    }
    if (found == nullptr) return;
    (found->m_pPrev != nullptr ? found->m_pPrev->m_pNext : groups.m_pFirst) = found->m_pNext;
    (found->m_pNext != nullptr ? found->m_pNext->m_pPrev : groups.m_pLast) = found->m_pPrev;
  }
  delete found;
}

}  // namespace ovrel::detail
