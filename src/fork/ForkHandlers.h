// SPDX-License-Identifier: Apache-2.0
// The library's fork() handlers: before a fork every mutex of the library
// that a thread may hold is claimed, so that the child, whose only thread
// is the forking one, finds none held and no guarded state half written;
// after it, parent and child give the claims back.
//
// Registered when the library is loaded: libzaqUtil, which it needs, was
// loaded (and registered its own handlers) before, and a host's main
// registers its handlers after. Prepare handlers run in the reverse order
// of registration, so a fork claims, in this order:
//   1. the host's own handlers' locks;
//   2. this library's (ClaimLibraryForFork):
//      a. every record, under the record registry's mutex
//         (fork/RecordRegistry.h): m_roleMutex,
//         m_keepMutex, m_applyMutex, m_followMutex (OnlineRecordState.h);
//      b. every mutex group given to ClaimAcrossFork, in the order of
//         registration, under the group registry's mutex: the store's
//         m_identityIpWriteMutex then m_mutex, the cache's m_mutex;
//   3. libzaqUtil's read-write locks (ReadWriteLockUtil.cpp).
// Parent and child handlers run in registration order, giving back 3, 2, 1.
//
// Why no claim waits for ever: a thread that holds one of the mutexes of 2
// runs library code only, which takes no lock of 1 or 3, no mutex claimed
// before its own (2a before 2b, and in each record or group the order
// above) and writes no log line, so it waits for nothing the forking thread
// holds; the claim waits at most for one file write (the kept table, the
// identity-IP file) or one view being made. The host's locks come first,
// so a host thread that calls the library while it holds one finishes that
// call before its lock is claimed. The read-write locks never wait for
// readers (their own rule), and a thread holding one of their writers
// takes no mutex of 2.

#ifndef OVREL_SRC_FORK_FORK_HANDLERS_H_
#define OVREL_SRC_FORK_FORK_HANDLERS_H_

#include "zaq/Locks.h"

namespace ovrel::detail {

// Registers the handlers once (at load; again at the first record or group
// when that failed). False when pthread_atfork failed. Any thread.
bool EnsureForkHandlers();

// Claims first, then second (when not null), before every fork() from now
// on, and gives both back in parent and child, until
// StopClaimingAcrossFork(owner). Each mutex must be held only by library
// code that keeps the rule above; owner names the group and must be
// unique. Throws only std::bad_alloc, also when the handlers could not be
// registered (nothing is claimed then). Any thread.
void ClaimAcrossFork(const void* owner, zaq::CMutexUtil* first, zaq::CMutexUtil* second = nullptr);

// Ends the claims that ClaimAcrossFork(owner) made; nothing when there are
// none. Any thread.
void StopClaimingAcrossFork(const void* owner);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_FORK_FORK_HANDLERS_H_
