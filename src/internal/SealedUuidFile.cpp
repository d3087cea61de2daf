// SPDX-License-Identifier: Apache-2.0
#include "SealedUuidFile.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "InstallLayout.h"
#include "ReadLimit.h"
#include "UuidKeyFile.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"
#include "zaq/StringUtil.h"

namespace ovrel::detail {
namespace {

// The UUID and the number.
constexpr size_t kRecordItems = 2;

using zaq::CWipeOnExit;

// Built in a buffer of its final size: a string that grew would move and
// leave copies of the UUID in freed memory. The caller wipes the result.
std::string RecordText(const std::string& uuid, const std::string& number) {
  std::string record;
  record.reserve(uuid.size() + std::strlen(kUuidRecordSeparator) + number.size());
  record.append(uuid).append(kUuidRecordSeparator).append(number);
  return record;
}

// The pieces of a record, wiped when they go out of scope.
class CRecordItems {
 public:
  explicit CRecordItems(const std::string& record)
      : m_items(zaq::CStringUtil::stringSplit(record, kUuidRecordSeparator, false)) {}
  ~CRecordItems() {
    for (std::string& item : m_items) zaq::CAlgorithmUtil::Wipe(item);
  }
  CRecordItems(const CRecordItems&) = delete;
  CRecordItems& operator=(const CRecordItems&) = delete;

  std::vector<std::string>& items() { return m_items; }

 private:
  std::vector<std::string> m_items;
};

// Opens the Base64 text of the sealed file with the key of the key file of
// dir and takes the UUID out of the record.
void OpenSealedText(const std::string& dir, const std::string& sealed,
                    UuidFileReading& reading) {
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
  CRecordItems record(plain);
  std::vector<std::string>& items = record.items();
  if (items.size() != kRecordItems) {
    reading.status = EUuidFileStatus::kMalformedRecord;
  } else if (items[0].empty()) {
    reading.status = EUuidFileStatus::kEmptyUuid;
  } else {
    reading.status = EUuidFileStatus::kUuid;
    reading.uuid.swap(items[0]);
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
                                    zaq::CFileUtil::ReadRule::kAgentFile)) {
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
  CRecordItems record(text);
  return !uuid.empty() && record.items().size() == kRecordItems && record.items()[0] == uuid;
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
