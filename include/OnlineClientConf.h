// SPDX-License-Identifier: Apache-2.0
// COnlineClientConf: the process-wide record of the thirty integer settings
// that the management server pushes (the online client configuration), the
// rules that apply one pushed table to it, and the observers told after
// every table.
//
// The host constructs exactly one record; CSingleton<COnlineClientConf>::
// GetInstance() finds it from anywhere in the process. Settings are read
// lock-free from any thread with Get() on the public cells:
//
//   COnlineClientConf* conf = CSingleton<COnlineClientConf>::GetInstance();
//   if (conf != nullptr) limit = conf->m_maxFd.Get();
//
// Lifetime rule: the host builds the record before other threads reach it
// and destroys it only after every thread has stopped using it (cells,
// statics and observer operations alike).
//
// The record is aligned to 64 bytes (one cache line); allocate it on the
// stack, statically, or with C++17 new, which honours that alignment.

#ifndef OVREL_ONLINE_CLIENT_CONF_H_
#define OVREL_ONLINE_CLIENT_CONF_H_

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "AtomicInt64.h"
#include "OnlineSettingList.h"
#include "OvrelExport.h"
#include "Singleton.h"
#include "zaq/Locks.h"

class COnlineClientConf;

namespace ovrel::detail {
class COnlineRecordState;
}  // namespace ovrel::detail

// An observer of the record, implemented by the host's modules. The record
// calls OnConfUpdate() once after every applied table (and on every direct
// NotifyUpdate()), on the applying thread, while it holds the shared side of
// its observer lock. It never owns or destroys an observer.
class OVREL_API IOnlineClientConfNotify {
 public:
  virtual ~IOnlineClientConfNotify();

  // Reads whatever settings the observer cares about; the call says nothing
  // about what changed. May run on several threads at once (one per
  // concurrent apply). Must not call AddNotify, RemoveNotify or
  // SetOnlineClientConf on the same record (they would wait for the lock its
  // own thread holds). An exception thrown here ends that notification and
  // reaches the caller of NotifyUpdate / SetOnlineClientConf.
  virtual void OnConfUpdate() = 0;
};

namespace ovrel {

// Number of settings in the record.
#define OVREL_ONLINE_ONE(...) +1
constexpr std::size_t kOnlineSettingCount = 0 OVREL_ONLINE_SETTINGS(OVREL_ONLINE_ONE);
#undef OVREL_ONLINE_ONE
static_assert(kOnlineSettingCount == 30, "the thirty pushed settings");

// The thirty settings and the generation at one moment between two
// complete applies (see COnlineClientConf::GetSettings). Fields in the
// record's declaration order, named after its cells.
struct OVREL_API COnlineSettings {
#define OVREL_ONLINE_FIELD(member, ...) long member;
  OVREL_ONLINE_SETTINGS(OVREL_ONLINE_FIELD)
#undef OVREL_ONLINE_FIELD
  // The number of applies completed when the copy was taken.
  long m_nGeneration;
};

// One row of the settings table: a setting's key, its compiled-in default,
// its cell in the record and its field in a copy. Rows live in static
// storage for the life of the process. Read the current value of a row as
// (conf.*row.m_pCell).Get().
struct OVREL_API COnlineSettingInfo {
  const char* m_szKey;                             // e.g. "max_fd"
  long m_nDefault;                                 // value after construction
  CAtomicInt64<long> COnlineClientConf::*m_pCell;  // the setting's cell
  long COnlineSettings::*m_pField;                 // its field in GetSettings
};

// What one apply did with one key.
enum class EOnlineKeyOutcome : int {
  kAbsent,             // key not in the table; cell untouched
  kApplied,            // converted and stored; the cell changed
  kUnchanged,          // converted and stored; the cell already held it
  kNotANumber,         // the text did not convert; cell untouched
  kOutOfRange,         // converted but outside the setting's range; cell
                       // untouched ("heavy_mode": 0 or 1,
                       // "queue_size_ratio": 1 to 999)
  kFilledFromSibling,  // key absent, and the cell took its sibling's value
                       // ("uni_cpu" from "cpu", "uni_mem" from "mem")
};

// The outcome for one key of one apply.
struct OVREL_API COnlineKeyResult {
  const char* m_szKey;  // the key, static storage
  EOnlineKeyOutcome m_eOutcome;
  // The number converted (kApplied, kUnchanged, kOutOfRange) or copied
  // (kFilledFromSibling); 0 for kAbsent and kNotANumber.
  long m_nNumber;
  // The cell's value when this key's step ended.
  long m_nValue;
};

// The report of one apply: one result per key, in application order
// ("cpu", "rio", "wio", ..., "uni_cpu", "uni_mem", "queue_size_ratio").
struct OVREL_API COnlineApplyReport {
  COnlineKeyResult m_results[kOnlineSettingCount];
  // The record's generation that this apply produced (see GetGeneration).
  long m_nGeneration;
};

// What a wait for published settings ended with (see
// COnlineClientConf::WaitForPublishedSettings and COnlineSettingsView).
enum class EOnlineFollowResult : int {
  kUpdated = 0,        // a new table was published (and, for a following
                       // record, taken and notified)
  kTimedOut = 1,       // nothing new within the timeout
  kPublisherGone = 2,  // the publisher ended (a following record reports
                       // each death once, then waits on for a successor;
                       // a view opens again to follow one)
  kFailed = 3,         // not following, no view, or it is malformed or
                       // keeps changing
  kStopped = 4,        // StopFollowing (or the caller's stop flag) ended
                       // the wait (new in 3.1)
};

// What one WaitForPublishedSettings found, beside its result.
struct OVREL_API COnlineFollowInfo {
  long m_nRevision;      // the revision of the table the record holds now
                         // (0: none yet)
  long m_nSkipped;       // for kUpdated: revisions published since the
                         // previous table taken that this record never took
                         // (0 when it missed none)
  long m_nPublisherPid;  // the publisher followed now, 0 when none
};

// What COnlineClientConf::RestoreKeptSettingsSafely did (new in 3.1).
enum class EOnlineRestoreResult : int {
  kRestored = 0,   // the kept table (the candidate) was applied
  kKnownGood = 1,  // the candidate is quarantined: the known-good table was
                   // applied instead
  kDefaults = 2,   // the candidate is quarantined and no table was
                   // confirmed: the record keeps its start values
  kFailed = 3,     // nothing was restored (the reason says why)
};

// The streak of unclean exits a host passes to EnableSafeMode when it has
// no reason to choose another (new in 3.1).
inline constexpr int kOnlineSafeModeDefaultStreak = 3;

}  // namespace ovrel

