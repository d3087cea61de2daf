// SPDX-License-Identifier: Apache-2.0
// The subcommands of ovrel-config. Each answers an ExitStatus; results go to
// stdout, errors to stderr as one line.

#ifndef OVREL_TOOLS_OVREL_CONFIG_COMMANDS_H_
#define OVREL_TOOLS_OVREL_CONFIG_COMMANDS_H_

#include <vector>

#include "CommandLine.h"
#include "LogRouting.h"

namespace ovrel::tool {

// Every command, in the order the tool's help lists them.
const std::vector<CommandDef>& Commands();

int RunShow(const Invocation& invocation, const LogRouting& log);
// show --live and show --saved, which RunShow hands over to.
int RunShowLive(const Invocation& invocation);
int RunShowSaved(const Invocation& invocation);
int RunWatch(const Invocation& invocation, const LogRouting& log);
int RunHistory(const Invocation& invocation, const LogRouting& log);
int RunExport(const Invocation& invocation, const LogRouting& log);
int RunApply(const Invocation& invocation, const LogRouting& log);
int RunSetIdentityIp(const Invocation& invocation, const LogRouting& log);
int RunInitKey(const Invocation& invocation, const LogRouting& log);
int RunSealUuid(const Invocation& invocation, const LogRouting& log);
int RunCacheExecveSymbol(const Invocation& invocation, const LogRouting& log);
int RunSafeMode(const Invocation& invocation, const LogRouting& log);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_COMMANDS_H_
