// SPDX-License-Identifier: Apache-2.0
// The layout of the live settings view, "<run dir>/<tree>/settings": the
// same bytes in the file, in the publisher's mapping and in every reader's.
//
//   offset  size  field
//        0     8  magic "OVRELSV\n"
//        8     4  format version (2)
//       12     4  size of the file (91008)
//       16     4  key count: slots of the key table in use (1 to 64)
//       20     4  reserved, 0
//       24     8  publisher's pid
//       32     8  publisher's start time: field 22 of /proc/<pid>/stat,
//                 clock ticks after boot
//       40    40  boot id of the publisher's boot, NUL-terminated
//       80  2048  key names, 64 slots of 32 bytes, NUL-padded; slot i
//                 names the value of slot i in each copy and ring entry
//     2128    48  reserved, 0
//     2176     4  futex word: grows by one after every publication
//     2180     4  index of the current copy (0 or 1)
//     2184     4  state: 1 publishing, 2 stopped
//     2188     4  sleepers: followers asleep (or about to sleep) on the word
//     2192     4  safe-mode run (EViewSafeModeRun): 0, or what safe mode
//                 started the publisher on instead of a quarantined table
//     2196    44  reserved, 0
//     2240  1344  copy 0
//     3584  1344  copy 1
//     4928     8  history latest: revision of the newest whole ring entry,
//                 0 when none
//     4936    56  reserved, 0
//     4992 86016  history ring, 64 entries of 1344 bytes; the entry of
//                 revision R sits at index R % 64
// A copy:
//        0     8  sequence counter: odd while the publisher writes the copy
//        8     8  generation
//       16     8  apply count
//       24     8  wall-clock time of the last apply, ns since the epoch
//       32   512  values, 64 slots of 8 bytes
//      544   512  changed generations, 64 slots of 8 bytes
//     1056   256  outcomes (EOnlineLiveOutcome), 64 slots of 4 bytes
//     1312     8  revision
//     1320     8  rejected values: the values its applies rejected (not a
//                 number, or out of the setting's range) since the
//                 publisher began; 0 in a view of a publisher that did not
//                 count them
//     1328    16  reserved, 0
// A ring entry:
//        0     8  sequence counter: odd while the publisher writes the entry
//        8     8  revision
//       16     8  wall-clock time of the publication, ns since the epoch
//       24     8  apply count after it (0 for a publisher's first table)
//       32     8  changed mask: bit i set when the publication named key
//                 slot i (or changed it through its sibling)
//       40   512  old values, 64 slots of 8 bytes
//      552   512  new values, 64 slots of 8 bytes
//     1064   256  outcomes (EOnlineLiveOutcome), 64 slots of 4 bytes
//     1320    24  reserved, 0
// Integers are the host's (little-endian x86-64). The header (up to offset
// 2176) is written once, before the file gets its name, and never changes.
// Each publication writes, in this order: its ring entry (counter odd,
// fields, counter even), history latest, the copy that is not current,
// the index (the flip), the futex word; then it wakes sleepers when the
// count says there are any. So the current copy is complete whatever
// instruction the publisher is stopped at, and a reader that sees revision
// R in the current copy finds R in the ring (until 64 later publications
// reuse its entry). 64 key slots leave room for later settings without a
// new format version.

#ifndef OVREL_SRC_LIVE_SETTINGS_VIEW_FORMAT_H_
#define OVREL_SRC_LIVE_SETTINGS_VIEW_FORMAT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "OnlineSettingList.h"

