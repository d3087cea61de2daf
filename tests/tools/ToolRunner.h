// SPDX-License-Identifier: Apache-2.0
// Runs an installed ovrel-config in a test install tree and captures what it
// writes.

#ifndef OVREL_TESTS_TOOLS_TOOL_RUNNER_H_
#define OVREL_TESTS_TOOLS_TOOL_RUNNER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "ClientVersionDir.h"
#include "TestSupport.h"

namespace ovrel::test {

// The JSON document text holds; fails the current test (and answers null)
// when it is no JSON.
Json::Value ParseJson(const std::string& text);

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

// Whom a program runs as: the test's own user, or another one (the test
// process must then be root).
struct RunAs {
  bool other = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user "nobody" (other = false when the system has none).
RunAs Nobody();

// A program started in the background, its standard output read line by
// line while it runs. Its stdin is /dev/null; its stderr is kept in memory
// until it ends. Destroying it kills (SIGKILL) and reaps a program still
// running. Every wait is guarded: a program that stays silent for 30 s, or
// does not end 30 s after Finish began, fails the current test (a hang, not
// a slow run).
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                    const RunAs& user = RunAs());
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return m_pid; }
  // The next line of standard output, without its line end. False at the
  // end of the output (or on the guard), line then empty.
  bool ReadLine(std::string& line);
  // Sends signal to the program (nothing once it was reaped).
  void Signal(int signal);
  // Waits for the program to end: its status (-1 when it did not exit
  // normally), the rest of its standard output and its standard error.
  ToolResult Finish();

 private:
  // Reads more of stdout into m_pending; false at its end or on the guard.
  bool ReadMore();

  pid_t m_pid = -1;
  int m_outFd = -1;
  int m_errFd = -1;  // a memory file the program's stderr goes to
  std::string m_pending;
};

// A fresh agent tree (a ScratchTree that this process is not pointed at)
// with the installed tool and libraries copied from the install image that
// the test build made (the build's install rules, run into a prefix):
//   VersionDir()/{ovrel-config, ovrel-agent-example, lib*.so*}
// Each test gets its own, so tests may run in parallel.
class ToolTree : public ScratchTree {
 public:
  ToolTree();

  std::string Tool() const { return VersionDir() + "/ovrel-config"; }
  // The example agent host (install component "example").
  std::string ExampleHost() const { return VersionDir() + "/ovrel-agent-example"; }

  ToolResult Run(const std::vector<std::string>& args, const char* stdoutPath = nullptr) const {
    return RunProgram(Tool(), args, stdoutPath);
  }
  // Run with input on stdin.
  ToolResult RunWithInput(const std::vector<std::string>& args, const std::string& input) const {
    return RunProgram(Tool(), args, nullptr, &input);
  }
};

}  // namespace ovrel::test

#endif  // OVREL_TESTS_TOOLS_TOOL_RUNNER_H_
