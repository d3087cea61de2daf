// SPDX-License-Identifier: Apache-2.0
#include "ToolRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "ClientVersionDir.h"
#include "gtest/gtest.h"

// Starts programs for the tests and collects their exit status and output. RunProgram does it in
// one call: it spawns the program, drains both output pipes together and then reaps it.
// BackgroundProgram forks instead, so that the child can change its user before ExecAs runs the
// program; the test then reads lines, sends signals and calls Finish, with the pid and descriptors
// set to -1 once they are used up. ToolTree copies the installed tool and its libraries into a
// scratch tree, where these runners can start them.
extern char** environ;

namespace ovrel::test {

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  // newCharReader hands over ownership, so the unique_ptr deletes the reader.
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
      << errors << "\n"
      << text;
  return root;
}

namespace {

namespace fs = std::filesystem;

// Reads both pipes until both are closed, so neither side can block on a
// full pipe.
void DrainPipes(int outFd, int errFd, ToolResult& result) {
  // A closed pipe gets descriptor -1, which poll skips, so the loop goes on with the other one.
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
      // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone, and
      // the read of 0 bytes is what ends it.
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
  // All of the input is written before a reader exists, so input larger than the pipe's buffer
  // would block here for good.
  const bool written =
      write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  // The reader sees the end of the input once no write end is open.
  close(fds[1]);
  if (!written) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

// The guard of every wait for a background program.
constexpr int kGuardMs = 30000;

int WaitForExit(pid_t pid, int options) {
  int wstatus = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid, &wstatus, options)) < 0 && errno == EINTR) {
  }
  // With WNOHANG, waitpid answers 0 for a running child. Callers can thus tell -2 (not reaped)
  // from -1 (ended by a signal) and from an exit status of 0 to 255.
  if (reaped != pid) return -2;  // still running (WNOHANG), or no such child
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// In the forked child: takes on user and runs program; never returns.
[[noreturn]] void ExecAs(const RunAs& user, const std::string& program,
                         const std::vector<std::string>& args) {
  // The order matters: setuid comes last, because without root's rights the group calls would
  // fail. Status 126 marks a failed setup and 127 a failed exec.
  if (user.other &&
      (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)) {
    _exit(126);
  }
  // execve wants writable char pointers. The copies are complete before any address is taken, so
  // no pointer is left dangling by a reallocation.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  std::string argv0 = program;
  argv.push_back(&argv0[0]);
  for (std::string& arg : copies) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  execve(program.c_str(), argv.data(), environ);
  _exit(127);
}

}  // namespace

RunAs Nobody() {
  RunAs user;
  // getpwnam returns a record that later calls may overwrite, so the ids are copied out.
  if (const passwd* entry = getpwnam("nobody")) {
    user.other = true;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
  }
  return user;
}