namespace ovrel::detail {

inline constexpr char kViewMagic[8] = {'O', 'V', 'R', 'E', 'L', 'S', 'V', '\n'};
inline constexpr std::uint32_t kViewFormatVersion = 2;
inline constexpr std::size_t kViewHistoryDepth = 64;
inline constexpr std::size_t kViewKeySlots = 64;
inline constexpr std::size_t kViewKeyNameSize = 32;  // NUL included
inline constexpr std::size_t kViewBootIdSize = 40;   // NUL included
// The largest pid Linux hands out (PID_MAX_LIMIT on 64-bit).
inline constexpr std::int64_t kViewMaxPid = 4194304;

// The key table of a view this version publishes: slot i names the i-th
// setting of the settings list (the settings table's row i). A reader
// finds each of its rows by name, so a view of another version with other
// keys or another order is read as well.
#define OVREL_VIEW_KEY(member, key, ...) key,
inline constexpr const char* kViewKeys[] = {OVREL_ONLINE_SETTINGS(OVREL_VIEW_KEY)};
#undef OVREL_VIEW_KEY
inline constexpr std::size_t kViewKeyCount = std::size(kViewKeys);

constexpr bool ViewKeysFit() {
  for (const char* key : kViewKeys) {
    std::size_t length = 0;
    while (key[length] != '\0') ++length;
    if (length == 0 || length >= kViewKeyNameSize) return false;
  }
  return kViewKeyCount <= kViewKeySlots;
}
static_assert(ViewKeysFit(), "every key fits a slot of the view's key table, NUL included");

// Wakes. A follower sleeps on the futex word with the bitset
// ViewWakeBit(the word it saw); a publication that moves the word from w
// wakes at most kViewWakeFanout sleepers of ViewWakeBit(w), and only while
// the sleeper count is not 0; each follower woken by a publication wakes
// kViewWakeFanout more of its bit while sleepers remain (doc/design.md).
inline constexpr int kViewWakeFanout = 2;
constexpr std::uint32_t ViewWakeBit(std::uint32_t word) { return std::uint32_t{1} << (word % 32); }

enum class EViewState : std::uint32_t {
  kPublishing = 1,
  kStopped = 2,  // the publisher ended publishing; its process may live on
};

// What the publisher runs on, as safe mode chose it (the view's word at
// 2192; a reader of an older publisher finds 0 there).
enum class EViewSafeModeRun : std::uint32_t {
  kNotChosen = 0,  // the table it holds came as any table does
  kKnownGood = 1,  // the known-good table, instead of a quarantined one
  kDefaults = 2,   // the start values: a table was quarantined, none confirmed
};

// Written once, before the file is visible; readers copy it whole.
struct CViewHeader {
  char m_magic[8];
  std::uint32_t m_nFormatVersion;
  std::uint32_t m_nSize;
  std::uint32_t m_nKeyCount;
  std::uint32_t m_nReserved;
  std::int64_t m_nPublisherPid;
  std::uint64_t m_nPublisherStartTime;
  char m_szBootId[kViewBootIdSize];
  char m_szKeys[kViewKeySlots][kViewKeyNameSize];
};

// One complete apply, guarded by its own sequence counter. Every field is
// an atomic: readers load them while the publisher may store them.
struct alignas(64) CViewCopy {
  std::atomic<std::uint64_t> m_nSeq;
  std::atomic<std::int64_t> m_nGeneration;
  std::atomic<std::int64_t> m_nApplyCount;
  std::atomic<std::int64_t> m_nLastApplyUnixNs;
  std::atomic<std::int64_t> m_values[kViewKeySlots];
  std::atomic<std::int64_t> m_changedGenerations[kViewKeySlots];
  std::atomic<std::int32_t> m_outcomes[kViewKeySlots];
  std::atomic<std::int64_t> m_nRevision;
  std::atomic<std::int64_t> m_nRejectionCount;
};

// One publication as the history keeps it, guarded like a copy.
struct alignas(64) CViewHistoryEntry {
  std::atomic<std::uint64_t> m_nSeq;
  std::atomic<std::int64_t> m_nRevision;
  std::atomic<std::int64_t> m_nUnixNs;
  std::atomic<std::int64_t> m_nApplyCount;
  std::atomic<std::uint64_t> m_nChangedMask;
  std::atomic<std::int64_t> m_oldValues[kViewKeySlots];
  std::atomic<std::int64_t> m_newValues[kViewKeySlots];
  std::atomic<std::int32_t> m_outcomes[kViewKeySlots];
};

struct alignas(64) CViewLive {
  std::atomic<std::uint32_t> m_nFutexWord;
  std::atomic<std::uint32_t> m_nCurrentCopy;
  std::atomic<std::uint32_t> m_nState;
  // Followers add one before their last look at the word and take it away
  // after the sleep; the publisher calls FUTEX_WAKE only while it is not 0.
  std::atomic<std::uint32_t> m_nSleepers;
  // EViewSafeModeRun, stored by the publisher (SetSafeModeRun).
  std::atomic<std::uint32_t> m_nSafeModeRun;
  alignas(64) CViewCopy m_copies[2];
  alignas(64) std::atomic<std::int64_t> m_nHistoryLatest;
  alignas(64) CViewHistoryEntry m_ring[kViewHistoryDepth];
};

struct CViewFile {
  CViewHeader m_header;
  CViewLive m_live;
};

// The atomics live in a mapping shared between processes: they must be
// the plain integer itself, lock-free (no lock in a process-local table)
// and usable on a read-only mapping (loads are plain moves).
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::int32_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "view atomics are lock-free");
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && sizeof(std::atomic<std::int32_t>) == 4 &&
                  sizeof(std::atomic<std::int64_t>) == 8 && sizeof(std::atomic<std::uint64_t>) == 8,
              "view atomics have the size of their integer");
