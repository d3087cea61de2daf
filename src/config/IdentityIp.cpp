// SPDX-License-Identifier: Apache-2.0
// The identity IP: cached in the store under m_mutex and kept in the file
// "identify_ip" of the global configuration directory; and the host's IPv4
// addresses.
#include <cstddef>
#include <string>
#include <vector>

#include "InstallLayout.h"
#include "Singleton.h"
#include "config/ConfigPrivate.h"
#include "config/LocalIpWalk.h"
#include "zaq/FileUtil.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace {

// The most an identity-IP file holds: far above the longest address text
// (an IPv6 address with a zone, INET6_ADDRSTRLEN + IF_NAMESIZE: 62 bytes)
// and a line end or white space that an editor adds. A larger file holds no
// address, so it is refused without being read (a 100 MiB sparse file
// would otherwise be read and copied into every caller's string), and a
// longer value is never written, so every value written reads back.
constexpr size_t kIdentityIpLimit = 256;

// The identity-IP file's path; false when no path object is registered.
bool IdentityIpFilePath(std::string& path) {
  const zaq::COvrelPathInfo* pathInfo = CSingleton<zaq::COvrelPathInfo>::GetInstance();
  if (pathInfo == nullptr) return false;
  path = ovrel::detail::PathIn(pathInfo->GetGlobalCfgPath(), ovrel::detail::kIdentityIpFileName);
  return true;
}

// Writes the identity-IP file as WriteIpToIpConfig does, without its log
// line: true when written; false with tooLong set when ip is too long to
// read back (nothing written), or with tooLong clear when there is no path
// object or the write failed.
bool WriteIdentityIpFile(const std::string& ip, bool& tooLong) {
  tooLong = ip.size() > kIdentityIpLimit;
  std::string path;
  return !tooLong && IdentityIpFilePath(path) && zaq::CFileUtil::WriteNewFile(path, ip, false);
}

void LogTooLong(const std::string& ip) {
  zaq::CLogMessage::GetInstance()->log(
      zaq::ZAQ_LOG_WARNING, "IdentityIp", __LINE__,
      "identity IP of %zu bytes not written: no address is longer than %zu bytes", ip.size(),
      kIdentityIpLimit);
}

}  // namespace

std::string ReadIpFromIpConfig() {
  std::string path;
  std::string content;
  if (IdentityIpFilePath(path) && zaq::CFileUtil::IsFile(path) &&
      zaq::CFileUtil::ReadFullFile(path, content, kIdentityIpLimit,
                                   zaq::CFileUtil::ReadRule::kAgentFile)) {
    return content;
  }
  return std::string();
}

bool WriteIpToIpConfig(const std::string& ip) {
  bool tooLong = false;
  if (WriteIdentityIpFile(ip, tooLong)) return true;
  if (tooLong) LogTooLong(ip);
  return false;
}

bool CConfigPrivate::GetIdentityIp(std::string& ip) {
  {
    zaq::CMutexLockUtil lock(&m_mutex);
    if (!m_strIdentityIp.empty()) {
      ip = m_strIdentityIp;
      return true;
    }
  }
  ip = ReadIpFromIpConfig();
  if (ip.empty()) return false;
  // A SetIdentityIp may have landed while the file was read: its value is
  // newer than what was read, so it stays and is the answer.
  zaq::CMutexLockUtil lock(&m_mutex);
  if (m_strIdentityIp.empty()) {
    m_strIdentityIp = ip;
  } else {
    ip = m_strIdentityIp;
  }
  return true;
}

bool CConfigPrivate::SetIdentityIp(std::string ip) {
  if (ip.empty()) return false;
  bool tooLong = false;
  {
    // Held from the cache update to the end of the write, so that
    // concurrent calls write the file in the order they change the cache.
    // A fork() claims it (fork/ForkHandlers.h), so nothing but the write
    // happens under it: the log line comes after.
    zaq::CMutexLockUtil writeLock(&m_identityIpWriteMutex);
    {
      zaq::CMutexLockUtil lock(&m_mutex);
      const bool changed = m_strIdentityIp != ip;
      if (!changed && !m_bIdentityIpFileBehind) return true;
      if (changed) m_strIdentityIp = ip;
      // Lowered only once the file holds the value, so that a failed write
      // (or one cut short by an exception) is retried by the next set.
      m_bIdentityIpFileBehind = true;
    }
    if (WriteIdentityIpFile(ip, tooLong)) {
      zaq::CMutexLockUtil lock(&m_mutex);
      m_bIdentityIpFileBehind = false;
      return true;
    }
  }
  if (tooLong) LogTooLong(ip);
  return false;
}

bool CConfigPrivate::GetLocalIpList(std::vector<std::string>& ips, int maxCount) {
  return ovrel::detail::ListLocalIpv4(ips, maxCount);
}
