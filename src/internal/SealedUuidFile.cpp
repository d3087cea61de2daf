#include "SealedUuidFile.h"

#include <cstddef>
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

// Wipes a secret when it goes out of scope, also when an exception passes.
class CWipeOnExit {
 public:
  explicit CWipeOnExit(std::string& secret) : m_secret(secret) {}
  ~CWipeOnExit() { zaq::CAlgorithmUtil::Wipe(m_secret); }
  CWipeOnExit(const CWipeOnExit&) = delete;
  CWipeOnExit& operator=(const CWipeOnExit&) = delete;

 private:
  std::string& m_secret;
};

std::string RecordText(const std::string& uuid, const std::string& number) {
  return uuid + kUuidRecordSeparator + number;
}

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
  std::vector<std::string> items =
      zaq::CStringUtil::stringSplit(plain, kUuidRecordSeparator, false);
  if (items.size() != kRecordItems) {
    reading.status = EUuidFileStatus::kMalformedRecord;
  } else if (items[0].empty()) {
    reading.status = EUuidFileStatus::kEmptyUuid;
  } else {
    reading.status = EUuidFileStatus::kUuid;
    reading.uuid.swap(items[0]);
  }
  for (std::string& item : items) zaq::CAlgorithmUtil::Wipe(item);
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
  const std::vector<std::string> items =
      zaq::CStringUtil::stringSplit(RecordText(uuid, "0"), kUuidRecordSeparator, false);
  return !uuid.empty() && items.size() == kRecordItems && items[0] == uuid;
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
