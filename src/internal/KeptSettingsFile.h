// SPDX-License-Identifier: Apache-2.0
// The kept table, "conf/online_settings.last": the last applied online
// settings of a publishing agent, kept across a restart. One text file,
// written by the library and read by the library and the host tool:
//
//   ovrel-online-settings 2
//   revision <revision of the published table, from 0>
//   generation <generation>
//   time <unix time of the apply, ns>
//   <key>=<value>            one line per setting, settings-table order
//   sha256 <64 lower-case hex digits over every byte before this line>
//
// Every line ends with "\n"; nothing follows the checksum line. Version 1
// (3.0) has no revision line and is read with revision 0; only version 2
// is written.

#ifndef OVREL_SRC_INTERNAL_KEPT_SETTINGS_FILE_H_
#define OVREL_SRC_INTERNAL_KEPT_SETTINGS_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ovrel::detail {

// The most a kept table may hold; a larger file is refused whole.
inline constexpr std::size_t kKeptSettingsReadLimit = 16384;

struct CKeptSettings {
  // The revision the table was published with (see the record's
  // GetRevision): never negative, 0 for a version-1 file.
  long m_nRevision = 0;
  long m_nGeneration = 0;
  std::int64_t m_nTimeUnixNs = 0;
  // Key and value texts, in file order.
  std::vector<std::pair<std::string, std::string>> m_entries;
};

// What a read or parse found.
enum class EKeptSettingsState {
  kValid,        // well formed and the checksum holds
  kBadChecksum,  // well formed, entries parsed, but the checksum differs
  kMalformed,    // not this format (reason says where)
  kMissing,      // no file (nothing at path leads to a file or directory)
  kRefused,      // the agent-file rule refused the file, or it cannot be read
};

// Every function may be called from any thread and throws nothing but
// std::bad_alloc (also when OpenSSL cannot allocate its digest context).
// A reason is a short sentence for a log line or the host tool, without
// the path; it quotes at most a few dozen bytes of the file.

// The file's text for kept, with its checksum line, which parses back to
// kept exactly. Empty when the revision is negative or an entry cannot be
// kept: an empty key, a key that comes twice or holds "=", a control byte
// (below 0x20, or 0x7f) in a key or value. The record's revisions, keys
// and decimal values never are.
std::string FormatKeptSettings(const CKeptSettings& kept);

// Parses text strictly: the lines above, the numbers in the form
// std::to_string gives (so a kValid version-2 text is exactly
// FormatKeptSettings of what it holds; a version-1 text formats as version
// 2 with revision 0), a revision never negative, entries as
// FormatKeptSettings requires them. kValid, or kBadChecksum when only the
// checksum differs, with out filled; kMalformed with out untouched. reason
// (when not null) is set for all but kValid.
EKeptSettingsState ParseKeptSettings(const std::string& text, CKeptSettings* out,
                                     std::string* reason);

// Reads path under the agent-file rule (zaq::CFileUtil::ReadRule::kAgentFile;
// only a regular file is ever opened), at most kKeptSettingsReadLimit
// bytes, and parses it. kRefused, without a byte read and with a log line
// (level 2), when path's directory is owned by neither root nor the
// effective user or group or others may write it: there another user could
// put back an older table whose checksum holds. kMissing when nothing at
// path leads to a regular file or a directory; kRefused when the read
// fails otherwise; else as ParseKeptSettings, which fills out. reason is
// set for all but kValid.
EKeptSettingsState ReadKeptSettingsFile(const std::string& path, CKeptSettings* out,
                                        std::string* reason);

// Replaces path with FormatKeptSettings(kept), atomically and durably
// (zaq::CFileUtil::WriteNewFile: a crash leaves the old file or the new one
// whole; a symbolic link at path is replaced, never followed). True only
// when written and synced; false, path untouched, when kept cannot be
// formatted. On failure reason (when not null) says why: the step that
// failed and the system's error text.
bool WriteKeptSettingsFile(const std::string& path, const CKeptSettings& kept,
                           std::string* reason = nullptr);

// Whether WriteKeptSettingsFile(path, kept) can succeed now, found by doing
// its steps but the last (zaq::CFileUtil::TryNewFile: a temporary beside
// path written, synced and removed), so that the directory is left as it
// was and a table kept at path stays. False with reason as for
// WriteKeptSettingsFile; also when kept cannot be formatted, and when
// path's directory is one ReadKeptSettingsFile refuses (nothing tried).
bool ProbeKeptSettingsFile(const std::string& path, const CKeptSettings& kept, std::string* reason);

// What the kept table and the safe-mode file (SafeModeFile.h) share, so
// that each of their rules is stated once.

// body followed by its checksum line, "sha256 <64 lower-case hex digits
// over every byte of body>\n". body is empty or ends with "\n".
std::string SealWithChecksum(std::string body);

// Splits text into the body before its last line and that line's
// checksum, and says whether the checksum holds: true with body set (and
// checksumHolds), false with the reason (kMalformed: no line end at the
// end, no checksum line, a checksum that is not 64 lower-case hex digits).
bool OpenChecksummed(const std::string& text, std::string* body, bool* checksumHolds,
                     std::string* reason);

// text as the decimal std::to_string gives for a long (std::int64_t on
// this platform); false (value untouched) for any other form or a number
// out of range.
bool ParseDecimalText(const std::string& text, long* value);

// Why key=value cannot be an entry of a kept table (FormatKeptSettings), or
// null when it can.
const char* KeptEntryProblem(const std::string& key, const std::string& value);

// The checksum that names a table: the lower-case hex SHA-256 of its
// entries as "key=value\n" lines in the order given. Two tables with the
// same values in the same order have the same one, whatever their revision.
std::string TableChecksum(const std::vector<std::pair<std::string, std::string>>& entries);

// Reads path as an agent file (zaq::CFileUtil::ReadRule::kAgentFile), at
// most limit bytes, into text: kValid when read; kRefused, logged, without
// reading, when others than root and the effective user may add a name to
// its directory (an older file could be put back there); kMissing ("no
// <what>") when nothing at path leads to a regular file or a directory;
// kRefused otherwise, with the reason. The read rule of the kept table and
// of the files beside it; what names the file in the log line and reason.
EKeptSettingsState ReadAgentConfFile(const std::string& path, std::size_t limit, std::string* text,
                                     const char* what, std::string* reason);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_INTERNAL_KEPT_SETTINGS_FILE_H_