class OVREL_API COnlineClientConf : public CSingleton<COnlineClientConf> {
 public:
  // Builds the record with every default and no observer, and registers it
  // as the process's instance (replacing any earlier registration).
  COnlineClientConf();

  // Drops the observer list without calling or destroying any observer and
  // withdraws the registration if it still names this record.
  ~COnlineClientConf() override;

  // Applies one pushed table, key by key in the fixed application order:
  // each value text is converted base 10 and stored into its cell;
  // "heavy_mode" must be 0 or 1 and "queue_size_ratio" 1 to 999 (others are
  // rejected and logged); "uni_cpu" / "uni_mem" take the value of "cpu" /
  // "mem" when the table lacks them and "cpu" / "mem" converted. Keys the
  // record does not know are ignored. Every step is logged. Then the
  // generation grows by one and every observer is told once. The table is
  // only read. Any thread. Concurrent applies look up and log side by side,
  // then store one after the other, so the cells always hold whole tables;
  // each apply notifies.
  // Throws only what an observer throws (after every setting is applied).
  void SetOnlineClientConf(const std::map<std::string, std::string>& conf);

  // The same apply as SetOnlineClientConf (same steps, log lines and one
  // notification), answering what happened to each key. Any thread. Throws
  // only what an observer throws (after every setting is applied; the
  // report is then lost).
  ovrel::COnlineApplyReport ApplyOnlineClientConf(const std::map<std::string, std::string>& conf);

  // count x (the registered record's queue_size_ratio) / 100, truncated
  // toward zero; with no registered record, count. A result beyond the
  // range of long saturates at LONG_MAX or LONG_MIN. Any thread; no lock.
  // Inline, so that a caller pays two loads and the arithmetic; the library
  // also exports an out-of-line definition, for modules that declare it out
  // of line or look it up with dlsym.
  OVREL_API static long CalcMaxCountWithQueueSizeRatio(long count) {
    const COnlineClientConf* const record = GetInstance();
    const long ratio = record == nullptr ? 100 : record->m_queueSizeRatio.Get();
    long product = 0;
    if (__builtin_expect(__builtin_mul_overflow(count, ratio, &product), 0)) {
      return SaturatedQuotient(count, ratio);
    }
    return product / 100;
  }

