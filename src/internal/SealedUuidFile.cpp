// SPDX-License-Identifier: Apache-2.0
#include "SealedUuidFile.h"

#include <cstddef>
#include <cstring>

#include "InstallLayout.h"
#include "ReadLimit.h"
#include "UuidKeyFile.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"

namespace ovrel::detail {
namespace {

using zaq::CWipeOnExit;

// Built in a buffer of its final size: a string that grew would move and
// leave copies of the UUID in freed memory. The caller wipes the result.
std::string RecordText(const std::string& uuid, const std::string& number) {
  std::string record;
  record.reserve(uuid.size() + std::strlen(kUuidRecordSeparator) + number.size());
  record.append(uuid).append(kUuidRecordSeparator).append(number);
  return record;
}

// Puts the UUID item of record into uuid (empty) when record is exactly
// two items, a UUID and a number joined by one separator. Built in place:
// no copy of the UUID is left in freed memory. The caller wipes uuid.
bool TakeUuidItem(const std::string& record, std::string& uuid) {
  const size_t separatorSize = std::strlen(kUuidRecordSeparator);
  const size_t separator = record.find(kUuidRecordSeparator);
  if (separator == std::string::npos ||
      record.find(kUuidRecordSeparator, separator + separatorSize) != std::string::npos) {
    return false;
  }
  uuid.assign(record, 0, separator);
  return true;
}

// Opens the Base64 text of the sealed file with the key of the key file of
// dir and takes the UUID out of the record.
void OpenSealedText(const std::string& dir, const std::string& sealed, UuidFileReading& reading) {
  std::string key;
  CWipeOnExit wipeKey(key);
  if (!LoadUuidKeyFile(PathIn(dir, kUuidKeyFileName), key, reading.keyProblem)) {
    reading.status = EUuidFileStatus::kKeyRefused;
    return;
  }
  const std::string bytes = zaq::CAlgorithmUtil::fromBase64(sealed);
  if (bytes.empty()) {
    reading.status = EUuidFileStatus::kNotBase64;
    return;
  }
  std::string plain;
  CWipeOnExit wipePlain(plain);
  if (!zaq::CAlgorithmUtil::xxAesDecrypt(key, bytes, plain)) {
    reading.status = EUuidFileStatus::kNotDecrypted;
    return;
  }
  std::string uuid;
  CWipeOnExit wipeUuid(uuid);
  if (!TakeUuidItem(plain, uuid)) {
    reading.status = EUuidFileStatus::kMalformedRecord;
  } else if (uuid.empty()) {
    reading.status = EUuidFileStatus::kEmptyUuid;
  } else {
    reading.status = EUuidFileStatus::kUuid;
    reading.uuid.swap(uuid);
  }
}

}  // namespace

UuidFileReading ReadUuidFile(const std::string& dir) {
  UuidFileReading reading;
  const std::string path = PathIn(dir, kUuidFileName);
  // A file that reads proves the directory and the file exist, so the two
  // existence checks (each a full path walk) run only after a failed read,
  // where they choose the outcome.
  std::string sealed;
  if (!zaq::CFileUtil::ReadFullFile(path, sealed, kStoreReadLimit,
                                    zaq::CFileUtil::ReadRule::kAgentFile, &reading.fileProblem)) {
    reading.status = !zaq::CDirUtil::IsDir(dir)      ? EUuidFileStatus::kNoDirectory
                     : !zaq::CFileUtil::IsFile(path) ? EUuidFileStatus::kNoFile
                                                     : EUuidFileStatus::kUnreadable;
  } else if (sealed.empty()) {
    reading.status = EUuidFileStatus::kEmpty;
  } else {
    OpenSealedText(dir, sealed, reading);
  }
  return reading;
}

bool ReadsBackAsSealed(const std::string& uuid) {
  // The number is decimal, so it never holds the separator.
  std::string text = RecordText(uuid, "0");
  CWipeOnExit wipeText(text);
  std::string item;
  CWipeOnExit wipeItem(item);
  return !uuid.empty() && TakeUuidItem(text, item) && item == uuid;
}

bool IsSealableUuid(const std::string& uuid) {
  if (uuid.empty() || uuid.size() > kMaxSealableUuidBytes) return false;
  for (const char c : uuid) {
    const bool letterOrDigit =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letterOrDigit && c != '-') return false;
  }
  return true;
}

std::string SealUuidRecord(const std::string& key, const std::string& uuid,
                           const std::string& number) {
  std::string plain = RecordText(uuid, number);
  CWipeOnExit wipePlain(plain);
  std::string sealed;
  if (!zaq::CAlgorithmUtil::xxAesEncrypt(key, plain, sealed)) return std::string();
  return zaq::CAlgorithmUtil::toBase64(sealed);
}

}  // namespace ovrel::detail
