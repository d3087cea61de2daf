// SPDX-License-Identifier: Apache-2.0
#include "Config.h"

#include <memory>
#include <utility>

#include "CurrentVersionCache.h"
#include "config/ConfigPrivate.h"
#include "config/StoreForward.h"

using ovrel::detail::ForwardToStore;
using Store = CConfigPrivate;

// Offers the agent's settings and machine details through CConfig while a heap-allocated
// CConfigPrivate does the work. Apart from the constructor and destructor, each method passes
// m_pPrivate, a pointer to the store method of the same name and the caller's arguments to
// ForwardToStore, and hands back what that returns. The constructor must therefore set m_pPrivate
// before other calls are made, and it also obtains the CCurrentVersionCache singleton.
CConfig::CConfig() : m_pPrivate(nullptr) {
  // The local owns the store until the cache reference is taken: a
  // constructor that throws never reaches the destructor, so the store would
  // otherwise be lost when creating the cache fails.
  std::unique_ptr<Store> store(new Store());
  // Until release() below, this pointer is only a view: if the next call throws, the unique_ptr
  // deletes the store.
  m_pPrivate = store.get();
  // When this creates the cache, the cache's constructor reads its file at once, so building a
  // CConfig can touch the disk.
  CSingleton<CCurrentVersionCache>::NewInstance();
  // The result can be dropped because m_pPrivate already holds the same pointer; from here the
  // destructor owns the store.
  store.release();
}

CConfig::~CConfig() {
  delete m_pPrivate;
  m_pPrivate = nullptr;
}

void CConfig::SetSelfGuardDriverMode(bool mode) {
  ForwardToStore(m_pPrivate, &Store::SetSelfGuardDriverMode, mode);
}

bool CConfig::SelfGuardDriverMode() {
  return ForwardToStore(m_pPrivate, &Store::SelfGuardDriverMode);
}

void CConfig::SetSelfGuardDriverState(bool state) {
  ForwardToStore(m_pPrivate, &Store::SetSelfGuardDriverState, state);
}

bool CConfig::SelfGuardDriverIsEnable() {
  return ForwardToStore(m_pPrivate, &Store::SelfGuardDriverIsEnable);
}

// Both texts travel in one store call. They have the same type, so swapping them would still
// compile.
void CConfig::SetSelfGuardConfig(const std::string& config1, const std::string& config2) {
  ForwardToStore(m_pPrivate, &Store::SetSelfGuardConfig, config1, config2);
}

void CConfig::SetSelfGuardVersion(const std::string& version) {
  ForwardToStore(m_pPrivate, &Store::SetSelfGuardVersion, version);
}

// The three outputs are all std::string references, and their order, version first, must match the
// store's method; the compiler would not notice a mix-up.
void CConfig::GetSelfGuardInfo(std::string& version, std::string& config1, std::string& config2) {
  ForwardToStore(m_pPrivate, &Store::GetSelfGuardInfo, version, config1, config2);
}

// Separate from SetRtapConfigMd5 below, which has the same signature; the member pointer alone
// decides which store method is reached.
void CConfig::SetRtapRuleConfigMd5(const std::string& md5) {
  ForwardToStore(m_pPrivate, &Store::SetRtapRuleConfigMd5, md5);
}

// The text comes back through md5, while the bool is the store's own result, passed on unchanged.
bool CConfig::GetRtapRuleConfigMd5(std::string& md5) {
  return ForwardToStore(m_pPrivate, &Store::GetRtapRuleConfigMd5, md5);
}

void CConfig::SetRtapConfigMd5(const std::string& md5) {
  ForwardToStore(m_pPrivate, &Store::SetRtapConfigMd5, md5);
}

bool CConfig::GetRtapConfigMd5(std::string& md5) {
  return ForwardToStore(m_pPrivate, &Store::GetRtapConfigMd5, md5);
}

