// SPDX-License-Identifier: Apache-2.0
// ovrel-config: a host of libovrelConfig for operators, installers and
// developers. See Commands.cpp for what each command does.
#include <cstdio>
#include <exception>
#include <string>

#include "CommandLine.h"
#include "Commands.h"
#include "LogRouting.h"
#include "Text.h"

namespace {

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
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    ovrel::tool::PrintError("cannot write the output");
    status = ovrel::tool::kExitFailure;
  }
  return status;
}
