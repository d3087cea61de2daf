// SPDX-License-Identifier: Apache-2.0
#include "Posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zaq {
namespace posix {

#ifdef ZAQ_SYSTEM_CALL_TABLE
SystemCalls g_systemCalls = {
    [](int dirFd, const char* name, int flags, mode_t mode) {
      return ::openat(dirFd, name, flags, mode);
    },
    ::fstat,
    ::read,
    ::write,
    ::fsync,
    ::fchmod,
    ::renameat,
    ::linkat,
    ::unlinkat,
    ::close,
    ::fstatat,
    ::getdents64,
};
// The system call name, through the table that tests may replace.
#define ZAQ_SYSTEM(name) g_systemCalls.name
#else
// The system call name itself: a direct call, resolved when compiled.
#define ZAQ_SYSTEM(name) ::name
#endif

namespace {

// Runs call until it stops failing with EINTR; -1 becomes the errno.
template <typename Call>
Result Retry(Call call) {
  for (;;) {
    if (call() != -1) return Result{};
    if (errno != EINTR) return Result{errno};
  }
}

// How much a read adds to its buffer once the buffer is full.
constexpr size_t kReadStep = 16384;

// Gives text room for at least capacity bytes. The bytes that a larger
// buffer leaves behind are wiped first: they may be a secret's.
void GrowWiping(std::string* text, size_t capacity) {
  std::string larger;
  larger.reserve(std::max(capacity, 2 * text->capacity()));
  larger.assign(*text);
  explicit_bzero(&(*text)[0], text->size());
  text->swap(larger);
}

}  // namespace

Fd::~Fd() { Close(); }

Result Fd::Close() {
  if (m_fd < 0) return Result{};
  const int fd = Release();
  // close() is not retried on EINTR: Linux releases the descriptor anyway.
  if (ZAQ_SYSTEM(close)(fd) == -1 && errno != EINTR) return Result{errno};
  return Result{};
}

Result Open(const std::string& path, int flags, mode_t mode, Fd* out) {
  return OpenAt(AT_FDCWD, path, flags, mode, out);
}

Result OpenAt(int dirFd, const std::string& name, int flags, mode_t mode,
              Fd* out) {
  int fd = -1;
  const Result r = Retry([&] {
    fd = ZAQ_SYSTEM(openat)(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
    return fd;
  });
  if (r.ok()) *out = Fd(fd);
  return r;
}

Result Stat(const std::string& path, struct stat* out) {
  return Retry([&] { return ::stat(path.c_str(), out); });
}

Result LStat(const std::string& path, struct stat* out) {
  return Retry([&] { return ::lstat(path.c_str(), out); });
}

Result LStatAt(int dirFd, const std::string& name, struct stat* out) {
  return Retry(
      [&] { return ZAQ_SYSTEM(fstatat)(dirFd, name.c_str(), out, AT_SYMLINK_NOFOLLOW); });
}

Result FStat(int fd, struct stat* out) {
  return Retry([&] { return ZAQ_SYSTEM(fstat)(fd, out); });
}

Result ReadFirstEntries(int dirFd) {
  Fd dir;
  const Result opened = OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY, 0, &dir);
  if (!opened.ok()) return opened;
  alignas(8) char entries[256];
  return Retry([&] { return ZAQ_SYSTEM(getdents64)(dir.get(), entries, sizeof entries); });
}

Result ReadAll(int fd, size_t limit, size_t size, std::string* out, bool* tooLarge) {
  *tooLarge = false;
  // The bytes go straight into out's own buffer: no buffer on the stack (the
  // host's threads may have small stacks), and no bounce copy of a secret.
  for (;;) {
    const size_t used = out->size();
    if (used == out->capacity()) GrowWiping(out, used + kReadStep);
    // One byte more than limit allows tells a file over the limit apart.
    const size_t room = out->capacity() - used;
    const size_t ask = limit - used < room ? limit - used + 1 : room;
    out->resize(used + ask);
    ssize_t n = 0;
    const Result result = Retry([&] {
      n = ZAQ_SYSTEM(read)(fd, &(*out)[used], ask);
      return n;
    });
    const size_t got = result.ok() ? static_cast<size_t>(n) : 0;
    explicit_bzero(&(*out)[used + got], ask - got);
    out->resize(used + got);
    if (!result.ok()) return result;
    if (out->size() > limit) {
      *tooLarge = true;
      return Result{EFBIG};
    }
    if (got == 0 || (size > 0 && out->size() >= size && got < ask)) return Result{};
  }
}

Result WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = 0;
    const Result r = Retry([&] {
      n = ZAQ_SYSTEM(write)(fd, data, size);
      return n;
    });
    if (!r.ok()) return r;
    if (n == 0) return Result{EIO};
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Result{};
}

