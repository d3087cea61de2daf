// SPDX-License-Identifier: Apache-2.0
// The publisher of a record's live view (layout in SettingsViewFormat.h,
// reader in OnlineSettingsView.h).
//
// The tree's directory "<run dir>/<tree>" is made root-owned 0755 (owned
// by the effective user when not root) and must be on tmpfs; the view is
// built in a temporary, mode 0644, and renamed into place. The publisher
// holds flock(LOCK_EX) on its view for its whole life: that lock says "this
// tree is published", and a view whose lock can be taken belongs to a
// publisher that is gone.

#ifndef OVREL_SRC_LIVE_SETTINGS_PUBLISHER_H_
#define OVREL_SRC_LIVE_SETTINGS_PUBLISHER_H_

#include <memory>
#include <string>

#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"

namespace ovrel::detail {

struct CViewFile;

// One publication: the record's values and, for an apply, what it did with
// each key. The publisher derives from it both notes the view keeps of
// each setting (its last outcome and the generation it changed at).
struct CPublishedTable {
  long m_values[ovrel::kOnlineSettingCount];  // settings-table order
  // What the apply did with each setting's key (its report's outcome,
  // settings-table order); read only when m_bIsApply.
  ovrel::EOnlineKeyOutcome m_keyOutcomes[ovrel::kOnlineSettingCount];
  long m_nGeneration;  // the record's generation after the apply
  // False for a publication that is no apply (the first one): apply count,
  // time, outcomes and changed generations stay as they are.
  bool m_bIsApply;
};

class CSettingsPublisher {
 public:
  // Creates "<TreeRunDir()>/settings" showing current and takes the tree's
  // publisher lock; a view left by a publisher that is gone (its lock
  // free, even while its pid runs on after an execve) is replaced. Null
  // with a reason (when reason is not null) when the directory or file
  // cannot be made safely, is not on tmpfs, has no room for the view (the
  // reason ends "No space left on device"; nothing is left behind), another
  // live process publishes for the tree ("settings of this tree are
  // published by process N"), or another successor is replacing a gone
  // publisher's view ("another process is taking over the settings of this
  // tree"). Any thread.
  static std::unique_ptr<CSettingsPublisher> Start(const CPublishedTable& current,
                                                   std::string* reason);

  // Marks the view stopped, wakes its waiters, unmaps it and releases the
  // lock. The file stays; readers see the publisher gone.
  ~CSettingsPublisher();
  CSettingsPublisher(const CSettingsPublisher&) = delete;
  CSettingsPublisher& operator=(const CSettingsPublisher&) = delete;

  // Stores table into the copy that is not current, flips the index, bumps
  // the futex word and wakes every waiter: one system call (FUTEX_WAKE).
  // For an apply, also: each setting's notes (NoteSetting in
  // SettingsPublisher.cpp), apply count + 1, time = now (CLOCK_REALTIME). Callers serialise calls.
  // Never fails, never allocates; does nothing after AbandonAfterFork.
  void Publish(const CPublishedTable& table);

  // For a child of fork(): closes the inherited descriptor (without
  // unlocking, which would release the parent's lock) and unmaps the view,
  // so that the child neither writes the parent's view nor keeps the
  // tree's lock once the parent is gone. Publish does nothing afterwards.
  void AbandonAfterFork();

 private:
  CSettingsPublisher(int fd, CViewFile* view);

  int m_fd;            // the locked view, open read-write
  CViewFile* m_pView;  // its shared read-write mapping; null once abandoned
};

}  // namespace ovrel::detail

#endif  // OVREL_SRC_LIVE_SETTINGS_PUBLISHER_H_
