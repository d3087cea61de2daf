// SPDX-License-Identifier: Apache-2.0
// Prints the application directory as the utility library finds it.

#include <cstdio>

#include "zaq/ToolUtil.h"

int main() {
  std::printf("%s\n", zaq::CToolUtil::GetApplicationDirPath().c_str());
  return 0;
}
