// SPDX-License-Identifier: Apache-2.0
// CConfig: the agent configuration as host processes see it.
//
// The host constructs one CConfig. Its constructor registers it as the
// process's instance (CSingleton<CConfig>::GetInstance() finds it), builds
// its store, which reads the client-version file
// "<application dir>/conf/clientver_config" and describes the operating
// system, and takes one reference on the version cache through
// CSingleton<CCurrentVersionCache>::NewInstance(), so that the cache exists
// whenever a facade does. Every other operation forwards to the store and
// answers what the store answers.
//
// Results: an operation answers whether it has a value and writes the value
// into its output parameter. A getter of a stored text assigns it even when
// it is empty and answers whether the output is now non-empty; an operation
// that fails before it has a value leaves its output as passed. Without a
// store (only while the facade is being destroyed) an operation calls
// nothing, leaves every output as passed and answers false, 0 or an empty
// string. No operation throws but for allocation failure (std::bad_alloc),
// which passes through unchanged.
//
// Thread rule: once the constructor has returned, every operation may run on
// any thread; the store guards what changes with its mutex (machine UUID,
// identity IP, TCP session port) and its read-write lock (the self-guard,
// rtap and loader registers), neither of which is held during file access,
// decryption or logging. The one lock held across a file access is the
// identity IP's write lock (see SetIdentityIp), which only writers of the
// identity IP take. Construction and destruction must not overlap any
// other call on the facade, and facades are never constructed on two threads
// at once; the host orders them.
//
// File-size limit: every file the library writes (identify_ip,
// info_cache.json, the kept and the published online settings) is written
// through a temporary file beside it, which a failed write removes. A write
// past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process
// at once and leaves that temporary file behind. A host that must survive
// the limit ignores the signal (signal(SIGXFSZ, SIG_IGN) before its first
// write; ovrel-config does): the write then fails with EFBIG, answers false
// with its log line and leaves no temporary. A host that keeps the default
// accepts dying there; a later write of the same file removes the leftover.

#ifndef OVREL_CONFIG_H_
#define OVREL_CONFIG_H_

#include <string>
#include <vector>

#include "OvrelExport.h"
#include "Singleton.h"

class CConfigPrivate;

class OVREL_API CConfig : public CSingleton<CConfig> {
 public:
  // Registers the facade (replacing any earlier registration), builds the
  // store and adds one reference on the version cache, creating and loading
  // the cache on the first call in the process. Throws only std::bad_alloc;
  // a construction that throws leaves no facade registered and frees its
  // store.
  CConfig();

  // Destroys the store and withdraws the registration if it still names
  // this facade. The version cache stays alive.
  ~CConfig() override;

  // --- Self-guard driver (the store's read-write lock) ---------------------

  // Stores the driver mode; it starts true. Exclusive side.
  void SetSelfGuardDriverMode(bool mode);
  // The driver mode. Shared side.
  bool SelfGuardDriverMode();
  // Stores the driver state; it starts false. Exclusive side.
  void SetSelfGuardDriverState(bool state);
  // The driver state. Shared side.
  bool SelfGuardDriverIsEnable();
  // Replaces both configuration texts at once. Exclusive side.
  void SetSelfGuardConfig(const std::string& config1, const std::string& config2);
  // Stores the version text. Exclusive side.
  void SetSelfGuardVersion(const std::string& version);
  // Assigns the version and both configuration texts (also empty ones), all
  // three read at one instant. Shared side.
  void GetSelfGuardInfo(std::string& version, std::string& config1, std::string& config2);

  // --- rtap and loader registers (the store's read-write lock) -------------

  // Stores the rule-configuration digest unchanged (also an empty one); no
  // digest is computed or checked. Exclusive side.
  void SetRtapRuleConfigMd5(const std::string& md5);
  // Assigns the rule-configuration digest to md5, also when it is empty;
  // always true. Exclusive side.
  bool GetRtapRuleConfigMd5(std::string& md5);
  // Stores the configuration digest unchanged (also an empty one).
  // Exclusive side.
  void SetRtapConfigMd5(const std::string& md5);
  // Assigns the configuration digest to md5, also when it is empty; always
  // true. Exclusive side.
  bool GetRtapConfigMd5(std::string& md5);
  // Stores the agent name unchanged (also an empty one). Exclusive side.
  void SetRtapAgentName(const std::string& name);
  // A copy of the agent name; empty until set. Shared side.
  std::string GetRtapAgentName();
  // Stores the Python loader version unchanged (also an empty one).
  // Exclusive side.
  void SetPythonLoaderVersion(const std::string& version);
  // A copy of the Python loader version; empty until set. Shared side.
  std::string GetPythonLoaderVersion();

