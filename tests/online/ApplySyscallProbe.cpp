// SPDX-License-Identifier: Apache-2.0
// Applies tables for the system-call count test, which runs this program
// under strace: "ApplySyscallProbe publish|plain N RUNDIR" makes a record
// (publishing into RUNDIR, a tmpfs directory, with "publish"), applies one
// table to settle first-use costs, then applies N tables that each change a
// value between two getppid() calls, which mark the span to count.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "InstallLayout.h"
#include "OnlineClientConf.h"
#include "zaq/LogMessage.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s publish|plain N RUNDIR\n", argv[0]);
    return 2;
  }
  const bool publish = std::strcmp(argv[1], "publish") == 0;
  const long count = std::strtol(argv[2], nullptr, 10);
  zaq::CLogMessage::SetLevel(1);
  ovrel::detail::SetRunDirForTesting(argv[3]);
  COnlineClientConf conf;
  std::string why;
  if (publish && !conf.StartPublishing(&why)) {
    std::fprintf(stderr, "cannot publish: %s\n", why.c_str());
    return 1;
  }
  conf.SetOnlineClientConf({{"max_fd", "1"}});
  syscall(SYS_getppid);
  for (long n = 0; n < count; ++n) {
    conf.SetOnlineClientConf({{"max_fd", std::to_string(n + 2)}});
  }
  syscall(SYS_getppid);
  return 0;
}
