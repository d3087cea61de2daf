// SPDX-License-Identifier: Apache-2.0
// The sealed machine-UUID file of the global configuration directory: its
// format, its limits, one reader and one writer.
//
// The file holds the Base64 text of the AES-256-GCM sealed form
// (zaq::CAlgorithmUtil::xxAesEncrypt with the text of the UUID-file key) of
// the record "UUID##NUMBER", NUMBER a decimal integer. A reader takes the
// UUID and makes no use of the number, which must still be present.
//
// The library's machine identity and the host tool both read the file
// through ReadUuidFile, so the tool's account of a file can never differ
// from what the library makes of it.

#ifndef OVREL_SRC_INTERNAL_SEALED_UUID_FILE_H_
#define OVREL_SRC_INTERNAL_SEALED_UUID_FILE_H_

#include <cstddef>
#include <string>

#include "zaq/AlgorithmUtil.h"

namespace ovrel::detail {

// Separates the UUID from the number in the record.
inline constexpr char kUuidRecordSeparator[] = "##";

// What one read of the sealed file found, in the order the reader checks.
enum class EUuidFileStatus : int {
  kUuid,             // a non-empty UUID
  kNoDirectory,      // the global configuration directory does not exist
  kNoFile,           // the sealed file is missing or not a regular file
  kUnreadable,       // the sealed file exists but cannot be read whole
  kEmpty,            // the sealed file is empty
  kKeyRefused,       // the key file is missing, not owner-only or no key
  kNotBase64,        // the text is not Base64
  kNotDecrypted,     // the bytes do not open with the key (another key,
                     // or changed bytes)
  kMalformedRecord,  // the plain text is not exactly two "##" items
  kEmptyUuid,        // a record whose UUID item is empty
};

// The UUID is wiped when a reading is destroyed, so that no copy of it is
// left in freed memory.
struct UuidFileReading {
  UuidFileReading() = default;
  UuidFileReading(const UuidFileReading&) = default;
  UuidFileReading& operator=(const UuidFileReading&) = default;
  ~UuidFileReading() { zaq::CAlgorithmUtil::Wipe(uuid); }

  EUuidFileStatus status = EUuidFileStatus::kNoFile;
  std::string uuid;         // the UUID (kUuid only)
  std::string keyProblem;   // what is wrong with the key file (kKeyRefused)
  std::string fileProblem;  // why the reader refused the sealed file, as
                            // zaq::CFileUtil::ReadFullFile says it (kNoFile
                            // and kUnreadable)
};

// Reads the sealed file of the global configuration directory dir with the
// key of the key file beside it (UuidKeyFile.h). The file is read first, at
// most kStoreReadLimit bytes, under the agent-file rule (whose refusals
// the reader logs); only a failed read checks whether dir and the file
// exist. Key, plain text and every copy of the UUID but the answer are
// wiped. Logs nothing else. Any thread.
UuidFileReading ReadUuidFile(const std::string& dir);

// True when ReadUuidFile answers uuid for a record of uuid and any decimal
// number: uuid is not empty, holds no "##" and does not end in "#" (the
// split of the record would then end the UUID early).
bool ReadsBackAsSealed(const std::string& uuid);

// The most bytes of a UUID that the host tool seals.
inline constexpr size_t kMaxSealableUuidBytes = 64;

// True when uuid has the form that the host tool seals: 1 to
// kMaxSealableUuidBytes bytes, each an ASCII letter, digit or "-" (a UUID
// in any case, or a host's own identifier). Such a UUID always reads back
// (ReadsBackAsSealed), prints as it stands and fits any log line. The reader
// takes more than this (any UUID that ReadsBackAsSealed), so that files
// sealed before keep reading.
bool IsSealableUuid(const std::string& uuid);

// The content of the sealed file for uuid and number (decimal) sealed with
// key; empty when the encryption fails. The record is wiped.
std::string SealUuidRecord(const std::string& key, const std::string& uuid,
                           const std::string& number);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_INTERNAL_SEALED_UUID_FILE_H_
