// SPDX-License-Identifier: Apache-2.0
#include "OnlineSettingsView.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "InstallLayout.h"
#include "Posix.h"
#include "Reason.h"
#include "SpinPause.h"
#include "live/SettingsPublisher.h"
#include "live/SettingsViewFormat.h"
#include "live/ViewSupport.h"
#include "live/SettingsCopy.h"

namespace ovrel {

namespace posix = zaq::posix;
using detail::CViewCopy;
using detail::CViewFile;
using detail::CViewHeader;
using detail::CViewLive;
using detail::Refuse;

namespace {

static_assert(detail::kViewKeyCount == kOnlineSettingCount,
              "the view's key table has one slot for each row of the settings table");

// A copy that keeps changing is given up after this many tries (each
// failed one pauses: detail::PauseBeforeRetry).
constexpr int kReadTries = 1000;
// Read trusts a liveness verdict this long before it looks again.
constexpr std::int64_t kAliveCacheNs = 100 * 1000 * 1000;
// WaitForChange looks at the publisher at least this often.
constexpr std::int64_t kWaitSliceNs = 100 * 1000 * 1000;
// After this many wakes in a row that found the word as it was (spurious,
// or another process's FUTEX_WAKE on the readable word), a follower pauses
// this long before it sleeps again: a flood of wakes costs it at most
// kEmptyWakesBeforePause look-ups per pause.
constexpr int kEmptyWakesBeforePause = 8;
constexpr timespec kEmptyWakePause = {0, 5 * 1000 * 1000};
// The first page of the view holds the live words (the sleeper count
// among them): a follower allowed to write the file maps it read-write.
constexpr size_t kLivePageSize = 4096;
static_assert(offsetof(CViewFile, m_live) + offsetof(CViewLive, m_nSleepers) + 4 <= kLivePageSize,
              "the sleeper count lies in the view's first page");

std::int64_t MonotonicNs() {
  std::int64_t now = 0;
  posix::ClockNs(CLOCK_MONOTONIC, &now);
  return now;
}

// Runs load(copy) on the current copy until it ran from start to end while
// that copy stayed whole (its counter even and unchanged): the seqlock
// rule. load does relaxed atomic loads only. False with a reason when the
// index is out of range or no try succeeded.
template <typename Load>
bool LoadConsistent(const CViewLive& live, Load load, std::string* reason) {
  for (int tryNumber = 0; tryNumber < kReadTries; ++tryNumber) {
    const std::uint32_t index = live.m_nCurrentCopy.load(std::memory_order_acquire);
    if (index > 1) {
      return Refuse(reason, "the view names copy " + std::to_string(index) + ", not 0 or 1");
    }
    const CViewCopy& copy = live.m_copies[index];
    const std::uint64_t before = copy.m_nSeq.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      load(copy);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (copy.m_nSeq.load(std::memory_order_relaxed) == before) return true;
    }
    detail::PauseBeforeRetry(tryNumber + 1);
  }
  return Refuse(reason, "the view kept changing during " + std::to_string(kReadTries) + " tries");
}

bool RefuseVersion(std::uint32_t version, std::string* reason) {
  return Refuse(reason, "the view has format version " + std::to_string(version) + ", not " +
                            std::to_string(detail::kViewFormatVersion));
}

bool ValidName(const char (&name)[detail::kViewKeyNameSize]) {
  return name[0] != '\0' && std::memchr(name, '\0', sizeof name) != nullptr;
}

bool ValidHeader(const CViewHeader& header, std::string* reason) {
  if (std::memcmp(header.m_magic, detail::kViewMagic, sizeof detail::kViewMagic) != 0) {
    return Refuse(reason, "the file is no settings view (bad magic)");
  }
  if (header.m_nFormatVersion != detail::kViewFormatVersion) {
    return RefuseVersion(header.m_nFormatVersion, reason);
  }
  if (header.m_nSize != sizeof(CViewFile)) {
    return Refuse(reason, "the view's header gives the size " + std::to_string(header.m_nSize));
  }
  if (header.m_nKeyCount == 0 || header.m_nKeyCount > detail::kViewKeySlots) {
    return Refuse(reason, "the view names " + std::to_string(header.m_nKeyCount) + " keys");
  }
  for (std::uint32_t slot = 0; slot < header.m_nKeyCount; ++slot) {
    if (!ValidName(header.m_szKeys[slot])) {
      return Refuse(reason, "the view's key " + std::to_string(slot) + " is empty or unterminated");
    }
    for (std::uint32_t earlier = 0; earlier < slot; ++earlier) {
      if (std::strcmp(header.m_szKeys[earlier], header.m_szKeys[slot]) == 0) {
        return Refuse(reason,
                      std::string("the view names the key ") + header.m_szKeys[slot] + " twice");
      }
    }
  }
  if (header.m_nPublisherPid <= 0 || header.m_nPublisherPid > detail::kViewMaxPid) {
    return Refuse(reason,
                  "the view names the publisher pid " + std::to_string(header.m_nPublisherPid));
  }
  if (std::memchr(header.m_szBootId, '\0', sizeof header.m_szBootId) == nullptr) {
    return Refuse(reason, "the view's boot id is unterminated");
  }
  return true;
}

}  // namespace

}  // namespace ovrel

