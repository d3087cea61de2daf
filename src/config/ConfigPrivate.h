// CConfigPrivate: the store behind the configuration facade CConfig.
//
// It holds every value of the agent configuration: the facts read once when
// it is built (client version and build facts, system description), the
// machine identity (UUID, identity IP), and the runtime registers. The
// facade forwards each of its operations to the member of the same name.
//
// Thread rule: once constructed, every operation may run on any thread.
// Construction and destruction must not overlap any other call.

#ifndef OVREL_SRC_CONFIG_CONFIG_PRIVATE_H_
#define OVREL_SRC_CONFIG_CONFIG_PRIVATE_H_

#include <string>
#include <vector>

#include "OvrelExport.h"
#include "zaq/ZaqUtil.h"

class OVREL_API CConfigPrivate {
 public:
  // Reads the client-version file "<application dir>/conf/clientver_config"
  // and probes the system description. Never fails because of a file; only
  // allocation failure propagates.
  CConfigPrivate();
  // Writes nothing.
  ~CConfigPrivate();

  CConfigPrivate(const CConfigPrivate&) = delete;
  CConfigPrivate& operator=(const CConfigPrivate&) = delete;

  // --- Client-version file -------------------------------------------------

  // Fills the client version and build facts from the INI file at path.
  // True when the file was parsed; false when path is empty, not a file, or
  // unreadable (logged at level 2). The client version is never left empty.
  // Called by the constructor.
  bool ReadConf(const std::string& path);

  // Assign the field to out, also when it is empty, and answer whether out
  // is now non-empty. No lock (the fields are fixed after construction).
  bool GetClientVersion(std::string& out);
  bool GetBuildUnixTime(std::string& out);
  bool GetBuildGitCommit(std::string& out);

  // --- System description --------------------------------------------------

  // Describes the operating system from "/etc/redhat-release",
  // "/etc/os-release" and "/etc/issue", in that order, into the system
  // description; true when it is non-empty. Called by the constructor.
  bool InitSysInfo();
  // Assigns the system description to out (also when empty); true when out
  // is non-empty. No lock.
  bool GetSysInfo(std::string& out);
  // The host name, asked afresh. False with out untouched when the system
  // call fails.
  bool GetMachineName(std::string& out);

  // --- Update locations ----------------------------------------------------

  // "OstrevaneMonitor" / "OstrevaneUpdate"; always true.
  bool GetMonitorName(std::string& out);
  bool GetUpdateName(std::string& out);
  // The absolute path of the update program,
  // "<application dir>/../../ovrel_update/OstrevaneUpdate"; always true.
  bool GetUpdateFilePath(std::string& out);
  // The content of "<application dir>/../../ovrel_update/cur_version.txt",
  // untrimmed. False with out untouched when there is no such file; false
  // with out empty when the read fails or the file is empty.
  bool GetUpdateVersion(std::string& out);

  // --- Machine identity (guarded by m_mutex) -------------------------------

  // Reads the UUID from "globalcfg/ui_ud" two levels above the application
  // directory, decrypted with the key of "globalcfg/ui_ud.key". On success
  // uuid receives the file's UUID; otherwise it keeps the caller's value.
  // True also for an empty or unreadable file (uuid unchanged). Never
  // changes the stored UUID.
  bool GetMachineUuidFromFile(std::string& uuid);
  // Stores the file's UUID; true when the file yielded a non-empty UUID.
  bool LoadMachineUuidFromFile();
  // True with the stored UUID copied into uuid; false, uuid untouched, when
  // none is stored.
  bool GetMachineUuid(std::string& uuid);
  // Stores uuid (an empty one forgets the UUID); always true.
  bool SetMachineUuid(const std::string& uuid);
  // Stores uuid only while none is stored; always true.
  bool SetMachineUuidIfEmpty(const std::string& uuid);

  // --- Identity IP and local addresses -------------------------------------

