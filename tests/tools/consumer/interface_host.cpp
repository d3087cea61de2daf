// SPDX-License-Identifier: Apache-2.0
// A host that uses every name of the library's exported interface, written
// out here one by one (not derived from the headers, so a name the library
// stops exporting fails this host's link even when the headers still
// declare it): the 32 operations of CConfig, the store CConfigPrivate with
// every member, ReadIpFromIpConfig and WriteIpToIpConfig, COnlineClientConf
// with its statics and the free functions beside it, an observer derived
// from IOnlineClientConfNotify, CCurrentVersionCache with GetJsonString and
// GetCurrentVersionCachePath, the CSingleton statics m_pInstance and m_nRef
// of each holder, and the type information and virtual tables of the
// classes.
//   interface_host <scratch dir>
// The global configuration directory is <scratch dir>/globalcfg (made
// here), so the identity-IP file is written there and nowhere else. Prints
// one line of what it read back; exits 1 when a value is not what the
// library's contracts promise.
#include <json/value.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "AtomicInt64.h"
#include "Config.h"
#include "ConfigPrivate.h"
#include "CurrentVersionCache.h"
#include "OnlineClientConf.h"
#include "Singleton.h"
#include "zaq/ToolUtil.h"

// What C++ code reaches only in the library's own copy, by mangled name,
// each spelled out: the out-of-line copies of the two inline statics (a call
// by their C++ names would compile the inline bodies into this host, so
// they are called only through these names) and the virtual tables (a
// host's objects use its own or none).
extern "C" long LibraryCalcMaxCount(long count) __asm__(
    "_ZN17COnlineClientConf30CalcMaxCountWithQueueSizeRatioEl");
extern "C" bool LibraryIsHeavyMode() __asm__("_ZN17COnlineClientConf18IsHeavyModeEnabledEv");
#define OVREL_HOST_REF(var, mangled) extern "C" const char var __asm__(mangled);
OVREL_HOST_REF(g_vtableConfig, "_ZTV7CConfig")
OVREL_HOST_REF(g_vtableOnline, "_ZTV17COnlineClientConf")
OVREL_HOST_REF(g_vtableNotify, "_ZTV23IOnlineClientConfNotify")
OVREL_HOST_REF(g_vtableCache, "_ZTV20CCurrentVersionCache")
OVREL_HOST_REF(g_vtableConfigHolder, "_ZTV10CSingletonI7CConfigE")
OVREL_HOST_REF(g_vtableOnlineHolder, "_ZTV10CSingletonI17COnlineClientConfE")
OVREL_HOST_REF(g_vtableCacheHolder, "_ZTV10CSingletonI20CCurrentVersionCacheE")
#undef OVREL_HOST_REF
static const void* const kVirtualTables[] = {
    &g_vtableConfig,       &g_vtableOnline,       &g_vtableNotify,      &g_vtableCache,
    &g_vtableConfigHolder, &g_vtableOnlineHolder, &g_vtableCacheHolder,
};

namespace {

int g_failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "interface_host: %s\n", what);
    ++g_failures;
  }
}

class CountingObserver : public IOnlineClientConfNotify {
 public:
  void OnConfUpdate() override { ++m_nCalls; }
  int m_nCalls = 0;
};

