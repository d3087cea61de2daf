// SPDX-License-Identifier: Apache-2.0
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ClientVersionDir.h"
#include "InstallLayout.h"
#include "gtest/gtest.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace ovrel::test {

// Setup helpers for tests: files and directories, captured log records, thread meeting points,
// child processes and mounts. Most file helpers record a failure in the running test and carry on,
// while the process and mount helpers answer with a result the caller has to check. The scoped
// objects change process-wide settings and do not restore an earlier value, so two of one kind
// must not overlap. Capability and mount changes cannot be taken back here, so they suit a body
// run by RunForked, whose process ends with them.
TempDir::TempDir() : m_path(MakeScratchDir(std::string(), "ovrel-test-")) {
  if (m_path.empty()) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
}

TempDir::~TempDir() {
  if (!m_path.empty()) RemoveScratch(m_path);
}

std::string TempDir::Join(const std::string& relative) const { return m_path + "/" + relative; }

// Makes one prefix per slash: "/a/b" gives "/a", then "/a/b". The search starts at 1 so that a
// leading slash does not yield an empty prefix.
void MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << prefix << ": " << std::strerror(errno);
      return;
    }
    if (slash == std::string::npos) return;
  }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  {
    // The block closes the stream, which flushes it, before the mode changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }
  // Set explicitly because the umask limits the mode at creation and an existing file keeps its
  // old one.
  if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path;
}

// A file that cannot be opened reads as "<missing>", which keeps it apart from an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

LogCapture::LogCapture() {
  zaq::CLogMessage::SetLevel(5);
  // The sink holds this object's address, so the destructor has to remove it before the records
  // go.
  zaq::CLogMessage::SetSink([this](const zaq::LogRecord& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
  });
}

LogCapture::~LogCapture() {
  zaq::CLogMessage::SetSink(nullptr);
  zaq::CLogMessage::SetLevel(zaq::ZAQ_LOG_INFO);
}

std::vector<zaq::LogRecord> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  // Records() returns a copy, so the lock is not held while the lines are built. Level 3 with text
  // "x" becomes "3|x".
  for (const zaq::LogRecord& r : Records()) {
    lines.push_back(std::to_string(static_cast<int>(r.level)) + "|" + r.text);
  }
  return lines;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.clear();
}

void StartLine::Arrive() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (--m_nLeft == 0) m_cv.notify_all();
}

// The count is tested before sleeping, so a waiter that comes after the last arrival returns at
// once. False means the guard time ran out.
bool StartLine::WaitForAll(std::chrono::seconds guard) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, guard, [this] { return m_nLeft <= 0; });
}

// The minimum runs whatever seen() or the clock says, though its time counts towards the bound.
// With minimum 100 and seen() turning true at step 130, the result is 164.
long RepeatUntil(long minimum, const std::function<bool()>& seen, const std::function<void()>& step,
                 std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  long steps = 0;
  for (; steps < minimum; ++steps) step();
  // seen() and the clock are asked every 64 steps only, so that a cheap
  // step is not slowed by them.
  while (!seen() && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++steps) step();
  }
  return steps;
}

ScopedApplicationDir::ScopedApplicationDir(const std::string& dir) {
  zaq::CToolUtil::SetApplicationDirPath(dir);
}

ScopedApplicationDir::~ScopedApplicationDir() {
  zaq::CToolUtil::SetApplicationDirPath(std::string());
}

ScopedTmpfsRunDir::ScopedTmpfsRunDir() {
  std::string pattern = "/dev/shm/ovrel-run-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  // mkdtemp creates the directory with 0700; this opens it to other users for reading and search.
  chmod(pattern.c_str(), 0755);
  m_path = pattern;
  ovrel::detail::SetRunDirForTesting(m_path);
}

ScopedTmpfsRunDir::~ScopedTmpfsRunDir() {
  ovrel::detail::SetRunDirForTesting("");
  RemoveScratch(m_path);
}

// The child is reaped before the return, so the number names no process until the kernel reuses
// it.
pid_t DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

int WaitForChild(pid_t child) {
  // 2000 polls of 10 ms give the child about 20 seconds before it is killed and reaped.
  for (int waited = 0; waited < 2000; ++waited) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

ForkedRun RunForked(const std::function<int(std::string& report)>& body) {
  ForkedRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.report = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  // Unflushed output would be copied into the child and could appear twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == -1) {
    run.report = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    int code = 125;
    try {
      code = body(report);
    } catch (...) {
      report += "exception in the child";
    }
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) done += static_cast<size_t>(n);
    }
    // Skips the exit handlers and stdio buffers inherited from the parent. Only the low eight bits
    // survive: 256 arrives as 0.
    _exit(code & 0xff);
  }
  // While the parent held this end open, its read would never see the end of the report.
  close(fds[1]);
  char buffer[4096];
  // Drained before waitpid, since a report larger than the pipe's buffer would block the child
  // while the parent waited for it.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      run.report.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.code = WEXITSTATUS(status);
  } else {
    run.report += "\nchild died, status " + std::to_string(status);
  }
  return run;
}

// Without these capabilities even root is subject to file permission bits. Only the calling thread
// changes, and clearing the permitted set too keeps it from raising them again.
bool DropFileAccessCapabilities() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

void MakeSocketFile(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating null that memcpy also copies.
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  // The socket's file stays in the directory after the close.
  close(fd);
}

bool EnterPrivateMountNamespace() {
  // The order matters: the mount call must not run if unshare failed, or it would change
  // propagation in the original namespace. Private propagation keeps later mounts from spreading
  // back there.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool MountPrivateTmpfsOn(const std::string& dir, int sizeKiB) {
  const std::string options = "size=" + std::to_string(sizeKiB) + "k,mode=0755";
  return EnterPrivateMountNamespace() &&
         mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Does not enter a namespace itself, so call EnterPrivateMountNamespace first to keep the mount
// private. Mounts below source are not carried along.
bool BindMount(const std::string& source, const std::string& target) {
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace ovrel::test