namespace ovrel::detail {

// One validated, read-only mapping of a view: what COnlineSettingsView
// keeps, and what ReadLeftoverView reads a gone publisher's view with.
struct CViewReader {
  const CViewFile* m_pView = nullptr;  // PROT_READ, shared
  // The header as validated at Map; the mapping's header is never read
  // again.
  CViewHeader m_header{};
  std::string m_path;
  dev_t m_nDevice = 0;
  ino_t m_nInode = 0;
  // The view's slot of each row of the settings table; -1 when absent.
  int m_slots[kOnlineSettingCount] = {};
  // True when m_slots[row] == row for every row.
  bool m_bTableOrder = false;
  // The view's boot is this boot.
  bool m_bThisBoot = false;

  // The view's owner (the publisher's effective user, or root).
  uid_t m_nOwner = 0;
  // The tree's lock file, when this process may open it (root, or the
  // publisher's user): the publisher's lock shows through it (see
  // PublisherRuns). Not valid otherwise: the process decides.
  posix::CFd m_lockFd;
  // "/proc/<pid>" of the publisher as it was when opened: it keeps naming
  // that process, whatever reuses the pid later. Not valid when /proc
  // hides the process (then kill(pid, 0) and the lock decide).
  posix::CFd m_procDir;
  // The first page mapped read-write, for a follower that may write the
  // file (root, or the publisher's user); null otherwise. Only its sleeper
  // count is ever written.
  void* m_pLivePage = nullptr;
  std::atomic<std::uint32_t>* m_pSleepers = nullptr;
  // Once gone, always gone.
  mutable std::atomic<bool> m_bGone{false};
  mutable std::atomic<std::int64_t> m_nAliveCheckedNs{0};

  CViewReader() = default;
  CViewReader(const CViewReader&) = delete;
  CViewReader& operator=(const CViewReader&) = delete;
  ~CViewReader() {
    if (m_pView != nullptr) posix::Unmap(const_cast<CViewFile*>(m_pView), sizeof(CViewFile));
    if (m_pLivePage != nullptr) posix::Unmap(m_pLivePage, kLivePageSize);
  }

  const CViewLive& Live() const { return m_pView->m_live; }

  bool MarkGone() const {
    m_bGone.store(true, std::memory_order_relaxed);
    return false;
  }

