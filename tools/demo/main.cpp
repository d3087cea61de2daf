// Prints the facts the library can tell about this host.
#include <cstdio>
#include <string>

#include "zaq/ZaqUtil.h"

int main() {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  std::printf("application directory: %s\n", appDir.c_str());
  std::printf("install root:          %s\n",
              zaq::CToolUtil::GetAbsolutePath(appDir + "/../..").c_str());
  return 0;
}
