// SPDX-License-Identifier: Apache-2.0
#include "ScratchTree.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ovrel::test {

// A non-empty base wins over TMPDIR, and /tmp serves when TMPDIR is unset or empty. Any failure
// here aborts the process, so a constructed tree has its directories.
std::string ScratchTree::MakeRoot(const std::string& base) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = !base.empty() ? base : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  std::string pattern = parent + "/ovrel-tree-XXXXXX";
  std::error_code ec;
  // Replaces the X's in place, so pattern holds the real root from here on.
  if (mkdtemp(&pattern[0]) == nullptr) {
    std::fprintf(stderr, "cannot create a scratch tree below %s\n", parent.c_str());
    std::abort();
  }
  const std::string versionDir = pattern + "/" + ovrel::detail::kClientVersionDir;
  for (const std::string& dir :
       {pattern + "/globalcfg", pattern + "/ovrel_update", versionDir + "/conf"}) {
    // A false result with ec clear means the directory already existed, which is no failure.
    if (!std::filesystem::create_directories(dir, ec) && ec) {
      std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
      std::abort();
    }
  }
  zaq::CToolUtil::SetApplicationDirPath(versionDir);
  return pattern;
}

ScratchTree::ScratchTree(const std::string& base)
    : m_strRoot(MakeRoot(base)), m_pathInfo(GlobalCfgDir()) {}

ScratchTree::~ScratchTree() {
  zaq::CToolUtil::SetApplicationDirPath(std::string());
  std::error_code ec;
  // With ec, a file system error is dropped rather than thrown out of the destructor, which would
  // terminate the process.
  std::filesystem::remove_all(m_strRoot, ec);
}

}  // namespace ovrel::test
