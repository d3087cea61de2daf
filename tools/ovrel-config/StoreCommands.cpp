// SPDX-License-Identifier: Apache-2.0
// The commands that store a fact of this install tree: the identity IP, the
// UUID key and sealed UUID, and the do_execve symbol.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "AgentHost.h"
#include "Commands.h"
#include "CurrentVersionCache.h"
#include "InstallLayout.h"
#include "SealedUuidFile.h"
#include "Text.h"
#include "UuidKey.h"
#include "UuidKeyFile.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"
#include "zaq/StringUtil.h"

namespace ovrel::tool {
namespace {

bool IsIpAddress(const std::string& text) {
  in6_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The global configuration directory, or empty after printing why it is
// unusable.
std::string UsableGlobalCfgDir() {
  const std::string dir = GlobalCfgDir();
  if (dir.empty()) {
    PrintError("cannot find the tool's own directory");
    return std::string();
  }
  if (!zaq::CDirUtil::IsDir(dir)) {
    PrintError("no directory " + Printable(dir) + " (is the tool in <root>/" +
               ovrel::detail::kClientVersionDir + "?)");
    return std::string();
  }
  return dir;
}

// NUMBER as the canonical decimal text, or empty when it is not a decimal
// integer.
std::string CanonicalNumber(const std::string& text) {
  bool ok = false;
  const int64_t value = zaq::CStringUtil::StringToInt(text, &ok, 10);
  return ok && zaq::CStringUtil::stringTrimmed(text) == text ? std::to_string(value)
                                                             : std::string();
}

// The most a UUID source may hold.
constexpr size_t kMaxUuidSource = 4096;
constexpr int kStandardInput = 0;

// Takes the UUID that the first operand names into uuid: standard input for
// "-", the file it names with --from-file (a file of root or of the caller,
// never through a link: the tool runs as root for whoever names it), else,
// with --insecure-argv only, the operand itself, with a warning (a command
// line is visible to every user while the command runs). One line end
// ("\n" or "\r\n") closing an input is not part of the UUID. False after
// printing why not.
bool TakeUuid(const Invocation& invocation, std::string& uuid) {
  const std::string& source = invocation.operands[0];
  if (invocation.Has("--from-file")) {
    std::string problem;
    if (!zaq::CFileUtil::ReadFullFile(source, uuid, kMaxUuidSource,
                                      zaq::CFileUtil::ReadRule::kCallerFile, &problem)) {
      PrintError("seal-uuid: cannot read the UUID from " + Printable(source) + ": it " + problem +
                 " (a regular file of root or of the caller, not a symbolic link, " +
                 "of at most " + std::to_string(kMaxUuidSource) +
                 " bytes; use - for standard input)");
      return false;
    }
  } else if (source == "-") {
    if (!zaq::CFileUtil::ReadSecretFromDescriptor(kStandardInput, uuid, kMaxUuidSource)) {
      PrintError("seal-uuid: cannot read the UUID from standard input (at most " +
                 std::to_string(kMaxUuidSource) + " bytes)");
      return false;
    }
  } else if (!invocation.insecureArgv) {
    PrintError(
        "seal-uuid: a UUID on the command line is visible to every user of this host; pass - "
        "and write it to standard input, or use --from-file FILE (--insecure-argv takes it "
        "anyway)");
    return false;
  } else {
    PrintWarning(
        "warning: a UUID on the command line is visible to every user of this host; "
        "pass - and write it to standard input instead");
    uuid = source;
    return true;
  }
  // Shortening in place moves nothing: no copy of the UUID is left.
  if (!uuid.empty() && uuid.back() == '\n') {
    uuid.pop_back();
    if (!uuid.empty() && uuid.back() == '\r') uuid.pop_back();
  }
  return true;
}

// The error of a write whose content is in place but whose directory sync
// failed.
std::string UnsyncedError(const std::string& path, const std::string& what) {
  return "wrote " + what + " to " + Printable(path) +
         ", but syncing its directory failed: it is in place now, but a crash may still undo "
         "it; run the command again";
}

// "cannot <verb> PATH", with the reason when a trial write of as many
// bytes beside path tells one (the library's writers report a failure,
// not its cause): the directory that cannot be opened or written, the
// system's error text ("File too large"). The trial writes filler, none of
// the content, and removes it again.
std::string CannotWrite(const std::string& path, size_t bytes, const char* verb = "write") {
  std::string problem;
  const bool trial = zaq::CFileUtil::TryNewFile(path, std::string(bytes, '-'), &problem);
  return std::string("cannot ") + verb + " " + Printable(path) +
         (trial || problem.empty() ? std::string() : ": " + Printable(problem));
}

std::string CurrentUnixTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

int RunSetIdentityIp(const Invocation& invocation, const LogRouting&) {
  const std::string& ip = invocation.operands[0];
  if (!IsIpAddress(ip)) {
    PrintError("set-identity-ip: '" + Printable(ip) + "' is not an IPv4 or IPv6 address");
    return kExitUsage;
  }
  AgentHost host;
  if (!host.Config().SetIdentityIp(ip)) {
    PrintError(CannotWrite(
        ovrel::detail::PathIn(GlobalCfgDir(), ovrel::detail::kIdentityIpFileName), ip.size()));
    return kExitFailure;
  }
  std::printf("identity IP set to %s\n", ip.c_str());
  return kExitOk;
}

int RunInitKey(const Invocation& invocation, const LogRouting&) {
  const std::string dir = UsableGlobalCfgDir();
  if (dir.empty()) {
    return kExitFailure;
  }
  const std::string path = ovrel::detail::PathIn(dir, ovrel::detail::kUuidKeyFileName);
  const bool replace = invocation.Has("--force");
  const std::string existsError = Printable(path) + " exists; use --force to replace it";
  if (!replace && EntryExists(path)) {
    PrintError(existsError);
    return kExitFailure;
  }
  std::string key = ovrel::detail::NewUuidKeyText();
  zaq::CWipeOnExit wipeKey(key);
  if (key.empty()) {
    PrintError("the cryptographic random source failed");
    return kExitFailure;
  }
  // Built in a buffer of its final size: appending the line end to the key
  // could move it and leave a copy in freed memory.
  std::string line;
  zaq::CWipeOnExit wipeLine(line);
  line.reserve(key.size() + 1);
  line.append(key).push_back('\n');
  zaq::CFileUtil::WriteOutcome outcome;
  if (!zaq::CFileUtil::WriteOwnerOnlyFile(path, line, replace, outcome)) {
    if (outcome == zaq::CFileUtil::WriteOutcome::kUnsynced) {
      PrintError(UnsyncedError(path, "the new key"));
      return kExitFailure;
    }
    // Without --force the write refuses a file that appeared meanwhile.
    PrintError(!replace && EntryExists(path) ? existsError
                                             : CannotWrite(path, line.size(), "create"));
    return kExitFailure;
  }
  std::printf("created %s\n", Printable(path).c_str());
  const std::string uuidPath = ovrel::detail::PathIn(dir, ovrel::detail::kUuidFileName);
  if (replace && zaq::CFileUtil::IsFile(uuidPath)) {
    std::printf("note: %s was sealed with the old key; seal the UUID again\n",
                Printable(uuidPath).c_str());
  }
  return kExitOk;
}

int RunSealUuid(const Invocation& invocation, const LogRouting&) {
  std::string uuid;
  zaq::CWipeOnExit wipeUuid(uuid);
  if (!TakeUuid(invocation, uuid)) {
    return kExitUsage;
  }
  // The UUID itself is never quoted: it is a secret, and it may be a
  // file's content that was not meant to be a UUID.
  if (!ovrel::detail::IsSealableUuid(uuid)) {
    PrintError("seal-uuid: the UUID must be 1 to " +
               std::to_string(ovrel::detail::kMaxSealableUuidBytes) +
               " ASCII letters, digits or \"-\"" +
               (uuid.size() > ovrel::detail::kMaxSealableUuidBytes
                    ? " (it has " + std::to_string(uuid.size()) + " bytes)"
                    : std::string()));
    return kExitUsage;
  }
  const std::string number =
      invocation.operands.size() > 1 ? CanonicalNumber(invocation.operands[1]) : CurrentUnixTime();
  if (number.empty()) {
    PrintError("seal-uuid: '" + Printable(invocation.operands[1]) + "' is not a decimal integer");
    return kExitUsage;
  }
  const std::string dir = UsableGlobalCfgDir();
  if (dir.empty()) {
    return kExitFailure;
  }
  std::string key;
  zaq::CWipeOnExit wipeKey(key);
  std::string problem;
  if (!ReadUuidKey(dir, key, problem)) {
    PrintError("cannot use the key: " + Printable(problem) +
               "; create one with 'ovrel-config init-key'");
    return kExitFailure;
  }
  const std::string sealed = ovrel::detail::SealUuidRecord(key, uuid, number);
  const std::string path = ovrel::detail::PathIn(dir, ovrel::detail::kUuidFileName);
  zaq::CFileUtil::WriteOutcome outcome = zaq::CFileUtil::WriteOutcome::kNotWritten;
  std::string writeProblem;
  if (sealed.empty()) {
    PrintError("cannot seal the UUID with the key of " +
               Printable(ovrel::detail::PathIn(dir, ovrel::detail::kUuidKeyFileName)));
    return kExitFailure;
  }
  if (!zaq::CFileUtil::WriteNewFile(path, sealed, false, outcome, &writeProblem)) {
    PrintError(outcome == zaq::CFileUtil::WriteOutcome::kUnsynced
                   ? UnsyncedError(path, "the sealed UUID")
                   : "cannot write " + Printable(path) + ": " + Printable(writeProblem));
    return kExitFailure;
  }
  // Read back as an agent does, so a file the library would refuse is
  // reported now rather than found out by the agent.
  AgentHost host;
  std::string readBack;
  zaq::CWipeOnExit wipeReadBack(readBack);
  if (!host.Config().LoadMachineUuidFromFile() || !host.Config().GetMachineUuid(readBack) ||
      readBack != uuid) {
    const std::string why = DiagnoseUuidFile(dir);
    PrintError("wrote " + Printable(path) + " but the library does not read the UUID back" +
               (why.empty() ? std::string() : ": " + Printable(why)));
    return kExitFailure;
  }
  std::printf("sealed the UUID into %s\n", Printable(path).c_str());
  return kExitOk;
}

int RunCacheExecveSymbol(const Invocation& invocation, const LogRouting&) {
  const std::string& symbol = invocation.operands[0];
  AgentHost host;
  CCurrentVersionCache* cache = CSingleton<CCurrentVersionCache>::GetInstance();
  if (cache == nullptr || cache->CacheDoExecveSymbol(symbol) != 1) {
    // The library refuses a symbol it would not read back unchanged; its
    // log line (under --verbose) says why.
    PrintError(CannotWrite(GetCurrentVersionCachePath(), symbol.size() + 1, "save the symbol in"));
    return kExitFailure;
  }
  std::printf("do_execve symbol set to %s\n", Printable(symbol).c_str());
  return kExitOk;
}

}  // namespace ovrel::tool