  // True exactly when a record is registered and its heavy_mode cell holds
  // 1 (read with a fenced Add(0)). Any thread; no lock. Inline and
  // exported, like the operation above.
  OVREL_API static bool IsHeavyModeEnabled() {
    COnlineClientConf* const record = GetInstance();
    return record != nullptr && record->m_heavyMode.Add(0) == 1;
  }

  // Registers notify at the end of the observer list; the same pointer may
  // be registered more than once. A null notify is not registered. Waits
  // until no notification runs (as long as notifications on several threads
  // keep overlapping). On allocation failure the list is unchanged and
  // std::bad_alloc reaches the caller. Any thread but an observer's.
  void AddNotify(IOnlineClientConfNotify* notify);

  // Removes every registration of notify, keeping the others in order; an
  // unregistered pointer changes nothing. Waits as AddNotify does. Any
  // thread but an observer's.
  void RemoveNotify(IOnlineClientConfNotify* notify);

  // Calls OnConfUpdate() on every registered observer in registration order
  // (twice for a pointer registered twice), under the shared side of
  // the record's readers-first observer lock; copies and allocates nothing. Waits only for an
  // AddNotify or RemoveNotify that is changing the list, never for one that waits, so notifications
  // on several threads overlap and an observer may wait for another thread's apply. An observer's
  // exception ends the walk and passes through, the lock released. Any thread.
  void NotifyUpdate();

  // The number of applies completed on this record so far: 0 after
  // construction, one more at the end of every apply, before its observers
  // are told. Two equal reads mean no table arrived in between (a table
  // still being applied is not counted yet). Any thread; one atomic load.
  long GetGeneration() const;

  // Copies every setting and the generation from one moment between two
  // complete applies: never a mix of two tables, never a table half
  // applied. Takes no lock and allocates nothing: retries while an apply
  // stores its values (well under a microsecond, unless that apply's thread
  // loses its processor meanwhile). Any thread.
  ovrel::COnlineSettings GetSettings() const;

  // The settings table: kOnlineSettingCount rows in declaration order, with
  // key, default, cell and copy field. Static storage, never null. Any
  // thread.
  static const ovrel::COnlineSettingInfo* GetSettingTable();

  // Live settings. Each of the operations below is opt-in: a record whose
  // host calls none of them writes no setting anywhere. Each answers false
  // with a reason the host can log (when reason is not null) and changes
  // nothing when it fails. Any thread; none is called from an observer.
  // Their writes obey the file-size rule of Config.h (SIGXFSZ).

  // Starts publishing this record's settings for the install tree (see
  // OnlineSettingsView.h): the current values at once, then, after each
  // apply's stores and before its observers, the thirty values, the
  // generation and what the apply did with each key. Every publication
  // takes the next revision (GetRevision): the first one comes after every
  // revision published on this host before, the kept table's and the
  // leftover view's of this boot. When the leftover view of a publisher
  // that is gone holds a table of this boot at least as new as the kept
  // table, and no table reached this record yet, that table is applied
  // first, as SetOnlineClientConf applies one (checks, log lines,
  // observers), so that the first publication resumes it; a start that
  // then fails leaves it applied. Adds a futex wake to an apply only while
  // a follower sleeps. Refused while another live process
  // publishes for the tree, or when this record already publishes or
  // follows. The role is decided in one step with StartFollowing's: of the
  // two racing on one record, at most one succeeds, and the other is
  // refused with the reason. The child of a fork() neither publishes nor
  // keeps: its record drops both (closing the view's descriptor it
  // inherited), leaving the parent's view and lock alone; a fork waits
  // while a start runs, so no child holds the lock of a view being made.
  bool StartPublishing(std::string* reason);

  // Makes a publishing record keep its last applied table in
  // "conf/online_settings.last": after an apply that changed a value, once
  // its observers returned, the thirty values as key/value texts, with
  // their generation, time and a SHA-256 checksum, written durably and
  // outside every lock of the record. A failed write is logged with the
  // path and its reason; the apply is not affected. Refused unless this
  // record publishes, and refused at once, with the path and the system's
  // reason, when the kept file cannot be written now (its directory is
  // missing, no directory, not writable or full; or others than root and
  // the effective user may write it, where no restore would take the
  // table): every step of a write but the rename is tried, leaving nothing
  // behind and a table kept before in place. A record that holds a table already (resumed by
  // StartPublishing, or applied before it) keeps that table at once.
  bool StartKeeping(std::string* reason);