  // The identity IP from the cache, else from the file "identify_ip" of the
  // global configuration directory (then cached). False with ip emptied
  // when neither holds one.
  bool GetIdentityIp(std::string& ip);
  // Caches ip and writes it to the file when it differs from the cache (or
  // when an earlier write of it failed). False for an empty ip (nothing
  // changes) and when the write fails.
  bool SetIdentityIp(std::string ip);
  // Appends the host's IPv4 addresses in the system's order, at most
  // maxCount of them. False, ips untouched, when the interface list cannot
  // be obtained.
  bool GetLocalIpList(std::vector<std::string>& ips, int maxCount);

  // --- Runtime registers ---------------------------------------------------
  // Setters take the exclusive side of m_rwLock, the readers the shared side
  // (the two digest getters the exclusive side); the port takes m_mutex.

  void SetSelfGuardDriverMode(bool mode);
  bool SelfGuardDriverMode();
  void SetSelfGuardDriverState(bool state);
  bool SelfGuardDriverIsEnable();
  // Replaces both configuration texts at once.
  void SetSelfGuardConfig(const std::string& config1, const std::string& config2);
  void SetSelfGuardVersion(const std::string& version);
  // The version and both configuration texts, read at one instant.
  void GetSelfGuardInfo(std::string& version, std::string& config1,
                        std::string& config2);
  void SetRtapRuleConfigMd5(const std::string& md5);
  // Assigns the register (also when empty); always true.
  bool GetRtapRuleConfigMd5(std::string& md5);
  void SetRtapConfigMd5(const std::string& md5);
  // Assigns the register (also when empty); always true.
  bool GetRtapConfigMd5(std::string& md5);
  void SetRtapAgentName(const std::string& name);
  std::string GetRtapAgentName();
  void SetPythonLoaderVersion(const std::string& version);
  std::string GetPythonLoaderVersion();
  int GetCurrentTcpSessionPort();
  void SetCurrentTcpSessionPort(int port);

 private:
  zaq::CMutexUtil m_mutex;
  zaq::CReadWriteLockUtil m_rwLock;
  // Written only while the store is built; read without a lock afterwards.
  std::string m_strClientVersion;
  std::string m_strBuildUnixTime;
  std::string m_strBuildGitCommit;
  std::string m_strSysInfo;
  std::string m_strMachineUuid;  // guarded by m_mutex
  std::string m_strIdentityIp;   // guarded by m_mutex
  std::string m_strPythonLoaderVersion;  // guarded by m_rwLock
  std::string m_strRtapAgentName;        // guarded by m_rwLock
  std::string m_strRtapConfigMd5;        // guarded by m_rwLock
  std::string m_strRtapRuleConfigMd5;    // guarded by m_rwLock
  std::string m_strSelfGuardVersion;     // guarded by m_rwLock
  std::string m_strSelfGuardConfig1;     // guarded by m_rwLock
  std::string m_strSelfGuardConfig2;     // guarded by m_rwLock
  bool m_bSelfGuardDriverState;          // guarded by m_rwLock
  bool m_bSelfGuardDriverMode;           // guarded by m_rwLock
  int m_nCurrentTcpSessionPort;          // guarded by m_mutex

  // Serialises SetIdentityIp's cache update with its file write, so that
  // the file ends with the value the cache ends with. Taken before m_mutex,
  // never the other way round; held across the write, so nothing else
  // takes it.
  zaq::CMutexUtil m_identityIpWriteMutex;
  // True while the file may not hold m_strIdentityIp: raised before each
  // write, lowered when the write succeeds. Guarded by m_mutex, changed only
  // under m_identityIpWriteMutex.
  bool m_bIdentityIpFileBehind;
};

// The whole content of the identity-IP file "<global cfg dir>/identify_ip",
// unchanged; empty when there is no zaq::COvrelPathInfo, no file, or the
// read fails. Any thread.
OVREL_API std::string ReadIpFromIpConfig();

// Replaces the identity-IP file with exactly ip (atomically). False when
// there is no zaq::COvrelPathInfo or the write fails. Any thread.
OVREL_API bool WriteIpToIpConfig(const std::string& ip);

#endif  // OVREL_SRC_CONFIG_CONFIG_PRIVATE_H_
