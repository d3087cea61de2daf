// A tiny agent host: builds the facade and the online record and prints the
// client version and one setting ("ovrel_00_00 1024" with no
// client-version file beside it).
#include <cstdio>
#include <string>

#include "Config.h"
#include "OnlineClientConf.h"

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
