// SPDX-License-Identifier: Apache-2.0
// The agent's install tree in a fresh temporary directory, shared by the
// tests, the benchmarks and the fuzzers:
//   Root()/globalcfg, Root()/ovrel_update, Root()/<client version dir>/conf
// with the application directory pointed at the version directory and a
// zaq::COvrelPathInfo registered for Root()/globalcfg while alive; then
// removed with its content and the application directory override
// dropped. Only the utility library's exported interface is used, so the
// tree works with the shared libraries (benchmarks) and the object
// libraries (tests, fuzzers) alike.

#ifndef OVREL_TESTS_SUPPORT_SCRATCH_TREE_H_
#define OVREL_TESTS_SUPPORT_SCRATCH_TREE_H_

#include <string>

#include "ClientVersionDir.h"
#include "zaq/ToolUtil.h"

namespace ovrel::test {

class ScratchTree {
 public:
  // A tree below base, or below $TMPDIR (else /tmp) when base is empty.
  // Ends the process with a message when the directories cannot be made:
  // nothing a caller measures or checks would mean anything.
  explicit ScratchTree(const std::string& base = std::string());
  ~ScratchTree();
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& Root() const { return m_strRoot; }
  std::string GlobalCfgDir() const { return m_strRoot + "/globalcfg"; }
  std::string UpdateDir() const { return m_strRoot + "/ovrel_update"; }
  std::string VersionDir() const { return m_strRoot + "/" + ovrel::detail::kClientVersionDir; }
  std::string ConfDir() const { return VersionDir() + "/conf"; }

 private:
  static std::string MakeRoot(const std::string& base);

  const std::string m_strRoot;
  zaq::COvrelPathInfo m_pathInfo;
};

}  // namespace ovrel::test

#endif  // OVREL_TESTS_SUPPORT_SCRATCH_TREE_H_