void CConfig::SetRtapAgentName(const std::string& name) {
  ForwardToStore(m_pPrivate, &Store::SetRtapAgentName, name);
}

// Returned by value with no success flag, unlike the getters that fill a reference and return
// bool.
std::string CConfig::GetRtapAgentName() {
  return ForwardToStore(m_pPrivate, &Store::GetRtapAgentName);
}

void CConfig::SetPythonLoaderVersion(const std::string& version) {
  ForwardToStore(m_pPrivate, &Store::SetPythonLoaderVersion, version);
}

std::string CConfig::GetPythonLoaderVersion() {
  return ForwardToStore(m_pPrivate, &Store::GetPythonLoaderVersion);
}

// Reports only the store's result; the uuid itself is handed out by GetMachineUuid.
bool CConfig::LoadMachineUuidFromFile() {
  return ForwardToStore(m_pPrivate, &Store::LoadMachineUuidFromFile);
}

bool CConfig::GetMachineUuid(std::string& uuid) {
  return ForwardToStore(m_pPrivate, &Store::GetMachineUuid, uuid);
}

bool CConfig::SetMachineUuid(const std::string& uuid) {
  return ForwardToStore(m_pPrivate, &Store::SetMachineUuid, uuid);
}

int CConfig::GetCurrentTcpSessionPort() {
  return ForwardToStore(m_pPrivate, &Store::GetCurrentTcpSessionPort);
}

void CConfig::SetCurrentTcpSessionPort(int port) {
  ForwardToStore(m_pPrivate, &Store::SetCurrentTcpSessionPort, port);
}

bool CConfig::GetIdentityIp(std::string& ip) {
  return ForwardToStore(m_pPrivate, &Store::GetIdentityIp, ip);
}

// ip is the facade's own copy; the store receives it by value in turn.
bool CConfig::SetIdentityIp(std::string ip) {
  // The move offers ip's buffer to the store and leaves ip with unspecified content, so nothing
  // may read it after this call.
  return ForwardToStore(m_pPrivate, &Store::SetIdentityIp, std::move(ip));
}

// maxCount is not checked here: zero or a negative number reaches the store as given.
bool CConfig::GetLocalIpList(std::vector<std::string>& ips, int maxCount) {
  return ForwardToStore(m_pPrivate, &Store::GetLocalIpList, ips, maxCount);
}

bool CConfig::GetMachineName(std::string& name) {
  return ForwardToStore(m_pPrivate, &Store::GetMachineName, name);
}

bool CConfig::GetSysInfo(std::string& info) {
  return ForwardToStore(m_pPrivate, &Store::GetSysInfo, info);
}

bool CConfig::GetMonitorName(std::string& name) {
  return ForwardToStore(m_pPrivate, &Store::GetMonitorName, name);
}

bool CConfig::GetUpdateName(std::string& name) {
  return ForwardToStore(m_pPrivate, &Store::GetUpdateName, name);
}

bool CConfig::GetUpdateFilePath(std::string& path) {
  return ForwardToStore(m_pPrivate, &Store::GetUpdateFilePath, path);
}

bool CConfig::GetUpdateVersion(std::string& version) {
  return ForwardToStore(m_pPrivate, &Store::GetUpdateVersion, version);
}

bool CConfig::GetBuildGitCommit(std::string& commit) {
  return ForwardToStore(m_pPrivate, &Store::GetBuildGitCommit, commit);
}

// The time is handed over as text, so a caller that wants to calculate with it has to parse it
// first.
bool CConfig::GetBuildUnixTime(std::string& unixTime) {
  return ForwardToStore(m_pPrivate, &Store::GetBuildUnixTime, unixTime);
}

bool CConfig::GetClientVersion(std::string& version) {
  return ForwardToStore(m_pPrivate, &Store::GetClientVersion, version);
}

// Explicit instantiation emits the singleton's members for CConfig in this object file, where
// other translation units can link to them.
template class CSingleton<CConfig>;