  // Checks the open view fd (named path; the caller keeps it) and maps
  // it. True when mapped.
  bool Map(int fd, const std::string& path, std::string* reason) {
    struct stat st {};
    const posix::Result statted = posix::FStat(fd, &st);
    if (!statted.ok()) {
      return Refuse(reason, "cannot inspect the view: " + ErrorText(statted.error));
    }
    if (!S_ISREG(st.st_mode)) return Refuse(reason, "the view is no regular file");
    if (st.st_uid != 0 && st.st_uid != posix::EffectiveUid()) {
      return Refuse(reason, "the view is owned by uid " + std::to_string(st.st_uid) +
                                ", neither root nor this user");
    }
    if (st.st_nlink != 1) {
      return Refuse(reason, "the view has " + std::to_string(st.st_nlink) + " hard links, not 1");
    }
    // A view of another format version has another size: its version is
    // the clearer reason.
    if (st.st_size >= static_cast<off_t>(sizeof(CViewHeader))) {
      CViewHeader header{};
      size_t got = 0;
      if (posix::PRead(fd, &header, sizeof header, 0, &got).ok() && got == sizeof header &&
          std::memcmp(header.m_magic, kViewMagic, sizeof kViewMagic) == 0 &&
          header.m_nFormatVersion != kViewFormatVersion) {
        return RefuseVersion(header.m_nFormatVersion, reason);
      }
    }
    if (st.st_size != static_cast<off_t>(sizeof(CViewFile))) {
      return Refuse(reason, "the view holds " + std::to_string(st.st_size) + " bytes, not " +
                                std::to_string(sizeof(CViewFile)));
    }
    if (!IsOnTmpfs(fd, "the view", reason)) return false;
    void* address = nullptr;
    const posix::Result mapped = posix::MapShared(fd, sizeof(CViewFile), PROT_READ, &address);
    if (!mapped.ok()) return Refuse(reason, "cannot map the view: " + ErrorText(mapped.error));
    m_pView = static_cast<const CViewFile*>(address);
    // One private copy of the header: validated once, then the only one
    // used, whatever the file's owner writes to it later.
    std::memcpy(static_cast<void*>(&m_header), address, sizeof(CViewHeader));
    if (!ValidHeader(m_header, reason)) return false;
    m_path = path;
    m_nOwner = st.st_uid;
    m_nDevice = st.st_dev;
    m_nInode = st.st_ino;
    for (size_t row = 0; row < kOnlineSettingCount; ++row) {
      m_slots[row] = -1;
      for (std::uint32_t slot = 0; slot < m_header.m_nKeyCount; ++slot) {
        if (std::strcmp(m_header.m_szKeys[slot], kViewKeys[row]) == 0) {
          m_slots[row] = static_cast<int>(slot);
        }
      }
    }
    m_bTableOrder = true;
    for (size_t row = 0; row < kOnlineSettingCount; ++row) {
      m_bTableOrder = m_bTableOrder && m_slots[row] == static_cast<int>(row);
    }
    char bootId[kViewBootIdSize];
    m_bThisBoot =
        ReadBootId(bootId) && std::strncmp(bootId, m_header.m_szBootId, sizeof bootId) == 0;
    return true;
  }

  // For a reader that may follow: the first page read-write, when this
  // process may write the file, so that it can count itself a sleeper.
  // Without it the follower sleeps uncounted (woken by its slice, or by a
  // wake meant for counted sleepers).
  void MapLivePage() {
    posix::CFd writable;
    struct stat st {};
    void* address = nullptr;
    if (!posix::Open(m_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0, &writable).ok() ||
        !posix::FStat(writable.Get(), &st).ok() || st.st_dev != m_nDevice ||
        st.st_ino != m_nInode ||
        !posix::MapShared(writable.Get(), kLivePageSize, PROT_READ | PROT_WRITE, &address).ok()) {
      return;
    }
    m_pLivePage = address;
    m_pSleepers = &static_cast<CViewFile*>(address)->m_live.m_nSleepers;
  }

  // Looks at the publisher now: its view not stopped, and PublisherRuns
  // (its lock held, its process running with the start time the view
  // names).
  bool CheckAlive() const {
    if (m_bGone.load(std::memory_order_relaxed)) return false;
    if (Live().m_nState.load(std::memory_order_acquire) !=
        static_cast<std::uint32_t>(EViewState::kPublishing)) {
      return MarkGone();
    }
    return PublisherRuns(m_header.m_nPublisherPid, m_header.m_nPublisherStartTime, m_procDir.Get(),
                         m_lockFd.Get()) ||
           MarkGone();
  }

  // CheckAlive at most every kAliveCacheNs; the view's stopped state is
  // seen at once.
  bool CachedAlive() const {
    const std::int64_t now = MonotonicNs();
    if (now - m_nAliveCheckedNs.load(std::memory_order_relaxed) >= kAliveCacheNs) {
      const bool alive = CheckAlive();
      m_nAliveCheckedNs.store(now, std::memory_order_relaxed);
      return alive;
    }
    return !m_bGone.load(std::memory_order_relaxed) &&
           Live().m_nState.load(std::memory_order_acquire) ==
               static_cast<std::uint32_t>(EViewState::kPublishing);
  }

