/*
 * Runs a test body in a forked child, carries its report back over a pipe and its answer through
 * the exit status, and lets such a child change its own privileges. The two privilege functions
 * act on the calling process and nothing here undoes them, so they belong inside a body given to
 * RunForked. The parent reads to the end of the pipe before it waits, because a report larger than
 * the pipe's buffer would otherwise block both processes.
 */
#include "StoreTestSupport.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ovrel_test {

ForkedRun RunForked(const std::function<int(std::string& report)>& body) {
  ForkedRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.report = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  // Text still buffered at the fork would be copied into the child and could be printed twice.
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
    _exit(code & 0xff);
  }
  // While the parent holds a write end of its own, read never returns 0 and the loop below would
  // not end.
  close(fds[1]);
  char buffer[4096];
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

bool DropDacCapabilities() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

bool MountPrivateTmpfsOn(const std::string& dir) {
  // The mounts are made private before the tmpfs goes on; a shared mount would pass it on to the
  // parent's namespace.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1024k,mode=0755") == 0;
}

}  // namespace ovrel_test
