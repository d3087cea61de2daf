// SPDX-License-Identifier: Apache-2.0
#include "live/ViewSupport.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "InstallLayout.h"
#include "Posix.h"
#include "Reason.h"

namespace ovrel::detail {

namespace posix = zaq::posix;

std::string ErrorText(int error) {
  char buffer[128];
  // The GNU strerror_r: answers a static text or one written to buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

bool ReadBootId(char (&out)[kViewBootIdSize]) {
  posix::CFd fd;
  if (!posix::Open("/proc/sys/kernel/random/boot_id", O_RDONLY, 0, &fd).ok()) return false;
  char text[kViewBootIdSize] = {};
  size_t got = 0;
  if (!posix::PRead(fd.Get(), text, sizeof text - 1, 0, &got).ok() || got == 0) return false;
  if (text[got - 1] == '\n') text[--got] = '\0';
  if (got == 0 || std::memchr(text, '\0', got) != nullptr) return false;
  std::memcpy(out, text, sizeof out);
  return true;
}

posix::Result ReadProcessStat(int procDirFd, CProcessStat* out) {
  posix::CFd fd;
  // "stat" fits the string's own storage: no allocation.
  posix::Result r = posix::OpenAt(procDirFd, "stat", O_RDONLY, 0, &fd);
  if (!r.ok()) return r;
  char text[1024];
  size_t got = 0;
  if (!(r = posix::PRead(fd.Get(), text, sizeof text, 0, &got)).ok()) return r;
  if (got == 0) return posix::Result{ESRCH};  // a process being reaped reads empty
  return ParseProcessStat(std::string_view(text, got), out) ? posix::Result{}
                                                            : posix::Result{EPROTO};
}

bool OpenProcessDir(std::int64_t pid, posix::CFd* procDir) {
  const posix::Result r =
      posix::Open("/proc/" + std::to_string(pid), O_RDONLY | O_DIRECTORY, 0, procDir);
  if (r.ok() || r.error != ENOENT) return true;
  // hidepid=2 answers ENOENT for a process of another user as for none.
  return posix::Kill(static_cast<pid_t>(pid), 0).error != ESRCH;
}

void OpenTreeLock(uid_t viewOwner, posix::CFd* out) {
  posix::CFd fd;
  struct stat st {};
  if (!posix::Open(TreeRunDir() + "/" + kSettingsLockFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK,
                   0, &fd)
           .ok() ||
      !posix::FStat(fd.Get(), &st).ok() || !S_ISREG(st.st_mode) || st.st_uid != viewOwner ||
      st.st_nlink != 1) {
    return;
  }
  *out = std::move(fd);
}

bool PublisherRuns(std::int64_t pid, std::uint64_t startTime, int procDirFd, int lockFd) {
  if (lockFd >= 0) {
    // EWOULDBLOCK: an exclusive lock is held, the publisher's or a
    // successor's (which marks this view stopped; until then the process
    // shows it gone, unless it runs on after an execve). Another error
    // tells nothing; the process decides.
    if (posix::Flock(lockFd, LOCK_SH | LOCK_NB).ok()) {
      posix::Flock(lockFd, LOCK_UN);
      return false;
    }
  }
  if (procDirFd >= 0) {
    CProcessStat stat{};
    const posix::Result r = ReadProcessStat(procDirFd, &stat);
    if (r.ok()) {
      // A zombie leader counts itself among the threads; a process whose
      // every thread ended is a zombie with one.
      return stat.m_nStartTime == startTime && stat.m_cState != 'X' &&
             (stat.m_cState != 'Z' || stat.m_nThreads > 1);
    }
    if (r.error != EACCES && r.error != EPERM) return false;
  }
  const posix::Result r = posix::Kill(static_cast<pid_t>(pid), 0);
  return r.ok() || r.error == EPERM;
}

bool IsOnTmpfs(int fd, const std::string& what, std::string* reason) {
  struct statfs fs {};
  const posix::Result r = posix::FStatFs(fd, &fs);
  if (!r.ok()) {
    return Refuse(reason, "cannot tell the file system of " + what + ": " + ErrorText(r.error));
  }
  if (fs.f_type != TMPFS_MAGIC) return Refuse(reason, what + " is not on tmpfs");
  return true;
}

}  // namespace ovrel::detail
