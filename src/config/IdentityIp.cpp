// Placeholder bodies; the identity IP implementation replaces them.
#include "config/ConfigPrivate.h"

std::string ReadIpFromIpConfig() { return std::string(); }
bool WriteIpToIpConfig(const std::string&) { return false; }
bool CConfigPrivate::GetIdentityIp(std::string&) { return false; }
bool CConfigPrivate::SetIdentityIp(std::string) { return false; }
bool CConfigPrivate::GetLocalIpList(std::vector<std::string>&, int) { return false; }
