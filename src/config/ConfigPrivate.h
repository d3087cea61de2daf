// SPDX-License-Identifier: Apache-2.0
// CConfigPrivate: the store behind the configuration facade CConfig.
//
// It holds every value of the agent configuration: the facts read once when
// it is built (client version and build facts, system description), the
// machine identity (UUID, identity IP), and the runtime registers. The
// facade forwards each of its operations to the member of the same name
// unchanged, so every operation below that CConfig also offers has the
// contract stated on it in include/Config.h (results, outputs, locks); the
// comments here add only what the store alone offers or does.
//
// Thread rule: once constructed, every operation but ReadConf and
// InitSysInfo (the constructor's own steps) may run on any thread.
// Construction and destruction must not overlap any other call.
//
// Installed with the public headers (it includes only installed headers):
// a host may build a store of its own, so the class's size and layout are
// part of the ABI.

#ifndef OVREL_SRC_CONFIG_CONFIG_PRIVATE_H_
#define OVREL_SRC_CONFIG_CONFIG_PRIVATE_H_

#include <string>
#include <vector>

#include "OvrelExport.h"
#include "zaq/Locks.h"

class OVREL_API CConfigPrivate {
 public:
  // Reads the client-version file (ReadConf) and probes the system
  // description (InitSysInfo); the identity values and registers start
  // empty (driver mode true, driver state false, port 0). Never fails
  // because of a file; only allocation failure propagates. Takes no lock of
  // the store; gives m_identityIpWriteMutex and m_mutex to the library's
  // fork() handlers, which claim them before every fork and release them in
  // parent and child (src/fork/ForkHandlers.h).
  CConfigPrivate();
  // Withdraws the mutexes from the fork() handlers, then destroys the
  // fields; writes no file.
  ~CConfigPrivate();

  CConfigPrivate(const CConfigPrivate&) = delete;
  CConfigPrivate& operator=(const CConfigPrivate&) = delete;

  // --- Client-version file -------------------------------------------------

  // Fills the client version and build facts from the INI file at path
  // (keys before the first section header, any case). True when the file
  // was parsed; false when path is empty or not a file (nothing logged), or
  // when the file cannot be read (level 2 "readConfig ClientVersionFilePath
  // Fail"); the three fields then keep their values. The client version is
  // never left empty ("ovrel_00_00"). Called by the constructor: it writes
  // fields that are read without a lock, so the host must not call it once
  // other threads can reach the store.
  bool ReadConf(const std::string& path);

  bool GetClientVersion(std::string& out);
  bool GetBuildUnixTime(std::string& out);
  bool GetBuildGitCommit(std::string& out);

  // --- System description --------------------------------------------------

  // Describes the operating system from "/etc/redhat-release",
  // "/etc/os-release" and "/etc/issue", in that order, into the system
  // description; true when it is non-empty. Called by the constructor, with
  // the same rule as ReadConf.
  bool InitSysInfo();
  bool GetSysInfo(std::string& out);
  // gethostname into a zeroed 256-byte buffer, at most 255 bytes of name.
  bool GetMachineName(std::string& out);

  // --- Update locations ----------------------------------------------------

  bool GetMonitorName(std::string& out);
  bool GetUpdateName(std::string& out);
  bool GetUpdateFilePath(std::string& out);
  bool GetUpdateVersion(std::string& out);

  // --- Machine identity (m_mutex) ------------------------------------------

  // Reads the UUID from the sealed UUID file of the global configuration
  // directory two levels above the application directory. On success uuid
  // receives the file's UUID; otherwise it keeps the caller's value. True
  // also for an empty or unreadable file and an empty UUID (uuid unchanged).
  // Never changes the stored UUID; logs level 4 "get uuid from file : %s"
  // when uuid then differs from it.
  bool GetMachineUuidFromFile(std::string& uuid);
  bool LoadMachineUuidFromFile();
  bool GetMachineUuid(std::string& uuid);
  bool SetMachineUuid(const std::string& uuid);
  // Stores uuid only while none is stored; always true.
  bool SetMachineUuidIfEmpty(const std::string& uuid);

  // --- Identity IP and local addresses (m_mutex) ----------------------------

  bool GetIdentityIp(std::string& ip);
  bool SetIdentityIp(std::string ip);
  bool GetLocalIpList(std::vector<std::string>& ips, int maxCount);

