// SPDX-License-Identifier: Apache-2.0
// The live view of a running agent's online settings: the process that
// publishes (COnlineClientConf::StartPublishing) shows the thirty settings
// of its record in a small shared file of the run directory,
// "<run dir>/<client version directory's name>/settings" (tmpfs), and any
// process of the host, root or not, reads a consistent copy of it here or
// follows it with COnlineClientConf::StartFollowing.
//
//   ovrel::COnlineSettingsView view;
//   std::string why;
//   ovrel::COnlineLiveCopy live;
//   if (view.Open(&why) && view.Read(&live, &why)) {
//     use(live.m_settings[0].m_nValue, live.m_nGeneration);
//   }
//
// A reader never waits for the publisher and never writes to the view, but
// for a waiting follower's own entry in the view's count of sleepers (when
// it may write the file); the publisher never waits for a reader.

#ifndef OVREL_ONLINE_SETTINGS_VIEW_H_
#define OVREL_ONLINE_SETTINGS_VIEW_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "OnlineClientConf.h"
#include "OvrelExport.h"

namespace ovrel {

// What the last apply that named a setting did with its value.
enum class EOnlineLiveOutcome : int {
  kNotNamed = 0,  // no apply named the setting since publishing began
  kApplied = 1,   // the value was stored and the setting changed
  kRejected = 2,  // not a number, or outside the setting's range; kept
  kIgnored = 3,   // the value equalled what the setting held already
};

// One setting as published.
struct OVREL_API COnlineLiveSetting {
  // False when the publisher's view does not name this key (a publisher
  // built for another client version); the other fields are then 0.
  bool m_bInView;
  long m_nValue;
  EOnlineLiveOutcome m_eLastOutcome;
  // The generation at which the value last changed; 0 when it has held its
  // value since publishing began.
  long m_nChangedGeneration;
};

// The published settings at one moment between two complete applies.
struct OVREL_API COnlineLiveCopy {
  // In the order of COnlineClientConf::GetSettingTable(), mapped by key.
  COnlineLiveSetting m_settings[kOnlineSettingCount];
  // The publisher's generation (its GetGeneration()) for these values.
  long m_nGeneration;
  // Applies the publisher completed since it began publishing.
  long m_nApplyCount;
  // Wall-clock time of the last apply, in nanoseconds since the epoch; 0
  // when none was made since publishing began.
  std::int64_t m_nLastApplyUnixNs;
  // The publisher's process, and whether it still publishes: its view is
  // not stopped, its lock on the view is held (an execve drops it), and
  // the process with that pid still runs (a thread of it does; a zombie
  // with no other thread is gone) with the view's start time, in the boot
  // the view names. Looked at again at most every 100 milliseconds (a stop
  // is seen at once); when /proc hides the process, kill(pid, 0) decides.
  long m_nPublisherPid;
  bool m_bPublisherAlive;
};

// How deep the history goes: the last 64 publications.
inline constexpr int kOnlineHistoryDepth = 64;

// One setting that an apply named (or changed through its sibling), as the
// history keeps it.
struct OVREL_API COnlineHistoryChange {
  int m_nSetting;    // row of COnlineClientConf::GetSettingTable() (mapped by key)
  long m_nOldValue;  // the value before the apply
  long m_nNewValue;  // the value after it (== old unless applied)
  EOnlineLiveOutcome m_eOutcome;
};

// One publication: an apply, or a publisher's first table (no changes).
struct OVREL_API COnlineHistoryEntry {
  long m_nRevision;
  std::int64_t m_nUnixNs;  // wall-clock time of the publication, ns since the epoch
  long m_nApplyCount;      // the publisher's apply count after it (0 for a first table)
  int m_nChangeCount;      // entries of m_changes in use, in settings-table order
  COnlineHistoryChange m_changes[kOnlineSettingCount];
};

// What ReadHistory found.
enum class EOnlineHistoryResult : int {
  kComplete = 0,   // out holds every entry after sinceRevision (maybe none)
  kCompacted = 1,  // the history no longer reaches back to sinceRevision + 1:
                   // out holds what it still has (its oldest entry first)
  kFailed = 2,     // not open, malformed, or changing on every try (reason says)
};

// What a copy says beyond COnlineLiveCopy, whose layout stays as it is.
struct OVREL_API COnlineLiveRevision {
  long m_nRevision;        // the current table's revision (only grows on this host)
  long m_nOldestRevision;  // the oldest revision the history still holds; 0 when none
  // The values the publisher's applies rejected (not a number, or out of
  // the setting's range) since it began publishing; 0 in the view of a
  // publisher that does not count them.
  long m_nRejectionCount;
};

// What a publisher runs on, as its safe mode chose it (new in 3.1; see
// COnlineClientConf::RestoreKeptSettingsSafely).
enum class EOnlineSafeModeRun : int {
  kNotChosen = 0,  // its table came as any table does (or safe mode is off)
  kKnownGood = 1,  // the known-good table, instead of a quarantined candidate
  kDefaults = 2,   // its start values: a candidate was quarantined and no
                   // table was ever confirmed
};

// A read-only mapping of one published view. Neither copyable nor movable.
// Read, ReadSettings, ReadSafeModeRun, ReadHistory, WaitForChange and
// WaitForRevision may be called from any number of threads at once;
// Open and Close only while no other thread uses the object.
class OVREL_API COnlineSettingsView {
 public:
  COnlineSettingsView();
  ~COnlineSettingsView();
  COnlineSettingsView(const COnlineSettingsView&) = delete;
  COnlineSettingsView& operator=(const COnlineSettingsView&) = delete;