// Every operation of the facade, in the order its header declares them.
void UseFacade(CConfig& config) {
  std::string a, b, c;
  std::vector<std::string> ips;
  config.SetSelfGuardDriverMode(false);
  Expect(!config.SelfGuardDriverMode(), "CConfig::SelfGuardDriverMode");
  config.SetSelfGuardDriverState(true);
  Expect(config.SelfGuardDriverIsEnable(), "CConfig::SelfGuardDriverIsEnable");
  config.SetSelfGuardConfig("c1", "c2");
  config.SetSelfGuardVersion("v1");
  config.GetSelfGuardInfo(a, b, c);
  Expect(a == "v1" && b == "c1" && c == "c2", "CConfig::GetSelfGuardInfo");
  config.SetRtapRuleConfigMd5("rule-md5");
  Expect(config.GetRtapRuleConfigMd5(a) && a == "rule-md5", "CConfig::GetRtapRuleConfigMd5");
  config.SetRtapConfigMd5("md5");
  Expect(config.GetRtapConfigMd5(a) && a == "md5", "CConfig::GetRtapConfigMd5");
  config.SetRtapAgentName("agent");
  Expect(config.GetRtapAgentName() == "agent", "CConfig::GetRtapAgentName");
  config.SetPythonLoaderVersion("py1");
  Expect(config.GetPythonLoaderVersion() == "py1", "CConfig::GetPythonLoaderVersion");
  config.LoadMachineUuidFromFile();
  Expect(config.SetMachineUuid("facade-uuid"), "CConfig::SetMachineUuid");
  Expect(config.GetMachineUuid(a) && a == "facade-uuid", "CConfig::GetMachineUuid");
  config.SetCurrentTcpSessionPort(4242);
  Expect(config.GetCurrentTcpSessionPort() == 4242, "CConfig::GetCurrentTcpSessionPort");
  Expect(config.SetIdentityIp("192.0.2.1"), "CConfig::SetIdentityIp");
  Expect(config.GetIdentityIp(a) && a == "192.0.2.1", "CConfig::GetIdentityIp");
  config.GetLocalIpList(ips, 4);
  config.GetMachineName(a);
  config.GetSysInfo(a);
  config.GetMonitorName(a);
  config.GetUpdateName(a);
  config.GetUpdateFilePath(a);
  config.GetUpdateVersion(a);
  config.GetBuildGitCommit(a);
  config.GetBuildUnixTime(a);
  Expect(config.GetClientVersion(a) && !a.empty(), "CConfig::GetClientVersion");
}

// Every member of the store, with the identity-IP file functions.
void UseStore(const std::string& scratch) {
  CConfigPrivate* const store = new CConfigPrivate();
  std::string a, b, c;
  std::vector<std::string> ips;
  store->ReadConf(scratch + "/no-such-clientver_config");
  store->GetClientVersion(a);
  store->GetBuildUnixTime(a);
  store->GetBuildGitCommit(a);
  store->InitSysInfo();
  store->GetSysInfo(a);
  store->GetMachineName(a);
  store->GetMonitorName(a);
  store->GetUpdateName(a);
  store->GetUpdateFilePath(a);
  store->GetUpdateVersion(a);
  std::string uuid;
  store->GetMachineUuidFromFile(uuid);
  store->LoadMachineUuidFromFile();
  Expect(store->SetMachineUuidIfEmpty("store-uuid"), "CConfigPrivate::SetMachineUuidIfEmpty");
  Expect(store->SetMachineUuidIfEmpty("second"), "CConfigPrivate::SetMachineUuidIfEmpty again");
  Expect(store->GetMachineUuid(a) && a == "store-uuid", "CConfigPrivate::GetMachineUuid");
  Expect(store->SetMachineUuid("store-uuid-2"), "CConfigPrivate::SetMachineUuid");
  Expect(store->SetIdentityIp("192.0.2.7"), "CConfigPrivate::SetIdentityIp");
  Expect(store->GetIdentityIp(a) && a == "192.0.2.7", "CConfigPrivate::GetIdentityIp");
  store->GetLocalIpList(ips, 4);
  store->SetSelfGuardDriverMode(true);
  store->SelfGuardDriverMode();
  store->SetSelfGuardDriverState(false);
  store->SelfGuardDriverIsEnable();
  store->SetSelfGuardConfig("s1", "s2");
  store->SetSelfGuardVersion("sv");
  store->GetSelfGuardInfo(a, b, c);
  store->SetRtapRuleConfigMd5("r");
  store->GetRtapRuleConfigMd5(a);
  store->SetRtapConfigMd5("m");
  store->GetRtapConfigMd5(a);
  store->SetRtapAgentName("n");
  store->GetRtapAgentName();
  store->SetPythonLoaderVersion("p");
  store->GetPythonLoaderVersion();
  store->SetCurrentTcpSessionPort(7);
  Expect(store->GetCurrentTcpSessionPort() == 7, "CConfigPrivate::GetCurrentTcpSessionPort");
  delete store;

  Expect(ReadIpFromIpConfig() == "192.0.2.7", "ReadIpFromIpConfig after SetIdentityIp");
  Expect(WriteIpToIpConfig("198.51.100.3"), "WriteIpToIpConfig");
  Expect(ReadIpFromIpConfig() == "198.51.100.3", "ReadIpFromIpConfig after WriteIpToIpConfig");
}