  // After Map: the boot and the process the header names.
  void FindPublisher() {
    if (!m_bThisBoot) {
      MarkGone();
      return;
    }
    if (!OpenProcessDir(m_header.m_nPublisherPid, &m_procDir)) MarkGone();
    CheckAlive();
    m_nAliveCheckedNs.store(MonotonicNs(), std::memory_order_relaxed);
  }

  // The current copy with its revision and rejection count (rejections
  // may be null); false with a reason.
  bool ReadCopy(COnlineLiveCopy* out, std::int64_t* revision, std::int64_t* rejections,
                std::string* reason) const {
    COnlineLiveCopy copy{};
    std::int64_t copyRevision = 0;
    std::int64_t copyRejections = 0;
    const auto load = [&](const CViewCopy& from) {
      copy.m_nGeneration = from.m_nGeneration.load(std::memory_order_relaxed);
      copy.m_nApplyCount = from.m_nApplyCount.load(std::memory_order_relaxed);
      copy.m_nLastApplyUnixNs = from.m_nLastApplyUnixNs.load(std::memory_order_relaxed);
      copyRevision = from.m_nRevision.load(std::memory_order_relaxed);
      copyRejections = from.m_nRejectionCount.load(std::memory_order_relaxed);
      for (size_t row = 0; row < kOnlineSettingCount; ++row) {
        const int slot = m_slots[row];
        COnlineLiveSetting& setting = copy.m_settings[row];
        setting.m_bInView = slot >= 0;
        if (slot < 0) continue;
        setting.m_nValue = from.m_values[slot].load(std::memory_order_relaxed);
        setting.m_nChangedGeneration =
            from.m_changedGenerations[slot].load(std::memory_order_relaxed);
        setting.m_eLastOutcome =
            static_cast<EOnlineLiveOutcome>(from.m_outcomes[slot].load(std::memory_order_relaxed));
      }
    };
    if (!LoadConsistent(Live(), load, reason)) return false;
    if (copy.m_nGeneration < 0 || copy.m_nApplyCount < 0 || copyRevision < 0) {
      return Refuse(reason, "the view holds a negative generation, apply count or revision");
    }
    if (copyRejections < 0) return Refuse(reason, "the view holds a negative rejection count");
    for (const COnlineLiveSetting& setting : copy.m_settings) {
      if (!KnownOutcome(static_cast<int>(setting.m_eLastOutcome))) {
        return Refuse(reason, "the view holds the unknown outcome " +
                                  std::to_string(static_cast<int>(setting.m_eLastOutcome)));
      }
    }
    copy.m_nPublisherPid = static_cast<long>(m_header.m_nPublisherPid);
    *out = copy;
    *revision = copyRevision;
    if (rejections != nullptr) *rejections = copyRejections;
    return true;
  }

  static bool KnownOutcome(int outcome) {
    return outcome >= static_cast<int>(EOnlineLiveOutcome::kNotNamed) &&
           outcome <= static_cast<int>(EOnlineLiveOutcome::kIgnored);
  }

  // The current copy's revision alone.
  bool ReadRevision(std::int64_t* out, std::string* reason) const {
    const auto load = [&](const CViewCopy& from) {
      *out = from.m_nRevision.load(std::memory_order_relaxed);
    };
    return LoadConsistent(Live(), load, reason);
  }

  enum class EEntry { kWhole, kOtherRevision, kMalformed, kChanging };