Result FSync(int fd) {
  if (ZAQ_SYSTEM(fsync)(fd) == -1) return Result{errno};
  return Result{};
}

Result FChmod(int fd, mode_t mode) {
  return Retry([&] { return ZAQ_SYSTEM(fchmod)(fd, mode); });
}

Result RenameAt(int dirFd, const std::string& from, const std::string& to) {
  return Retry([&] { return ZAQ_SYSTEM(renameat)(dirFd, from.c_str(), dirFd, to.c_str()); });
}

Result LinkAt(int dirFd, const std::string& from, const std::string& to) {
  return Retry([&] { return ZAQ_SYSTEM(linkat)(dirFd, from.c_str(), dirFd, to.c_str(), 0); });
}

Result UnlinkAt(int dirFd, const std::string& name) {
  return Retry([&] { return ZAQ_SYSTEM(unlinkat)(dirFd, name.c_str(), 0); });
}

Result BootTime(time_t* out) {
  timespec now{};
  timespec sinceBoot{};
  if (::clock_gettime(CLOCK_REALTIME, &now) == -1 ||
      ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) == -1) {
    return Result{errno};
  }
  *out = now.tv_sec - sinceBoot.tv_sec;
  return Result{};
}

Result Kill(pid_t pid, int signal) {
  return Retry([&] { return ::kill(pid, signal); });
}

}  // namespace posix
}  // namespace zaq

// ---- Shared mappings, locks, futexes and clocks (live settings view) ----

#include <linux/futex.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <climits>

namespace zaq {
namespace posix {

Result MkDirAt(int dirFd, const std::string& name, mode_t mode) {
  return Retry([&] { return ::mkdirat(dirFd, name.c_str(), mode); });
}

Result FStatFs(int fd, struct statfs* out) {
  return Retry([&] { return ::fstatfs(fd, out); });
}

Result FTruncate(int fd, off_t size) {
  return Retry([&] { return ::ftruncate(fd, size); });
}

Result PRead(int fd, void* buffer, size_t size, off_t offset, size_t* got) {
  ssize_t n = 0;
  const Result r = Retry([&] {
    n = ::pread(fd, buffer, size, offset);
    return n;
  });
  *got = r.ok() ? static_cast<size_t>(n) : 0;
  return r;
}

Result MapShared(int fd, size_t size, int prot, void** out) {
  void* const address = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return Result{errno};
  *out = address;
  return Result{};
}

Result Unmap(void* address, size_t size) {
  if (::munmap(address, size) == -1) return Result{errno};
  return Result{};
}

Result Flock(int fd, int operation) {
  return Retry([&] { return ::flock(fd, operation); });
}

Result RenameAt2(int dirFd, const std::string& from, const std::string& to,
                 unsigned flags) {
  return Retry([&] { return ::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), flags); });
}

Result FutexWaitShared(const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                       long timeoutNs) {
  const timespec timeout{timeoutNs / 1000000000, timeoutNs % 1000000000};
  if (::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), FUTEX_WAIT, expected,
                timeoutNs > 0 ? &timeout : nullptr, nullptr, 0) == -1) {
    return Result{errno};
  }
  return Result{};
}

Result FutexWakeShared(std::atomic<std::uint32_t>* word) {
  if (::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX,
                nullptr, nullptr, 0) == -1) {
    return Result{errno};
  }
  return Result{};
}

Result ClockNs(clockid_t clock, std::int64_t* out) {
  timespec now{};
  if (::clock_gettime(clock, &now) == -1) return Result{errno};
  *out = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return Result{};
}

pid_t ProcessId() { return ::getpid(); }

uid_t EffectiveUid() { return ::geteuid(); }

void Yield() { ::sched_yield(); }

}  // namespace posix
}  // namespace zaq

// ---- End of the live settings view's block ----
