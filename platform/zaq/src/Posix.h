// SPDX-License-Identifier: Apache-2.0
// Internal: thin wrappers over the system calls of libzaqUtil.
//
// This is the one place where errno is looked at: every wrapper answers a
// Result, so that the callers deal in outcomes only. Wrappers retry on EINTR,
// except FSync: a sync that failed is never repeated as if it were safe.

#ifndef ZAQ_SRC_POSIX_H_
#define ZAQ_SRC_POSIX_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "zaq/Locks.h"

namespace zaq {
namespace posix {

#ifdef ZAQ_SYSTEM_CALL_TABLE
// Only in the objects that tests link (zaqUtil_posix_seam_obj): the
// file-system calls that the wrappers make, one pointer each. It starts with
// the system's own functions; tests swap entries to record what a write does
// or to make one call fail. The shipped library is built without it and
// calls the system directly.
struct SystemCalls {
  int (*openat)(int dirFd, const char* name, int flags, mode_t mode);
  int (*fstat)(int fd, struct stat* out);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*renameat)(int fromDirFd, const char* from, int toDirFd, const char* to);
  int (*linkat)(int fromDirFd, const char* from, int toDirFd, const char* to,
                int flags);
  int (*unlinkat)(int dirFd, const char* name, int flags);
  int (*close)(int fd);
  int (*fstatat)(int dirFd, const char* name, struct stat* out, int flags);
  ssize_t (*getdents64)(int fd, void* buffer, size_t size);
};
__attribute__((visibility("hidden"))) extern SystemCalls g_systemCalls;
#endif

// The outcome of one system call: ok, or the errno it failed with.
struct Result {
  int error = 0;
  bool ok() const { return error == 0; }
};

// An owned file descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      m_fd = other.Release();
    }
    return *this;
  }

  bool valid() const { return m_fd >= 0; }
  int get() const { return m_fd; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes now and reports the outcome (close errors matter for writes).
  Result Close();

 private:
  int m_fd = -1;
};

Result Open(const std::string& path, int flags, mode_t mode, Fd* out);
Result OpenAt(int dirFd, const std::string& name, int flags, mode_t mode,
              Fd* out);
Result Stat(const std::string& path, struct stat* out);
Result LStat(const std::string& path, struct stat* out);
// The entry name of the directory dirFd itself, a symbolic link included.
Result LStatAt(int dirFd, const std::string& name, struct stat* out);
Result FStat(int fd, struct stat* out);
// Reads the first entries of the directory dirFd and drops them. The read
// holds the directory's lock, so it waits for a change of the directory
// that is under way (a link or a removal) to complete.
Result ReadFirstEntries(int dirFd);
// Reads until EOF or until more than limit bytes arrived; *tooLarge tells
// which. The bytes are appended to out, read straight into its buffer (reserve
// it up front: a buffer that has to grow is copied, and the old one wiped);
// no buffer on the stack. size is the regular file's size from fstat, or 0
// when unknown: once at least size bytes arrived, a read that returns less
// than it asked for is taken as EOF (a regular file's read comes up short
// only at its end), which saves the read that would return 0. A file grown
// meanwhile is read on to its end, and refused when that passes limit.
Result ReadAll(int fd, size_t limit, size_t size, std::string* out, bool* tooLarge);
// Writes every byte of data; a write that makes no progress fails with EIO.
Result WriteAll(int fd, const char* data, size_t size);
// Not retried, not even on EINTR: after a failed sync the kernel may have
// dropped the unsynced data, so a second attempt could report success for
// data that is gone. The caller treats the data as lost.
Result FSync(int fd);
Result FChmod(int fd, mode_t mode);
Result RenameAt(int dirFd, const std::string& from, const std::string& to);
// A second name for from; fails with EEXIST when anything, a dangling
// symbolic link included, is at to.
Result LinkAt(int dirFd, const std::string& from, const std::string& to);
Result UnlinkAt(int dirFd, const std::string& name);
Result Kill(pid_t pid, int signal);
// The moment the system booted, in whole seconds of the real-time clock.
Result BootTime(time_t* out);

}  // namespace posix
}  // namespace zaq

// ---- Shared mappings, locks, futexes and clocks (live settings view) ----

#include <sys/statfs.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace zaq {
namespace posix {

Result MkDirAt(int dirFd, const std::string& name, mode_t mode);
Result FStatFs(int fd, struct statfs* out);
Result FTruncate(int fd, off_t size);
// Reads at most size bytes at offset into buffer; *got receives the count
// (short at the end of the file).
Result PRead(int fd, void* buffer, size_t size, off_t offset, size_t* got);
// mmap(MAP_SHARED) of the first size bytes of fd with protection prot.
Result MapShared(int fd, size_t size, int prot, void** out);
Result Unmap(void* address, size_t size);
// flock(2); with LOCK_NB, EWOULDBLOCK while another description holds it.
Result Flock(int fd, int operation);
// renameat2(2) within dirFd; RENAME_NOREPLACE fails with EEXIST when to
// exists.
Result RenameAt2(int dirFd, const std::string& from, const std::string& to,
                 unsigned flags);
// FUTEX_WAIT on a word that other processes share (no FUTEX_PRIVATE_FLAG),
// at most timeoutNs nanoseconds when positive. Not retried: EAGAIN (the
// word differed), EINTR and ETIMEDOUT all mean "look again".
Result FutexWaitShared(const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                       long timeoutNs);
// FUTEX_WAKE of every waiter of a shared word: exactly one system call.
Result FutexWakeShared(std::atomic<std::uint32_t>* word);
// clock_gettime(clock) in nanoseconds.
Result ClockNs(clockid_t clock, std::int64_t* out);
pid_t ProcessId();
uid_t EffectiveUid();
// sched_yield(2).
void Yield();

}  // namespace posix
}  // namespace zaq

// ---- End of the live settings view's block ----

#endif  // ZAQ_SRC_POSIX_H_
