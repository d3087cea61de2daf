// SPDX-License-Identifier: Apache-2.0
// End to end: a host executable and both shared libraries copied into an
// install tree, run there without any override. Every path the library uses
// must come from where the executable really is.
#include <fcntl.h>
#include <json/json.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ClientVersionDir.h"
#include "CurrentVersionCache.h"
#include "FacadeTestSupport.h"
#include "gtest/gtest.h"
#include "TestSupport.h"

// POSIX defines this variable but leaves its declaration to the program.
extern char** environ;

namespace {

using ovrel::test::ReadFile;
using ovrel::test::WriteFile;

// Resolves symbolic links, so that two spellings of one directory compare equal. A path that
// cannot be resolved comes back unchanged, and the comparison using it then fails visibly.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is returned.
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string DirName(const std::string& path) { return path.substr(0, path.rfind('/')); }

void CopyFile(const std::string& from, const std::string& to) {
  const std::string content = ReadFile(from);
  // ReadFile answers "<missing>" for a file it cannot read. A failed assertion leaves only this
  // helper, and the test itself goes on.
  ASSERT_NE(content, "<missing>") << from;
  // The execute permission is needed for the host, which is spawned from its copy.
  WriteFile(to, content, 0755);
}

// The environment of this process without LD_LIBRARY_PATH, so that the
// copied executable finds its libraries through its own run path only.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // 16 is the length of the prefix including the equals sign, so a variable whose name merely
    // begins with LD_LIBRARY_PATH is kept.
    if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*entry);
  }
  return env;
}

// Runs argv with stdout sent to outputPath; the exit status, or -1.
int RunHost(const std::vector<std::string>& argv, const std::string& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the spawn. The cast only meets the
  // parameter type of posix_spawn, which does not modify the arguments.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The copy needs a name of its own: envp points into these strings, so they must live until the
  // spawn has returned.
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(&entry[0]);
  envp.push_back(nullptr);

  pid_t pid = 0;
  // args[0] is used as the path itself, with no search through PATH.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A host ended by a signal also gives -1, which keeps it apart from the host's own exit codes
  // such as 2 for a wrong argument count.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::map<std::string, std::string> ParseLines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Splits at the first equals sign, so "a=b=c" gives the key "a" and the value "b=c". Lines
    // without one are skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

TEST(ScratchTree, TheRealApplicationDirectoryDrivesEveryPath) {
  // The host finds the tree from its own location, not from this process.
  const ovrel::test::ScratchTree tree(ovrel::test::ScratchTree::Bind::kNothing);
  const std::string versionDir = tree.VersionDir();

  const std::string host = versionDir + "/" + FileName(OVREL_TEST_HOST);
  CopyFile(OVREL_TEST_HOST, host);
  CopyFile(OVREL_TEST_PLUGIN, versionDir + "/" + FileName(OVREL_TEST_PLUGIN));
  CopyFile(OVREL_TEST_CONFIG_LIB, versionDir + "/" + OVREL_TEST_CONFIG_SONAME);
  CopyFile(OVREL_TEST_ZAQ_LIB, versionDir + "/" + OVREL_TEST_ZAQ_SONAME);

  WriteFile(tree.ClientVersionFile(), "client_version=ovrel_13_11_tree\n");
  WriteFile(tree.VersionCacheFile(), "{\"do_execve_symbol\": \"from_tree\"}");
  WriteFile(tree.UpdateVersionFile(), "3.1.4");
  ovrel::test::WriteMachineUuidFile(tree.GlobalCfgDir(), "uuid-of-the-tree");

  const std::string output = tree.Root() + "/host.out";
  ASSERT_EQ(RunHost({host, FileName(OVREL_TEST_PLUGIN), "saved_by_host"}, output), 0)
      << ReadFile(output);
  std::map<std::string, std::string> got = ParseLines(ReadFile(output));
  SCOPED_TRACE(ReadFile(output));

  const std::string realVersionDir = RealPath(versionDir);
  EXPECT_EQ(got["app_dir"], realVersionDir);
  EXPECT_EQ(RealPath(DirName(got["config_lib"])), realVersionDir);
  EXPECT_EQ(RealPath(DirName(got["zaq_lib"])), realVersionDir);

  // The facade, its cache reference, and what a plugin sees of both.
  EXPECT_EQ(got["registered"], "1");
  EXPECT_EQ(got["cache_refs"], "1");
  EXPECT_EQ(got["plugin_sees_config"], "1");
  EXPECT_EQ(got["plugin_sees_cache"], "1");
  EXPECT_EQ(got["cache_refs_after_plugin"], "2");

  // Every file found from the application directory.
  EXPECT_EQ(got["client_version"], "ovrel_13_11_tree");
  EXPECT_EQ(got["update_file_path"], RealPath(tree.UpdateDir()) + "/OstrevaneUpdate");
  EXPECT_EQ(got["update_version"], "3.1.4");
  EXPECT_EQ(got["machine_uuid"], "uuid-of-the-tree");
  EXPECT_EQ(got["cache_path"], RealPath(tree.VersionCacheFile()));
  EXPECT_EQ(got["cached_symbol"], "from_tree");
  EXPECT_EQ(got["cache_saved"], "1");

  Json::Value saved;
  ASSERT_TRUE(Json::Reader().parse(ReadFile(tree.VersionCacheFile()), saved));
  EXPECT_EQ(GetJsonString(saved, "do_execve_symbol"), "saved_by_host");
}

}  // namespace
