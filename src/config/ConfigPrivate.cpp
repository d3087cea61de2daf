// SPDX-License-Identifier: Apache-2.0
// The store: construction, the client-version file, the system description,
// the update locations and the runtime registers. The machine identity and
// the identity IP live in MachineIdentity.cpp and IdentityIp.cpp.
#include "config/ConfigPrivate.h"

#include "InstallLayout.h"
#include "Posix.h"
#include "ReadLimit.h"
#include "config/StoreFiles.h"
#include "config/SysInfoProbe.h"
#include "fork/ForkHandlers.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace {

constexpr char kDefaultClientVersion[] = "ovrel_00_00";
constexpr char kMonitorName[] = "OstrevaneMonitor";
constexpr char kUpdateName[] = "OstrevaneUpdate";

constexpr char kRedhatReleasePath[] = "/etc/redhat-release";
constexpr char kOsReleasePath[] = "/etc/os-release";
constexpr char kIssuePath[] = "/etc/issue";

// gethostname writes at most this many bytes into a buffer one byte longer,
// so the name always ends with a zero byte.
constexpr size_t kHostNameMax = 255;

// Assigns field to out and answers whether out is now non-empty.
bool CopyOut(const std::string& field, std::string& out) {
  out = field;
  return !out.empty();
}

}  // namespace

CConfigPrivate::CConfigPrivate()
    : m_bSelfGuardDriverState(false),
      m_bSelfGuardDriverMode(true),
      m_nCurrentTcpSessionPort(0),
      m_bIdentityIpFileBehind(false) {
  // Neither result is needed: a missing or unreadable client-version file
  // leaves the defaults, and no usable release file an empty description.
  ReadConf(ovrel::detail::ClientVersionFile(zaq::CToolUtil::GetApplicationDirPath()));
  InitSysInfo();
  // Last: nothing after it may throw, or the claims would outlive the store.
  ovrel::detail::ClaimAcrossFork(this, &m_identityIpWriteMutex, &m_mutex);
}

// The machine UUID is a secret: its buffer is wiped before it is freed.
CConfigPrivate::~CConfigPrivate() {
  ovrel::detail::StopClaimingAcrossFork(this);
  zaq::CAlgorithmUtil::Wipe(m_strMachineUuid);
}

// --- Client-version file ---------------------------------------------------

bool CConfigPrivate::ReadConf(const std::string& path) {
  // The keys in the order they are read, each with its field and the value
  // it takes when the key is missing.
  static const struct {
    const char* key;
    std::string CConfigPrivate::*field;
    const char* defaultValue;
  } kKeys[] = {
      {"client_version", &CConfigPrivate::m_strClientVersion, kDefaultClientVersion},
      {"build_unix_time", &CConfigPrivate::m_strBuildUnixTime, ""},
      {"build_git_commit", &CConfigPrivate::m_strBuildGitCommit, ""},
  };

  bool parsed = false;
  if (!path.empty() && zaq::CFileUtil::IsFile(path)) {
    ovrel::detail::CIniFile ini;
    if (ini.Load(path, zaq::CFileUtil::ReadRule::kAgentFile) < 0) {
      zaq::CLogMessage::GetInstance()->WriteLogMessage("readConfig ClientVersionFilePath Fail",
                                                       zaq::ZAQ_LOG_ERROR);
    } else {
      for (const auto& entry : kKeys) {
        this->*entry.field = ini.GetValue(entry.key, entry.defaultValue);
      }
      parsed = true;
    }
  }
  // A key present with an empty value yields the empty text, not the default.
  if (m_strClientVersion.empty()) m_strClientVersion = kDefaultClientVersion;
  return parsed;
}

bool CConfigPrivate::GetClientVersion(std::string& out) { return CopyOut(m_strClientVersion, out); }

bool CConfigPrivate::GetBuildUnixTime(std::string& out) { return CopyOut(m_strBuildUnixTime, out); }

bool CConfigPrivate::GetBuildGitCommit(std::string& out) {
  return CopyOut(m_strBuildGitCommit, out);
}

// --- System description ----------------------------------------------------

bool CConfigPrivate::InitSysInfo() {
  m_strSysInfo = ovrel::detail::ProbeSysInfo(kRedhatReleasePath, kOsReleasePath, kIssuePath);
  return !m_strSysInfo.empty();
}

bool CConfigPrivate::GetSysInfo(std::string& out) { return CopyOut(m_strSysInfo, out); }

bool CConfigPrivate::GetMachineName(std::string& out) {
  char name[kHostNameMax + 1] = {};
  if (!zaq::posix::HostName(name, kHostNameMax).ok()) return false;
  out = name;
  return true;
}

// --- Update locations ------------------------------------------------------

bool CConfigPrivate::GetMonitorName(std::string& out) {
  out = kMonitorName;
  return true;
}

bool CConfigPrivate::GetUpdateName(std::string& out) {
  out = kUpdateName;
  return true;
}

