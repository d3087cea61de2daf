// SPDX-License-Identifier: Apache-2.0
#include "Posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// futex(2), which libc has no function for: the system call by its number,
// with the arguments that the bitset wait and wake take.
long futex(std::uint32_t* word, int operation, std::uint32_t value, const timespec* timeout,
           std::uint32_t bitset) {
  return ::syscall(SYS_futex, word, operation, value, timeout, nullptr, bitset);
}

}  // namespace

namespace zaq {
namespace posix {

#ifdef ZAQ_SYSTEM_CALL_TABLE
CSystemCalls g_systemCalls = {
#define ZAQ_SYSTEM_CALL(kind, name, result, parameters, arguments, fd, failure) \
  [] parameters -> result { return ::name arguments; },
#include "SystemCalls.def"
#undef ZAQ_SYSTEM_CALL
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

// The size of a directory reader's buffer: room for a few dozen entries.
constexpr size_t kDirBufferSize = 4096;

// Gives text room for at least capacity bytes. The bytes that a larger
// buffer leaves behind are wiped first: they may be a secret's.
void GrowWiping(std::string* text, size_t capacity) {
  std::string larger;
  larger.reserve(std::max(capacity, 2 * text->capacity()));
  larger.assign(*text);
  explicit_bzero(&(*text)[0], text->size());
  text->swap(larger);
}

// A futex word as the system call takes it: the kernel reads and compares
// the word, which is why a word that only a wait reads may be const here.
std::uint32_t* FutexWord(const std::atomic<std::uint32_t>* word) {
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(word));
}

}  // namespace

CFd::~CFd() { Close(); }

Result CFd::Close() {
  if (m_nFd < 0) return Result{};
  const int fd = Release();
  // close() is not retried on EINTR: Linux releases the descriptor anyway.
  if (ZAQ_SYSTEM(close)(fd) == -1 && errno != EINTR) return Result{errno};
  return Result{};
}

// ---- Files and directories ----

Result Open(const std::string& path, int flags, mode_t mode, CFd* out) {
  return OpenAt(AT_FDCWD, path, flags, mode, out);
}

Result OpenAt(int dirFd, const std::string& name, int flags, mode_t mode, CFd* out) {
  int fd = -1;
  const Result r = Retry([&] {
    fd = ZAQ_SYSTEM(openat)(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
    return fd;
  });
  if (r.ok()) *out = CFd(fd);
  return r;
}

Result Stat(const std::string& path, struct stat* out) {
  return Retry([&] { return ZAQ_SYSTEM(stat)(path.c_str(), out); });
}

Result LStat(const std::string& path, struct stat* out) {
  return Retry([&] { return ZAQ_SYSTEM(lstat)(path.c_str(), out); });
}

Result LStatAt(int dirFd, const std::string& name, struct stat* out) {
  return Retry([&] { return ZAQ_SYSTEM(fstatat)(dirFd, name.c_str(), out, AT_SYMLINK_NOFOLLOW); });
}

Result FStat(int fd, struct stat* out) {
  return Retry([&] { return ZAQ_SYSTEM(fstat)(fd, out); });
}

Result FStatFs(int fd, struct statfs* out) {
  return Retry([&] { return ZAQ_SYSTEM(fstatfs)(fd, out); });
}

Result StatxCached(int fd, unsigned mask, struct statx* out) {
  return Retry([&] {
    return ZAQ_SYSTEM(statx)(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC | AT_SYMLINK_NOFOLLOW, mask,
                             out);
  });
}

Result RealUserMayAccess(int fd, int mode) {
  return Retry([&] { return ZAQ_SYSTEM(faccessat)(fd, "", mode, AT_EMPTY_PATH); });
}

Result RealUserMayAccessPath(const std::string& path, int mode) {
  return Retry(
      [&] { return ZAQ_SYSTEM(faccessat)(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW); });
}

Result ReadFirstEntries(int dirFd) {
  CFd dir;
  const Result opened = OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY, 0, &dir);
  if (!opened.ok()) return opened;
  alignas(8) char entries[256];
  return Retry([&] { return ZAQ_SYSTEM(getdents64)(dir.Get(), entries, sizeof entries); });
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

Result PRead(int fd, void* buffer, size_t size, off_t offset, size_t* got) {
  ssize_t n = 0;
  const Result r = Retry([&] {
    n = ZAQ_SYSTEM(pread)(fd, buffer, size, offset);
    return n;
  });
  *got = r.ok() ? static_cast<size_t>(n) : 0;
  return r;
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

Result FAllocate(int fd, off_t size) {
  return Retry([&] { return ZAQ_SYSTEM(fallocate)(fd, 0, 0, size); });
}

Result MkDirAt(int dirFd, const std::string& name, mode_t mode) {
  return Retry([&] { return ZAQ_SYSTEM(mkdirat)(dirFd, name.c_str(), mode); });
}

Result RenameAt(int dirFd, const std::string& from, const std::string& to) {
  return Retry([&] { return ZAQ_SYSTEM(renameat)(dirFd, from.c_str(), dirFd, to.c_str()); });
}

Result RenameAt2(int dirFd, const std::string& from, const std::string& to, unsigned flags) {
  return Retry(
      [&] { return ZAQ_SYSTEM(renameat2)(dirFd, from.c_str(), dirFd, to.c_str(), flags); });
}

Result LinkAt(int dirFd, const std::string& from, const std::string& to) {
  return Retry([&] { return ZAQ_SYSTEM(linkat)(dirFd, from.c_str(), dirFd, to.c_str(), 0); });
}

Result UnlinkAt(int dirFd, const std::string& name) {
  return Retry([&] { return ZAQ_SYSTEM(unlinkat)(dirFd, name.c_str(), 0); });
}

Result Flock(int fd, int operation) {
  return Retry([&] { return ZAQ_SYSTEM(flock)(fd, operation); });
}

Result ReadLink(const std::string& path, std::string* out) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = 0;
  const Result r = Retry([&] {
    n = ZAQ_SYSTEM(readlink)(path.c_str(), &target[0], target.size());
    return n;
  });
  if (!r.ok()) return r;
  if (static_cast<size_t>(n) >= target.size()) return Result{ENAMETOOLONG};
  target.resize(static_cast<size_t>(n));
  out->swap(target);
  return Result{};
}

Result CurrentDir(std::string* out) {
  std::string dir(PATH_MAX, '\0');
  if (ZAQ_SYSTEM(getcwd)(&dir[0], dir.size()) == nullptr) return Result{errno};
  dir.resize(std::strlen(dir.c_str()));
  out->swap(dir);
  return Result{};
}

CDirEntries::CDirEntries(int dirFd)
    : m_nDirFd(dirFd), m_buffer(new (std::nothrow) char[kDirBufferSize]) {
  if (!m_buffer) m_result = Result{ENOMEM};
}

CDirEntries::~CDirEntries() = default;

const char* CDirEntries::Next() {
  if (!m_result.ok()) return nullptr;
  if (m_nAt >= m_nFilled) {
    ssize_t n = 0;
    m_result = Retry([&] {
      n = ZAQ_SYSTEM(getdents64)(m_nDirFd, m_buffer.get(), kDirBufferSize);
      return n;
    });
    m_nFilled = m_result.ok() ? static_cast<size_t>(n) : 0;
    m_nAt = 0;
    if (m_nFilled == 0) return nullptr;
  }
  // The buffer holds whole records of the kernel's struct linux_dirent64,
  // each starting 8-byte aligned (new[] aligns the first), d_reclen apart.
  const dirent64* const entry = reinterpret_cast<const dirent64*>(&m_buffer[m_nAt]);
  m_nAt += entry->d_reclen;
  return entry->d_name;
}

// ---- Shared mappings and shared futex words ----

Result MapShared(int fd, size_t size, int prot, void** out) {
  void* const address = ZAQ_SYSTEM(mmap)(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return Result{errno};
  *out = address;
  return Result{};
}

Result Unmap(void* address, size_t size) {
  if (ZAQ_SYSTEM(munmap)(address, size) == -1) return Result{errno};
  return Result{};
}

Result FutexWaitShared(const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                       long timeoutNs, std::uint32_t bitset) {
  // FUTEX_WAIT_BITSET takes a deadline of CLOCK_MONOTONIC, not a duration.
  timespec deadline{};
  if (timeoutNs > 0) {
    std::int64_t now = 0;
    ClockNs(CLOCK_MONOTONIC, &now);
    const std::int64_t at = now + timeoutNs;
    deadline = timespec{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
  }
  if (ZAQ_SYSTEM(futex)(FutexWord(word), FUTEX_WAIT_BITSET, expected,
                        timeoutNs > 0 ? &deadline : nullptr, bitset) == -1) {
    return Result{errno};
  }
  return Result{};
}

Result FutexWakeShared(std::atomic<std::uint32_t>* word, int count, std::uint32_t bitset) {
  if (ZAQ_SYSTEM(futex)(FutexWord(word), FUTEX_WAKE_BITSET, static_cast<std::uint32_t>(count),
                        nullptr, bitset) == -1) {
    return Result{errno};
  }
  return Result{};
}

// ---- Processes, users, randomness, time ----

Result Kill(pid_t pid, int signal) {
  return Retry([&] { return ZAQ_SYSTEM(kill)(pid, signal); });
}

pid_t ProcessId() { return ZAQ_SYSTEM(getpid)(); }

uid_t RealUid() { return ZAQ_SYSTEM(getuid)(); }

uid_t EffectiveUid() { return ZAQ_SYSTEM(geteuid)(); }

void Yield() { ZAQ_SYSTEM(sched_yield)(); }

Result FillRandom(void* buffer, size_t size) {
  ssize_t n = 0;
  const Result r = Retry([&] {
    n = ZAQ_SYSTEM(getrandom)(buffer, size, GRND_NONBLOCK);
    return n;
  });
  if (!r.ok()) return r;
  return static_cast<size_t>(n) == size ? Result{} : Result{EAGAIN};
}

void SleepFor(const timespec& duration) {
  timespec rest = duration;
  while (ZAQ_SYSTEM(nanosleep)(&rest, &rest) == -1 && errno == EINTR) {
  }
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

Result ClockNs(clockid_t clock, std::int64_t* out) {
  timespec now{};
  if (::clock_gettime(clock, &now) == -1) return Result{errno};
  *out = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return Result{};
}

// ---- The host's name and interfaces ----

Result HostName(char* name, size_t size) {
  if (ZAQ_SYSTEM(gethostname)(name, size) == -1) return Result{errno};
  return Result{};
}

Result GetInterfaces(ifaddrs** out) {
  if (ZAQ_SYSTEM(getifaddrs)(out) != 0) return Result{errno};
  return Result{};
}

void FreeInterfaces(ifaddrs* list) { ZAQ_SYSTEM(freeifaddrs)(list); }

int NameInfo(const sockaddr* address, socklen_t size, char* host, socklen_t hostSize, int flags) {
  return ZAQ_SYSTEM(getnameinfo)(address, size, host, hostSize, nullptr, 0, flags);
}

}  // namespace posix
}  // namespace zaq
