// SPDX-License-Identifier: Apache-2.0
// ovrel-config: a host of libovrelConfig for operators, installers and
// developers. See Commands.cpp for what each command does.
#include <alloca.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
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

// The stack a command may have used below main, at most: what the stack
// wipe overwrites.
constexpr size_t kStackWipeBytes = 64 * 1024;
// What the wipe leaves of the stack limit unused: its own frame, the
// explicit_bzero call and a signal frame.
constexpr size_t kStackMargin = 16 * 1024;

// How many bytes below the caller's frame the stack may still grow to under
// RLIMIT_STACK, less kStackMargin; 0 when that cannot be told. The stack
// starts at the top of its mapping, just above the program's name that
// exec copied there first (AT_EXECFN); the limit bounds the mapping's size.
size_t StackRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return kStackWipeBytes;
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  const long page = sysconf(_SC_PAGESIZE);
  if (name == nullptr || page <= 0) return 0;
  const uintptr_t pageSize = static_cast<uintptr_t>(page);
  const uintptr_t top =
      (reinterpret_cast<uintptr_t>(name) + strlen(name) + 1 + pageSize - 1) / pageSize * pageSize;
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here >= top) return 0;
  const uintptr_t used = top - here;
  if (limit.rlim_cur <= used + kStackMargin) return 0;
  return static_cast<size_t>(limit.rlim_cur - used - kStackMargin);
}

// Overwrites the stack that a command used below this frame (at most
// kStackWipeBytes, and never past the stack limit: a wipe that grew the
// stack beyond it would die of SIGSEGV). The dynamic linker saves the vector
// registers on the stack when it binds a symbol on first use, and those may
// hold pieces of a secret that the command had just copied (the UUID, the
// key); no wipe of the command's own strings reaches them. Not
// instrumented, so that the area is the thread's real stack.
__attribute__((noinline, no_sanitize_address)) void WipeUsedStack() {
  const size_t size = std::min(kStackWipeBytes, StackRoom());
  if (size == 0) return;
  void* const area = alloca(size);
  explicit_bzero(area, size);
}

// The buffer of standard output, wiped once the output is flushed: the
// reports hold the machine UUID.
char g_outputBuffer[BUFSIZ];

// What the process does before anything else, for every command: OpenSSL
// starts without reading a configuration file (OPENSSL_CONF in root's
// environment would load any provider into the process), before any other
// use of OpenSSL, the library's included; a write past RLIMIT_FSIZE fails
// with EFBIG instead of killing the process with SIGXFSZ, so that the
// library's writers remove their temporary files and report the failure.
bool Prepare() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    ovrel::tool::PrintError("cannot initialise OpenSSL");
    return false;
  }
  signal(SIGXFSZ, SIG_IGN);
  setvbuf(stdout, g_outputBuffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof g_outputBuffer);
  return true;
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
    PrintError(std::string("cannot turn off core dumps for this process: ") + strerror(errno));
    return kExitFailure;
  }
  const LogRouting logRouting(invocation.verbose);
  return invocation.command->run(invocation, logRouting);
}

}  // namespace

int main(int argc, char** argv) {
  if (!Prepare()) return ovrel::tool::kExitFailure;
  int status;
  try {
    status = Run(argc, argv);
  } catch (const std::exception& e) {
    ovrel::tool::PrintError(std::string("unexpected failure: ") + e.what());
    status = ovrel::tool::kExitFailure;
  }
  // The output first: nothing that follows may cost it.
  // A failed write(2) leaves its errno: the flush's own when it fails,
  // else (a large write goes past the buffer and fails at once, leaving
  // nothing for the flush) the one of that earlier write, which no later
  // call of the tool overwrites with a failure of its own.
  const int earlier = errno;
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno != 0 ? errno : earlier;
    ovrel::tool::PrintError(std::string("cannot write the output") +
                            (error != 0 ? std::string(": ") + strerror(error) : std::string()));
    status = ovrel::tool::kExitFailure;
  }
  explicit_bzero(g_outputBuffer, sizeof g_outputBuffer);
  WipeUsedStack();
  return status;
}
