// SPDX-License-Identifier: Apache-2.0
#include "live/SettingsPublisher.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "InstallLayout.h"
#include "Posix.h"
#include "Reason.h"
#include "live/SettingsViewFormat.h"
#include "live/ViewSupport.h"

namespace ovrel::detail {

namespace posix = zaq::posix;

namespace {

static_assert(kViewKeyCount == kOnlineSettingCount,
              "the view's key table has one slot for each row of the settings table");

// Replacing a view is retried when another process changes the directory
// between two steps; more attempts than that mean a fight, not a race.
constexpr int kStartAttempts = 8;
// A held tree lock is tried again this often, a millisecond apart: a
// reader's liveness check holds a shared lock for two system calls, a
// successor holds it from its start on. The current view's publisher is
// looked at from the third try on, so a reader's check does not pass for a
// live publisher.
constexpr int kLockTries = 20;
constexpr int kLockTriesBeforeLooking = 3;
constexpr timespec kLockPause = {0, 1000 * 1000};

bool OwnedSafely(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == posix::EffectiveUid();
}

// Opens (creating it 0755 when missing) the directory name of dirFd, which
// must be a directory of root or the effective user that neither group nor
// others may write. path names it in reasons.
bool OpenOwnDirectory(int dirFd, const std::string& name, const std::string& path, posix::CFd* out,
                      std::string* reason) {
  const posix::Result made = posix::MkDirAt(dirFd, name, 0755);
  if (!made.ok() && made.error != EEXIST) {
    return Refuse(reason, "cannot create the directory " + path + ": " + ErrorText(made.error));
  }
  const posix::Result opened =
      posix::OpenAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, out);
  if (opened.error == ELOOP || opened.error == ENOTDIR) {
    return Refuse(reason, "the directory " + path + " is a symbolic link or no directory");
  }
  if (!opened.ok()) {
    return Refuse(reason, "cannot open the directory " + path + ": " + ErrorText(opened.error));
  }
  // A directory made here gets 0755 whatever the umask.
  if (made.ok() && !posix::FChmod(out->Get(), 0755).ok()) {
    return Refuse(reason, "cannot set the mode of the directory " + path);
  }
  struct stat st {};
  const posix::Result statted = posix::FStat(out->Get(), &st);
  if (!statted.ok()) {
    return Refuse(reason, "cannot inspect the directory " + path + ": " + ErrorText(statted.error));
  }
  if (!OwnedSafely(st)) {
    return Refuse(reason, "the directory " + path + " is owned by uid " +
                              std::to_string(st.st_uid) + ", neither root nor this user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refuse(reason, "the directory " + path + " is writable by group or others");
  }
  return true;
}

// The tree's directory of the run directory, both made safely.
bool OpenTreeDirectory(posix::CFd* out, std::string* reason) {
  const std::string run = RunDir();
  const std::string tree = TreeRunDir();
  posix::CFd runDir;
  return OpenOwnDirectory(AT_FDCWD, run, run, &runDir, reason) &&
         OpenOwnDirectory(runDir.Get(), tree.substr(tree.rfind('/') + 1), tree, out, reason) &&
         IsOnTmpfs(out->Get(), "the directory " + tree, reason);
}

// The header of this process's view.
bool MakeHeader(CViewHeader* header, std::string* reason) {
  *header = CViewHeader{};
  std::memcpy(header->m_magic, kViewMagic, sizeof kViewMagic);
  header->m_nFormatVersion = kViewFormatVersion;
  header->m_nSize = sizeof(CViewFile);
  header->m_nKeyCount = kOnlineSettingCount;
  header->m_nPublisherPid = posix::ProcessId();
  posix::CFd self;
  CProcessStat stat{};
  if (!posix::Open("/proc/self", O_RDONLY | O_DIRECTORY, 0, &self).ok() ||
      !ReadProcessStat(self.Get(), &stat).ok()) {
    return Refuse(reason, "cannot read this process's start time from /proc/self/stat");
  }
  header->m_nPublisherStartTime = stat.m_nStartTime;
  if (!ReadBootId(header->m_szBootId)) {
    return Refuse(reason, "cannot read the boot id from /proc/sys/kernel/random/boot_id");
  }
  for (size_t i = 0; i < kViewKeyCount; ++i) {
    std::memcpy(header->m_szKeys[i], kViewKeys[i], std::strlen(kViewKeys[i]));
  }
  return true;
}

// What the view says of a key, given what the apply did with it. A key the
// table did not name (a sibling's fill included) keeps the outcome of the
// last apply that named it.
EOnlineLiveOutcome LiveOutcome(EOnlineKeyOutcome outcome, EOnlineLiveOutcome last) {
  switch (outcome) {
    case EOnlineKeyOutcome::kApplied:
      return EOnlineLiveOutcome::kApplied;
    case EOnlineKeyOutcome::kUnchanged:
      return EOnlineLiveOutcome::kIgnored;
    case EOnlineKeyOutcome::kNotANumber:
    case EOnlineKeyOutcome::kOutOfRange:
      return EOnlineLiveOutcome::kRejected;
    case EOnlineKeyOutcome::kAbsent:
    case EOnlineKeyOutcome::kFilledFromSibling:
      break;
  }
  return last;
}

// The two notes the view keeps of setting i, as table leaves them: the
// generation its value last changed at (an apply's, when the value
// differs from before) and the outcome of the last apply that named its
// key. A publication that is no apply leaves both.
void NoteSetting(const CPublishedTable& table, size_t i, std::int64_t before, std::int64_t* changed,
                 std::int32_t* outcome) {
  if (!table.m_bIsApply) return;
  if (table.m_values[i] != before) *changed = table.m_nGeneration;
  *outcome = static_cast<std::int32_t>(
      LiveOutcome(table.m_keyOutcomes[i], static_cast<EOnlineLiveOutcome>(*outcome)));
}

// What the history says of setting i after table: whether the publication
// names it (its key was named, or its value changed, as through a
// sibling's fill) and with what outcome.
bool HistoryNote(const CPublishedTable& table, size_t i, std::int32_t* outcome) {
  if (!table.m_bIsApply) return false;
  const bool changed = table.m_values[i] != table.m_oldValues[i];
  const EOnlineKeyOutcome key = table.m_keyOutcomes[i];
  if (key == EOnlineKeyOutcome::kAbsent || key == EOnlineKeyOutcome::kFilledFromSibling) {
    if (!changed && key == EOnlineKeyOutcome::kAbsent) return false;
    *outcome = static_cast<std::int32_t>(changed ? EOnlineLiveOutcome::kApplied
                                                 : EOnlineLiveOutcome::kIgnored);
    return true;
  }
  *outcome = static_cast<std::int32_t>(LiveOutcome(key, EOnlineLiveOutcome::kNotNamed));
  return true;
}

// The values an apply rejected: its keys that were not a number or out of
// the setting's range.
std::int64_t RejectedValues(const CPublishedTable& table) {
  std::int64_t rejected = 0;
  for (const EOnlineKeyOutcome outcome : table.m_keyOutcomes) {
    if (LiveOutcome(outcome, EOnlineLiveOutcome::kNotNamed) == EOnlineLiveOutcome::kRejected) {
      ++rejected;
    }
  }
  return rejected;
}

CViewHistoryEntry& EntryOf(CViewLive& live, std::int64_t revision) {
  return live.m_ring[static_cast<std::uint64_t>(revision) % kViewHistoryDepth];
}

// Writes the ring entry of one publication under the entry's own sequence
// counter (odd while written).
void WriteEntry(CViewHistoryEntry& entry, std::int64_t revision, std::int64_t unixNs,
                std::int64_t applyCount, std::uint64_t mask, const std::int64_t* oldValues,
                const std::int64_t* newValues, const std::int32_t* outcomes, size_t slots) {
  const std::uint64_t seq = entry.m_nSeq.load(std::memory_order_relaxed);
  entry.m_nSeq.store(seq + 1, std::memory_order_relaxed);
  // Orders the odd counter before every store of the entry.
  std::atomic_thread_fence(std::memory_order_release);
  entry.m_nRevision.store(revision, std::memory_order_relaxed);
  entry.m_nUnixNs.store(unixNs, std::memory_order_relaxed);
  entry.m_nApplyCount.store(applyCount, std::memory_order_relaxed);
  entry.m_nChangedMask.store(mask, std::memory_order_relaxed);
  for (size_t slot = 0; slot < slots; ++slot) {
    entry.m_oldValues[slot].store(oldValues[slot], std::memory_order_relaxed);
    entry.m_newValues[slot].store(newValues[slot], std::memory_order_relaxed);
    entry.m_outcomes[slot].store(outcomes[slot], std::memory_order_relaxed);
  }
  entry.m_nSeq.store(seq + 2, std::memory_order_release);
}

// The ring entry of table: its revision, time and apply count, and the
// settings it names.
void WriteTableEntry(CViewLive& live, const CPublishedTable& table, std::int64_t unixNs,
                     std::int64_t applyCount) {
  std::int64_t oldValues[kOnlineSettingCount];
  std::int64_t newValues[kOnlineSettingCount];
  std::int32_t outcomes[kOnlineSettingCount];
  std::uint64_t mask = 0;
  for (size_t i = 0; i < kOnlineSettingCount; ++i) {
    outcomes[i] = static_cast<std::int32_t>(EOnlineLiveOutcome::kNotNamed);
    if (HistoryNote(table, i, &outcomes[i])) mask |= std::uint64_t{1} << i;
    oldValues[i] = table.m_bIsApply ? table.m_oldValues[i] : table.m_values[i];
    newValues[i] = table.m_values[i];
  }
  WriteEntry(EntryOf(live, table.m_nRevision), table.m_nRevision, unixNs, applyCount, mask,
             oldValues, newValues, outcomes, kOnlineSettingCount);
}

// Copies the leftover's entries that are older than the first revision
// and still fit the ring before it into the new view's ring (slot i is
// row i in this view).
void CarryHistory(CViewLive* live, const CLeftoverView& leftover, std::int64_t firstRevision) {
  for (const COnlineHistoryEntry& old : leftover.m_history) {
    if (old.m_nRevision <= 0 || old.m_nRevision >= firstRevision ||
        firstRevision - old.m_nRevision >= static_cast<std::int64_t>(kViewHistoryDepth)) {
      continue;
    }
    std::int64_t oldValues[kOnlineSettingCount] = {};
    std::int64_t newValues[kOnlineSettingCount] = {};
    std::int32_t outcomes[kOnlineSettingCount] = {};
    std::uint64_t mask = 0;
    for (int c = 0; c < old.m_nChangeCount && c < static_cast<int>(kOnlineSettingCount); ++c) {
      const COnlineHistoryChange& change = old.m_changes[c];
      const auto row = static_cast<size_t>(change.m_nSetting);
      if (row >= kOnlineSettingCount) continue;
      mask |= std::uint64_t{1} << row;
      oldValues[row] = change.m_nOldValue;
      newValues[row] = change.m_nNewValue;
      outcomes[row] = static_cast<std::int32_t>(change.m_eOutcome);
    }
    WriteEntry(EntryOf(*live, old.m_nRevision), old.m_nRevision, old.m_nUnixNs, old.m_nApplyCount,
               mask, oldValues, newValues, outcomes, kOnlineSettingCount);
  }
}

// The live part showing current as copy 0, with no apply yet, its ring
// entry, and the leftover's entries before it.
void InitialiseLive(CViewLive* live, const CPublishedTable& current,
                    const CLeftoverView& leftover) {
  std::int64_t now = 0;
  posix::ClockNs(CLOCK_REALTIME, &now);
  if (leftover.m_bThisBoot) CarryHistory(live, leftover, current.m_nRevision);
  WriteTableEntry(*live, current, now, 0);
  live->m_nHistoryLatest.store(current.m_nRevision, std::memory_order_relaxed);
  CViewCopy& copy = live->m_copies[0];
  copy.m_nGeneration.store(current.m_nGeneration, std::memory_order_relaxed);
  copy.m_nRevision.store(current.m_nRevision, std::memory_order_relaxed);
  for (size_t i = 0; i < kOnlineSettingCount; ++i) {
    copy.m_values[i].store(current.m_values[i], std::memory_order_relaxed);
  }
  copy.m_nSeq.store(2, std::memory_order_relaxed);
  live->m_nCurrentCopy.store(0, std::memory_order_relaxed);
  live->m_nState.store(static_cast<std::uint32_t>(EViewState::kPublishing),
                       std::memory_order_relaxed);
}

// The header of the view fd when it names a plausible publisher.
bool ReadNamedHeader(int fd, CViewHeader* header) {
  size_t got = 0;
  return posix::PRead(fd, header, sizeof *header, 0, &got).ok() && got == sizeof *header &&
         std::memcmp(header->m_magic, kViewMagic, sizeof kViewMagic) == 0 &&
         header->m_nPublisherPid > 0 && header->m_nPublisherPid <= kViewMaxPid;
}

// Whether the process header names still runs, the lock left aside.
bool NamedPublisherRuns(const CViewHeader& header) {
  posix::CFd procDir;
  return OpenProcessDir(header.m_nPublisherPid, &procDir) &&
         PublisherRuns(header.m_nPublisherPid, header.m_nPublisherStartTime, procDir.Get(), -1);
}

constexpr char kTakingOver[] = "another process is taking over the settings of this tree";

// "settings of this tree are published by process N", N from header when
// named. When this start saw another successor taking the tree over
// before, the refusal says so and names N as the process that publishes
// now.
bool RefuseLive(bool named, const CViewHeader& header, bool sawTakeover, std::string* reason) {
  const std::string pid = named ? std::to_string(header.m_nPublisherPid) : std::string();
  if (sawTakeover) {
    return Refuse(reason, std::string(kTakingOver) +
                              (named ? ": process " + pid + " publishes them now" : ""));
  }
  return Refuse(reason, named ? "settings of this tree are published by process " + pid
                              : std::string("settings of this tree are published by another "
                                            "process"));
}

// Opens (creating it 0600) the tree's lock file in treeDir: a regular file
// of the effective user with one name, never reached through a link.
bool OpenLockFile(int treeDir, posix::CFd* out, std::string* reason) {
  const std::string path = TreeRunDir() + "/" + kSettingsLockFileName;
  const posix::Result opened = posix::OpenAt(treeDir, kSettingsLockFileName,
                                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600, out);
  if (opened.error == ELOOP) return Refuse(reason, "the lock file " + path + " is a symbolic link");
  if (!opened.ok()) {
    return Refuse(reason, "cannot open the lock file " + path + ": " + ErrorText(opened.error));
  }
  struct stat st {};
  const posix::Result statted = posix::FStat(out->Get(), &st);
  if (!statted.ok()) {
    return Refuse(reason, "cannot inspect the lock file " + path + ": " + ErrorText(statted.error));
  }
  if (!S_ISREG(st.st_mode)) return Refuse(reason, "the lock file " + path + " is no regular file");
  if (st.st_uid != posix::EffectiveUid()) {
    return Refuse(reason, "the lock file " + path + " is owned by uid " +
                              std::to_string(st.st_uid) + ", not this user");
  }
  if (st.st_nlink != 1) {
    return Refuse(reason, "the lock file " + path + " has " + std::to_string(st.st_nlink) +
                              " hard links, not 1");
  }
  // One made here gets 0600 whatever the umask; one of this user's with
  // other bits is set right.
  if ((st.st_mode & 07777) != 0600 && !posix::FChmod(out->Get(), 0600).ok()) {
    return Refuse(reason, "cannot set the mode of the lock file " + path);
  }
  return true;
}

// The header of the view treeDir names now, when it names a plausible
// publisher.
bool ReadCurrentHeader(int treeDir, CViewHeader* header) {
  posix::CFd view;
  return posix::OpenAt(treeDir, kSettingsViewFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &view)
             .ok() &&
         ReadNamedHeader(view.Get(), header);
}

// Takes the tree's lock (lockFd, the lock file). A held lock is tried
// again; while the process the current view names runs, the start is
// refused with its pid; once it is gone, the holder is another successor
// (noted in sawTakeover) and the start is refused after kLockTries.
bool LockTree(int treeDir, int lockFd, bool* sawTakeover, std::string* reason) {
  for (int tryNumber = 1;; ++tryNumber) {
    const posix::Result locked = posix::Flock(lockFd, LOCK_EX | LOCK_NB);
    if (locked.ok()) return true;
    if (locked.error != EWOULDBLOCK) {
      return Refuse(reason, "cannot lock the lock file of this tree: " + ErrorText(locked.error));
    }
    if (tryNumber >= kLockTriesBeforeLooking) {
      CViewHeader header{};
      const bool named = ReadCurrentHeader(treeDir, &header);
      if (!named || NamedPublisherRuns(header)) {
        return RefuseLive(named, header, *sawTakeover, reason);
      }
      // The lock outlived the view's publisher, and no reader's check
      // holds it this long: another successor does.
      *sawTakeover = true;
      if (tryNumber >= kLockTries) return Refuse(reason, kTakingOver);
    }
    posix::SleepFor(kLockPause);
  }
}

// A new view built under a temporary name of treeDir: initialised, mode
// 0644 and mapped. Unlinked again on failure.
struct CBuiltView {
  posix::CFd m_fd;
  CViewFile* m_pView = nullptr;
  std::string m_tempName;
};

bool BuildView(int treeDir, const CViewHeader& header, const CPublishedTable& current,
               const CLeftoverView& leftover, CBuiltView* out, std::string* reason) {
  static std::atomic<unsigned> s_nBuilt{0};
  out->m_tempName = std::string(kSettingsViewFileName) + "." +
                    std::to_string(header.m_nPublisherPid) + "." +
                    std::to_string(s_nBuilt.fetch_add(1, std::memory_order_relaxed)) + ".new";
  posix::UnlinkAt(treeDir, out->m_tempName);  // left by a killed process of this pid
  posix::Result r = posix::OpenAt(treeDir, out->m_tempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                  0644, &out->m_fd);
  if (!r.ok()) return Refuse(reason, "cannot create the settings view: " + ErrorText(r.error));
  // Every block is allocated before the file is mapped: a sparse file on
  // a full tmpfs would take the first store through the mapping as a fault
  // (SIGBUS, the end of the host) instead of this ENOSPC.
  void* address = nullptr;
  if (!(r = posix::FChmod(out->m_fd.Get(), 0644)).ok() ||
      !(r = posix::FAllocate(out->m_fd.Get(), sizeof(CViewFile))).ok() ||
      !(r = posix::MapShared(out->m_fd.Get(), sizeof(CViewFile), PROT_READ | PROT_WRITE, &address))
           .ok()) {
    if (address != nullptr) posix::Unmap(address, sizeof(CViewFile));
    posix::UnlinkAt(treeDir, out->m_tempName);
    return Refuse(reason, "cannot build the settings view: " + ErrorText(r.error));
  }
  out->m_pView = new (address) CViewFile();
  out->m_pView->m_header = header;
  InitialiseLive(&out->m_pView->m_live, current, leftover);
  return true;
}

// The view treeDir names now (the tree's lock held), opened read-write
// when this process may write it, else read-only; none.
enum class EOldView { kNone, kFound, kRefused };

EOldView OpenOldView(int treeDir, posix::CFd* old, std::string* reason) {
  posix::Result opened =
      posix::OpenAt(treeDir, kSettingsViewFileName, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0, old);
  if (opened.error == EACCES || opened.error == EPERM) {
    opened =
        posix::OpenAt(treeDir, kSettingsViewFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, old);
  }
  if (opened.error == ENOENT) return EOldView::kNone;
  if (!opened.ok()) {
    Refuse(reason, "cannot open the existing settings view: " + ErrorText(opened.error));
    return EOldView::kRefused;
  }
  struct stat st {};
  if (!posix::FStat(old->Get(), &st).ok() || !S_ISREG(st.st_mode) || !OwnedSafely(st)) {
    Refuse(reason, "the existing settings view is no regular file of root or this user");
    return EOldView::kRefused;
  }
  return EOldView::kFound;
}

// Marks the gone publisher's view (open read-write as old) stopped and
// wakes its followers, so that every reader of it, one who cannot open the
// tree's lock or whose publisher's pid runs on after an execve included,
// sees it gone at once. Only a whole view of this format is written; any
// other is left as it is (its readers notice the replaced name).
void MarkReplaced(int old) {
  struct stat st {};
  CViewHeader header{};
  size_t got = 0;
  void* address = nullptr;
  if (!posix::FStat(old, &st).ok() || st.st_size != static_cast<off_t>(sizeof(CViewFile)) ||
      !posix::PRead(old, &header, sizeof header, 0, &got).ok() || got != sizeof header ||
      std::memcmp(header.m_magic, kViewMagic, sizeof kViewMagic) != 0 ||
      header.m_nFormatVersion != kViewFormatVersion ||
      !posix::MapShared(old, sizeof(CViewFile), PROT_READ | PROT_WRITE, &address).ok()) {
    return;
  }
  CViewLive& live = static_cast<CViewFile*>(address)->m_live;
  live.m_nState.store(static_cast<std::uint32_t>(EViewState::kStopped), std::memory_order_release);
  live.m_nFutexWord.fetch_add(1, std::memory_order_seq_cst);
  posix::FutexWakeShared(&live.m_nFutexWord);
  posix::Unmap(address, sizeof(CViewFile));
}

}  // namespace

std::unique_ptr<CSettingsPublisher> CSettingsPublisher::Start(const CPublishedTable& current,
                                                              CLeftoverView* leftoverOut,
                                                              std::string* reason) {
  if (leftoverOut != nullptr) *leftoverOut = CLeftoverView{};
  CLeftoverView leftover;
  CViewHeader header;
  posix::CFd treeDir;
  posix::CFd lock;
  bool sawTakeover = false;
  // Held from here for the publisher's life: no other publisher of this
  // tree builds, replaces or publishes a view meanwhile.
  if (!MakeHeader(&header, reason) || !OpenTreeDirectory(&treeDir, reason) ||
      !OpenLockFile(treeDir.Get(), &lock, reason) ||
      !LockTree(treeDir.Get(), lock.Get(), &sawTakeover, reason)) {
    return nullptr;
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    posix::CFd old;
    const EOldView state = OpenOldView(treeDir.Get(), &old, reason);
    if (state == EOldView::kRefused) return nullptr;
    // The gone publisher's view: the one this start replaces. One that
    // cannot be read leaves nothing to carry over.
    leftover = CLeftoverView{};
    if (state == EOldView::kFound) ReadLeftoverFrom(old.Get(), &leftover, nullptr);
    CBuiltView built;
    if (!BuildView(treeDir.Get(), header, current, leftover, &built, reason)) return nullptr;
    // With no view before, a process that does not take the tree's lock
    // (a library of an earlier version) may put one in place meanwhile:
    // only one rename succeeds, and this one tries again.
    const posix::Result renamed =
        posix::RenameAt2(treeDir.Get(), built.m_tempName, kSettingsViewFileName,
                         state == EOldView::kNone ? RENAME_NOREPLACE : 0);
    if (!renamed.ok()) {
      posix::Unmap(built.m_pView, sizeof(CViewFile));
      posix::UnlinkAt(treeDir.Get(), built.m_tempName);
      if (renamed.error == EEXIST) continue;
      Refuse(reason, "cannot put the settings view in place: " + ErrorText(renamed.error));
      return nullptr;
    }
    if (state == EOldView::kFound) MarkReplaced(old.Get());
    if (leftoverOut != nullptr) *leftoverOut = std::move(leftover);
    return std::unique_ptr<CSettingsPublisher>(
        new CSettingsPublisher(lock.Release(), built.m_pView));
  }
  Refuse(reason, "the settings view kept being replaced by another process");
  return nullptr;
}

CSettingsPublisher::CSettingsPublisher(int lockFd, CViewFile* view)
    : m_nLockFd(lockFd), m_pView(view) {}

CSettingsPublisher::~CSettingsPublisher() {
  if (m_pView == nullptr) return;
  CViewLive& live = m_pView->m_live;
  live.m_nState.store(static_cast<std::uint32_t>(EViewState::kStopped), std::memory_order_release);
  live.m_nFutexWord.fetch_add(1, std::memory_order_seq_cst);
  // Every sleeper, counted or not: a stop is rare and each must see it.
  posix::FutexWakeShared(&live.m_nFutexWord);
  posix::Unmap(m_pView, sizeof(CViewFile));
  // Unlocked explicitly: a child that inherited the descriptor and did not
  // abandon it would otherwise keep the lock.
  posix::Flock(m_nLockFd, LOCK_UN);
  posix::CFd(m_nLockFd).Close();
}

void CSettingsPublisher::AbandonAfterFork() {
  if (m_pView == nullptr) return;
  posix::Unmap(m_pView, sizeof(CViewFile));
  m_pView = nullptr;
  posix::CFd(m_nLockFd).Close();
  m_nLockFd = -1;
}

void CSettingsPublisher::SetSafeModeRun(std::uint32_t run) {
  if (m_pView == nullptr) return;
  m_pView->m_live.m_nSafeModeRun.store(run, std::memory_order_release);
}

void CSettingsPublisher::Publish(const CPublishedTable& table) {
  if (m_pView == nullptr) return;
  CViewLive& live = m_pView->m_live;
  // Only this publisher stores these fields, so its relaxed loads see its
  // own latest stores.
  const std::uint32_t current = live.m_nCurrentCopy.load(std::memory_order_relaxed);
  const CViewCopy& from = live.m_copies[current];
  CViewCopy& to = live.m_copies[1 - current];

  std::int64_t applyCount = from.m_nApplyCount.load(std::memory_order_relaxed);
  std::int64_t rejections = from.m_nRejectionCount.load(std::memory_order_relaxed);
  std::int64_t lastApply = from.m_nLastApplyUnixNs.load(std::memory_order_relaxed);
  std::int64_t now = lastApply;
  if (table.m_bIsApply) {
    ++applyCount;
    rejections += RejectedValues(table);
    posix::ClockNs(CLOCK_REALTIME, &lastApply);  // a vDSO call, no system call
    now = lastApply;
  } else {
    posix::ClockNs(CLOCK_REALTIME, &now);
  }
  // The ring entry and the newest entry's revision first: a reader that
  // finds the revision in the current copy finds its entry.
  WriteTableEntry(live, table, now, applyCount);
  live.m_nHistoryLatest.store(table.m_nRevision, std::memory_order_release);

  const std::uint64_t seq = to.m_nSeq.load(std::memory_order_relaxed);
  to.m_nSeq.store(seq + 1, std::memory_order_relaxed);
  // Orders the odd counter before every store of the copy.
  std::atomic_thread_fence(std::memory_order_release);

  to.m_nGeneration.store(table.m_nGeneration, std::memory_order_relaxed);
  to.m_nRevision.store(table.m_nRevision, std::memory_order_relaxed);
  to.m_nApplyCount.store(applyCount, std::memory_order_relaxed);
  to.m_nRejectionCount.store(rejections, std::memory_order_relaxed);
  to.m_nLastApplyUnixNs.store(lastApply, std::memory_order_relaxed);
  for (size_t i = 0; i < kOnlineSettingCount; ++i) {
    const std::int64_t before = from.m_values[i].load(std::memory_order_relaxed);
    std::int64_t changed = from.m_changedGenerations[i].load(std::memory_order_relaxed);
    std::int32_t outcome = from.m_outcomes[i].load(std::memory_order_relaxed);
    NoteSetting(table, i, before, &changed, &outcome);
    to.m_values[i].store(table.m_values[i], std::memory_order_relaxed);
    to.m_changedGenerations[i].store(changed, std::memory_order_relaxed);
    to.m_outcomes[i].store(outcome, std::memory_order_relaxed);
  }

  to.m_nSeq.store(seq + 2, std::memory_order_release);
  live.m_nCurrentCopy.store(1 - current, std::memory_order_release);
  // The word's bump and the sleeper count's load are both sequentially
  // consistent, as are the follower's count and its last look at the word:
  // either that look sees the new word, or this load sees the follower
  // counted (doc/design.md, "Wakes"). Nobody counted: no system call.
  const std::uint32_t word = live.m_nFutexWord.fetch_add(1, std::memory_order_seq_cst);
  if (live.m_nSleepers.load(std::memory_order_seq_cst) != 0) {
    // A few sleepers of the old word; each woken one wakes more.
    posix::FutexWakeShared(&live.m_nFutexWord, kViewWakeFanout, ViewWakeBit(word));
  }
}

}  // namespace ovrel::detail
