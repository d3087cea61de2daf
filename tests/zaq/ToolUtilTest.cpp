// SPDX-License-Identifier: Apache-2.0
// Paths: absolute paths, the application directory, the global
// configuration directory; and the pause.

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ClientVersionDir.h"
#include "gtest/gtest.h"
#include "TestSupport.h"
#include "zaq/SleepUtil.h"
#include "zaq/ToolUtil.h"

// Checks the path and pause helpers of the zaq library against real directories and a real child
// process. The table tests change the working directory or the application directory through
// scoped objects, so each change ends with its scope. One test copies a small program into a
// temporary tree and starts it there, because a process can only report the directory of its own
// executable. That child gets this process's environment through environ.
extern char** environ;

namespace {

using ovrel::test::ScopedApplicationDir;
using ovrel::test::TempDir;
using zaq::COvrelPathInfo;
using zaq::CToolUtil;

// Resolves symbolic links as well as dot steps. The path must exist; otherwise the answer is
// empty.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// Cuts at the last slash: "/a/b" gives "/a", and "/a" gives "/" instead of an empty string. The
// path should have no trailing slash, since "/a/b/" would give "/a/b".
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Runs program without arguments; answers its standard output, or
// "<failed>" when it could not be run or did not exit with 0.
std::string RunForOutput(const std::string& program) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "<failed>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not inherit close-on-exec, so the child keeps its standard output
  // while both original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading. While it is open, read never reports end of
  // file and the loop below would block forever.
  close(fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // The spawn result is tested first because pid means nothing after a failed spawn, and waitpid
  // on -1 would wait for some other child.
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "<failed>";
  }
  return output;
}

// Makes a directory the current one while alive.
class ScopedCurrentDir {
 public:
  // The old directory is resolved to an absolute path in the initializer, before chdir runs, so
  // the destructor can return to it from anywhere.
  explicit ScopedCurrentDir(const std::string& dir) : m_previous(RealPath(".")) {
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedCurrentDir() { EXPECT_EQ(chdir(m_previous.c_str()), 0); }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  const std::string m_previous;
};

TEST(ToolUtil, GetAbsolutePathResolvesDotStepsLexically) {
  TempDir dir;
  // The system reports the working directory with links resolved, so the expected paths must start
  // from the resolved name too.
  const std::string cwd = RealPath(dir.path());
  // Declared after dir and so destroyed before it: the process leaves the directory before the
  // TempDir goes away.
  ScopedCurrentDir inDir(cwd);
  const struct {
    const char* label;
    std::string path;
    std::string absolute;
  } rows[] = {
      {"already absolute", "/a/b", "/a/b"},
      {"dot-dot step", "/a/b/../c", "/a/c"},
      {"dot steps", "/a/./b/.", "/a/b"},
      {"repeated and trailing slashes", "//a//b//", "/a/b"},
      {"dot-dot above the root", "/a/../../..", "/"},
      {"root", "/", "/"},
      {"names that only begin with dots", "/a/..b/.c/...", "/a/..b/.c/..."},
      {"relative", "x/y", cwd + "/x/y"},
      {"relative with steps", "./x/../y/", cwd + "/y"},
      {"current directory", ".", cwd},
      {"parent directory", "..", Parent(cwd)},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CToolUtil::GetAbsolutePath(row.path), row.absolute);
  }
}

TEST(ToolUtil, TheApplicationDirectoryOverrideIsKeptWithoutTrailingSlash) {
  const std::string real = CToolUtil::GetApplicationDirPath();
  // /proc/self/exe links to the running executable, which gives a reference independent of the
  // library.
  EXPECT_EQ(real, Parent(RealPath("/proc/self/exe")));
  const struct {
    const char* label;
    std::string dir;
    std::string answer;
  } rows[] = {
      {"plain", "/opt/agent/bin", "/opt/agent/bin"},
      {"trailing slashes", "/opt/agent/bin//", "/opt/agent/bin"},
      {"root", "/", "/"},
      {"empty restores the real directory", "", real},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ScopedApplicationDir appDir(row.dir);
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), row.answer);
  }
  // The last override has ended with its loop pass, so the real directory must be back.
  EXPECT_EQ(CToolUtil::GetApplicationDirPath(), real);
}

TEST(ToolUtil, TheApplicationDirectoryIsWhereTheExecutableLies) {
  // The program finds its directory itself: this process is not pointed at
  // the tree.
  const ovrel::test::ScratchTree tree(ovrel::test::ScratchTree::Bind::kNothing);
  const std::string versionDir = tree.VersionDir();
  const std::string program = versionDir + "/ovrel-probe";
  ovrel::test::WriteFile(program, ovrel::test::ReadFile(OVREL_PRINT_APP_DIR), 0755);
  const std::string expected = RealPath(versionDir);

  EXPECT_EQ(RunForOutput(program), expected + "\n");
  // Started through a link elsewhere, it still names its own directory.
  const std::string link = tree.Root() + "/bin/probe";
  ovrel::test::MakeDirs(tree.Root() + "/bin");
  ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
  EXPECT_EQ(RunForOutput(link), expected + "\n");
}

TEST(OvrelPathInfo, KeepsTheDirectoryWithoutTrailingSlashAndRegistersItself) {
  ASSERT_EQ(CSingleton<COvrelPathInfo>::GetInstance(), nullptr);
  const struct {
    const char* label;
    std::string given;
    std::string kept;
  } rows[] = {
      {"plain", "/usr/local/ovrel/globalcfg", "/usr/local/ovrel/globalcfg"},
      {"trailing slash", "/usr/local/ovrel/globalcfg/", "/usr/local/ovrel/globalcfg"},
      {"several trailing slashes", "/usr/local/ovrel/globalcfg///", "/usr/local/ovrel/globalcfg"},
      {"root", "/", "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const COvrelPathInfo info(row.given);
    EXPECT_EQ(info.GetGlobalCfgPath(), row.kept);
    // Each pass builds a new object, so this also shows that the previous one had given up its
    // registration.
    EXPECT_EQ(CSingleton<COvrelPathInfo>::GetInstance(), &info);
  }
  EXPECT_EQ(CSingleton<COvrelPathInfo>::GetInstance(), nullptr);
}

TEST(SleepUtil, SleepToLimitCpuReturns) {
  // Passes when all three calls come back; how long they pause is not measured.
  for (int i = 0; i < 3; ++i) zaq::CSleepUtil::SleepToLimitCpu();
}

}  // namespace
