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

bool ValidName(const char (&name)[detail::kViewKeyNameSize]) {
  return name[0] != '\0' && std::memchr(name, '\0', sizeof name) != nullptr;
}

bool ValidHeader(const CViewHeader& header, std::string* reason) {
  if (std::memcmp(header.m_magic, detail::kViewMagic, sizeof detail::kViewMagic) != 0) {
    return Refuse(reason, "the file is no settings view (bad magic)");
  }
  if (header.m_nFormatVersion != detail::kViewFormatVersion) {
    return Refuse(reason, "unknown view format version " + std::to_string(header.m_nFormatVersion));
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

struct COnlineSettingsView::CMapping {
  const CViewFile* m_pView = nullptr;  // PROT_READ, shared
  // The header as validated at Open; the mapping's header is never read
  // again.
  CViewHeader m_header{};
  std::string m_path;
  dev_t m_nDevice = 0;
  ino_t m_nInode = 0;
  // The view's slot of each row of the settings table; -1 when absent.
  int m_slots[kOnlineSettingCount] = {};
  // True when m_slots[row] == row for every row.
  bool m_bTableOrder = false;

  // The reader's own descriptor of the view: the publisher's lock shows
  // through it (see detail::PublisherRuns).
  posix::CFd m_viewFd;
  // "/proc/<pid>" of the publisher as it was when opened: it keeps naming
  // that process, whatever reuses the pid later. Not valid when /proc
  // hides the process (then kill(pid, 0) and the lock decide).
  posix::CFd m_procDir;
  // Once gone, always gone.
  mutable std::atomic<bool> m_bGone{false};
  mutable std::atomic<std::int64_t> m_nAliveCheckedNs{0};

  ~CMapping() {
    if (m_pView != nullptr) posix::Unmap(const_cast<CViewFile*>(m_pView), sizeof(CViewFile));
  }

  bool MarkGone() const {
    m_bGone.store(true, std::memory_order_relaxed);
    return false;
  }

  // Looks at the publisher now: its view not stopped, and
  // detail::PublisherRuns (its lock held, its process running with the
  // start time the view names).
  bool CheckAlive() const {
    if (m_bGone.load(std::memory_order_relaxed)) return false;
    if (m_pView->m_live.m_nState.load(std::memory_order_acquire) !=
        static_cast<std::uint32_t>(detail::EViewState::kPublishing)) {
      return MarkGone();
    }
    return detail::PublisherRuns(m_header.m_nPublisherPid, m_header.m_nPublisherStartTime,
                                 m_procDir.Get(), m_viewFd.Get()) ||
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
           m_pView->m_live.m_nState.load(std::memory_order_acquire) ==
               static_cast<std::uint32_t>(detail::EViewState::kPublishing);
  }

  // At Open: the boot and the process the header names.
  void FindPublisher() {
    char bootId[detail::kViewBootIdSize];
    if (detail::ReadBootId(bootId) &&
        std::strncmp(bootId, m_header.m_szBootId, sizeof bootId) != 0) {
      MarkGone();
      return;
    }
    if (!detail::OpenProcessDir(m_header.m_nPublisherPid, &m_procDir)) MarkGone();
    CheckAlive();
    m_nAliveCheckedNs.store(MonotonicNs(), std::memory_order_relaxed);
  }
};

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
  struct stat st {};
  const posix::Result statted = posix::FStat(fd.Get(), &st);
  if (!statted.ok()) {
    return Refuse(reason, "cannot inspect the view: " + detail::ErrorText(statted.error));
  }
  if (!S_ISREG(st.st_mode)) return Refuse(reason, "the view is no regular file");
  if (st.st_uid != 0 && st.st_uid != posix::EffectiveUid()) {
    return Refuse(reason, "the view is owned by uid " + std::to_string(st.st_uid) +
                              ", neither root nor this user");
  }
  if (st.st_nlink != 1) {
    return Refuse(reason, "the view has " + std::to_string(st.st_nlink) + " hard links, not 1");
  }
  if (st.st_size != static_cast<off_t>(sizeof(CViewFile))) {
    return Refuse(reason, "the view holds " + std::to_string(st.st_size) + " bytes, not " +
                              std::to_string(sizeof(CViewFile)));
  }
  if (!detail::IsOnTmpfs(fd.Get(), "the view", reason)) return false;
  void* address = nullptr;
  const posix::Result mapped = posix::MapShared(fd.Get(), sizeof(CViewFile), PROT_READ, &address);
  if (!mapped.ok())
    return Refuse(reason, "cannot map the view: " + detail::ErrorText(mapped.error));

  auto* const mapping = new CMapping;
  mapping->m_pView = static_cast<const CViewFile*>(address);
  // One private copy of the header: validated once, then the only one used,
  // whatever the file's owner writes to it later.
  std::memcpy(static_cast<void*>(&mapping->m_header), address, sizeof(CViewHeader));
  if (!ValidHeader(mapping->m_header, reason)) {
    delete mapping;
    return false;
  }
  mapping->m_path = path;
  mapping->m_viewFd = std::move(fd);
  mapping->m_nDevice = st.st_dev;
  mapping->m_nInode = st.st_ino;
  for (size_t row = 0; row < kOnlineSettingCount; ++row) {
    mapping->m_slots[row] = -1;
    for (std::uint32_t slot = 0; slot < mapping->m_header.m_nKeyCount; ++slot) {
      if (std::strcmp(mapping->m_header.m_szKeys[slot], detail::kViewKeys[row]) == 0) {
        mapping->m_slots[row] = static_cast<int>(slot);
      }
    }
  }
  mapping->m_bTableOrder = true;
  for (size_t row = 0; row < kOnlineSettingCount; ++row) {
    mapping->m_bTableOrder =
        mapping->m_bTableOrder && mapping->m_slots[row] == static_cast<int>(row);
  }
  mapping->FindPublisher();
  m_pMapping = mapping;
  return true;
}

bool COnlineSettingsView::Read(COnlineLiveCopy* out, std::string* reason) const {
  if (m_pMapping == nullptr) return Refuse(reason, "the view is not open");
  const CMapping& mapping = *m_pMapping;
  COnlineLiveCopy copy{};
  const auto load = [&](const CViewCopy& from) {
    copy.m_nGeneration = from.m_nGeneration.load(std::memory_order_relaxed);
    copy.m_nApplyCount = from.m_nApplyCount.load(std::memory_order_relaxed);
    copy.m_nLastApplyUnixNs = from.m_nLastApplyUnixNs.load(std::memory_order_relaxed);
    for (size_t row = 0; row < kOnlineSettingCount; ++row) {
      const int slot = mapping.m_slots[row];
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
  if (!LoadConsistent(mapping.m_pView->m_live, load, reason)) return false;
  if (copy.m_nGeneration < 0 || copy.m_nApplyCount < 0) {
    return Refuse(reason, "the view holds a negative generation or apply count");
  }
  for (const COnlineLiveSetting& setting : copy.m_settings) {
    const int outcome = static_cast<int>(setting.m_eLastOutcome);
    if (outcome < static_cast<int>(EOnlineLiveOutcome::kNotNamed) ||
        outcome > static_cast<int>(EOnlineLiveOutcome::kIgnored)) {
      return Refuse(reason, "the view holds the unknown outcome " + std::to_string(outcome));
    }
  }
  copy.m_nPublisherPid = static_cast<long>(mapping.m_header.m_nPublisherPid);
  copy.m_bPublisherAlive = mapping.CachedAlive();
  *out = copy;
  return true;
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
  if (!LoadConsistent(mapping.m_pView->m_live, load, reason)) return false;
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
  const CViewLive& live = mapping.m_pView->m_live;
  const std::int64_t deadline =
      MonotonicNs() + static_cast<std::int64_t>(std::max(timeoutMs, 0)) * 1000 * 1000;
  for (;;) {
    // Taken before the generation: a publication after this load changes
    // the word, so the wait below returns at once instead of sleeping on.
    const std::uint32_t word = live.m_nFutexWord.load(std::memory_order_acquire);
    std::int64_t generation = 0;
    const auto load = [&](const CViewCopy& from) {
      generation = from.m_nGeneration.load(std::memory_order_relaxed);
    };
    if (!LoadConsistent(live, load, reason)) return EOnlineFollowResult::kFailed;
    if (generation != seenGeneration) return EOnlineFollowResult::kUpdated;
    if (!mapping.CheckAlive()) {
      Refuse(reason, "the publisher (process " + std::to_string(mapping.m_header.m_nPublisherPid) +
                         ") is gone");
      return EOnlineFollowResult::kPublisherGone;
    }
    struct stat named {};
    if (!posix::LStat(mapping.m_path, &named).ok() || named.st_dev != mapping.m_nDevice ||
        named.st_ino != mapping.m_nInode) {
      Refuse(reason, "the view was replaced or removed; its publisher is gone");
      return EOnlineFollowResult::kPublisherGone;
    }
    const std::int64_t left = deadline - MonotonicNs();
    if (left <= 0) return EOnlineFollowResult::kTimedOut;
    posix::FutexWaitShared(&live.m_nFutexWord, word,
                           static_cast<long>(std::min(left, kWaitSliceNs)));
  }
}

std::string GetOnlineSettingsViewPath() { return detail::SettingsViewFile(); }

}  // namespace ovrel
