// SPDX-License-Identifier: Apache-2.0
// A tiny agent host: builds the facade and the online record and prints the
// client version and one setting ("ovrel_00_00 1024" with no
// client-version file beside it). It includes every installed header, so
// the build proves that they compile with only the flags the package gives
// (jsoncpp's among them).
#include <cstdio>
#include <string>

#include "AtomicInt64.h"
#include "Config.h"
#include "ConfigPrivate.h"
#include "CurrentVersionCache.h"
#include "OnlineClientConf.h"
#include "OvrelExport.h"
#include "Singleton.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/SleepUtil.h"
#include "zaq/StringUtil.h"
#include "zaq/ToolUtil.h"
#include "zaq/ZaqExport.h"
#include "zaq/ZaqUtil.h"

int main() {
  CConfig config;
  COnlineClientConf online;
  std::string version;
  if (!config.GetClientVersion(version)) {
    return 1;
  }
  std::printf("%s %ld\n", version.c_str(), online.m_maxFd.Get());
  return 0;
}
