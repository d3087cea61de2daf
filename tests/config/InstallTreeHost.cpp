// SPDX-License-Identifier: Apache-2.0
// A host process as the agent's are: linked against the shared libraries,
// run from the client version directory of an install tree. It builds the
// facade with the real application directory and prints what the library
// found, one "key=value" line each.
//
// Usage: <host> <plugin file name in the application directory> <symbol to cache>
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Config.h"
#include "CurrentVersionCache.h"
#include "zaq/ToolUtil.h"

namespace {

void Print(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
}

void Print(const char* key, bool value) { Print(key, std::string(value ? "1" : "0")); }

// The answer of a getter, or "<false>" when it answered false.
void PrintAnswer(const char* key, bool answered, const std::string& value) {
  Print(key, answered ? value : std::string("<false>"));
}

// Where each of the two libraries was loaded from.
int PrintLibrary(dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name;
  if (std::strstr(name, "libovrelConfig.so") != nullptr) Print("config_lib", std::string(name));
  if (std::strstr(name, "libzaqUtil.so") != nullptr) Print("zaq_lib", std::string(name));
  return 0;
}

// What a module loaded later sees of the host's singletons.
void PrintPluginView(const std::string& path, CConfig* config) {
  void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    Print("plugin_error", std::string(dlerror()));
    return;
  }
  auto registered = reinterpret_cast<CConfig* (*)()>(dlsym(plugin, "OvrelPluginRegisteredConfig"));
  auto takeCache =
      reinterpret_cast<CCurrentVersionCache* (*)()>(dlsym(plugin, "OvrelPluginTakeCacheReference"));
  if (registered == nullptr || takeCache == nullptr) {
    Print("plugin_error", std::string("missing entry point"));
    return;
  }
  Print("plugin_sees_config", registered() == config);
  Print("plugin_sees_cache", takeCache() == CSingleton<CCurrentVersionCache>::GetInstance());
  Print("cache_refs_after_plugin", std::to_string(CSingleton<CCurrentVersionCache>::m_nRef));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  CConfig config;
  Print("app_dir", appDir);
  Print("registered", CSingleton<CConfig>::GetInstance() == &config);
  Print("cache_refs", std::to_string(CSingleton<CCurrentVersionCache>::m_nRef));
  dl_iterate_phdr(PrintLibrary, nullptr);

  std::string text;
  PrintAnswer("client_version", config.GetClientVersion(text), text);
  PrintAnswer("update_file_path", config.GetUpdateFilePath(text), text);
  PrintAnswer("update_version", config.GetUpdateVersion(text), text);
  const bool loaded = config.LoadMachineUuidFromFile();
  PrintAnswer("machine_uuid", loaded && config.GetMachineUuid(text), text);

  CCurrentVersionCache* cache = CSingleton<CCurrentVersionCache>::GetInstance();
  if (cache == nullptr) return 3;
  Print("cache_path", GetCurrentVersionCachePath());
  Print("cached_symbol", cache->GetDoExecveSymbol());
  Print("cache_saved", cache->CacheDoExecveSymbol(argv[2]) == 1);

  PrintPluginView(appDir + "/" + argv[1], &config);
  return 0;
}
