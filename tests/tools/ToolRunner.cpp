// SPDX-License-Identifier: Apache-2.0
#include "ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ClientVersionDir.h"
#include "gtest/gtest.h"

extern char** environ;

namespace ovrel::test {
namespace {

namespace fs = std::filesystem;

// Reads both pipes until both are closed, so neither side can block on a
// full pipe.
void DrainPipes(int outFd, int errFd, ToolResult& result) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// A pipe that yields input and then ends; its read end, or -1.
int InputPipe(const std::string& input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const bool written =
      write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fds[1]);
  if (!written) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

}  // namespace

ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const char* stdoutPath, const std::string* input) {
  ToolResult result;
  int outPipe[2];
  int errPipe[2];
  const int inFd = input != nullptr ? InputPipe(*input) : -1;
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      (input != nullptr && inFd < 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdoutPath != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> argv;
  std::string argv0 = program;
  argv.push_back(&argv0[0]);
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (inFd >= 0) close(inFd);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return result;
  }
  DrainPipes(outPipe[0], errPipe[0], result);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

ToolTree::ToolTree() {
  const fs::path image = fs::path(OVREL_TOOL_IMAGE_DIR) / ovrel::detail::kClientVersionDir;
  const fs::path version = VersionDir();
  MakeDirs(version.string() + "/conf");
  MakeDirs(GlobalCfgDir());
  MakeDirs(UpdateDir());
  std::error_code listError;
  for (const fs::directory_entry& entry : fs::directory_iterator(image, listError)) {
    const std::string name = entry.path().filename().string();
    if (name == "ovrel-config" || name.rfind("lib", 0) == 0) {
      std::error_code copyError;
      fs::copy(entry.path(), version / name, fs::copy_options::copy_symlinks, copyError);
      if (copyError) ADD_FAILURE() << "copy " << entry.path() << ": " << copyError.message();
    }
  }
  if (listError) ADD_FAILURE() << "install image " << image << ": " << listError.message();
  if (!fs::exists(Tool())) ADD_FAILURE() << "no tool in the install image " << image;
}

}  // namespace ovrel::test
