// SPDX-License-Identifier: Apache-2.0
#include "CommandLine.h"

#include <algorithm>

namespace ovrel::tool {
namespace {

// Checks an argument vector against a table of command definitions, fills an Invocation, and
// renders the help from the same table. Parsing is one pass from left to right: the first plain
// word selects the command, and later ones become operands. A command's own options are therefore
// known only after its name. Operand counts are checked once the pass is over, unless help or
// version was asked for. The Invocation points into the command table, which must outlive it.
constexpr const char* kProgram = "ovrel-config";

// Options every command accepts.
const std::vector<OptionDef>& GlobalOptions() {
  // Feeds the help text only. ParseCommandLine matches these options by their literal names, so a
  // new entry also needs a branch there.
  static const std::vector<OptionDef> options = {
      {"--verbose", "write the library's log lines to stderr"},
      {"--insecure-argv",
       "let seal-uuid take the UUID as an argument, which every user\n"
       "                   of the host can read while it runs (use - or --from-file)"},
      {"-h, --help", "show this help and exit"},
      {"-V, --version", "show the tool's version and exit"},
  };
  return options;
}

// Returns a pointer into the caller's vector, or null for an unknown name; changing the vector
// afterwards may leave the pointer dangling.
const CommandDef* FindCommand(const std::vector<CommandDef>& commands, const std::string& name) {
  for (const CommandDef& command : commands) {
    if (name == command.name) {
      return &command;
    }
  }
  return nullptr;
}

// The whole argument must equal the name, so "--count=3" does not match "--count"; a value has to
// be a separate argument.
const OptionDef* FindOption(const CommandDef& command, const std::string& option) {
  const auto found = std::find_if(command.options.begin(), command.options.end(),
                                  [&](const OptionDef& def) { return def.name == option; });
  return found == command.options.end() ? nullptr : &*found;
}

// "--count N" for an option with a value, else the name alone.
std::string OptionSynopsis(const OptionDef& option) {
  return option.valueName == nullptr ? option.name : option.name + " " + option.valueName;
}

// Null points to the tool's help, "(see 'ovrel-config --help')"; the apply command gives "(see
// 'ovrel-config apply --help')".
std::string SeeHelp(const CommandDef* command) {
  return std::string(" (see '") + kProgram + (command ? std::string(" ") + command->name : "") +
         " --help')";
}

// Checks the operand count once the whole line is read.
bool CheckOperands(const Invocation& invocation, std::string& error) {
  const CommandDef& command = *invocation.command;
  const size_t count = invocation.operands.size();
  if (count < command.minOperands) {
    error = std::string(command.name) + ": missing " + command.operandSynopsis + SeeHelp(&command);
    return false;
  }
  if (count > command.maxOperands) {
    // Index maxOperands is the first operand too many, and it exists because count is larger. For
    // apply, which takes one, "apply a b" names "b".
    error = std::string(command.name) + ": unexpected argument '" +
            invocation.operands[command.maxOperands] + "'" + SeeHelp(&command);
    return false;
  }
  return true;
}

void AppendOptionLines(const std::vector<OptionDef>& options, std::string& out) {
  for (const OptionDef& option : options) {
    std::string name = "  " + OptionSynopsis(option);
    // Pads to column 17 but leaves at least two spaces. "  --json" grows from 8 to 17 characters,
    // while "  --insecure-argv" is already 17 and becomes 19.
    name.resize(std::max<size_t>(name.size() + 2, 17), ' ');
    out += name + option.help + "\n";
  }
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, const std::vector<CommandDef>& commands,
                      Invocation& invocation, std::string& error) {
  invocation = Invocation();
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The size test leaves a lone "-" as an operand, which seal-uuid needs for standard input.
    const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    // Only the first "--" ends the options; a second one falls through and is stored like a plain
    // word.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (isOption && arg == "--verbose") {
      invocation.verbose = true;
    } else if (isOption && arg == "--insecure-argv") {
      invocation.insecureArgv = true;
    } else if (isOption && (arg == "--help" || arg == "-h")) {
      invocation.help = true;
    } else if (isOption && (arg == "--version" || arg == "-V")) {
      invocation.version = true;
    } else if (isOption) {
      const OptionDef* option =
          invocation.command == nullptr ? nullptr : FindOption(*invocation.command, arg);
      if (option == nullptr) {
        error = "unknown option '" + arg + "'" +
                (invocation.command ? std::string(" for ") + invocation.command->name : "") +
                SeeHelp(invocation.command);
        return false;
      }
      if (option->valueName != nullptr) {
        if (i + 1 == argc) {
          error = std::string(invocation.command->name) + ": " + arg + " needs " +
                  option->valueName + SeeHelp(invocation.command);
          return false;
        }
        // Advancing i consumes the value, so it is not read again as an operand. It is taken even
        // if it begins with "-", and a repeated option keeps its last value.
        invocation.values[arg] = argv[++i];
      }
      invocation.options.insert(arg);
    } else if (invocation.command == nullptr) {
      invocation.command = FindCommand(commands, arg);
      if (invocation.command == nullptr) {
        error = "unknown command '" + arg + "'" + SeeHelp(nullptr);
        return false;
      }
    } else {
      invocation.operands.push_back(arg);
    }
  }
  // Version is decided first, so it needs no command and no operands.
  if (invocation.version) {
    return true;
  }
  if (invocation.command == nullptr) {
    if (invocation.help) {
      invocation.toolHelp = true;
      return true;
    }
    error = std::string("no command given") + SeeHelp(nullptr);
    return false;
  }
  // Help skips the operand check, so "apply --help" works without a FILE.
  return invocation.help || CheckOperands(invocation, error);
}

std::string CommandUsage(const CommandDef& command) {
  std::string usage = std::string(kProgram) + " " + command.name;
  // An empty synopsis adds nothing, which avoids a double space: watch gives "ovrel-config watch
  // [--count N]".
  if (*command.operandSynopsis != '\0') {
    usage += std::string(" ") + command.operandSynopsis;
  }
  for (const OptionDef& option : command.options) {
    usage += " [" + OptionSynopsis(option) + "]";
  }
  return usage;
}

std::string ToolHelp(const std::vector<CommandDef>& commands) {
  std::string out = std::string("Usage: ") + kProgram +
                    " [--verbose] COMMAND [ARGUMENTS]\n"
                    "Shows and changes what libovrelConfig knows, as an agent "
                    "process of this install tree sees it.\n\nCommands:\n";
  for (const CommandDef& command : commands) {
    std::string name = std::string("  ") + command.name;
    // Same padding rule with column 24, wide enough for "  cache-execve-symbol" at 21 characters.
    name.resize(std::max<size_t>(name.size() + 2, 24), ' ');
    out += name + command.summary + "\n";
  }
  out += "\nOptions:\n";
  AppendOptionLines(GlobalOptions(), out);
  out += std::string("\nRun '") + kProgram + " COMMAND --help' for a command's help.\n";
  return out;
}

std::string CommandHelp(const CommandDef& command) {
  std::string out = "Usage: " + CommandUsage(command) + "\n" + command.description;
  // The leading newline gives a blank line only because each description ends with a line end
  // itself.
  out += "\nOptions:\n";
  AppendOptionLines(command.options, out);
  AppendOptionLines(GlobalOptions(), out);
  return out;
}

}  // namespace ovrel::tool
