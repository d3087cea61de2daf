// SPDX-License-Identifier: Apache-2.0
#include "Commands.h"

#include <limits>
#include <string>

#include "InstallLayout.h"
#include "SealedUuidFile.h"

namespace ovrel::tool {
namespace {

using ovrel::detail::PathIn;

// As many operands as are given.
constexpr size_t kAnyNumber = std::numeric_limits<size_t>::max();

// The files the commands name, relative to the install root or, for the
// conf directory, to the tool's own directory.
std::string InGlobalCfg(const char* name) { return PathIn(ovrel::detail::kGlobalCfgDirName, name); }

std::vector<CommandDef> BuildCommands() {
  const std::string uuidFile = InGlobalCfg(ovrel::detail::kUuidFileName);
  const std::string keyFile = InGlobalCfg(ovrel::detail::kUuidKeyFileName);
  const std::string identityIpFile = InGlobalCfg(ovrel::detail::kIdentityIpFileName);
  const std::string cacheFile =
      PathIn(ovrel::detail::kConfDirName, ovrel::detail::kVersionCacheFileName);
  const std::string keptFile =
      PathIn(ovrel::detail::kConfDirName, ovrel::detail::kKeptSettingsFileName);
  const std::string viewFile = ovrel::detail::SettingsViewFile();
  const std::string safeFile =
      PathIn(ovrel::detail::kConfDirName, ovrel::detail::kSafeModeFileName);
  return {
      {"show",
       "[KEY...]",
       0,
       kAnyNumber,
       {{"--json", "write one JSON object instead of text"},
        {"--live", "show the running agent's settings instead"},
        {"--saved", "show the kept table of the agent instead"},
        {"--prometheus", "with --live: write the Prometheus text format"}},
       "show every fact the library knows",
       "Shows every fact the library knows in this install tree: client version\n"
       "and build facts, system description, machine name, monitor and update\n"
       "names, update program path and version, machine UUID (read from\n" +
           uuidFile +
           "), identity IP, local IPv4 addresses, the do_execve symbol and the\n"
           "thirty online settings at their defaults. Unknown facts are shown as\n"
           "(unknown), or null in JSON.\n"
           "With --live, shows instead what the running agent publishes in\n" +
           viewFile +
           ": the publisher's pid and whether it runs, the\n"
           "generation, the revision (a number that only grows on this host, one\n"
           "per published table, across restarts of the publisher), the time of\n"
           "the last apply (UTC) and the apply count, and\n"
           "per setting its value, default, the outcome of the last apply that\n"
           "named it and the generation where it last changed. Exit status 1 when\n"
           "no agent publishes.\n"
           "With --saved, shows instead the table that the agent keeps for a\n"
           "restart, " +
           keptFile +
           ": its revision, generation, time, every\n"
           "key=value, and whether its checksum holds. Exit status 1 when there is\n"
           "none, it is refused, or its checksum does not hold.\n"
           "With KEY (--live or --saved only), shows only those settings, one line\n"
           "each in the order given, as the whole table shows them (with --json,\n"
           "only those in \"online\"); a KEY that is no setting is a usage error.\n"
           "With --live --prometheus, writes what export writes (see 'ovrel-config\n"
           "export --help') to standard output.\n",
       &RunShow},
      {"watch",
       "",
       0,
       0,
       {{"--count", "stop after N changed settings", "N"},
        {"--since", "first print the changes after revision REV", "REV"}},
       "print the running agent's settings as they change",
       "Prints, from the view of the running agent (" + viewFile +
           "),\n"
           "one line per setting whose value changes, as the changes land: the time\n"
           "of the apply (UTC), the revision, the key, and the old and the new\n"
           "value. Every change of every revision is printed, taken from the view's\n"
           "history of the last 64 publications. It sleeps until the agent\n"
           "publishes a table; it never polls. When the publishing agent ends,\n"
           "watch says so and waits for the next one, trying once a second. With\n"
           "--since, it first prints the changes after revision REV. When the\n"
           "history no longer reaches back that far, a line on stderr says where\n"
           "it starts. Runs until SIGINT or SIGTERM (exit status 0) or, with\n"
           "--count, until N changes are printed. Needs no privilege.\n",
       &RunWatch},
      {"history",
       "[KEY]",
       0,
       1,
       {{"--json", "write one JSON object instead of text"},
        {"--since", "only the revisions after REV (default 0: all)", "REV"}},
       "print what the running agent's last applies changed",
       "Prints the history that the running agent keeps in its view (" + viewFile +
           "):\n"
           "its last 64 publications, oldest first, one line per setting that an\n"
           "apply named (or changed through the setting it follows): the time of\n"
           "the apply (RFC 3339, UTC), the revision, the key, the old and the new\n"
           "value and the outcome (applied, rejected or ignored). A publisher's\n"
           "first table, which changes nothing, gives the line \"publisher\n"
           "started\", an apply that named no setting \"no setting named\". With\n"
           "KEY, only that setting's lines; with --since, only the revisions after\n"
           "REV. When the history no longer reaches back to REV, a line on stderr\n"
           "says where it starts (exit status 0). Exit status 1 when no agent\n"
           "publishes; 2 for a KEY that is no setting. Needs no privilege.\n",
       &RunHistory},
      {"export",
       "",
       0,
       0,
       {{"--prometheus", "write the Prometheus text format to FILE", "FILE"},
        {"--every", "keep FILE current, writing at most once every MS", "MS"}},
       "write the running agent's settings for a metrics collector",
       "Writes what the running agent publishes in " + viewFile +
           "\n"
           "to FILE in the Prometheus text format, as the node exporter's textfile\n"
           "collector reads it: per setting ovrel_setting, ovrel_setting_default\n"
           "and ovrel_setting_last_change_timestamp_seconds (labels tree and key);\n"
           "ovrel_revision, ovrel_generation, ovrel_applies_total,\n"
           "ovrel_rejected_values_total, ovrel_last_apply_timestamp_seconds and\n"
           "ovrel_publisher_up (label tree). FILE is replaced whole (a temporary\n"
           "file beside it, synced, mode 0644, renamed over it), so a reader never\n"
           "finds half of it. With --every, it keeps FILE current until SIGINT or\n"
           "SIGTERM (exit status 0): it sleeps until the agent publishes or ends,\n"
           "writes at most once every MS milliseconds (1 to 86400000), exports a\n"
           "publisher that ended as ovrel_publisher_up 0 and follows its\n"
           "successor. Exit status 1 when no agent publishes or FILE cannot be\n"
           "written at first. Needs no privilege beyond writing FILE.\n",
       &RunExport},
      {"apply",
       "FILE",
       1,
       1,
       {{"--json", "write one JSON object instead of text"},
        {"--strict", "refuse the table when a key is no setting or a value is rejected"}},
       "check an online settings table as the agent would apply it",
       "Reads an online settings table from FILE, or from standard input for\n"
       "\"-\" (one key=value per line, \"#\" starts a comment; or a JSON object of\n"
       "strings; at most 1048576 bytes either way), applies it to a fresh\n"
       "record as the agent applies a pushed table, and shows every rejected\n"
       "value, every key that is no setting, and the thirty settings after the\n"
       "apply. Nothing is stored. With --strict, a table with a key that is no\n"
       "setting or a value the checks reject (not a number, out of range) is\n"
       "refused before anything is applied: one line on stderr per such key,\n"
       "nothing on stdout, exit status 1. Exit status: 0 when nothing was\n"
       "rejected, 1 when a value was rejected, 2 when FILE is missing or not a\n"
       "table.\n",
       &RunApply},
      {"set-identity-ip",
       "IP",
       1,
       1,
       {},
       "persist the identity IP (" + identityIpFile + ")",
       "Stores IP, an IPv4 or IPv6 address, as the identity IP of this install\n"
       "tree through the library (the file " +
           identityIpFile + ").\n",
       &RunSetIdentityIp},
      {"init-key",
       "",
       0,
       0,
       {{"--force", "replace an existing key file"}},
       "create the UUID key file (" + keyFile + ")",
       "Creates " + keyFile +
           ", the key of the machine UUID file, with a new random\n"
           "key, readable by its owner only (mode 0600). An existing key file is\n"
           "kept unless --force is given; a UUID sealed with the old key must then\n"
           "be sealed again.\n",
       &RunInitKey},
      {"seal-uuid",
       "- [NUMBER]",
       1,
       2,
       {{"--from-file", "read the UUID from the file named instead of \"-\""}},
       "write the machine UUID file (" + uuidFile + ")",
       "Reads the machine UUID from standard input (\"-\"), or with --from-file\n"
       "from the file named in its place; one line end at the end is not part\n"
       "of it. Writes " +
           uuidFile +
           ": the UUID and NUMBER (a decimal integer, by\n"
           "default the current Unix time) encrypted with the key of " +
           keyFile +
           ", in\nthe form the library reads. The UUID must be 1 to 64 ASCII letters,\n"
           "digits or \"-\". Then reads the file back through the library to confirm it.\n"
           "A UUID given in place of \"-\" is refused unless --insecure-argv is given:\n"
           "a command line is visible to every user of the host while the command runs.\n",
       &RunSealUuid},
      {"cache-execve-symbol",
       "SYMBOL",
       1,
       1,
       {},
       "store the do_execve symbol (" + cacheFile + ")",
       "Stores SYMBOL as the do_execve symbol of this installed version through\n"
       "the library's version cache (" +
           cacheFile +
           " beside the tool). An\n"
           "empty SYMBOL stores the empty text.\n",
       &RunCacheExecveSymbol},
      {"safe-mode",
       "[clear]",
       0,
       1,
       {{"--json", "write one JSON object instead of text"}},
       "show the agent's safe mode, or lift a quarantine (" + safeFile + ")",
       "Shows the safe mode of the agent (" + safeFile +
           ", written by an\n"
           "agent that enabled it): the clean-exit beacon (running, with the pid and\n"
           "the boot, or exited cleanly), the time of the last clean exit, the streak\n"
           "limit, the candidate (the kept table the streak counts for: its revision\n"
           "and checksum), the streak of unclean exits in a row, the quarantined\n"
           "table (revision, checksum and the streak that quarantined it) and the\n"
           "known-good table (revision, time of its confirmation, checksum and\n"
           "every key=value). Exit status 1 when safe mode was never enabled in this\n"
           "tree or the file is refused or corrupt.\n"
           "With \"clear\", lifts the quarantine: the quarantined table may be applied\n"
           "again and the candidate's streak starts again from 0; the beacon and the\n"
           "known-good table stay. A file the agent refuses (corrupt, foreign) is\n"
           "replaced with a fresh state. Only root may clear (the real user is\n"
           "checked): exit status 1 otherwise.\n",
       &RunSafeMode},
  };
}

}  // namespace

// Hands out one shared table by reference. Invocation::command points to an entry of it, so the
// entries must stay in place as long as an invocation is used; a table returned by value could
// vanish too early. ToolHelp lists the commands in the order they have here.
const std::vector<CommandDef>& Commands() {
  // Built on the first call, not at program start, so it does not depend on the order in which
  // globals of other source files are initialised. The language also makes this first construction
  // happen once even when threads call it together.
  static const std::vector<CommandDef> commands = BuildCommands();
  return commands;
}

}  // namespace ovrel::tool