  // Applies the kept table through SetOnlineClientConf (same checks, log
  // lines and notification as a pushed table), for a host at start before
  // it reaches its server. A missing, corrupt, truncated, foreign or
  // linked file is refused and changes nothing. So is a restore into a
  // record that a table reached already (an apply, a follow, the resume of
  // StartPublishing, also one that lands while the file is read): the kept
  // table is older by revision, and never overwrites the record's values or
  // the kept file's newer table. So is a kept table whose revision is below
  // one StartPublishing saw on this host (a file put back after a newer
  // table replaced it), and, for a record that does not publish, one below
  // the revision of the view of this boot. So is every kept table in a
  // conf directory that someone but root and the effective user may write
  // (logged): there a user may put back an older table of root's. A
  // version-1 table (revision 0) restores into a record that saw no
  // revision.
  bool RestoreKeptSettings(std::string* reason);

  // Safe mode (new in 3.1): a pushed table that makes the agent crash at
  // start cannot keep it in a crash loop. Opt-in on a keeping record; a
  // host that never enables it writes no file of it and restores as
  // RestoreKeptSettings. The facts live in "conf/online_settings.safe"
  // beside the kept table (one checksummed file, written durably; a
  // missing, corrupt or foreign file is refused with a reason and never
  // counts as a crash).
  //
  // Enables safe mode with a streak of crashStreak (1 or more; a host
  // without a reason of its own passes kOnlineSafeModeDefaultStreak)
  // unclean exits in a row on one candidate (the kept table) before that
  // candidate is quarantined. Records the clean-exit beacon, durably:
  // "running" with the candidate's revision and checksum and this boot's
  // id; it becomes "exited cleanly" when the record is destroyed. A start
  // that finds "running" counts one unclean exit for the candidate (when
  // rebootCountsAsCrash is false, not one of an earlier boot); a clean exit
  // or another candidate starts the streak again. Call it once at start,
  // after StartKeeping and before RestoreKeptSettingsSafely. Refused, with
  // the reason and nothing written, unless this record keeps, for a
  // crashStreak below 1 or above 1000000, when called a second time, when
  // the file is refused or corrupt (the operator lifts that with
  // "ovrel-config safe-mode clear"), or when the beacon cannot be written.
  // The child of a fork() writes no beacon.
  bool EnableSafeMode(int crashStreak, bool rebootCountsAsCrash, std::string* reason);
  // EnableSafeMode(crashStreak, true, reason): a reboot counts as an
  // unclean exit. Same results, refusals and thread rule.
  bool EnableSafeMode(int crashStreak, std::string* reason);

  // Confirms the table this record holds now as the known-good one, durably
  // (the host calls it after its own health check; the library never
  // confirms on its own), and ends the candidate's streak. Refused, with
  // the reason and the file unchanged, unless safe mode is enabled, when
  // the table is the quarantined one, or when the file cannot be written.
  bool ConfirmSettingsSafe(std::string* reason);

  // RestoreKeptSettings with safe mode's choice first. Without safe mode
  // enabled: RestoreKeptSettings (kRestored or kFailed). With it: when the
  // kept table is quarantined, or its streak reached the limit (then it is
  // quarantined now, durably, with its checksum, revision and streak),
  // applies the known-good table instead (kKnownGood) or, with none,
  // leaves the record at its start values (kDefaults), says so in one
  // warning line naming both revisions, and marks the live view "running
  // on the known-good table" (or the defaults) until an apply changes a
  // value; reason (when not null) then says which. Otherwise as
  // RestoreKeptSettings (kRestored, or kFailed with its reasons); also when
  // the safe-mode file can no longer be read (logged with its reason).
  // While a candidate is quarantined, an apply of that very table (the same
  // thirty values after the checks) is refused with a warning line, stores
  // nothing and tells no observer (its report holds the current
  // generation); any other table applies and becomes the new candidate.
  // The quarantine lasts until "ovrel-config safe-mode clear". Any thread.
  ovrel::EOnlineRestoreResult RestoreKeptSettingsSafely(std::string* reason);

  // Makes this record follow the tree's publisher, whether or not one runs
  // now: WaitForPublishedSettings finds the first one, and each successor.
  // The record's values change only in WaitForPublishedSettings. Refused
  // only when this record publishes (also when StartPublishing wins a race
  // on it) or the tree's run directory is unknown; following already
  // succeeds and changes nothing.
  bool StartFollowing(std::string* reason);