static_assert(std::is_standard_layout_v<CViewFile>, "the view is one fixed layout");
static_assert(offsetof(CViewHeader, m_nFormatVersion) == 8 &&
                  offsetof(CViewHeader, m_nSize) == 12 &&
                  offsetof(CViewHeader, m_nKeyCount) == 16 &&
                  offsetof(CViewHeader, m_nPublisherPid) == 24 &&
                  offsetof(CViewHeader, m_nPublisherStartTime) == 32 &&
                  offsetof(CViewHeader, m_szBootId) == 40 &&
                  offsetof(CViewHeader, m_szKeys) == 80 && sizeof(CViewHeader) == 2128,
              "header layout");
static_assert(offsetof(CViewCopy, m_nGeneration) == 8 && offsetof(CViewCopy, m_nApplyCount) == 16 &&
                  offsetof(CViewCopy, m_nLastApplyUnixNs) == 24 &&
                  offsetof(CViewCopy, m_values) == 32 &&
                  offsetof(CViewCopy, m_changedGenerations) == 544 &&
                  offsetof(CViewCopy, m_outcomes) == 1056 &&
                  offsetof(CViewCopy, m_nRevision) == 1312 &&
                  offsetof(CViewCopy, m_nRejectionCount) == 1320 && sizeof(CViewCopy) == 1344,
              "copy layout");
static_assert(offsetof(CViewHistoryEntry, m_nRevision) == 8 &&
                  offsetof(CViewHistoryEntry, m_nUnixNs) == 16 &&
                  offsetof(CViewHistoryEntry, m_nApplyCount) == 24 &&
                  offsetof(CViewHistoryEntry, m_nChangedMask) == 32 &&
                  offsetof(CViewHistoryEntry, m_oldValues) == 40 &&
                  offsetof(CViewHistoryEntry, m_newValues) == 552 &&
                  offsetof(CViewHistoryEntry, m_outcomes) == 1064 &&
                  sizeof(CViewHistoryEntry) == 1344,
              "ring entry layout");
static_assert(offsetof(CViewLive, m_nCurrentCopy) == 4 && offsetof(CViewLive, m_nState) == 8 &&
                  offsetof(CViewLive, m_nSleepers) == 12 &&
                  offsetof(CViewLive, m_nSafeModeRun) == 16 &&
                  offsetof(CViewLive, m_copies) == 64 &&
                  offsetof(CViewLive, m_nHistoryLatest) == 2752 &&
                  offsetof(CViewLive, m_ring) == 2816 && sizeof(CViewLive) == 88832,
              "live part layout");
static_assert(kViewKeySlots == 64, "the changed mask has one bit per key slot");
static_assert(offsetof(CViewFile, m_live) == 2176 && sizeof(CViewFile) == 91008, "file layout");

}  // namespace ovrel::detail

#endif  // OVREL_SRC_LIVE_SETTINGS_VIEW_FORMAT_H_