  // --- Runtime registers ---------------------------------------------------
  // Each holds its one lock (m_rwLock, or m_mutex for the port) for its
  // whole body.

  void SetSelfGuardDriverMode(bool mode);
  bool SelfGuardDriverMode();
  void SetSelfGuardDriverState(bool state);
  bool SelfGuardDriverIsEnable();
  // The two texts are copied before the lock is taken: when a copy fails
  // for want of memory the old pair stays whole.
  void SetSelfGuardConfig(const std::string& config1, const std::string& config2);
  void SetSelfGuardVersion(const std::string& version);
  void GetSelfGuardInfo(std::string& version, std::string& config1, std::string& config2);
  void SetRtapRuleConfigMd5(const std::string& md5);
  bool GetRtapRuleConfigMd5(std::string& md5);
  void SetRtapConfigMd5(const std::string& md5);
  bool GetRtapConfigMd5(std::string& md5);
  void SetRtapAgentName(const std::string& name);
  std::string GetRtapAgentName();
  void SetPythonLoaderVersion(const std::string& version);
  std::string GetPythonLoaderVersion();
  int GetCurrentTcpSessionPort();
  void SetCurrentTcpSessionPort(int port);

 private:
  // Guards m_strMachineUuid, m_strIdentityIp, m_nCurrentTcpSessionPort and
  // m_bIdentityIpFileBehind; held for a copy only. Claimed across fork().
  zaq::CMutexUtil m_mutex;
  // Guards the registers, fields m_strPythonLoaderVersion to
  // m_bSelfGuardDriverMode. Never held together with m_mutex.
  zaq::CReadWriteLockUtil m_rwLock;
  // Written only while the store is built; read without a lock afterwards.
  std::string m_strClientVersion;
  std::string m_strBuildUnixTime;
  std::string m_strBuildGitCommit;
  std::string m_strSysInfo;
  std::string m_strMachineUuid ZAQ_GUARDED_BY(m_mutex);
  std::string m_strIdentityIp ZAQ_GUARDED_BY(m_mutex);
  std::string m_strPythonLoaderVersion ZAQ_GUARDED_BY(m_rwLock);
  std::string m_strRtapAgentName ZAQ_GUARDED_BY(m_rwLock);
  std::string m_strRtapConfigMd5 ZAQ_GUARDED_BY(m_rwLock);
  std::string m_strRtapRuleConfigMd5 ZAQ_GUARDED_BY(m_rwLock);
  std::string m_strSelfGuardVersion ZAQ_GUARDED_BY(m_rwLock);
  std::string m_strSelfGuardConfig1 ZAQ_GUARDED_BY(m_rwLock);
  std::string m_strSelfGuardConfig2 ZAQ_GUARDED_BY(m_rwLock);
  bool m_bSelfGuardDriverState ZAQ_GUARDED_BY(m_rwLock);
  bool m_bSelfGuardDriverMode ZAQ_GUARDED_BY(m_rwLock);
  int m_nCurrentTcpSessionPort ZAQ_GUARDED_BY(m_mutex);

  // Serialises SetIdentityIp's cache update with its file write, so that
  // the file ends with the value the cache ends with. Taken before m_mutex,
  // never the other way round; held across the write (no log line, no
  // other lock), so nothing else takes it. Claimed across fork() before
  // m_mutex.
  zaq::CMutexUtil m_identityIpWriteMutex ZAQ_ACQUIRED_BEFORE(m_mutex);
  // True while the file may not hold m_strIdentityIp: raised before each
  // write, lowered when the write succeeds. Changed only under
  // m_identityIpWriteMutex as well.
  bool m_bIdentityIpFileBehind ZAQ_GUARDED_BY(m_mutex);
};

// The whole content of the identity-IP file "<global cfg dir>/identify_ip",
// unchanged; empty when there is no zaq::COvrelPathInfo, no file, the read
// fails, or the file holds more than 256 bytes (more than any address text;
// never read). Any thread.
OVREL_API std::string ReadIpFromIpConfig();

// Replaces the identity-IP file with exactly ip (atomically). False when
// there is no zaq::COvrelPathInfo or the write fails, and, with nothing
// written and a level-3 log line, when ip is longer than 256 bytes (it would
// not read back). Any thread.
OVREL_API bool WriteIpToIpConfig(const std::string& ip);

#endif  // OVREL_SRC_CONFIG_CONFIG_PRIVATE_H_
