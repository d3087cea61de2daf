// SPDX-License-Identifier: Apache-2.0
// The state of a COnlineClientConf behind its one private pointer: the
// observers, the generation, the sequence counter and apply mutex that make
// applies whole, and the opt-in live-settings units (publisher, keeper,
// followed view).
//
// Locks, in the order they may be taken (clang checks the annotations):
//   m_roleMutex  decides the record's role: StartPublishing and
//                StartFollowing each check and take it in one step under
//                it, and the publisher's view is made, locked and stored
//                under it; held across making one view (file access, no
//                log line, no observer: a resume is applied before it is
//                taken), taking m_applyMutex and m_followMutex inside.
//   m_keepMutex  serialises the kept table's and the safe-mode file's
//                writes; held across one file write (for the safe-mode
//                file: its read, change and replacement), never with another
//                lock of the record but m_applyMutex for the assignment of
//                the quarantine's checksum.
//   m_applyMutex serialises the store half of applies and follows and the
//                publisher; held only for stores into the cells and the
//                view, never across a file access, a log line or an
//                observer.
//   m_followMutex guards whether the record follows and which view; held
//                for a few loads and stores only.
//   m_observerLock (readers first) guards the observer list.
// fork() claims every record's m_roleMutex, m_keepMutex, m_applyMutex and
// m_followMutex in that order (fork/ForkHandlers.h), so a child never
// starts with a half-stored table, a half-made view or a held mutex.

#ifndef OVREL_SRC_ONLINE_ONLINE_RECORD_STATE_H_
#define OVREL_SRC_ONLINE_ONLINE_RECORD_STATE_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AtomicInt64.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"
#include "live/SettingsPublisher.h"
#include "online/SequenceCounter.h"
#include "zaq/Locks.h"
#include "zaq/ReadWriteLockUtil.h"

namespace ovrel::detail {

class COnlineRecordState {
 public:
  COnlineRecordState();
  ~COnlineRecordState();
  COnlineRecordState(const COnlineRecordState&) = delete;
  COnlineRecordState& operator=(const COnlineRecordState&) = delete;

  zaq::CMutexUtil m_roleMutex ZAQ_ACQUIRED_BEFORE(m_keepMutex, m_applyMutex, m_followMutex);
  zaq::CMutexUtil m_keepMutex ZAQ_ACQUIRED_BEFORE(m_applyMutex);
  zaq::CMutexUtil m_applyMutex ZAQ_ACQUIRED_BEFORE(m_followMutex);
  zaq::CMutexUtil m_followMutex;

  // Readers first: a notification waits only for a registration change
  // that holds the lock, never for one that waits, so notifications nest
  // and overlap freely.
  zaq::CReadWriteLockUtil m_observerLock{zaq::ZaqReadWriteLockKind::kReadersFirst};
  // Registered observers in registration order, not owned.
  std::vector<IOnlineClientConfNotify*> m_vecNotify ZAQ_GUARDED_BY(m_observerLock);

  // Completed applies; lock-free reads.
  CAtomicInt64<long> m_nGeneration;
  // The revision of the table the record holds (GetRevision): its last
  // publication when publishing, the last table taken when following.
  // Stored under m_applyMutex with the generation; lock-free reads.
  std::atomic<long> m_nRevision{0};
  // Odd while an apply or a follow stores (changed only under
  // m_applyMutex), so GetSettings can tell a copy taken between two.
  CSequenceCounter m_applySeq;

  std::unique_ptr<CSettingsPublisher> m_pPublisher ZAQ_GUARDED_BY(m_applyMutex);
  // True once the host asked to keep the last applied table.
  std::atomic<bool> m_bKeeping{false};
  // The generation of the table last written to the kept file.
  long m_nKeptGeneration ZAQ_GUARDED_BY(m_keepMutex) = 0;
  // The highest revision StartPublishing found of the tree (the kept
  // table's, the leftover view's of this boot): a kept table below it was
  // put back after it was replaced, and is never restored.
  std::atomic<long> m_nSeenRevision{0};

  // Safe mode (RecordSafeMode.cpp): set by EnableSafeMode once its beacon
  // is written, under m_keepMutex, which also serialises every write of
  // the safe-mode file; dropped in the child of a fork(), which writes no
  // beacon.
  std::atomic<bool> m_bSafeMode{false};
  // The checksum of the quarantined table (empty: none), as the safe-mode
  // file holds it: an apply of that table is refused. Assigned under
  // m_keepMutex too, with the file write that records it; an apply compares
  // it under m_applyMutex alone, never waiting for a file write.
  std::string m_quarantineChecksum ZAQ_GUARDED_BY(m_applyMutex);
  // What the view says of the table the record runs on
  // (EViewSafeModeRun): 0, or the known-good table or the start values
  // that safe mode chose instead of a quarantined candidate; back to 0 when
  // another table applies.
  std::uint32_t m_nSafeRun ZAQ_GUARDED_BY(m_applyMutex) = 0;

  // Whether the record follows (StartFollowing until StopFollowing).
  bool m_bFollowing ZAQ_GUARDED_BY(m_followMutex) = false;
  // The view followed now: null while none was found, or after its
  // publisher was reported gone and no successor found yet.
  std::shared_ptr<ovrel::COnlineSettingsView> m_pFollowed ZAQ_GUARDED_BY(m_followMutex);
  // The file the view's name led to just before it was opened, and the
  // last file found to belong to no live publisher: a look for a publisher
  // opens only a file that is neither (0/0: none).
  dev_t m_nFollowedDevice ZAQ_GUARDED_BY(m_followMutex) = 0;
  ino_t m_nFollowedInode ZAQ_GUARDED_BY(m_followMutex) = 0;
  dev_t m_nPassedDevice ZAQ_GUARDED_BY(m_followMutex) = 0;
  ino_t m_nPassedInode ZAQ_GUARDED_BY(m_followMutex) = 0;
  long m_nFollowedPid ZAQ_GUARDED_BY(m_followMutex) = 0;
  // Set by StopFollowing (cleared by StartFollowing): a wait returns
  // kStopped. The word grows with each stop and wakes the wait's sleep
  // between two looks for a publisher.
  std::atomic<bool> m_bStopFollowing{false};
  std::atomic<std::uint32_t> m_nStopWord{0};

  // The process's records, for the fork() handlers.
  COnlineRecordState* m_pPrevRecord = nullptr;
  COnlineRecordState* m_pNextRecord = nullptr;
};

}  // namespace ovrel::detail

#endif  // OVREL_SRC_ONLINE_ONLINE_RECORD_STATE_H_