bool CConfigPrivate::GetUpdateFilePath(std::string& out) {
  std::string name;
  if (!GetUpdateName(name)) return false;
  out = ovrel::detail::PathIn(ovrel::detail::UpdateDir(zaq::CToolUtil::GetApplicationDirPath()),
                              name.c_str());
  return true;
}

bool CConfigPrivate::GetUpdateVersion(std::string& out) {
  const std::string path =
      ovrel::detail::UpdateVersionFile(zaq::CToolUtil::GetApplicationDirPath());
  if (path.empty()) return false;
  // The version is the content exactly as stored, line break included. The
  // installer writes the file, so it is read as the agent's own files are,
  // before any other look at the path (IsFile follows a link): a link or a
  // file of another user could hand root's secrets to show, and the read
  // logs its refusal. A regular file that fails the read empties out; no
  // such file leaves it untouched.
  std::string version;
  if (!zaq::CFileUtil::ReadFullFile(path, version, ovrel::detail::kStoreReadLimit,
                                    zaq::CFileUtil::ReadRule::kAgentFile)) {
    if (zaq::CFileUtil::IsFile(path)) out.clear();
    return false;
  }
  out.swap(version);
  return !out.empty();
}

// --- Runtime registers -----------------------------------------------------

void CConfigPrivate::SetSelfGuardDriverMode(bool mode) {
  zaq::CWriteLockUtil lock(&m_rwLock);
  m_bSelfGuardDriverMode = mode;
}

bool CConfigPrivate::SelfGuardDriverMode() {
  zaq::CSharedLockUtil lock(&m_rwLock);
  return m_bSelfGuardDriverMode;
}

void CConfigPrivate::SetSelfGuardDriverState(bool state) {
  zaq::CWriteLockUtil lock(&m_rwLock);
  m_bSelfGuardDriverState = state;
}

bool CConfigPrivate::SelfGuardDriverIsEnable() {
  zaq::CSharedLockUtil lock(&m_rwLock);
  return m_bSelfGuardDriverState;
}

void CConfigPrivate::SetSelfGuardConfig(const std::string& config1, const std::string& config2) {
  // Copied before the lock: an allocation failure then leaves the old pair
  // whole, and the exchange under the lock cannot fail halfway.
  std::string first = config1;
  std::string second = config2;
  zaq::CWriteLockUtil lock(&m_rwLock);
  m_strSelfGuardConfig1.swap(first);
  m_strSelfGuardConfig2.swap(second);
}

void CConfigPrivate::SetSelfGuardVersion(const std::string& version) {
  zaq::CWriteLockUtil lock(&m_rwLock);
  m_strSelfGuardVersion = version;
}

void CConfigPrivate::GetSelfGuardInfo(std::string& version, std::string& config1,
                                      std::string& config2) {
  zaq::CSharedLockUtil lock(&m_rwLock);
  version = m_strSelfGuardVersion;
  config1 = m_strSelfGuardConfig1;
  config2 = m_strSelfGuardConfig2;
}

void CConfigPrivate::SetRtapRuleConfigMd5(const std::string& md5) {
  zaq::CWriteLockUtil lock(&m_rwLock);
  m_strRtapRuleConfigMd5 = md5;
}

bool CConfigPrivate::GetRtapRuleConfigMd5(std::string& md5) {
  zaq::CWriteLockUtil lock(&m_rwLock);
  md5 = m_strRtapRuleConfigMd5;
  return true;
}

void CConfigPrivate::SetRtapConfigMd5(const std::string& md5) {
  zaq::CWriteLockUtil lock(&m_rwLock);
  m_strRtapConfigMd5 = md5;
}

bool CConfigPrivate::GetRtapConfigMd5(std::string& md5) {
  zaq::CWriteLockUtil lock(&m_rwLock);
  md5 = m_strRtapConfigMd5;
  return true;
}

void CConfigPrivate::SetRtapAgentName(const std::string& name) {
  zaq::CWriteLockUtil lock(&m_rwLock);
  m_strRtapAgentName = name;
}

std::string CConfigPrivate::GetRtapAgentName() {
  zaq::CSharedLockUtil lock(&m_rwLock);
  return m_strRtapAgentName;
}

void CConfigPrivate::SetPythonLoaderVersion(const std::string& version) {
  zaq::CWriteLockUtil lock(&m_rwLock);
  m_strPythonLoaderVersion = version;
}

std::string CConfigPrivate::GetPythonLoaderVersion() {
  zaq::CSharedLockUtil lock(&m_rwLock);
  return m_strPythonLoaderVersion;
}

int CConfigPrivate::GetCurrentTcpSessionPort() {
  zaq::CMutexLockUtil lock(&m_mutex);
  return m_nCurrentTcpSessionPort;
}

void CConfigPrivate::SetCurrentTcpSessionPort(int port) {
  zaq::CMutexLockUtil lock(&m_mutex);
  m_nCurrentTcpSessionPort = port;
}