  // --- Machine identity (the store's mutex, never held during file access
  // or decryption) -----------------------------------------------------------

  // Reads the UUID from "ui_ud" in the directory "globalcfg" two levels
  // above the application directory (decrypted with the key file
  // "ui_ud.key" beside it) and stores it. True when the file yielded a
  // non-empty UUID; false otherwise, with the stored UUID unchanged.
  bool LoadMachineUuidFromFile();
  // True with the stored UUID copied into uuid; false, uuid as passed, while
  // none is stored (the store starts with none and never loads one itself).
  bool GetMachineUuid(std::string& uuid);
  // Stores uuid; an empty one forgets the stored UUID. Always true.
  bool SetMachineUuid(const std::string& uuid);

  // --- TCP session port (the store's mutex) --------------------------------

  // The stored port; 0 until set.
  int GetCurrentTcpSessionPort();
  // Stores port unchanged (any int).
  void SetCurrentTcpSessionPort(int port);

  // --- Identity IP and local addresses -------------------------------------

  // The identity IP kept in memory, else the content of "identify_ip" in the
  // global configuration directory of zaq::COvrelPathInfo, which is then
  // kept for the facade's life. False with ip emptied when neither holds
  // one (also when no zaq::COvrelPathInfo is registered).
  bool GetIdentityIp(std::string& ip);
  // Takes its own copy of ip, keeps it in memory and writes it to
  // "identify_ip" unless the file is known to hold it. True when the file
  // holds ip; false for an empty ip (nothing changes) and when the write
  // fails (ip is still kept in memory). Concurrent calls are serialised by
  // a write lock of their own, held from the cache update to the end of the
  // write, so the file ends with the value that the cache ends with;
  // readers never wait for it (GetIdentityIp takes only the store's mutex,
  // which is not held during the write).
  bool SetIdentityIp(std::string ip);
  // Appends the host's IPv4 addresses (loopback and down interfaces
  // included) in the system's order, at most maxCount of them, stopping at
  // the first address that cannot be turned into text; true also when none
  // is appended. False, ips as passed, when the interface list cannot be
  // obtained (logged at level 2). No lock.
  bool GetLocalIpList(std::vector<std::string>& ips, int maxCount);

  // --- System description (fixed after construction, no lock) ---------------

  // The host name, asked afresh; false with name as passed when it cannot be
  // had.
  bool GetMachineName(std::string& name);
  // Assigns the operating-system description taken when the facade was
  // built, also when it is empty; true when it is non-empty.
  bool GetSysInfo(std::string& info);

  // --- Update locations (computed on every call, no lock) -------------------

  // Assigns "OstrevaneMonitor"; always true.
  bool GetMonitorName(std::string& name);
  // Assigns "OstrevaneUpdate"; always true.
  bool GetUpdateName(std::string& name);
  // Assigns the absolute path of the update program, the install root's
  // "ovrel_update/OstrevaneUpdate" (the root being two levels above the
  // application directory); always true, whether or not it exists.
  bool GetUpdateFilePath(std::string& path);
  // Assigns the content of the install root's "ovrel_update/cur_version.txt"
  // as it stands (a trailing line break included), read afresh; true when
  // it is non-empty. False with version as passed when there is no such
  // file; false with version emptied when it cannot be read.
  bool GetUpdateVersion(std::string& version);

  // --- Client-version file (read when the facade was built, no lock) --------

  // Assigns the build revision, also when it is empty; true when non-empty.
  bool GetBuildGitCommit(std::string& commit);
  // Assigns the build time text, also when it is empty; true when non-empty.
  bool GetBuildUnixTime(std::string& unixTime);
  // Assigns the client version, never empty ("ovrel_00_00" when the file
  // names none), so true.
  bool GetClientVersion(std::string& version);

 private:
  // The store: owned, created by the constructor, deleted and set to null
  // by the destructor, never replaced.
  CConfigPrivate* m_pPrivate;
};

// The holder's members are instantiated once, in the library, and used
// from there, so the library exports the same symbols whatever the
// optimiser inlines.
extern template class CSingleton<CConfig>;

#endif  // OVREL_CONFIG_H_