  // The ring entry of revision, whole: kOtherRevision when its slot holds
  // another revision (overwritten, or never written).
  EEntry ReadEntry(std::int64_t revision, COnlineHistoryEntry* out) const {
    const CViewHistoryEntry& entry =
        Live().m_ring[static_cast<std::uint64_t>(revision) % kViewHistoryDepth];
    for (int tryNumber = 0; tryNumber < kReadTries; ++tryNumber) {
      const std::uint64_t before = entry.m_nSeq.load(std::memory_order_acquire);
      // Odd while written: the entry of revision is whole already (the
      // history's latest revision, read before, is stored after it), so an
      // entry written now is a newer one taking its slot, and revision is
      // gone, however long the publisher takes to finish it (also before it
      // has stored the new entry's revision).
      if ((before & 1) != 0) return EEntry::kOtherRevision;
      {
        out->m_nRevision = entry.m_nRevision.load(std::memory_order_relaxed);
        out->m_nUnixNs = entry.m_nUnixNs.load(std::memory_order_relaxed);
        out->m_nApplyCount = entry.m_nApplyCount.load(std::memory_order_relaxed);
        const std::uint64_t mask = entry.m_nChangedMask.load(std::memory_order_relaxed);
        int count = 0;
        for (size_t row = 0; row < kOnlineSettingCount; ++row) {
          const int slot = m_slots[row];
          if (slot < 0 || (mask & (std::uint64_t{1} << slot)) == 0) continue;
          COnlineHistoryChange& change = out->m_changes[count++];
          change.m_nSetting = static_cast<int>(row);
          change.m_nOldValue = entry.m_oldValues[slot].load(std::memory_order_relaxed);
          change.m_nNewValue = entry.m_newValues[slot].load(std::memory_order_relaxed);
          change.m_eOutcome = static_cast<EOnlineLiveOutcome>(
              entry.m_outcomes[slot].load(std::memory_order_relaxed));
        }
        out->m_nChangeCount = count;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (entry.m_nSeq.load(std::memory_order_relaxed) == before) {
          if (out->m_nRevision != revision) return EEntry::kOtherRevision;
          if (out->m_nApplyCount < 0) return EEntry::kMalformed;
          for (int c = 0; c < count; ++c) {
            if (!KnownOutcome(static_cast<int>(out->m_changes[c].m_eOutcome))) {
              return EEntry::kMalformed;
            }
          }
          return EEntry::kWhole;
        }
      }
      detail::PauseBeforeRetry(tryNumber + 1);
    }
    return EEntry::kChanging;
  }

  EOnlineHistoryResult ReadHistory(long sinceRevision, std::vector<COnlineHistoryEntry>* out,
                                   std::string* reason) const {
    // A reader that lost its processor for 64 publications finds even the
    // newest entry it looked for overwritten: it starts again from the
    // newest one then, so that a compacted answer always holds entries.
    for (int tryNumber = 1;; ++tryNumber) {
      const EOnlineHistoryResult result = ReadHistoryOnce(sinceRevision, out, reason);
      if (result != EOnlineHistoryResult::kCompacted || !out->empty() || tryNumber == kReadTries) {
        return result;
      }
      detail::PauseBeforeRetry(tryNumber);
    }
  }

  EOnlineHistoryResult ReadHistoryOnce(long sinceRevision, std::vector<COnlineHistoryEntry>* out,
                                       std::string* reason) const {
    out->clear();
    const std::int64_t latest = Live().m_nHistoryLatest.load(std::memory_order_acquire);
    if (latest < 0) {
      Refuse(reason, "the view's history names the revision " + std::to_string(latest));
      return EOnlineHistoryResult::kFailed;
    }
    const std::int64_t since = std::max<std::int64_t>(sinceRevision, 0);
    if (latest <= since) return EOnlineHistoryResult::kComplete;
    const std::int64_t reach = latest - static_cast<std::int64_t>(kViewHistoryDepth) + 1;
    const std::int64_t first = std::max(since + 1, std::max<std::int64_t>(reach, 1));
    out->reserve(kViewHistoryDepth);
    // Newest first: once a slot holds another revision (overwritten by a
    // newer one meanwhile, or never written), every older one is gone too.
    std::int64_t oldest = latest + 1;
    for (std::int64_t revision = latest; revision >= first; --revision) {
      out->emplace_back();
      const EEntry got = ReadEntry(revision, &out->back());
      if (got == EEntry::kWhole) {
        oldest = revision;
        continue;
      }
      out->pop_back();
      if (got == EEntry::kOtherRevision) break;
      out->clear();
      Refuse(reason, got == EEntry::kMalformed ? "the view's history entry of revision " +
                                                     std::to_string(revision) + " is malformed"
                                               : "the view's history kept changing during " +
                                                     std::to_string(kReadTries) + " tries");
      return EOnlineHistoryResult::kFailed;
    }
    std::reverse(out->begin(), out->end());
    return oldest == since + 1 ? EOnlineHistoryResult::kComplete : EOnlineHistoryResult::kCompacted;
  }