BackgroundProgram::BackgroundProgram(const std::string& program,
                                     const std::vector<std::string>& args, const RunAs& user) {
  int outPipe[2];
  // A memory file needs no reader, so a program that writes much to stderr does not block while
  // the test reads only stdout.
  m_errFd = memfd_create("stderr", MFD_CLOEXEC);
  // On failure m_pid and m_outFd stay -1, which turns the other methods into no-ops; the
  // destructor still closes m_errFd.
  if (m_errFd < 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "memfd_create or pipe: " << std::strerror(errno);
    return;
  }
  std::fflush(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on its copy, so 1 and 2 survive the exec while the original pipe
    // and memory file descriptors close.
    if (in < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(m_errFd, 2) < 0) _exit(126);
    ExecAs(user, program, args);
  }
  // With this end left open in the parent, ReadMore would not see the end of the output when the
  // program exits.
  close(outPipe[1]);
  m_outFd = outPipe[0];
  if (m_pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

BackgroundProgram::~BackgroundProgram() {
  // Finish sets m_pid to -1, so a program already reaped is not signalled again under a pid that
  // may have been reused.
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    WaitForExit(m_pid, 0);
  }
  if (m_outFd >= 0) close(m_outFd);
  if (m_errFd >= 0) close(m_errFd);
}

bool BackgroundProgram::ReadMore() {
  if (m_outFd < 0) return false;
  pollfd fd = {m_outFd, POLLIN, 0};
  int ready;
  while ((ready = poll(&fd, 1, kGuardMs)) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    ADD_FAILURE() << "no output from pid " << m_pid << " for " << kGuardMs / 1000 << " s";
  }
  char buffer[4096];
  // n stays -1 when the guard runs out or poll fails, which takes the same path as the end of
  // output: the pipe closes and later calls return false at once.
  ssize_t n = -1;
  if (ready > 0) {
    while ((n = read(m_outFd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
  }
  if (n <= 0) {
    close(m_outFd);
    m_outFd = -1;
    return false;
  }
  m_pending.append(buffer, static_cast<size_t>(n));
  return true;
}

bool BackgroundProgram::ReadLine(std::string& line) {
  size_t end;
  // One read may bring part of a line or several. From "a\nb" this returns "a" and keeps "b"; a
  // last piece without a line end is not returned here but stays in m_pending for Finish.
  while ((end = m_pending.find('\n')) == std::string::npos) {
    if (!ReadMore()) {
      line.clear();
      return false;
    }
  }
  line = m_pending.substr(0, end);
  m_pending.erase(0, end + 1);
  return true;
}

void BackgroundProgram::Signal(int signal) {
  // The test also matters after a failed fork: kill with pid -1 would signal every process the
  // caller may signal.
  if (m_pid > 0) kill(m_pid, signal);
}

ToolResult BackgroundProgram::Finish() {
  ToolResult result;
  // The output is drained before the wait, since a program blocked on a full pipe would not end.
  while (ReadMore()) {
  }
  if (m_pid > 0) {
    // The output ended; the program is ending or has closed it early.
    int status = -2;
    // Polls every 10 ms, so at most 3000 sleeps make up the 30 s guard.
    for (int waited = 0; (status = WaitForExit(m_pid, WNOHANG)) == -2 && waited < kGuardMs;
         waited += 10) {
      usleep(10000);
    }
    if (status == -2) {
      ADD_FAILURE() << "pid " << m_pid << " did not end";
      kill(m_pid, SIGKILL);
      WaitForExit(m_pid, 0);
    }
    // Stays -2 for a program that had to be killed here.
    result.status = status;
    m_pid = -1;
  }
  // Holds what ReadLine has not yet handed out, not the whole output.
  result.out = m_pending;
  m_pending.clear();
  char buffer[4096];
  for (off_t at = 0;;) {
    // The program shares this descriptor's file offset, which stands after its last write; pread
    // uses its own offset and so starts at 0.
    const ssize_t n = pread(m_errFd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    result.err.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return result;
}

ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const char* stdoutPath, const std::string* input) {
  ToolResult result;
  int outPipe[2];
  int errPipe[2];
  // -1 stands both for no input and for a failed pipe; the check below tells them apart by input.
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
    // There is no O_CREAT, so stdoutPath must exist. The output pipe then has no writer in the
    // child and DrainPipes finds its end at once.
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
  // The parent's write ends must close before draining, or DrainPipes would wait for an end that
  // does not come.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    // posix_spawn returns the error number instead of setting errno.
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return result;
  }
  // Draining comes before waitpid: a child with more output than a pipe holds would block, and the
  // wait with it.
  DrainPipes(outPipe[0], errPipe[0], result);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

ToolTree::ToolTree() : ScratchTree(Bind::kNothing) {
  const fs::path image = fs::path(OVREL_TOOL_IMAGE_DIR) / ovrel::detail::kClientVersionDir;
  const fs::path version = VersionDir();
  // With an error code the iterator starts at its end instead of throwing, so the loop is skipped
  // and the error reported after it.
  std::error_code listError;
  for (const fs::directory_entry& entry : fs::directory_iterator(image, listError)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 is a prefix test: "libfoo.so.1" is copied, "mylib" is not.
    if (name == "ovrel-config" || name == "ovrel-agent-example" || name.rfind("lib", 0) == 0) {
      std::error_code copyError;
      // copy_symlinks keeps a library's version links as links rather than copying their target
      // again.
      fs::copy(entry.path(), version / name, fs::copy_options::copy_symlinks, copyError);
      if (copyError) ADD_FAILURE() << "copy " << entry.path() << ": " << copyError.message();
    }
  }
  if (listError) ADD_FAILURE() << "install image " << image << ": " << listError.message();
  if (!fs::exists(Tool())) ADD_FAILURE() << "no tool in the install image " << image;
}

}  // namespace ovrel::test
