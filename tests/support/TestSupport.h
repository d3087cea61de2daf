// SPDX-License-Identifier: Apache-2.0
// Test fixtures shared by every test binary. Each restores the global state
// it changes when it goes out of scope.

#ifndef OVREL_TESTS_SUPPORT_TEST_SUPPORT_H_
#define OVREL_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ClientVersionDir.h"
#include "ScratchTree.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace ovrel::test {

// A plain scratch directory below $TMPDIR (or /tmp), removed with its
// content as RemoveScratch removes it. For files and directories that are
// not the agent's install tree; the tree is ScratchTree's.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  // path() + "/" + relative.
  std::string Join(const std::string& relative) const;

 private:
  std::string m_path;
};

// Writes content to path (creating parent directories), then sets mode.
// Fails the current test on error.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The content of path, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);
// Binds a UNIX socket at path and closes it; the socket file stays.
void MakeSocketFile(const std::string& path);
// Names in directory dir (without "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Captures every log record while alive (log level raised to 5), then puts
// back the default sink and level 4.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<zaq::LogRecord> Records() const;
  // "level|text" of every record, in order: compact to compare in tables.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<zaq::LogRecord> m_records;  // guarded by m_mutex
};

// Drops every log message above maxLevel while alive, then puts back the
// level it found (for tests that apply many tables).
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int maxLevel) : m_nLevel(zaq::CLogMessage::GetLevel()) {
    zaq::CLogMessage::SetLevel(maxLevel);
  }
  ~ScopedLogLevel() { zaq::CLogMessage::SetLevel(m_nLevel); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  const int m_nLevel;
};

// Waits up to 20 s for future. A deadlock ends the test process at once
// with a message naming what, since the threads it left stuck could never
// be joined.
template <typename T>
void RequireReady(std::future<T>& future, const char* what) {
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// For concurrency tests whose checks need the threads to overlap: each of
// count threads calls Arrive() once it runs, and the thread that starts the
// work calls WaitForAll() before it, so that no thread comes late on a busy
// machine. WaitForAll answers false when they did not all arrive within the
// guard (a deadlock guard, no timing check).
class StartLine {
 public:
  explicit StartLine(int count) : m_nLeft(count) {}
  StartLine(const StartLine&) = delete;
  StartLine& operator=(const StartLine&) = delete;

  void Arrive();
  bool WaitForAll(std::chrono::seconds guard = std::chrono::seconds(60));

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_nLeft;  // guarded by m_mutex
};

// Runs step at least minimum times and then until seen() answers true (the
// overlap a check needs was observed), or until bound has passed; answers
// how often step ran. The bound only ends a run that would never see it:
// the caller then fails on seen().
long RepeatUntil(long minimum, const std::function<bool()>& seen, const std::function<void()>& step,
                 std::chrono::seconds bound = std::chrono::seconds(120));

// Points zaq::CToolUtil::GetApplicationDirPath() at dir while alive, then
// removes the override. For tests of the override itself and of paths
// derived from a directory that is not a tree; a tree to point the process
// at is ScratchTree's.
class ScopedApplicationDir {
 public:
  explicit ScopedApplicationDir(const std::string& dir);
  ~ScopedApplicationDir();
  ScopedApplicationDir(const ScopedApplicationDir&) = delete;
  ScopedApplicationDir& operator=(const ScopedApplicationDir&) = delete;
};

// Points the library's run directory at a fresh directory on tmpfs
// (/dev/shm) while alive, then removes it and restores the build's.
class ScopedTmpfsRunDir {
 public:
  ScopedTmpfsRunDir();
  ~ScopedTmpfsRunDir();
  ScopedTmpfsRunDir(const ScopedTmpfsRunDir&) = delete;
  ScopedTmpfsRunDir& operator=(const ScopedTmpfsRunDir&) = delete;

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// What a body run in a forked child answered.
struct ForkedRun {
  // The body's answer (0 to 255); -1 when the child died or could not start.
  int code = -1;
  // What the body wrote into its report, or why there is no code.
  std::string report;
};

// Runs body in a forked child and waits for it; gtest's state does not
// survive the child, so the answer and the report travel back through a
// pipe. The child ends with _exit, so nothing of the parent's state is
// destroyed twice; an exception from body ends it with code 125. Call only
// while the test process runs no other thread.
ForkedRun RunForked(const std::function<int(std::string& report)>& body);

// A pid that no process has: a child that has exited and been reaped.
pid_t DeadPid();

// Waits up to 20 s for child to end and reaps it: its exit code, 128 plus
// the signal that ended it, or -1 when it was still running and was killed.
int WaitForChild(pid_t child);

// Removes CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER from the
// calling process, so that even root is held to file permissions. True when
// the process now lacks them (also when it never had them). Meant for a
// forked child.
bool DropFileAccessCapabilities();

// Gives the calling process a private mount namespace: its mounts are seen
// by no other process. False when not permitted (not root, or no namespaces
// here). Meant for a forked child or a helper program.
bool EnterPrivateMountNamespace();

// EnterPrivateMountNamespace, then mounts an empty tmpfs of sizeKiB KiB
// (mode 0755) on dir. False when not permitted.
bool MountPrivateTmpfsOn(const std::string& dir, int sizeKiB);

// Mounts source (a file or directory) over target, which must be of the
// same kind. Call only inside a private mount namespace. False on failure.
bool BindMount(const std::string& source, const std::string& target);

}  // namespace ovrel::test

#endif  // OVREL_TESTS_SUPPORT_TEST_SUPPORT_H_
