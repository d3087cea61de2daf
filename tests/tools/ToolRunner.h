// SPDX-License-Identifier: Apache-2.0
// Runs an installed ovrel-config in a test install tree and captures what it
// writes.

#ifndef OVREL_TESTS_TOOLS_TOOL_RUNNER_H_
#define OVREL_TESTS_TOOLS_TOOL_RUNNER_H_

#include <string>
#include <vector>

#include "ClientVersionDir.h"
#include "TestSupport.h"

namespace ovrel::test {

// What one run produced.
struct ToolResult {
  int status = -1;  // exit status; -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] is program), the environment inherited.
// Its stdin is /dev/null, or with input a pipe that yields input and then
// ends (input must fit a pipe's buffer, 64 KiB). With stdoutPath, standard
// output goes to that file (out stays empty). Fails the current test when it
// cannot start.
ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const char* stdoutPath = nullptr, const std::string* input = nullptr);

// A fresh agent tree with the installed tool and libraries copied from the
// install image that the test build made (the build's install rules, run
// into a prefix):
//   root/<client version dir>/{ovrel-config, lib*.so*, conf/}
//   root/globalcfg/, root/ovrel_update/
// Each test gets its own, so tests may run in parallel.
class ToolTree {
 public:
  ToolTree();

  const std::string& root() const { return m_dir.path(); }
  std::string GlobalCfgDir() const { return m_dir.Join("globalcfg"); }
  std::string UpdateDir() const { return m_dir.Join("ovrel_update"); }
  std::string VersionDir() const { return m_dir.Join(ovrel::detail::kClientVersionDir); }
  std::string ConfDir() const { return VersionDir() + "/conf"; }
  std::string Tool() const { return VersionDir() + "/ovrel-config"; }

  ToolResult Run(const std::vector<std::string>& args,
                 const char* stdoutPath = nullptr) const {
    return RunProgram(Tool(), args, stdoutPath);
  }
  // Run with input on stdin.
  ToolResult RunWithInput(const std::vector<std::string>& args, const std::string& input) const {
    return RunProgram(Tool(), args, nullptr, &input);
  }

 private:
  TempDir m_dir;
};

}  // namespace ovrel::test

#endif  // OVREL_TESTS_TOOLS_TOOL_RUNNER_H_
