// Placeholder bodies; the machine identity implementation replaces them.
#include "config/ConfigPrivate.h"

bool CConfigPrivate::GetMachineUuidFromFile(std::string&) { return false; }
bool CConfigPrivate::LoadMachineUuidFromFile() { return false; }
bool CConfigPrivate::GetMachineUuid(std::string&) { return false; }
bool CConfigPrivate::SetMachineUuid(const std::string&) { return true; }
bool CConfigPrivate::SetMachineUuidIfEmpty(const std::string&) { return true; }