  // The oldest revision the ring still holds; 0 when none.
  std::int64_t OldestRevision() const {
    const std::int64_t latest = Live().m_nHistoryLatest.load(std::memory_order_acquire);
    if (latest <= 0) return 0;
    const std::int64_t reach =
        std::max<std::int64_t>(latest - static_cast<std::int64_t>(kViewHistoryDepth) + 1, 1);
    std::int64_t oldest = 0;
    for (std::int64_t revision = latest; revision >= reach; --revision) {
      const CViewHistoryEntry& entry =
          Live().m_ring[static_cast<std::uint64_t>(revision) % kViewHistoryDepth];
      if (entry.m_nRevision.load(std::memory_order_relaxed) != revision) break;
      oldest = revision;
    }
    return oldest;
  }

  // Whether the publisher is gone (its process, or its view's name taken
  // by another file); reason says how.
  bool PublisherGone(std::string* reason) const {
    if (!CheckAlive()) {
      Refuse(reason,
             "the publisher (process " + std::to_string(m_header.m_nPublisherPid) + ") is gone");
      return true;
    }
    struct stat named {};
    if (!posix::LStat(m_path, &named).ok() || named.st_dev != m_nDevice ||
        named.st_ino != m_nInode) {
      Refuse(reason, "the view was replaced or removed; its publisher is gone");
      return true;
    }
    return false;
  }

  // One sleep on the word while it holds word, at most sliceNs, counted
  // among the sleepers when this process may count itself. A follower that
  // a publication woke wakes kViewWakeFanout more of its bit while sleepers
  // remain; one woken with the word as it was counts an empty wake, and
  // the kEmptyWakesBeforePause-th in a row pauses it.
  void Sleep(std::uint32_t word, std::int64_t sliceNs, int* emptyWakes) const {
    std::atomic<std::uint32_t>& futexWord =
        const_cast<std::atomic<std::uint32_t>&>(Live().m_nFutexWord);
    if (m_pSleepers != nullptr) m_pSleepers->fetch_add(1, std::memory_order_seq_cst);
    posix::Result slept{EAGAIN};
    if (futexWord.load(std::memory_order_seq_cst) == word) {
      slept =
          posix::FutexWaitShared(&futexWord, word, static_cast<long>(sliceNs), ViewWakeBit(word));
    }
    if (m_pSleepers != nullptr) m_pSleepers->fetch_sub(1, std::memory_order_seq_cst);
    if (!slept.ok()) return;  // the word had moved, the slice ended, or a signal
    if (futexWord.load(std::memory_order_acquire) != word) {
      *emptyWakes = 0;
      if (Live().m_nSleepers.load(std::memory_order_seq_cst) != 0) {
        posix::FutexWakeShared(&futexWord, kViewWakeFanout, ViewWakeBit(word));
      }
      return;
    }
    if (++*emptyWakes >= kEmptyWakesBeforePause) {
      *emptyWakes = 0;
      posix::SleepFor(kEmptyWakePause);
    }
  }

