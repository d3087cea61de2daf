// SPDX-License-Identifier: Apache-2.0
// Internal: thin wrappers over the operating-system calls of libzaqUtil and
// libovrelConfig. Every call of either library that reaches the system
// (files, directories, mappings, shared futexes, processes, users, the
// host's name and interfaces, sleeping) goes through these wrappers, and
// they make it through ZAQ_SYSTEM(name), one entry of SystemCalls.def each.
//
// This is the one place where errno is looked at: every wrapper answers a
// Result, so that the callers deal in outcomes only. Wrappers retry on EINTR,
// except FSync: a sync that failed is never repeated as if it were safe.

#ifndef ZAQ_SRC_POSIX_H_
#define ZAQ_SRC_POSIX_H_

#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zaq {
namespace posix {

#ifdef ZAQ_SYSTEM_CALL_TABLE
// Only in the objects that tests link (zaqUtil_posix_seam_obj): one pointer
// per call of SystemCalls.def, named and typed as the system's function. It
// starts with the system's own functions; tests swap entries to record what
// a write does or to make a call fail. The shipped library is built without
// it and calls the system directly.
struct CSystemCalls {
#define ZAQ_SYSTEM_CALL(kind, name, result, parameters, arguments, fd, failure) \
  result(*name) parameters;
#include "SystemCalls.def"
#undef ZAQ_SYSTEM_CALL
};
__attribute__((visibility("hidden"))) extern CSystemCalls g_systemCalls;
#endif

// The outcome of one system call: ok, or the errno it failed with.
struct Result {
  int error = 0;
  bool ok() const { return error == 0; }
};

// An owned file descriptor, closed when destroyed.
class CFd {
 public:
  CFd() = default;
  explicit CFd(int fd) : m_nFd(fd) {}
  ~CFd();
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  CFd(CFd&& other) noexcept : m_nFd(other.Release()) {}
  CFd& operator=(CFd&& other) noexcept {
    if (this != &other) {
      Close();
      m_nFd = other.Release();
    }
    return *this;
  }

  bool Valid() const { return m_nFd >= 0; }
  int Get() const { return m_nFd; }
  int Release() {
    const int fd = m_nFd;
    m_nFd = -1;
    return fd;
  }
  // Closes now and reports the outcome (close errors matter for writes).
  Result Close();

 private:
  int m_nFd = -1;
};

// ---- Files and directories ----

Result Open(const std::string& path, int flags, mode_t mode, CFd* out);
Result OpenAt(int dirFd, const std::string& name, int flags, mode_t mode, CFd* out);
Result Stat(const std::string& path, struct stat* out);
Result LStat(const std::string& path, struct stat* out);
// The entry name of the directory dirFd itself, a symbolic link included.
Result LStatAt(int dirFd, const std::string& name, struct stat* out);
Result FStat(int fd, struct stat* out);
Result FStatFs(int fd, struct statfs* out);
// statx(2) of the entry that the O_PATH descriptor fd holds, from what the
// kernel holds in memory (AT_STATX_DONT_SYNC): a network or FUSE file
// system is not asked. The type of an inode and its mount never change,
// so the answer's stx_mode type bits and stx_mnt_id are exact; the other
// fields may be stale. stx_mask says which fields the kernel filled
// (STATX_MNT_ID since Linux 5.8).
Result StatxCached(int fd, unsigned mask, struct statx* out);
// Whether the real user and group (getuid, getgid; not the effective ones)
// may open the entry that fd holds with mode (R_OK, ...): faccessat(2)
// with AT_EMPTY_PATH, which needs Linux 5.8 (EINVAL before).
Result RealUserMayAccess(int fd, int mode);
// The same for path, walked with the real ids: each directory on the way
// must let the real user search it. A symbolic link at the end is not
// followed.
Result RealUserMayAccessPath(const std::string& path, int mode);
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
// Reads at most size bytes at offset into buffer; *got receives the count
// (short at the end of the file).
Result PRead(int fd, void* buffer, size_t size, off_t offset, size_t* got);
// Writes every byte of data; a write that makes no progress fails with EIO.
Result WriteAll(int fd, const char* data, size_t size);
// Not retried, not even on EINTR: after a failed sync the kernel may have
// dropped the unsynced data, so a second attempt could report success for
// data that is gone. The caller treats the data as lost.
Result FSync(int fd);
Result FChmod(int fd, mode_t mode);
// Gives the file fd blocks for its first size bytes (fallocate(2), mode 0),
// growing its size to size when it is shorter. A file system that is full
// fails it with ENOSPC here, where a write through a shared mapping of a
// sparse file would raise SIGBUS instead.
Result FAllocate(int fd, off_t size);
Result MkDirAt(int dirFd, const std::string& name, mode_t mode);
Result RenameAt(int dirFd, const std::string& from, const std::string& to);
// renameat2(2) within dirFd; RENAME_NOREPLACE fails with EEXIST when to
// exists.
Result RenameAt2(int dirFd, const std::string& from, const std::string& to, unsigned flags);
// A second name for from; fails with EEXIST when anything, a dangling
// symbolic link included, is at to.
Result LinkAt(int dirFd, const std::string& from, const std::string& to);
Result UnlinkAt(int dirFd, const std::string& name);
// flock(2); with LOCK_NB, EWOULDBLOCK while another description holds it.
Result Flock(int fd, int operation);
// The target of the symbolic link at path into *out; ENAMETOOLONG when it
// has PATH_MAX bytes or more (then *out is unchanged).
Result ReadLink(const std::string& path, std::string* out);
// The calling process's working directory into *out.
Result CurrentDir(std::string* out);

// The entries of a directory, read in turns from the offset of a descriptor
// that the caller keeps open (and whose offset moves on): one read at a time
// into a buffer of its own on the heap, never on the stack. One thread.
class CDirEntries {
 public:
  explicit CDirEntries(int dirFd);
  ~CDirEntries();
  CDirEntries(const CDirEntries&) = delete;
  CDirEntries& operator=(const CDirEntries&) = delete;

