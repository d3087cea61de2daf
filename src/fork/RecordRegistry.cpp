// SPDX-License-Identifier: Apache-2.0
#include "fork/RecordRegistry.h"

#include <new>

#include "fork/ForkHandlers.h"
#include "online/OnlineRecordState.h"
#include "zaq/Locks.h"
#include "zaq/ThreadAnnotations.h"

namespace ovrel::detail {

namespace {

// Built on first use and never destroyed: a record may be built during
// static initialisation and destroyed during exit.
zaq::CMutexUtil& RecordRegistryMutex() {
  static zaq::CMutexUtil* const s_mutex = new zaq::CMutexUtil;
  return *s_mutex;
}
COnlineRecordState* g_pFirstRecord = nullptr;  // changed under RecordRegistryMutex()

}  // namespace

void RegisterRecord(COnlineRecordState* state) {
  if (!EnsureForkHandlers()) {
    throw std::bad_alloc();  // pthread_atfork fails for want of memory only
  }
  zaq::CMutexLockUtil guard(&RecordRegistryMutex());
  state->m_pNextRecord = g_pFirstRecord;
  if (g_pFirstRecord != nullptr) {
    g_pFirstRecord->m_pPrevRecord = state;
  }
  g_pFirstRecord = state;
}

void UnregisterRecord(COnlineRecordState* state) {
  zaq::CMutexLockUtil guard(&RecordRegistryMutex());
  (state->m_pPrevRecord != nullptr ? state->m_pPrevRecord->m_pNextRecord : g_pFirstRecord) =
      state->m_pNextRecord;
  if (state->m_pNextRecord != nullptr) {
    state->m_pNextRecord->m_pPrevRecord = state->m_pPrevRecord;
  }
}

// Before a fork every record's mutexes are claimed (the order and why it
// cannot deadlock: fork/ForkHandlers.h), so that no table is half stored
// (the sequence counter is even), no view half made and no mutex held by a
// thread the child will not have; parent and child release them.
void ClaimRecordsForFork() ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  RecordRegistryMutex().Lock();
  for (COnlineRecordState* state = g_pFirstRecord; state != nullptr; state = state->m_pNextRecord) {
    state->m_roleMutex.Lock();
    state->m_keepMutex.Lock();
    state->m_applyMutex.Lock();
    state->m_followMutex.Lock();
  }
}

void ReleaseRecordsInParent() ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  for (COnlineRecordState* state = g_pFirstRecord; state != nullptr; state = state->m_pNextRecord) {
    state->m_followMutex.Unlock();
    state->m_applyMutex.Unlock();
    state->m_keepMutex.Unlock();
    state->m_roleMutex.Unlock();
  }
  RecordRegistryMutex().Unlock();
}

// The child is not the publisher: it drops the publisher without touching
// the parent's view or lock (closing the descriptor it inherited), and
// keeps no table. A publisher is whole or absent here: it is made and
// stored under m_roleMutex, which the fork claimed.
void ReleaseRecordsInChild() ZAQ_NO_THREAD_SAFETY_ANALYSIS {
  for (COnlineRecordState* state = g_pFirstRecord; state != nullptr; state = state->m_pNextRecord) {
    if (state->m_pPublisher != nullptr) {
      state->m_pPublisher->AbandonAfterFork();
      state->m_pPublisher.reset();
    }
    state->m_bKeeping.store(false);
    state->m_bSafeMode.store(false);
  }
  ReleaseRecordsInParent();
}

}  // namespace ovrel::detail