  // Sleeps until news(out) says so (kUpdated), the deadline, the publisher's
  // end or stop.
  template <typename News>
  EOnlineFollowResult Wait(News news, int timeoutMs, const std::atomic<bool>* stop,
                           std::string* reason) const {
    const std::int64_t deadline =
        MonotonicNs() + static_cast<std::int64_t>(std::max(timeoutMs, 0)) * 1000 * 1000;
    int emptyWakes = 0;
    for (;;) {
      // Taken before the copy: a publication after this load changes the
      // word, so the sleep below returns at once instead of sleeping on.
      const std::uint32_t word = Live().m_nFutexWord.load(std::memory_order_acquire);
      bool updated = false;
      if (!news(&updated, reason)) return EOnlineFollowResult::kFailed;
      if (updated) return EOnlineFollowResult::kUpdated;
      if (stop != nullptr && stop->load(std::memory_order_acquire)) {
        return EOnlineFollowResult::kStopped;
      }
      if (PublisherGone(reason)) return EOnlineFollowResult::kPublisherGone;
      const std::int64_t left = deadline - MonotonicNs();
      if (left <= 0) return EOnlineFollowResult::kTimedOut;
      Sleep(word, std::min(left, kWaitSliceNs), &emptyWakes);
    }
  }
};

bool ReadLeftoverFrom(int fd, CLeftoverView* out, std::string* reason) {
  *out = CLeftoverView{};
  CViewReader reader;
  if (!reader.Map(fd, SettingsViewFile(), reason)) return false;
  if (!reader.m_bThisBoot) return true;
  COnlineLiveCopy copy{};
  std::int64_t revision = 0;
  if (!reader.ReadCopy(&copy, &revision, nullptr, reason)) return false;
  CLeftoverView found;
  found.m_bThisBoot = true;
  found.m_nRevision = static_cast<long>(revision);
  found.m_nGeneration = copy.m_nGeneration;
  for (size_t row = 0; row < kOnlineSettingCount; ++row) {
    found.m_values[row] = copy.m_settings[row].m_nValue;
    found.m_inView[row] = copy.m_settings[row].m_bInView;
  }
  // A ring that cannot be read leaves none to carry over; the table stands.
  if (reader.ReadHistory(0, &found.m_history, nullptr) == EOnlineHistoryResult::kFailed) {
    found.m_history.clear();
  }
  *out = std::move(found);
  return true;
}

bool ReadLeftoverView(CLeftoverView* out, std::string* reason) {
  *out = CLeftoverView{};
  posix::CFd fd;
  const posix::Result opened =
      posix::Open(SettingsViewFile(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (opened.error == ENOENT) return Refuse(reason, "no settings view is left for this tree");
  if (!opened.ok()) return Refuse(reason, "cannot open the view: " + ErrorText(opened.error));
  return ReadLeftoverFrom(fd.Get(), out, reason);
}

}  // namespace ovrel::detail

namespace ovrel {

struct COnlineSettingsView::CMapping : detail::CViewReader {};

COnlineSettingsView::COnlineSettingsView() : m_pMapping(nullptr) {}

COnlineSettingsView::~COnlineSettingsView() { Close(); }

void COnlineSettingsView::Close() {
  delete m_pMapping;
  m_pMapping = nullptr;
}

bool COnlineSettingsView::Open(std::string* reason) {
  Close();
  const std::string path = detail::SettingsViewFile();
  posix::CFd fd;
  const posix::Result opened = posix::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (opened.error == ENOENT) return Refuse(reason, "no agent publishes settings for this tree");
  if (opened.error == ELOOP) return Refuse(reason, "the view is a symbolic link");
  if (!opened.ok())
    return Refuse(reason, "cannot open the view: " + detail::ErrorText(opened.error));
  auto* const mapping = new CMapping;
  if (!mapping->Map(fd.Get(), path, reason)) {
    delete mapping;
    return false;
  }
  detail::OpenTreeLock(mapping->m_nOwner, &mapping->m_lockFd);
  mapping->MapLivePage();
  mapping->FindPublisher();
  m_pMapping = mapping;
  return true;
}

bool COnlineSettingsView::Read(COnlineLiveCopy* out, std::string* reason) const {
  if (m_pMapping == nullptr) return Refuse(reason, "the view is not open");
  COnlineLiveCopy copy{};
  std::int64_t revision = 0;
  if (!m_pMapping->ReadCopy(&copy, &revision, nullptr, reason)) return false;
  copy.m_bPublisherAlive = m_pMapping->CachedAlive();
  *out = copy;
  return true;
}

bool COnlineSettingsView::ReadSafeModeRun(EOnlineSafeModeRun* out, std::string* reason) const {
  if (m_pMapping == nullptr) return Refuse(reason, "the view is not open");
  const std::uint32_t word = m_pMapping->Live().m_nSafeModeRun.load(std::memory_order_acquire);
  switch (static_cast<detail::EViewSafeModeRun>(word)) {
    case detail::EViewSafeModeRun::kNotChosen:
      *out = EOnlineSafeModeRun::kNotChosen;
      return true;
    case detail::EViewSafeModeRun::kKnownGood:
      *out = EOnlineSafeModeRun::kKnownGood;
      return true;
    case detail::EViewSafeModeRun::kDefaults:
      *out = EOnlineSafeModeRun::kDefaults;
      return true;
  }
  return Refuse(reason, "the view's safe-mode word holds " + std::to_string(word));
}

bool COnlineSettingsView::Read(COnlineLiveCopy* out, COnlineLiveRevision* revision,
                               std::string* reason) const {
  if (m_pMapping == nullptr) return Refuse(reason, "the view is not open");
  COnlineLiveCopy copy{};
  std::int64_t copyRevision = 0;
  std::int64_t rejections = 0;
  if (!m_pMapping->ReadCopy(&copy, &copyRevision, &rejections, reason)) return false;
  copy.m_bPublisherAlive = m_pMapping->CachedAlive();
  *out = copy;
  revision->m_nRevision = static_cast<long>(copyRevision);
  revision->m_nRejectionCount = static_cast<long>(rejections);
  revision->m_nOldestRevision = static_cast<long>(m_pMapping->OldestRevision());
  return true;
}

EOnlineHistoryResult COnlineSettingsView::ReadHistory(long sinceRevision,
                                                      std::vector<COnlineHistoryEntry>* out,
                                                      std::string* reason) const {
  if (m_pMapping == nullptr) {
    out->clear();
    Refuse(reason, "the view is not open");
    return EOnlineHistoryResult::kFailed;
  }
  return m_pMapping->ReadHistory(sinceRevision, out, reason);
}

bool COnlineSettingsView::ReadSettings(COnlineSettings* out, std::string* reason) const {
  if (m_pMapping == nullptr) return Refuse(reason, "the view is not open");
  const CMapping& mapping = *m_pMapping;
  // Loaded straight into out: a copy through a local would cost a second
  // pass (and stalled store forwarding) for no gain. A publisher of this
  // client version names the keys in table order, so its values are
  // loaded at fixed offsets.
  const auto load = [&](const CViewCopy& from) {
    out->m_nGeneration = from.m_nGeneration.load(std::memory_order_relaxed);
    if (mapping.m_bTableOrder) {
      detail::LoadSettingsInTableOrder(from.m_values, *out);
      return;
    }
    const COnlineSettingInfo* const table = COnlineClientConf::GetSettingTable();
    for (size_t row = 0; row < kOnlineSettingCount; ++row) {
      const int slot = mapping.m_slots[row];
      out->*table[row].m_pField =
          slot < 0 ? table[row].m_nDefault : from.m_values[slot].load(std::memory_order_relaxed);
    }
  };
  if (!LoadConsistent(mapping.Live(), load, reason)) return false;
  return out->m_nGeneration >= 0 || Refuse(reason, "the view holds a negative generation");
}

EOnlineFollowResult COnlineSettingsView::WaitForChange(long seenGeneration, int timeoutMs,
                                                       std::string* reason) const {
  if (m_pMapping == nullptr) {
    Refuse(reason, "the view is not open");
    return EOnlineFollowResult::kFailed;
  }
  if (seenGeneration < 0) return EOnlineFollowResult::kUpdated;
  const CMapping& mapping = *m_pMapping;
  const auto news = [&](bool* updated, std::string* why) {
    std::int64_t generation = 0;
    const auto load = [&](const CViewCopy& from) {
      generation = from.m_nGeneration.load(std::memory_order_relaxed);
    };
    if (!LoadConsistent(mapping.Live(), load, why)) return false;
    *updated = generation != seenGeneration;
    return true;
  };
  return mapping.Wait(news, timeoutMs, nullptr, reason);
}

EOnlineFollowResult COnlineSettingsView::WaitForRevision(long seenRevision, int timeoutMs,
                                                         const std::atomic<bool>* stop,
                                                         std::string* reason) const {
  if (m_pMapping == nullptr) {
    Refuse(reason, "the view is not open");
    return EOnlineFollowResult::kFailed;
  }
  const CMapping& mapping = *m_pMapping;
  const auto news = [&](bool* updated, std::string* why) {
    std::int64_t revision = 0;
    if (!mapping.ReadRevision(&revision, why)) return false;
    *updated = revision > seenRevision;
    return true;
  };
  return mapping.Wait(news, timeoutMs, stop, reason);
}

std::string GetOnlineSettingsViewPath() { return detail::SettingsViewFile(); }

}  // namespace ovrel