  // The next entry's name ("." and ".." included), valid until the next
  // call; nullptr at the end and after a failed read, which Error() then
  // answers (ENOMEM when no buffer could be had).
  const char* Next();
  Result Error() const { return m_result; }

 private:
  const int m_nDirFd;
  std::unique_ptr<char[]> m_buffer;
  size_t m_nFilled = 0;  // bytes of entries in m_buffer
  size_t m_nAt = 0;      // offset of the next entry in m_buffer
  Result m_result;
};

// ---- Shared mappings and shared futex words ----

// mmap(MAP_SHARED) of the first size bytes of fd with protection prot.
Result MapShared(int fd, size_t size, int prot, void** out);
Result Unmap(void* address, size_t size);
// Every bit of a futex bitset: a wait any wake reaches, a wake of every
// waiter.
inline constexpr std::uint32_t kFutexAnyBit = 0xffffffffu;
// FUTEX_WAIT_BITSET on a word that other processes share (no
// FUTEX_PRIVATE_FLAG), at most timeoutNs nanoseconds when positive; only a
// wake whose bitset shares a bit with bitset (not 0) ends it. Success: woken
// (or spuriously). Not retried: EAGAIN (the word differed), EINTR and
// ETIMEDOUT all mean "look again".
Result FutexWaitShared(const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                       long timeoutNs, std::uint32_t bitset = kFutexAnyBit);
// FUTEX_WAKE_BITSET of up to count waiters of a shared word whose bitset
// shares a bit with bitset: exactly one system call.
Result FutexWakeShared(std::atomic<std::uint32_t>* word, int count = INT_MAX,
                       std::uint32_t bitset = kFutexAnyBit);

// ---- Processes, users, randomness, time ----

Result Kill(pid_t pid, int signal);
pid_t ProcessId();
uid_t RealUid();
uid_t EffectiveUid();
// sched_yield(2).
void Yield();
// Fills buffer with size bytes from the kernel's random source without
// waiting for it (GRND_NONBLOCK): EAGAIN before the source is ready, and
// when fewer bytes came (then buffer holds whatever came).
Result FillRandom(void* buffer, size_t size);
// Sleeps for duration, the rest of it again after a signal; any other error
// ends the sleep early.
void SleepFor(const timespec& duration);
// The moment the system booted, in whole seconds of the real-time clock.
// The clocks stay outside the call table: clock_gettime reads them through
// the vDSO (no system call on the view's read path), and no test steers time.
Result BootTime(time_t* out);
// clock_gettime(clock) in nanoseconds.
Result ClockNs(clockid_t clock, std::int64_t* out);

// ---- The host's name and interfaces ----

// gethostname(2) into name, at most size bytes; a name that fills them is
// not terminated.
Result HostName(char* name, size_t size);
// getifaddrs(3): *out receives the list, which FreeInterfaces releases.
Result GetInterfaces(ifaddrs** out);
void FreeInterfaces(ifaddrs* list);
// getnameinfo(3) of address (size bytes) into host (hostSize bytes), with
// flags and no service: 0, or getnameinfo's own error code (any other
// value, positive or negative, is a failure).
int NameInfo(const sockaddr* address, socklen_t size, char* host, socklen_t hostSize, int flags);

}  // namespace posix
}  // namespace zaq

#endif  // ZAQ_SRC_POSIX_H_
