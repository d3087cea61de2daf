// The machine UUID: read from the sealed file "globalcfg/ui_ud" two levels
// above the application directory, kept in the store under m_mutex.
#include <cstddef>
#include <string>
#include <vector>

#include "config/ConfigPrivate.h"
#include "config/ReadLimit.h"
#include "config/UuidKeyFile.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/StringUtil.h"
#include "zaq/ToolUtil.h"

namespace {

constexpr char kLogUnit[] = "ConfigPrivate";
// Relative to the application directory.
constexpr char kUuidDirFromAppDir[] = "/../../globalcfg";
constexpr char kUuidFileName[] = "/ui_ud";
constexpr char kUuidKeyFileName[] = "/ui_ud.key";
constexpr char kRecordSeparator[] = "##";
// The record is the UUID and a number; only the UUID is used.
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

// Decrypts the Base64 text of "ui_ud" with the key of the key file at
// keyPath. False when the key file is refused (logged there) or the text
// does not decrypt with that key (not logged).
bool UnsealUuidRecord(const std::string& keyPath, const std::string& base64Text,
                      std::string& plain) {
  std::string key;
  CWipeOnExit wipeKey(key);
  if (!ovrel::detail::ReadUuidKeyFile(keyPath, key)) return false;
  return zaq::CAlgorithmUtil::xxAesDecrypt(
      key, zaq::CAlgorithmUtil::fromBase64(base64Text), plain);
}

}  // namespace

bool CConfigPrivate::GetMachineUuidFromFile(std::string& uuid) {
  const std::string dir = zaq::CToolUtil::GetAbsolutePath(
      zaq::CToolUtil::GetApplicationDirPath() + kUuidDirFromAppDir);
  const std::string path = dir + kUuidFileName;
  // The read comes first: a file that reads proves the directory and the
  // file exist, so the two existence checks (each a full path walk) run only
  // after a failed read, where they choose the outcome.
  std::string sealed;
  const bool read =
      zaq::CFileUtil::ReadFullFile(path, sealed, ovrel::detail::kStoreReadLimit);
  if (!read && !zaq::CDirUtil::IsDir(dir)) {
    zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_ERROR, kLogUnit, __LINE__,
                                         "Find uuid path Fail : %s", dir.c_str());
    return false;
  }
  if (!read && !zaq::CFileUtil::IsFile(path)) return false;

  // An unreadable or empty file yields no UUID but is no failure: uuid keeps
  // the caller's value and is compared below.
  if (read && !sealed.empty()) {
    std::string plain;
    if (!UnsealUuidRecord(dir + kUuidKeyFileName, sealed, plain)) return false;
    const std::vector<std::string> items =
        zaq::CStringUtil::stringSplit(plain, kRecordSeparator, false);
    if (items.size() != kRecordItems) return false;
    if (!items[0].empty()) uuid = items[0];
  }

  bool same;
  {
    zaq::CMutexLockUtil lock(&m_mutex);
    same = zaq::CStringUtil::stringEqual(uuid, m_strMachineUuid, false);
  }
  if (!same) {
    zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_INFO, kLogUnit, __LINE__,
                                         "get uuid from file : %s", uuid.c_str());
  }
  return true;
}

bool CConfigPrivate::LoadMachineUuidFromFile() {
  std::string uuid;
  GetMachineUuidFromFile(uuid);
  if (uuid.empty()) return false;
  return SetMachineUuid(uuid);
}

bool CConfigPrivate::GetMachineUuid(std::string& uuid) {
  zaq::CMutexLockUtil lock(&m_mutex);
  if (m_strMachineUuid.empty()) return false;
  uuid = m_strMachineUuid;
  return true;
}

bool CConfigPrivate::SetMachineUuid(const std::string& uuid) {
  zaq::CMutexLockUtil lock(&m_mutex);
  m_strMachineUuid = uuid;
  return true;
}

bool CConfigPrivate::SetMachineUuidIfEmpty(const std::string& uuid) {
  zaq::CMutexLockUtil lock(&m_mutex);
  if (m_strMachineUuid.empty()) m_strMachineUuid = uuid;
  return true;
}
