// SPDX-License-Identifier: Apache-2.0
// The process's online records, which the fork() handlers walk: every
// COnlineRecordState is registered from its construction to its
// destruction, and a fork claims each one's mutexes (in the order of
// fork/ForkHandlers.h) under the registry's mutex.

#ifndef OVREL_SRC_FORK_RECORD_REGISTRY_H_
#define OVREL_SRC_FORK_RECORD_REGISTRY_H_

namespace ovrel::detail {

class COnlineRecordState;

// Adds state to the registry, registering the fork() handlers first when
// that has not happened yet. Throws std::bad_alloc when they cannot be
// registered (nothing is added then). Any thread.
void RegisterRecord(COnlineRecordState* state);

// Removes state, which RegisterRecord added. Any thread.
void UnregisterRecord(COnlineRecordState* state);

// The records' part of the handlers: claims every record's mutexes; gives
// them back in the parent; in the child, drops each record's publisher and
// keeping, then gives them back.
void ClaimRecordsForFork();
void ReleaseRecordsInParent();
void ReleaseRecordsInChild();

}  // namespace ovrel::detail

#endif  // OVREL_SRC_FORK_RECORD_REGISTRY_H_
