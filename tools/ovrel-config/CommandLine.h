// SPDX-License-Identifier: Apache-2.0
// The command line of ovrel-config:
//
//   ovrel-config [--verbose] [--insecure-argv] COMMAND [OPERAND...] [OPTION...]
//   ovrel-config -h | --help | -V | --version
//
// Options may stand anywhere after the program name; "--" ends them, so an
// operand may begin with "-". Each command names the operands and options it
// takes; anything else is a usage error.

#ifndef OVREL_TOOLS_OVREL_CONFIG_COMMAND_LINE_H_
#define OVREL_TOOLS_OVREL_CONFIG_COMMAND_LINE_H_

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ovrel::tool {

class LogRouting;
struct Invocation;

// Exit statuses of the tool.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,  // the operation failed; apply: a value was rejected
  kExitUsage = 2,    // bad arguments; apply: the table file is unusable
};

// An option of one command, with its line of help.
struct OptionDef {
  std::string name;  // "--json"
  const char* help;
  // The name of its value ("N"), which is the next argument; null for an
  // option without one.
  const char* valueName = nullptr;
};

// One subcommand as the parser and the help text see it.
struct CommandDef {
  const char* name;
  const char* operandSynopsis;  // "FILE", "UUID [NUMBER]", "" for none
  size_t minOperands;
  size_t maxOperands;
  std::vector<OptionDef> options;
  std::string summary;      // one line for the tool's --help
  std::string description;  // the command's --help body
  // Runs the command; log carries the library's log lines meanwhile.
  int (*run)(const Invocation& invocation, const LogRouting& log);
};

// What the parser made of the arguments.
struct Invocation {
  const CommandDef* command = nullptr;  // null with toolHelp or version
  std::vector<std::string> operands;
  std::set<std::string> options;              // the command's options that were given
  std::map<std::string, std::string> values;  // option -> value, for those with one
  bool verbose = false;
  // "--insecure-argv": a secret may be given as an operand (seal-uuid UUID).
  bool insecureArgv = false;
  bool help = false;      // "-h" or "--help" after a command
  bool toolHelp = false;  // "-h" or "--help" without a command
  bool version = false;

  bool Has(const std::string& option) const { return options.count(option) != 0; }
  // The value given to option; empty when it was not given.
  std::string Value(const std::string& option) const {
    const auto found = values.find(option);
    return found == values.end() ? std::string() : found->second;
  }
};

// Parses argv[1..argc-1] against commands. True with invocation filled;
// false with a one-line error (without the program name) in error.
bool ParseCommandLine(int argc, const char* const* argv, const std::vector<CommandDef>& commands,
                      Invocation& invocation, std::string& error);

// "ovrel-config COMMAND OPERANDS [OPTIONS]".
std::string CommandUsage(const CommandDef& command);
// The tool's help: usage, commands with summaries, global options.
std::string ToolHelp(const std::vector<CommandDef>& commands);
// A command's help: usage, description, options.
std::string CommandHelp(const CommandDef& command);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_COMMAND_LINE_H_
