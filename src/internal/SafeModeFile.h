// SPDX-License-Identifier: Apache-2.0
// The safe-mode file, "conf/online_settings.safe" beside the kept table:
// the clean-exit beacon, the streak of unclean exits, the quarantined
// candidate and the known-good table of a keeping publisher that enabled
// safe mode (COnlineClientConf::EnableSafeMode). One file, so that one
// durable write replaces all of it: a crash leaves the facts before a write
// or after it, never a beacon of one state beside a quarantine of another.
// Written by the library and by the host tool (safe-mode clear), read by
// both:
//
//   ovrel-safe-mode 1
//   limit <unclean exits in a row that quarantine a candidate, 1 to 1000000>
//   reboot-counts <1: a boot without a clean exit counts as unclean; 0: not>
//   beacon <running | clean>
//   boot <boot id of the beacon's start, or "-">
//   pid <process of the beacon's start, 0 to 4194304>
//   candidate <revision> <checksum or "-">    the kept table the streak counts for
//   streak <unclean exits in a row of the candidate, from 0>
//   clean-exit <unix time of the last clean exit, ns; 0: none>
//   quarantine <revision> <checksum or "-"> <streak>   "-": none
//   known-good <revision> <unix time of the confirmation, ns> | known-good none
//   <key>=<value>            the known-good table, settings-table order
//   sha256 <64 lower-case hex digits over every byte before this line>
//
// Every line ends with "\n"; nothing follows the checksum line. Checksums
// of tables are TableChecksum (KeptSettingsFile.h) of their thirty
// key=value entries. The envelope, number form and entry rule are the
// kept table's (KeptSettingsFile.h).

#ifndef OVREL_SRC_INTERNAL_SAFE_MODE_FILE_H_
#define OVREL_SRC_INTERNAL_SAFE_MODE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KeptSettingsFile.h"

namespace ovrel::detail {

// The most a safe-mode file may hold; a larger file is refused whole.
inline constexpr std::size_t kSafeModeReadLimit = 16384;
// The largest streak limit a host may ask for.
inline constexpr long kMaxSafeModeLimit = 1000000;
// The longest boot id kept (the kernel's is 36 characters).
inline constexpr std::size_t kMaxSafeModeBootId = 39;

struct CSafeModeState {
  long m_nLimit = 3;
  bool m_bRebootCounts = true;
  // The beacon: true from a start with safe mode to its clean exit.
  bool m_bRunning = false;
  std::string m_bootId;  // empty: none
  long m_nPid = 0;
  // The kept table the streak counts unclean exits of (checksum empty:
  // none), and the streak.
  long m_nCandidateRevision = 0;
  std::string m_candidateChecksum;
  long m_nStreak = 0;
  std::int64_t m_nCleanExitUnixNs = 0;
  // The quarantined candidate (checksum empty: none) and the streak that
  // quarantined it.
  long m_nQuarantineRevision = 0;
  std::string m_quarantineChecksum;
  long m_nQuarantineStreak = 0;
  // The known-good table (entries empty: none), its revision and when it
  // was confirmed.
  long m_nKnownGoodRevision = 0;
  std::int64_t m_nKnownGoodUnixNs = 0;
  std::vector<std::pair<std::string, std::string>> m_knownGood;

  bool HasKnownGood() const { return !m_knownGood.empty(); }
  bool HasQuarantine() const { return !m_quarantineChecksum.empty(); }
};

// Every function may be called from any thread and throws nothing but
// std::bad_alloc. A reason is a short sentence without the path.

// The file's text for state, which parses back to state exactly. Empty
// when a field is out of its range above (a negative revision, streak or
// time, a limit outside 1 to kMaxSafeModeLimit, a checksum that is not 64
// lower-case hex digits, a boot id that is longer than kMaxSafeModeBootId
// or holds a byte outside [0-9a-f-]) or an entry cannot be kept
// (FormatKeptSettings's rule).
std::string FormatSafeMode(const CSafeModeState& state);

// Parses text strictly (a kValid text is exactly FormatSafeMode of what it
// holds). kValid with out filled; kBadChecksum when only the checksum
// differs (out untouched: a safe-mode file whose checksum fails is never
// used); kMalformed with out untouched. reason is set for all but kValid.
EKeptSettingsState ParseSafeMode(const std::string& text, CSafeModeState* out, std::string* reason);

// Reads path under the kept table's read rule (ReadAgentConfFile), at most
// kSafeModeReadLimit bytes, and parses it: kMissing, kRefused, or as
// ParseSafeMode. reason is set for all but kValid.
EKeptSettingsState ReadSafeModeFile(const std::string& path, CSafeModeState* out,
                                    std::string* reason);

// Replaces path with FormatSafeMode(state), atomically and durably
// (zaq::CFileUtil::WriteNewFile, as WriteKeptSettingsFile). True only when
// written and synced; false, path untouched, with the reason otherwise.
bool WriteSafeModeFile(const std::string& path, const CSafeModeState& state,
                       std::string* reason = nullptr);

// What "ovrel-config safe-mode clear" does to a state: the quarantine is
// lifted and the candidate's streak starts again from 0 (so that the next
// restore takes the candidate); the beacon and the known-good table stay.
void LiftQuarantine(CSafeModeState* state);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_INTERNAL_SAFE_MODE_FILE_H_
