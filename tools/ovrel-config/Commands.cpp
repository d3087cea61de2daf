#include "Commands.h"

namespace ovrel::tool {

const std::vector<CommandDef>& Commands() {
  static const std::vector<CommandDef> commands = {
      {"show", "", 0, 0,
       {{"--json", "write one JSON object instead of text"}},
       "show every fact the library knows",
       "Shows every fact the library knows in this install tree: client version\n"
       "and build facts, system description, machine name, monitor and update\n"
       "names, update program path and version, machine UUID (read from\n"
       "globalcfg/ui_ud), identity IP, local IPv4 addresses, the do_execve\n"
       "symbol and the thirty online settings at their defaults. Unknown facts\n"
       "are shown as (unknown), or null in JSON.\n",
       &RunShow},
      {"apply", "FILE", 1, 1,
       {{"--json", "write one JSON object instead of text"}},
       "check an online settings table as the agent would apply it",
       "Reads an online settings table from FILE (one key=value per line, \"#\"\n"
       "starts a comment; or a JSON object of strings), applies it to a fresh\n"
       "record as the agent applies a pushed table, and shows every rejected\n"
       "value, every key that is no setting, and the thirty settings after the\n"
       "apply. Nothing is stored. Exit status: 0 when nothing was rejected, 1\n"
       "when a value was rejected, 2 when FILE is missing or not a table.\n",
       &RunApply},
      {"set-identity-ip", "IP", 1, 1, {},
       "persist the identity IP (globalcfg/identify_ip)",
       "Stores IP, an IPv4 or IPv6 address, as the identity IP of this install\n"
       "tree through the library (the file globalcfg/identify_ip).\n",
       &RunSetIdentityIp},
      {"init-key", "", 0, 0,
       {{"--force", "replace an existing key file"}},
       "create the UUID key file (globalcfg/ui_ud.key)",
       "Creates globalcfg/ui_ud.key, the key of the machine UUID file, with a\n"
       "new random key, readable by its owner only (mode 0600). An existing key\n"
       "file is kept unless --force is given; a UUID sealed with the old key\n"
       "must then be sealed again.\n",
       &RunInitKey},
      {"seal-uuid", "UUID [NUMBER]", 1, 2, {},
       "write the machine UUID file (globalcfg/ui_ud)",
       "Writes globalcfg/ui_ud: UUID and NUMBER (a decimal integer, by default\n"
       "the current Unix time) encrypted with the key of globalcfg/ui_ud.key,\n"
       "in the form the library reads. UUID must not be empty, contain \"##\"\n"
       "or end in \"#\". Then reads the file back through the library to\n"
       "confirm it.\n",
       &RunSealUuid},
      {"cache-execve-symbol", "SYMBOL", 1, 1, {},
       "store the do_execve symbol (conf/info_cache.json)",
       "Stores SYMBOL as the do_execve symbol of this installed version through\n"
       "the library's version cache (conf/info_cache.json beside the tool). An\n"
       "empty SYMBOL stores the empty text.\n",
       &RunCacheExecveSymbol},
  };
  return commands;
}

}  // namespace ovrel::tool