// The record, its statics, the free functions and an observer.
void UseRecord(COnlineClientConf& online) {
  CountingObserver observer;
  online.AddNotify(&observer);
  online.SetOnlineClientConf({{"queue_size_ratio", "200"}, {"heavy_mode", "1"}});
  Expect(LibraryCalcMaxCount(10) == 20, "COnlineClientConf::CalcMaxCountWithQueueSizeRatio");
  Expect(LibraryIsHeavyMode(), "COnlineClientConf::IsHeavyModeEnabled");
  online.NotifyUpdate();
  online.RemoveNotify(&observer);
  Expect(observer.m_nCalls >= 1, "IOnlineClientConfNotify::OnConfUpdate was not called");
  Expect(online.GetSettings().m_queueSizeRatio == 200, "COnlineClientConf::GetSettings");
  Expect(COnlineClientConf::GetSettingTable() != nullptr, "COnlineClientConf::GetSettingTable");
  online.GetGeneration();
  const std::map<std::string, std::string> conf = {{"max_fd", "4096"}};
  long value = 0;
  Expect(GetIntValueFromConf(conf, "max_fd", value) && value == 4096, "GetIntValueFromConf");
  CAtomicInt64<long> cell;
  Expect(SetIntValueFromConf(conf, "max_fd", cell) && cell.Get() == 4096, "SetIntValueFromConf");
  IOnlineClientConfNotify* const base = &observer;
  Expect(typeid(*base) == typeid(CountingObserver), "typeid through IOnlineClientConfNotify");
}

void UseCache() {
  Json::Value value(Json::objectValue);
  value["do_execve_symbol"] = "do_execve";
  Expect(GetJsonString(value, "do_execve_symbol") == "do_execve", "GetJsonString");
  Expect(GetJsonString(value, "absent").empty(), "GetJsonString of an absent member");
  Expect(!GetCurrentVersionCachePath().empty(), "GetCurrentVersionCachePath");
  CCurrentVersionCache* const cache = CSingleton<CCurrentVersionCache>::GetInstance();
  Expect(cache != nullptr, "the facade registers its version cache");
  if (cache != nullptr) {
    cache->CacheDoExecveSymbol("do_execve");
    Expect(cache->GetDoExecveSymbol() == "do_execve", "CCurrentVersionCache::GetDoExecveSymbol");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCRATCH_DIR\n", argv[0]);
    return 2;
  }
  const std::string scratch = argv[1];
  const std::string globalCfg = scratch + "/globalcfg";
  if (::mkdir(globalCfg.c_str(), 0700) != 0) {
    std::perror(globalCfg.c_str());
    return 2;
  }
  zaq::COvrelPathInfo pathInfo(globalCfg);
  {
    CConfig config;
    COnlineClientConf online;
    Expect(CSingleton<CConfig>::m_pInstance == &config, "CSingleton<CConfig>::m_pInstance");
    Expect(CSingleton<COnlineClientConf>::m_pInstance == &online,
           "CSingleton<COnlineClientConf>::m_pInstance");
    Expect(CSingleton<CCurrentVersionCache>::m_pInstance != nullptr &&
               CSingleton<CCurrentVersionCache>::m_nRef >= 1,
           "CSingleton<CCurrentVersionCache>::m_pInstance, m_nRef");
    Expect(CSingleton<CConfig>::m_nRef >= 0 && CSingleton<COnlineClientConf>::m_nRef >= 0,
           "CSingleton<...>::m_nRef");
    UseFacade(config);
    UseStore(scratch);
    UseRecord(online);
    UseCache();
  }
  const std::type_info* const types[] = {
      &typeid(CConfig),
      &typeid(CConfigPrivate),
      &typeid(COnlineClientConf),
      &typeid(IOnlineClientConfNotify),
      &typeid(CCurrentVersionCache),
      &typeid(CSingleton<CConfig>),
      &typeid(CSingleton<COnlineClientConf>),
      &typeid(CSingleton<CCurrentVersionCache>),
  };
  for (const std::type_info* type : types) {
    Expect(type->name()[0] != '\0', "a type's name");
  }
  for (const void* table : kVirtualTables) {
    Expect(table != nullptr, "a virtual table");
  }
  if (g_failures != 0) {
    return 1;
  }
  std::printf("every exported name used: ip %s\n", ReadIpFromIpConfig().c_str());
  return 0;
}
