// SPDX-License-Identifier: Apache-2.0
// Runs every read of the library once against an install tree, so that a
// test can watch (with strace) what the reads open:
//
//   ovrel_read_probe ROOT [--bind-kmsg PATH...]
//
// ROOT is laid out as ovrel::test::ScratchTree lays it out, with release
// files in ROOT/etc. With --bind-kmsg the probe first enters a private
// mount namespace and mounts /dev/kmsg over each PATH (a regular file).
// Exit status 0 when the reads ran, 77 when the mounts are not permitted.

#include <cstring>
#include <string>

#include "CurrentVersionCache.h"
#include "InstallLayout.h"
#include "Singleton.h"
#include "TestSupport.h"
#include "UuidKeyFile.h"
#include "config/ConfigPrivate.h"
#include "config/SysInfoProbe.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace {

constexpr int kNotPermitted = 77;

void ReadEverything(const std::string& root) {
  const std::string globalCfg = ovrel::detail::PathIn(root, ovrel::detail::kGlobalCfgDirName);
  zaq::CToolUtil::SetApplicationDirPath(
      ovrel::detail::PathIn(root, ovrel::detail::kClientVersionDir));
  zaq::COvrelPathInfo pathInfo(globalCfg);
  CConfigPrivate store;  // the client-version file
  std::string text;
  store.GetMachineUuidFromFile(text);
  std::string key;
  std::string problem;
  ovrel::detail::LoadUuidKeyFile(ovrel::detail::PathIn(globalCfg, ovrel::detail::kUuidKeyFileName),
                                 key, problem);
  ReadIpFromIpConfig();
  store.GetUpdateVersion(text);
  CCurrentVersionCache cache;
  const std::string etc = root + "/etc/";
  ovrel::detail::ProbeSysInfo(etc + "redhat-release", etc + "os-release", etc + "issue");
  zaq::CToolUtil::SetApplicationDirPath("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2 && std::strcmp(argv[2], "--bind-kmsg") == 0) {
    if (!ovrel::test::EnterPrivateMountNamespace()) return kNotPermitted;
    for (int i = 3; i < argc; ++i) {
      if (!ovrel::test::BindMount("/dev/kmsg", argv[i])) return kNotPermitted;
    }
  }
  zaq::CLogMessage::SetLevel(0);
  ReadEverything(argv[1]);
  return 0;
}
