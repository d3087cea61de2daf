// SPDX-License-Identifier: Apache-2.0
// The agent's install tree in a fresh temporary directory, the one tree
// fixture of the tests, the benchmarks and the fuzzers:
//   Root()/<globalcfg>, Root()/<update dir>, Root()/<client version dir>/<conf>
// with every name taken from InstallLayout.h. While alive it points this
// process at the tree as its Bind says (by default the application
// directory at VersionDir() and a zaq::COvrelPathInfo registered for
// GlobalCfgDir()); then it drops what it set and removes the tree with its
// content, never following a link. Only the utility library's exported
// interface is used, so the tree works with the shared libraries
// (benchmarks) and the object libraries (tests, fuzzers) alike.
//
// The run directory (the live view's) is not part of the tree: it lies on
// tmpfs, and tests replace it with ScopedTmpfsRunDir (TestSupport.h).

#ifndef OVREL_TESTS_SUPPORT_SCRATCH_TREE_H_
#define OVREL_TESTS_SUPPORT_SCRATCH_TREE_H_

#include <optional>
#include <string>

#include "ClientVersionDir.h"
#include "InstallLayout.h"
#include "zaq/ToolUtil.h"

namespace ovrel::test {

class ScratchTree {
 public:
  // What the tree points this process at while alive.
  enum class Bind {
    kAppDirAndPathInfo,  // the application directory and the path object
    kAppDir,             // the application directory only, no path object
    kNothing,            // neither: a tree that other programs run from
  };

  // A tree below base, or below $TMPDIR (else /tmp) when base is empty.
  // Ends the process with a message when the directories cannot be made:
  // nothing a caller measures or checks would mean anything.
  explicit ScratchTree(const std::string& base = std::string(),
                       Bind bind = Bind::kAppDirAndPathInfo);
  explicit ScratchTree(Bind bind) : ScratchTree(std::string(), bind) {}
  ~ScratchTree();
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& Root() const { return m_strRoot; }
  std::string GlobalCfgDir() const { return In(m_strRoot, ovrel::detail::kGlobalCfgDirName); }
  std::string UpdateDir() const { return In(m_strRoot, ovrel::detail::kUpdateDirName); }
  std::string VersionDir() const { return In(m_strRoot, ovrel::detail::kClientVersionDir); }
  std::string ConfDir() const { return In(VersionDir(), ovrel::detail::kConfDirName); }
  // The files the library reads and writes in the tree.
  std::string ClientVersionFile() const {
    return In(ConfDir(), ovrel::detail::kClientVersionFileName);
  }
  std::string VersionCacheFile() const {
    return In(ConfDir(), ovrel::detail::kVersionCacheFileName);
  }
  std::string UuidFile() const { return In(GlobalCfgDir(), ovrel::detail::kUuidFileName); }
  std::string UuidKeyFile() const { return In(GlobalCfgDir(), ovrel::detail::kUuidKeyFileName); }
  std::string IdentityIpFile() const {
    return In(GlobalCfgDir(), ovrel::detail::kIdentityIpFileName);
  }
  std::string UpdateVersionFile() const {
    return In(UpdateDir(), ovrel::detail::kUpdateVersionFileName);
  }

 private:
  // dir + "/" + name, here rather than ovrel::detail::PathIn, which the
  // shared library does not export.
  static std::string In(const std::string& dir, const char* name) { return dir + "/" + name; }
  static std::string MakeTree(const std::string& base);

  const std::string m_strRoot;
  const Bind m_bind;
  std::optional<zaq::COvrelPathInfo> m_pathInfo;
};

// A fresh directory "<parent>/<prefix>XXXXXX" (mkdtemp), below $TMPDIR (else
// /tmp) when parent is empty; empty when it cannot be made (errno says why).
std::string MakeScratchDir(const std::string& parent, const char* prefix);

// Removes path and, for a directory, all it holds. A symbolic link is
// removed, never followed: nothing outside the tree is reached, and no mode
// but that of a directory being removed is changed (tests may leave
// directories without read, write or search permission). Errors are
// ignored: what cannot be removed stays.
void RemoveScratch(const std::string& path);

}  // namespace ovrel::test

#endif  // OVREL_TESTS_SUPPORT_SCRATCH_TREE_H_