  // Opens and maps the view of the calling process's install tree. The
  // file must not be a symbolic link, must be owned by root or the
  // effective user, have one hard link, be a regular file on tmpfs of the
  // exact size, with known magic and format version. True when mapped;
  // false with a reason (when reason is not null) otherwise, nothing
  // mapped. Replaces any earlier mapping of this object.
  bool Open(std::string* reason);

  // Unmaps the view; a closed or never opened object stays closed.
  void Close();

  // Copies the view: the thirty settings from one moment between two
  // complete applies, with their generation. Never waits for the
  // publisher: retries a bounded number of times while it stores, then
  // fails. True with out filled; false with a reason, out untouched, when
  // not open, malformed, or changing on every try. Allocates nothing on
  // success.
  bool Read(COnlineLiveCopy* out, std::string* reason) const;

  // Read, plus the table's revision from the same moment (revision not
  // null). Same results, retries and failures as Read; on failure neither
  // out nor revision is touched.
  bool Read(COnlineLiveCopy* out, COnlineLiveRevision* revision, std::string* reason) const;

  // What the publisher runs on, as its safe mode chose it (new in 3.1):
  // true with out filled (kNotChosen for a publisher without safe mode);
  // false with a reason, out untouched, when not open or the word holds no
  // known value. One load; never waits, allocates nothing on success.
  bool ReadSafeModeRun(EOnlineSafeModeRun* out, std::string* reason) const;

  // The history entries with a revision above sinceRevision, oldest first,
  // each whole (an entry overwritten while it is copied is copied again,
  // never mixed), replacing out's content (out not null). Never waits for
  // the publisher; allocates only out's storage (none when out has room for
  // kOnlineHistoryDepth entries). On kFailed out is empty.
  EOnlineHistoryResult ReadHistory(long sinceRevision, std::vector<COnlineHistoryEntry>* out,
                                   std::string* reason) const;

  // The values alone, as GetSettings gives them for a record: the thirty
  // settings and the generation from one moment between two complete
  // applies (a setting the view does not name holds its default). Same
  // retries and failures as Read, except that a failure leaves out
  // unspecified; looks at no process. Allocates nothing.
  bool ReadSettings(COnlineSettings* out, std::string* reason) const;

  // Sleeps until the view's generation differs from seenGeneration
  // (kUpdated), at most timeoutMs milliseconds (kTimedOut; 0 or less: look
  // once, never sleep), or until the publisher is found gone
  // (kPublisherGone, with a reason): its process ended or stopped
  // publishing, or another file took the view's name (a successor). It
  // sleeps on the view's futex in slices of at most 100 milliseconds and
  // looks at the publisher before each, so a death is noticed within 100
  // milliseconds. A negative seenGeneration returns kUpdated at once.
  // kFailed with a reason when not open, malformed or changing on every
  // try.
  EOnlineFollowResult WaitForChange(long seenGeneration, int timeoutMs, std::string* reason) const;

  // Sleeps until the view's revision exceeds seenRevision (kUpdated), at
  // most timeoutMs milliseconds (kTimedOut; 0 or less: look once), or until
  // the publisher is found gone (kPublisherGone, as WaitForChange finds
  // it), in slices of at most 100 milliseconds; returns kStopped early when
  // stop (not null) becomes true, looked at before each slice (a caller
  // that sets it waits at most one slice). kFailed as WaitForChange.
  EOnlineFollowResult WaitForRevision(long seenRevision, int timeoutMs,
                                      const std::atomic<bool>* stop, std::string* reason) const;

 private:
  struct CMapping;
  CMapping* m_pMapping;
};

// The path of the calling process's view:
// "<run dir>/<client version directory's name>/settings". Any thread.
OVREL_API std::string GetOnlineSettingsViewPath();

}  // namespace ovrel

#endif  // OVREL_ONLINE_SETTINGS_VIEW_H_
