// SPDX-License-Identifier: Apache-2.0
// ovrel-config: a host of libovrelConfig for operators, installers and
// developers. See Commands.cpp for what each command does.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <string.h>

#include <cstdio>
#include <exception>
#include <string>

#include "CommandLine.h"
#include "Commands.h"
#include "LogRouting.h"
#include "Text.h"

namespace {

// Keeps the secrets that commands hold (the UUID key, the machine UUID) in
// this process: no core file is written whatever signal ends it, and the
// process is not dumpable, so that no other process of the user it runs as
// may read its memory (ptrace, /proc/<pid>/mem) without CAP_SYS_PTRACE.
// Set for every command before any of them reads a file: then none can
// forget it. False when either cannot be set.
bool KeepSecretsInProcess() {
  const rlimit noCore{0, 0};
  return setrlimit(RLIMIT_CORE, &noCore) == 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

// Overwrites the stack that a command used below this frame. The dynamic
// linker saves the vector registers on the stack when it binds a symbol on
// first use, and those may hold pieces of a secret that the command had just
// copied (the UUID, the key); no wipe of the command's own strings reaches
// them. Not instrumented, so that the area is the thread's real stack.
__attribute__((noinline, no_sanitize_address)) void WipeUsedStack() {
  char area[64 * 1024];
  explicit_bzero(area, sizeof area);
}

int Run(int argc, const char* const* argv) {
  using namespace ovrel::tool;
  Invocation invocation;
  std::string error;
  if (!ParseCommandLine(argc, argv, Commands(), invocation, error)) {
    PrintError(Printable(error));
    return kExitUsage;
  }
  if (invocation.version) {
    std::printf("ovrel-config %s\n", OVREL_TOOL_VERSION);
    return kExitOk;
  }
  if (invocation.toolHelp) {
    std::fputs(ToolHelp(Commands()).c_str(), stdout);
    return kExitOk;
  }
  if (invocation.help) {
    std::fputs(CommandHelp(*invocation.command).c_str(), stdout);
    return kExitOk;
  }
  if (!KeepSecretsInProcess()) {
    PrintError("cannot turn off core dumps for this process");
    return kExitFailure;
  }
  const LogRouting logRouting(invocation.verbose);
  return invocation.command->run(invocation, logRouting);
}

}  // namespace

int main(int argc, char** argv) {
  int status;
  try {
    status = Run(argc, argv);
  } catch (const std::exception& e) {
    ovrel::tool::PrintError(std::string("unexpected failure: ") + e.what());
    status = ovrel::tool::kExitFailure;
  }
  WipeUsedStack();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    ovrel::tool::PrintError("cannot write the output");
    status = ovrel::tool::kExitFailure;
  }
  return status;
}
