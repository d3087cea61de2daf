// SPDX-License-Identifier: Apache-2.0
// The publisher of a record's live view (layout in SettingsViewFormat.h,
// reader in OnlineSettingsView.h).
//
// The tree's directory "<run dir>/<tree>" is made root-owned 0755 (owned
// by the effective user when not root) and must be on tmpfs; the view is
// built in a temporary, mode 0644, and renamed into place. The publisher
// holds flock(LOCK_EX) on the tree's lock file (kSettingsLockFileName,
// 0600, of the effective user) for its whole life: that lock says "this
// tree is published", and only root and that user can open the file. The
// view, which every user may read, carries no lock.

#ifndef OVREL_SRC_LIVE_SETTINGS_PUBLISHER_H_
#define OVREL_SRC_LIVE_SETTINGS_PUBLISHER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"

namespace ovrel::detail {

struct CViewFile;

// One publication: the record's values and, for an apply, what it did with
// each key. The publisher derives from it both notes the view keeps of
// each setting (its last outcome and the generation it changed at).
struct CPublishedTable {
  long m_values[ovrel::kOnlineSettingCount];  // settings-table order
  // The values before the apply (settings-table order), for the history;
  // read only when m_bIsApply.
  long m_oldValues[ovrel::kOnlineSettingCount];
  // What the apply did with each setting's key (its report's outcome,
  // settings-table order); read only when m_bIsApply.
  ovrel::EOnlineKeyOutcome m_keyOutcomes[ovrel::kOnlineSettingCount];
  long m_nGeneration;  // the record's generation after the apply
  // The publication's revision, stamped by the record: greater than every
  // revision published on this host before (the first publication of a
  // publisher included), one more than the publisher's previous one.
  long m_nRevision;
  // False for a publication that is no apply (the first one): apply count,
  // time, outcomes and changed generations stay as they are.
  bool m_bIsApply;
};

// What a successor finds of its predecessor's view (read before its own
// view replaces it).
struct CLeftoverView {
  // A whole current table of this boot was found (a view of another boot,
  // or none, leaves every field below as it is here).
  bool m_bThisBoot = false;
  long m_nRevision = 0;  // its revision
  long m_nGeneration = 0;
  long m_values[ovrel::kOnlineSettingCount] = {};  // settings-table order
  bool m_inView[ovrel::kOnlineSettingCount] = {};  // false: the view lacks the key
  // The ring's entries of this boot, oldest first (mapped by key), as
  // ReadHistory gives them; Start copies them into the successor's ring.
  std::vector<ovrel::COnlineHistoryEntry> m_history;
};

// Reads the tree's current view without publishing, for the record to
// choose its base revision and what to resume from before Start. True with
// out filled (m_bThisBoot false for a view of another boot); false with a
// reason when there is no view or it cannot be read (out then as
// constructed). Any thread; allocates out's history.
bool ReadLeftoverView(CLeftoverView* out, std::string* reason);

// ReadLeftoverView on the open view fd (one of root or this user; the
// caller checked that): what Start reads of the view it replaces.
bool ReadLeftoverFrom(int fd, CLeftoverView* out, std::string* reason);

class CSettingsPublisher {
 public:
  // Takes the tree's lock and creates "<TreeRunDir()>/settings" showing
  // current; a view left by a publisher that is gone (the lock free, even
  // while its pid runs on after an execve) is marked stopped and replaced.
  // Null with a reason (when reason is not null) when the directory, the
  // lock file (a link, another owner, a second name, no regular file: the
  // reason names it) or the view cannot be made safely, the directory is
  // not on tmpfs, has no room for the view (the
  // reason ends "No space left on device"; nothing is left behind), another
  // live process publishes for the tree ("settings of this tree are
  // published by process N"), or another successor is replacing a gone
  // publisher's view ("another process is taking over the settings of this
  // tree"). Any thread.
  //
  // Before it replaces a leftover view, Start reads it (as
  // ReadLeftoverView): leftoverOut, when not null, gets what it found (as
  // constructed when nothing), and the entries of this boot of its ring
  // are carried into the new ring, older than current's revision, so that
  // the history reads on across the restart. current is the first
  // publication (its revision set by the caller).
  static std::unique_ptr<CSettingsPublisher> Start(const CPublishedTable& current,
                                                   CLeftoverView* leftoverOut, std::string* reason);
  static std::unique_ptr<CSettingsPublisher> Start(const CPublishedTable& current,
                                                   std::string* reason) {
    return Start(current, nullptr, reason);
  }

  // Marks the view stopped, wakes its waiters, unmaps it and releases the
  // tree's lock. The file stays; readers see the publisher gone.
  ~CSettingsPublisher();
  CSettingsPublisher(const CSettingsPublisher&) = delete;
  CSettingsPublisher& operator=(const CSettingsPublisher&) = delete;

  // Writes table's ring entry, stores table into the copy that is not
  // current, flips the index and bumps the futex word (the order in
  // SettingsViewFormat.h); then, only when followers sleep on the word,
  // wakes a few of them (one FUTEX_WAKE; the woken wake the others). For an
  // apply, also: each setting's notes (NoteSetting in SettingsPublisher.cpp),
  // apply count + 1, the rejected values counted, time = now
  // (CLOCK_REALTIME). Callers serialise calls.
  // Never fails, never allocates; does nothing after AbandonAfterFork.
  void Publish(const CPublishedTable& table);

  // Stores run (an EViewSafeModeRun) into the view's safe-mode word, for
  // readers (COnlineSettingsView::ReadSafeModeRun). Callers serialise it
  // with Publish. Never fails; does nothing after AbandonAfterFork.
  void SetSafeModeRun(std::uint32_t run);

  // For a child of fork(): closes the inherited lock descriptor (without
  // unlocking, which would release the parent's lock) and unmaps the view,
  // so that the child neither writes the parent's view nor keeps the
  // tree's lock once the parent is gone. Publish does nothing afterwards.
  void AbandonAfterFork();

 private:
  CSettingsPublisher(int lockFd, CViewFile* view);

  int m_nLockFd;       // the tree's lock file, locked LOCK_EX
  CViewFile* m_pView;  // its shared read-write mapping; null once abandoned
};

}  // namespace ovrel::detail

#endif  // OVREL_SRC_LIVE_SETTINGS_PUBLISHER_H_
