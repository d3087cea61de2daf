// SPDX-License-Identifier: Apache-2.0
// A module that the host loads at run time (dlopen, RTLD_LOCAL), as agent
// plugins are: it reaches the host's facade and version cache only through
// the singleton holder.
#include "Config.h"
#include "CurrentVersionCache.h"

#define PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

PLUGIN_ENTRY CConfig* OvrelPluginRegisteredConfig() { return CSingleton<CConfig>::GetInstance(); }

PLUGIN_ENTRY CCurrentVersionCache* OvrelPluginTakeCacheReference() {
  return CSingleton<CCurrentVersionCache>::NewInstance();
}
