// SPDX-License-Identifier: Apache-2.0
// The machine UUID: read from the sealed UUID file of the global
// configuration directory two levels above the application directory, kept
// in the store under m_mutex. Every copy of it that this unit frees is wiped
// first.
#include <string>

#include "InstallLayout.h"
#include "SealedUuidFile.h"
#include "config/ConfigPrivate.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/StringUtil.h"
#include "zaq/ToolUtil.h"

namespace {

constexpr char kLogUnit[] = "MachineIdentity";

}  // namespace

bool CConfigPrivate::GetMachineUuidFromFile(std::string& uuid) {
  const std::string dir = ovrel::detail::GlobalCfgDir(zaq::CToolUtil::GetApplicationDirPath());
  ovrel::detail::UuidFileReading reading = ovrel::detail::ReadUuidFile(dir);
  using Status = ovrel::detail::EUuidFileStatus;
  switch (reading.status) {
    case Status::kNoDirectory:
      zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_ERROR, kLogUnit, __LINE__,
                                           "Find uuid path Fail : %s", dir.c_str());
      return false;
    case Status::kKeyRefused:
      zaq::CLogMessage::GetInstance()->log(
          zaq::ZAQ_LOG_ERROR, kLogUnit, __LINE__, "uuid key file %s %s",
          ovrel::detail::PathIn(dir, ovrel::detail::kUuidKeyFileName).c_str(),
          reading.keyProblem.c_str());
      return false;
    case Status::kNoFile:
    case Status::kNotBase64:
    case Status::kNotDecrypted:
    case Status::kMalformedRecord:
      return false;
    case Status::kUuid:
      // The caller's old value goes to reading, which wipes it.
      uuid.swap(reading.uuid);
      break;
    // An unreadable or empty file, or an empty UUID, yields no UUID but is
    // no failure: uuid keeps the caller's value and is compared below.
    case Status::kUnreadable:
    case Status::kEmpty:
    case Status::kEmptyUuid:
      break;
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
  zaq::CWipeOnExit wipeUuid(uuid);
  GetMachineUuidFromFile(uuid);
  if (uuid.empty()) return false;
  return SetMachineUuid(uuid);
}

bool CConfigPrivate::GetMachineUuid(std::string& uuid) {
  zaq::CMutexLockUtil lock(&m_mutex);
  if (m_strMachineUuid.empty()) return false;
  // An assignment that needs a larger buffer frees the old one.
  zaq::CAlgorithmUtil::Wipe(uuid);
  uuid = m_strMachineUuid;
  return true;
}

bool CConfigPrivate::SetMachineUuid(const std::string& uuid) {
  zaq::CMutexLockUtil lock(&m_mutex);
  zaq::CAlgorithmUtil::Wipe(m_strMachineUuid);
  m_strMachineUuid = uuid;
  return true;
}

bool CConfigPrivate::SetMachineUuidIfEmpty(const std::string& uuid) {
  zaq::CMutexLockUtil lock(&m_mutex);
  if (m_strMachineUuid.empty()) m_strMachineUuid = uuid;
  return true;
}
