// Placeholder bodies; the store's implementation replaces them.
#include "config/ConfigPrivate.h"

CConfigPrivate::CConfigPrivate()
    : m_bSelfGuardDriverState(false),
      m_bSelfGuardDriverMode(true),
      m_nCurrentTcpSessionPort(0),
      m_bIdentityIpFileBehind(false) {}
CConfigPrivate::~CConfigPrivate() = default;
bool CConfigPrivate::ReadConf(const std::string&) { return false; }
bool CConfigPrivate::GetClientVersion(std::string&) { return false; }
bool CConfigPrivate::GetBuildUnixTime(std::string&) { return false; }
bool CConfigPrivate::GetBuildGitCommit(std::string&) { return false; }
bool CConfigPrivate::InitSysInfo() { return false; }
bool CConfigPrivate::GetSysInfo(std::string&) { return false; }
bool CConfigPrivate::GetMachineName(std::string&) { return false; }
bool CConfigPrivate::GetMonitorName(std::string&) { return false; }
bool CConfigPrivate::GetUpdateName(std::string&) { return false; }
bool CConfigPrivate::GetUpdateFilePath(std::string&) { return false; }
bool CConfigPrivate::GetUpdateVersion(std::string&) { return false; }
void CConfigPrivate::SetSelfGuardDriverMode(bool) {}
bool CConfigPrivate::SelfGuardDriverMode() { return false; }
void CConfigPrivate::SetSelfGuardDriverState(bool) {}
bool CConfigPrivate::SelfGuardDriverIsEnable() { return false; }
void CConfigPrivate::SetSelfGuardConfig(const std::string&, const std::string&) {}
void CConfigPrivate::SetSelfGuardVersion(const std::string&) {}
void CConfigPrivate::GetSelfGuardInfo(std::string&, std::string&, std::string&) {}
void CConfigPrivate::SetRtapRuleConfigMd5(const std::string&) {}
bool CConfigPrivate::GetRtapRuleConfigMd5(std::string&) { return false; }
void CConfigPrivate::SetRtapConfigMd5(const std::string&) {}
bool CConfigPrivate::GetRtapConfigMd5(std::string&) { return false; }
void CConfigPrivate::SetRtapAgentName(const std::string&) {}
std::string CConfigPrivate::GetRtapAgentName() { return std::string(); }
void CConfigPrivate::SetPythonLoaderVersion(const std::string&) {}
std::string CConfigPrivate::GetPythonLoaderVersion() { return std::string(); }
int CConfigPrivate::GetCurrentTcpSessionPort() { return 0; }
void CConfigPrivate::SetCurrentTcpSessionPort(int) {}