  // For a following record, on one thread of the host's own at a time
  // (the library starts none), in a loop as simple as
  //   while (running) online.WaitForPublishedSettings(1000, &why);
  // Waits, at most timeoutMs milliseconds and never longer (0 or less:
  // looks once), for the next of: a first publisher, a new table, the
  // publisher's death, a successor. kUpdated: a table with a revision
  // above the last one taken (the first wait of a new follower takes the
  // current table at once) was stored into this record one value after the
  // other under its sequence counter (GetSettings never sees a mix), with
  // the range rules of an apply (a value a rule refuses keeps the cell,
  // logged; a key the view lacks keeps its cell), the generation grown and
  // the observers notified as an apply does. A table whose revision is not
  // above the last one taken, or of a publisher that is gone, is never
  // taken. kPublisherGone: once per death, noticed within 100 ms; the next
  // call waits for a successor and opens its view itself. kTimedOut:
  // nothing of that within timeoutMs. kStopped: StopFollowing ended it.
  // kFailed: this record does not follow. While no live publisher is
  // followed it looks at the view's name every 100 ms at most (one lstat;
  // a view is opened only when the name leads to a file not yet found
  // without a live publisher). A local SetOnlineClientConf still works; the
  // next published table overwrites all thirty values, so the publisher's
  // latest table wins. Throws only what an observer throws.
  ovrel::EOnlineFollowResult WaitForPublishedSettings(int timeoutMs, std::string* reason);

  // The revision of the table this record holds: its last publication when
  // publishing, the last table taken when following, else 0. Revisions only
  // grow on a host, across restarts of the publisher. Any thread; one
  // atomic load.
  long GetRevision() const;

  // WaitForPublishedSettings(timeoutMs, reason), with what it found in info
  // (not null), filled on every result: the revision this record holds,
  // for kUpdated the revisions it skipped since the table taken before (0
  // for the first table it takes), and the publisher followed now. Same
  // thread rule and results.
  ovrel::EOnlineFollowResult WaitForPublishedSettings(int timeoutMs, ovrel::COnlineFollowInfo* info,
                                                      std::string* reason);

  // Ends following: a wait in progress returns kStopped within 100
  // milliseconds (at once while no publisher is followed); later waits
  // fail (kFailed) until StartFollowing, which keeps the last revision
  // taken. Any thread, also while another thread waits.
  void StopFollowing();

  // The settings, one cell each, in the order of OnlineSettingList.h, with
  // their keys and defaults there (public ABI: neither reorder nor resize):
  // m_cpu, m_wio, m_rio, ..., m_maxFd, ..., m_heavyMode, ..., m_uniMem.
  // Read with Get() from any thread; only the operations above write them.
  // m_heavyMode has a cache line of its own, so that the fenced read of
  // IsHeavyModeEnabled does not slow readers of other settings.
#define OVREL_ONLINE_CELL_LINE_own alignas(64)
#define OVREL_ONLINE_CELL_LINE_shared
#define OVREL_ONLINE_CELL(member, key, value, step, rule, follows, followStep, line) \
  OVREL_ONLINE_CELL_LINE_##line CAtomicInt64<long> member;
  OVREL_ONLINE_SETTINGS(OVREL_ONLINE_CELL)
#undef OVREL_ONLINE_CELL
#undef OVREL_ONLINE_CELL_LINE_shared
#undef OVREL_ONLINE_CELL_LINE_own

 private:
  void Apply(const std::map<std::string, std::string>& conf, ovrel::COnlineApplyReport& report);

  // count x ratio / 100 for a product that leaves long: the quotient,
  // saturated at LONG_MAX or LONG_MIN where it leaves long too.
  static long SaturatedQuotient(long count, long ratio);

  // Observers, generation, sequence counter, apply mutex and the live
  // settings' units; owned, never null. One pointer, so that state added
  // later leaves the record's size as it is.
  ovrel::detail::COnlineRecordState* const m_pState;
};

// Looks key up in conf and converts its text base 10. True with the number
// in value. Absent key: false, value untouched. A text that does not
// convert: false, value set to the converter's failure result (0). Each
// outcome is logged. Any thread.
OVREL_API bool GetIntValueFromConf(const std::map<std::string, std::string>& conf,
                                   const std::string& key, long& value);

// GetIntValueFromConf, then on success stores the number into cell with
// SetIfDiff. True when found and converted (whether or not the cell
// changed); false leaves cell untouched. Any thread.
OVREL_API bool SetIntValueFromConf(const std::map<std::string, std::string>& conf,
                                   const std::string& key, CAtomicInt64<long>& cell);

// The holder's members are instantiated once, in the library, and used
// from there, so the library exports the same symbols whatever the
// optimiser inlines.
extern template class CSingleton<COnlineClientConf>;

#endif  // OVREL_ONLINE_CLIENT_CONF_H_
