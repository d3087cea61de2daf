// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "FileUtilInternal.h"
#include "Posix.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"
#include "zaq/LogMessage.h"

namespace zaq {
namespace {

constexpr char kLogUnit[] = "FileUtil";

// The descriptors of the calling thread: a thread that left the process's
// descriptor table (unshare(CLONE_FILES)) has a table of its own, which
// /proc/self/fd would not show.
constexpr char kThreadDescriptors[] = "/proc/thread-self/fd/";

// How often a read starts over when the name came to name another file
// while it was read (the agent's own writer may have replaced it).
constexpr int kReadAttempts = 3;

// The directory part and the name part of path ("." for a bare name).
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// Opens the directory that holds path with flags and names path's entry in
// it; EINVAL when path ends in no name of a file.
posix::Result OpenParent(const std::string& path, int flags, posix::CFd* dir, std::string* name) {
  std::string dirPath;
  SplitPath(path, &dirPath, name);
  if (name->empty() || *name == "." || *name == "..") return posix::Result{EINVAL};
  return posix::Open(dirPath, flags, 0, dir);
}

// What a read checks beyond the type of the entry.
enum class EChecks {
  kNone,    // links are followed
  kSecret,  // no link at path; owned by root or the effective user; no group
            // or other bits; any number of names
  kAgent,   // no link at path; owned by root or the effective user; one name
            // when others can write the directory
  kCaller,  // kAgent with the real user in place of the effective one
};

// The user besides root whose files a read under checks trusts.
uid_t TrustedUser(EChecks checks) {
  return checks == EChecks::kCaller ? posix::RealUid() : posix::EffectiveUid();
}

// How the read of an entry ended.
enum class EReadEnd {
  kRead,
  kMissing,  // no entry, or it cannot be examined
  kNotRegular,
  kPseudoFile,  // on procfs, sysfs or another file system of kernel or
                // user-space code that makes up its content on read
  kSymbolicLink,
  kOtherOwner,
  kNotPrivate,  // group or other bits on a secret
  kSecondName,
  kReplaced,  // the name named another file after the read
  kTooLarge,
  kUnreadable,  // a regular file whose open or read failed
  kNoProc,      // no /proc to open the file through
  kNotCallers,  // a file the real user could not have read
};

const char* Describe(EReadEnd end) {
  switch (end) {
    case EReadEnd::kRead:
      return "was read";
    case EReadEnd::kMissing:
      return "does not exist or cannot be examined";
    case EReadEnd::kNotRegular:
      return "is not a readable regular file";
    case EReadEnd::kPseudoFile:
      return "is on a pseudo-filesystem (procfs, sysfs, FUSE, ...), not on a disk";
    case EReadEnd::kSymbolicLink:
      return "is a symbolic link";
    case EReadEnd::kOtherOwner:
      return "is owned by another user";
    case EReadEnd::kNotPrivate:
      return "is accessible to group or others";
    case EReadEnd::kSecondName:
      return "has more than one hard link in a directory that others can write";
    case EReadEnd::kReplaced:
      return "was replaced while it was read";
    case EReadEnd::kTooLarge:
      return "is too large (larger than the read limit)";
    case EReadEnd::kUnreadable:
      return "cannot be read";
    case EReadEnd::kNoProc:
      return "cannot be read safely without /proc";
    case EReadEnd::kNotCallers:
      return "is not readable by the user who ran this";
  }
  return "cannot be read";
}

// The refusals that someone tampering with the agent's files causes; a read
// logs them. A missing, unreadable or oversized file, or one of another
// kind, is a plain failed read.
bool IsTampering(EReadEnd end) {
  return end == EReadEnd::kSymbolicLink || end == EReadEnd::kOtherOwner ||
         end == EReadEnd::kSecondName || end == EReadEnd::kReplaced ||
         end == EReadEnd::kPseudoFile || end == EReadEnd::kNotCallers;
}

// True when someone but root and user may add a name to the directory
// described by st: its owner may (and may grant it), and so may its group
// and others with write permission. The sticky bit keeps them from removing
// or renaming others' entries, not from adding one.
bool OthersMayWrite(const struct stat& st, uid_t user) {
  return (st.st_uid != 0 && st.st_uid != user) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The file systems whose files no read takes. Their "regular files" are
// made up by code when read: the kernel's (procfs, sysfs and the like, where
// a read may block for good, as /proc/kmsg does, or answer the reader's own
// secrets, as /proc/self/environ does) or a user process's (FUSE, which may
// never answer, not even a stat). A deny list, not an allow list: the
// agent's tree and /etc live on whatever disk file system the host has
// (ext4, xfs, btrfs, zfs, overlayfs, tmpfs, NFS, ...), while this set is
// fixed by the kernel. The types by the names the mount table gives them;
// every FUSE type ("fuse", "fuse.<subtype>", "fuseblk", "fusectl") by its
// prefix.
constexpr const char* kPseudoFileSystemTypes[] = {
    "proc",    "sysfs",       "debugfs",  "tracefs", "securityfs", "cgroup",
    "cgroup2", "bpf",         "configfs", "pstore",  "efivarfs",   "selinuxfs",
    "smackfs", "binfmt_misc", "devpts",   "nsfs",    "mqueue",     "resctrl",
};
constexpr char kFuseTypePrefix[] = "fuse";

// The same set by the magic numbers fstatfs answers, for a kernel whose
// statx gives no mount id (before Linux 5.8).
constexpr unsigned long kPseudoFileSystems[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,
    SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,
    0x62656570,  // configfs
    PSTOREFS_MAGIC,   EFIVARFS_MAGIC,     SELINUX_MAGIC,       SMACK_MAGIC,
    BINFMTFS_MAGIC,   DEVPTS_SUPER_MAGIC, NSFS_MAGIC,
    0x19800202,  // mqueue
    0x07655821,  // resctrl
    0x65735546,  // FUSE (fuse and fuseblk)
    0x65735543,  // fusectl
};

// The mount table of the calling thread's mount namespace.
constexpr char kThreadMountTable[] = "/proc/thread-self/mountinfo";
// Far above any real table (a line is about 150 bytes): a larger one
// cannot be told and every read fails closed.
constexpr size_t kMountTableLimit = 64 << 20;

std::atomic<bool> g_missingProcReported{false};

// The first read in a process that finds no /proc says so, once.
void ReportMissingProc() {
  if (!g_missingProcReported.exchange(true, std::memory_order_relaxed)) {
    CLogMessage::GetInstance()->log(
        ZAQ_LOG_ERROR, kLogUnit, __LINE__,
        "no file can be read safely: %s is missing (is /proc mounted?), so every read of a "
        "file fails",
        kThreadDescriptors);
  }
}

// The file system types of mounts, from the mount table read once for one
// read of a file (its directory and the file itself) and again when a mount
// is not in it (mounted since).
class CMountTypes {
 public:
  // kRead with the type of mount mountId in *type, kNoProc without /proc,
  // kPseudoFile when the table cannot be read or has no such mount.
  EReadEnd TypeOf(std::uint64_t mountId, std::string* type) {
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1 || !m_bLoaded) {
        const EReadEnd loaded = Load();
        if (loaded != EReadEnd::kRead) return loaded;
      }
      *type = detail::MountFileSystemType(m_table, mountId);
      if (!type->empty()) return EReadEnd::kRead;
    }
    return EReadEnd::kPseudoFile;
  }

 private:
  EReadEnd Load() {
    m_bLoaded = true;
    m_table.clear();
    posix::CFd fd;
    const posix::Result opened = posix::Open(kThreadMountTable, O_RDONLY, 0, &fd);
    if (opened.error == ENOENT) {
      ReportMissingProc();
      return EReadEnd::kNoProc;
    }
    bool tooLarge = false;
    if (!opened.ok() || !posix::ReadAll(fd.Get(), kMountTableLimit, 0, &m_table, &tooLarge).ok()) {
      return EReadEnd::kPseudoFile;
    }
    return EReadEnd::kRead;
  }

  bool m_bLoaded = false;
  std::string m_table;
};

// Decides the file system of the entry that the O_PATH descriptor fd holds
// before anything asks that file system: the mount comes from statx of
// what the kernel holds and its type from the mount table, neither of which
// reaches the file system's code. kRead for a disk file system; kPseudoFile
// for one of the sets above, or when it cannot be told; kNoProc without
// /proc. A kernel without the mount id in statx is asked fstatfs instead,
// which a FUSE daemon answers (and may never answer).
EReadEnd DecideFileSystem(int fd, const struct statx& sx, CMountTypes& mounts) {
  if ((sx.stx_mask & STATX_MNT_ID) == 0) {
    struct statfs fs;
    if (!posix::FStatFs(fd, &fs).ok()) return EReadEnd::kPseudoFile;
    for (const unsigned long type : kPseudoFileSystems) {
      if (static_cast<unsigned long>(fs.f_type) == type) return EReadEnd::kPseudoFile;
    }
    return EReadEnd::kRead;
  }
  std::string type;
  const EReadEnd found = mounts.TypeOf(sx.stx_mnt_id, &type);
  if (found != EReadEnd::kRead) return found;
  return detail::IsPseudoFileSystemType(type) ? EReadEnd::kPseudoFile : EReadEnd::kRead;
}

// The first look at the entry that the O_PATH descriptor fd holds, which
// asks its file system nothing: refused when it is a symbolic link, not a
// regular file (wantDirectory false) or directory (true), or on a pseudo
// file system.
EReadEnd FirstLook(int fd, bool wantDirectory, CMountTypes& mounts) {
  struct statx sx;
  if (!posix::StatxCached(fd, STATX_TYPE | STATX_MNT_ID, &sx).ok()) return EReadEnd::kMissing;
  if (S_ISLNK(sx.stx_mode)) return EReadEnd::kSymbolicLink;
  if (wantDirectory ? !S_ISDIR(sx.stx_mode) : !S_ISREG(sx.stx_mode)) return EReadEnd::kNotRegular;
  return DecideFileSystem(fd, sx, mounts);
}

// Why the regular file on a disk file system that fd holds, described by
// st, fails checks, or kRead when it passes. Each check keeps another user
// from choosing what root reads: that user may be able to write into the
// directory (a loosely installed "globalcfg") but cannot make a file that
// root or the agent's own user owns. A link at the last component (refused
// by FirstLook) would let whoever writes the directory point the read at
// any file root can read (the key file, /etc/shadow).
EReadEnd Examine(int fd, const struct stat& st, EChecks checks, bool oneName) {
  if (checks == EChecks::kNone) return EReadEnd::kRead;
  // Root first: the usual owner needs no getuid call.
  if (st.st_uid != 0 && st.st_uid != TrustedUser(checks)) return EReadEnd::kOtherOwner;
  if (checks == EChecks::kSecret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return EReadEnd::kNotPrivate;
  }
  // A second name stands in for a symbolic link where hard links to others'
  // files are allowed (fs.protected_hardlinks off): such a file keeps its
  // owner, so only the link count tells.
  if (oneName && st.st_nlink > 1) return EReadEnd::kSecondName;
  // The inode held is the one the caller's path check (ReadEntry) saw, or
  // another one that must pass the same check.
  if (checks == EChecks::kCaller && posix::RealUid() != 0 &&
      !posix::RealUserMayAccess(fd, R_OK).ok()) {
    return EReadEnd::kNotCallers;
  }
  return EReadEnd::kRead;
}

// How a reopening through /proc ended.
enum class EReopened { kSame, kNoProc, kFailed };

// Opens the inode that the O_PATH descriptor entry holds (described by st)
// with flags, through the calling thread's descriptors in /proc: that never
// goes by path again, so an entry swapped in at the path meanwhile is not
// reached, and the same-inode check confirms it. Without /proc there is no
// such way (any other reopening goes by path and brings the race back);
// the first time a process finds that, it says so.
EReopened Reopen(const posix::CFd& entry, const struct stat& st, int flags, posix::CFd* out) {
  posix::CFd fd;
  const posix::Result r =
      posix::Open(kThreadDescriptors + std::to_string(entry.Get()), flags, 0, &fd);
  if (r.error == ENOENT) {
    ReportMissingProc();
    return EReopened::kNoProc;
  }
  struct stat opened;
  if (!r.ok() || !posix::FStat(fd.Get(), &opened).ok() || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return EReopened::kFailed;
  }
  *out = std::move(fd);
  return EReopened::kSame;
}

// Reads the regular file that entry holds (described by st), at most limit
// bytes, into out.
EReadEnd ReadHeld(const posix::CFd& entry, const struct stat& st, size_t limit, std::string& out) {
  if (static_cast<unsigned long long>(st.st_size) > limit) return EReadEnd::kTooLarge;
  posix::CFd fd;
  // O_NONBLOCK: a read that would wait for a lock fails instead.
  switch (Reopen(entry, st, O_RDONLY | O_NONBLOCK, &fd)) {
    case EReopened::kSame:
      break;
    case EReopened::kNoProc:
      return EReadEnd::kNoProc;
    case EReopened::kFailed:
      return EReadEnd::kUnreadable;
  }
  std::string content;
  // One byte more, so that the read that finds the end needs no more room.
  content.reserve(static_cast<size_t>(st.st_size) + 1);
  bool tooLarge = false;
  if (!posix::ReadAll(fd.Get(), limit, static_cast<size_t>(st.st_size), &content, &tooLarge).ok()) {
    CAlgorithmUtil::Wipe(content);
    return tooLarge ? EReadEnd::kTooLarge : EReadEnd::kUnreadable;
  }
  out.swap(content);
  return EReadEnd::kRead;
}

// True when the entry name of dirFd (a symbolic link not followed) is the
// file described by st, with the same owner and, when oneName, one link.
bool StillNames(int dirFd, const std::string& name, const struct stat& st, bool oneName) {
  struct stat now;
  return posix::LStatAt(dirFd, name, &now).ok() && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino && now.st_uid == st.st_uid && (!oneName || now.st_nlink == 1);
}

// Every link or unlink of a file changes its status time, and a removal
// sets it before it lowers the link count. A file whose status changed
// less than kSettleNs ago (on the kernel's coarse clock, which stamps it)
// may be in the middle of a removal that the checks above saw half done:
// it is looked at again once that time has passed, and must then be
// unchanged and still under its name. Only reads in directories others can
// write pay this, and only for a file changed that recently.
constexpr long kSettleNs = 20 * 1000 * 1000;

long NsSince(const struct timespec& then) {
  std::int64_t now = 0;
  posix::ClockNs(CLOCK_REALTIME_COARSE, &now);
  return static_cast<long>(now -
                           (static_cast<std::int64_t>(then.tv_sec) * 1000000000 + then.tv_nsec));
}

bool SameStatusTime(const struct stat& a, const struct stat& b) {
  return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool SettledSince(int fd, const struct stat& st, int dirFd, const std::string& name) {
  struct stat now;
  if (!posix::FStat(fd, &now).ok() || !SameStatusTime(now, st)) return false;
  const long age = NsSince(st.st_ctim);
  if (age >= kSettleNs) return true;
  // The age is below kSettleNs here, so the wait is bounded by it (plus a
  // tick of the coarse clock).
  const long waitNs = kSettleNs - age + 4 * 1000 * 1000;
  posix::SleepFor({waitNs / 1000000000L, waitNs % 1000000000L});
  return posix::FStat(fd, &now).ok() && SameStatusTime(now, st) &&
         StillNames(dirFd, name, st, true);
}

// One read of the entry name of dirFd under checks (kSecret or kAgent). The
// entry is first opened with O_PATH, which reaches no driver (with
// O_NOFOLLOW it takes a symbolic link itself), and examined through that
// descriptor: a driver's open can act (a watchdog's arms it) and a FIFO's
// open wakes its writer, so neither may happen before the type is known.
// After the read the name must still name the same file: whoever can write
// the directory could otherwise link a file of root in, wait for the open
// and remove the name again, so that the link count read 1 by then.
EReadEnd ReadNamedOnce(int dirFd, const std::string& name, EChecks checks, bool oneName,
                       size_t limit, CMountTypes& mounts, std::string& out) {
  posix::CFd entry;
  if (!posix::OpenAt(dirFd, name, O_PATH | O_NOFOLLOW, 0, &entry).ok()) return EReadEnd::kMissing;
  const EReadEnd look = FirstLook(entry.Get(), false, mounts);
  if (look != EReadEnd::kRead) return look;
  struct stat st;
  if (!posix::FStat(entry.Get(), &st).ok()) return EReadEnd::kMissing;
  const EReadEnd refusal = Examine(entry.Get(), st, checks, oneName);
  if (refusal != EReadEnd::kRead) return refusal;
  std::string content;
  CWipeOnExit wipeContent(content);
  const EReadEnd end = ReadHeld(entry, st, limit, content);
  if (end != EReadEnd::kRead) return end;
  // A name being removed stays visible for a moment after the link count
  // dropped (the removal lowers the count before it drops the name, both
  // under the directory's lock). Reading the directory waits for that lock,
  // so after it a removal under way is complete, and the name is looked up
  // once more.
  if (!StillNames(dirFd, name, st, oneName) ||
      (oneName && (!posix::ReadFirstEntries(dirFd).ok() || !StillNames(dirFd, name, st, oneName) ||
                   !SettledSince(entry.Get(), st, dirFd, name)))) {
    return EReadEnd::kReplaced;
  }
  out.swap(content);
  return EReadEnd::kRead;
}

// Reads the entry at path under checks into out, which changes only when
// the read succeeds.
EReadEnd ReadEntry(const std::string& path, EChecks checks, size_t limit, std::string& out) {
  if (path.empty()) return EReadEnd::kMissing;
  CMountTypes mounts;
  if (checks == EChecks::kNone) {
    posix::CFd entry;
    if (!posix::Open(path, O_PATH, 0, &entry).ok()) return EReadEnd::kMissing;
    const EReadEnd look = FirstLook(entry.Get(), false, mounts);
    if (look != EReadEnd::kRead) return look;
    struct stat st;
    if (!posix::FStat(entry.Get(), &st).ok()) return EReadEnd::kMissing;
    return ReadHeld(entry, st, limit, out);
  }
  // The caller's rights, not the program's: a program run as root for a
  // user (setuid, a capability, a wrapper that sets only the real id) reads
  // only what that user could have opened: the path searched and the file
  // read with the user's ids and groups (permission bits, ACLs, the
  // security module). Checked by path first and then on the entry that is
  // read (Examine), so that nothing of a file the user could not read is
  // read, let alone quoted. A caller who is root may read anything.
  if (checks == EChecks::kCaller && posix::RealUid() != 0) {
    const posix::Result access = posix::RealUserMayAccessPath(path, R_OK);
    if (access.error == ENOENT) return EReadEnd::kMissing;
    if (!access.ok()) return EReadEnd::kNotCallers;
  }
  // The directory's file system is decided before a name is looked up in
  // it: a FUSE daemon answers the lookup.
  posix::CFd dir;
  std::string name;
  if (!OpenParent(path, O_PATH | O_DIRECTORY, &dir, &name).ok()) return EReadEnd::kMissing;
  const EReadEnd dirLook = FirstLook(dir.Get(), true, mounts);
  if (dirLook != EReadEnd::kRead) {
    return dirLook == EReadEnd::kPseudoFile || dirLook == EReadEnd::kNoProc ? dirLook
                                                                            : EReadEnd::kMissing;
  }
  struct stat dirSt;
  if (!posix::FStat(dir.Get(), &dirSt).ok()) return EReadEnd::kMissing;
  const bool oneName = checks != EChecks::kSecret && OthersMayWrite(dirSt, TrustedUser(checks));
  EReadEnd end = EReadEnd::kReplaced;
  for (int attempt = 0; attempt < kReadAttempts && end == EReadEnd::kReplaced; ++attempt) {
    end = ReadNamedOnce(dir.Get(), name, checks, oneName, limit, mounts, out);
  }
  return end;
}

// Temporary files of a replacement are named ".<name>.tmp-<pid>-<random>",
// so that the leftovers of a writer that was killed can be told apart from
// the files of writers that still run.
std::string TempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

std::string TempName(const std::string& name) {
  unsigned long long random = 0;
  if (!posix::FillRandom(&random, sizeof random).ok()) {
    random = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&random)) ^
             static_cast<unsigned long long>(clock());
  }
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "%ld-%016llx", static_cast<long>(posix::ProcessId()),
                random);
  return TempPrefix(name) + suffix;
}

// The writer's pid when entryName is exactly a temporary name of name
// (prefix, decimal pid, "-", 16 hex digits), else 0. The exact form keeps
// the temporary files of other names (".a.tmp-1.tmp-...") out of reach.
long TempWriterPid(const std::string& entryName, const std::string& name) {
  const std::string prefix = TempPrefix(name);
  if (entryName.compare(0, prefix.size(), prefix) != 0) return 0;
  const char* const pidText = entryName.c_str() + prefix.size();
  char* end = nullptr;
  const long pid = std::strtol(pidText, &end, 10);
  if (!isdigit(static_cast<unsigned char>(*pidText)) || *end != '-' ||
      pid > static_cast<long>(INT32_MAX)) {
    return 0;
  }
  const std::string random = end + 1;
  if (random.size() != 16 || random.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return 0;
  }
  return pid;
}

// True when the writer of the temporary file entryName, whose name holds
// pid, is gone: the file was last changed before the system booted (no
// writer survives a reboot, and its pid may since belong to any process,
// this one included), or no process has pid. The second of slack keeps a
// file written in the second of the boot.
bool IsStaleTemp(int dirFd, const std::string& entryName, long pid, time_t bootTime) {
  struct stat st;
  if (posix::LStatAt(dirFd, entryName, &st).ok() && st.st_mtime < bootTime - 1) return true;
  return pid != static_cast<long>(posix::ProcessId()) &&
         posix::Kill(static_cast<pid_t>(pid), 0).error == ESRCH;
}

// Removes the temporary files of name whose writers are gone. The entries
// are read through dirFd itself, the writer's own descriptor of the
// directory: its offset matters to none of the calls that follow (they name
// entries relative to it, or sync it). A failed read ends the scan early;
// the leftovers then wait for the next write.
void RemoveStaleTemps(int dirFd, const std::string& name) {
  time_t bootTime = 0;
  if (!posix::BootTime(&bootTime).ok()) bootTime = 0;
  posix::CDirEntries entries(dirFd);
  while (const char* entry = entries.Next()) {
    const std::string entryName = entry;
    const long pid = TempWriterPid(entryName, name);
    if (pid > 0 && IsStaleTemp(dirFd, entryName, pid, bootTime)) {
      posix::UnlinkAt(dirFd, entryName);
    }
  }
}

// Creates a new temporary file of name in dirFd: exclusively, never through
// a symbolic link, with at most mode's permission bits from the first
// instant (the umask can only remove bits).
posix::Result CreateTemp(int dirFd, const std::string& name, mode_t mode, std::string* tempName,
                         posix::CFd* temp) {
  posix::Result r;
  for (int attempt = 0; attempt < 8; ++attempt) {
    *tempName = TempName(name);
    r = posix::OpenAt(dirFd, *tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, temp);
    if (r.error != EEXIST) return r;
  }
  return r;
}

// How a complete temporary file takes the place of path.
enum class EPlacement {
  kReplace,  // renamed over whatever is at path
  kCreate,   // linked in only when nothing is at path
  kTrial,    // not placed: removed again, path left as it is
};

// The system's text for error.
std::string ErrorText(int error) {
  char buffer[128];
  // The GNU strerror_r: answers a static text or one written to buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

// Puts text into *problem (when not null), then answers false.
bool Failed(std::string* problem, const std::string& text) {
  if (problem != nullptr) *problem = text;
  return false;
}

// The step that failed and the system's reason.
bool Failed(std::string* problem, const char* step, posix::Result r) {
  return Failed(problem, std::string(step) + ": " + ErrorText(r.error));
}

// The steps of a replacement from the written temporary file to its place
// at name (or, for a trial, to what a placement would meet there).
bool PlaceTemp(int dirFd, const std::string& tempName, const std::string& name,
               EPlacement placement, std::string* problem) {
  switch (placement) {
    case EPlacement::kReplace: {
      const posix::Result r = posix::RenameAt(dirFd, tempName, name);
      return r.ok() || Failed(problem, "cannot rename the temporary file over it", r);
    }
    case EPlacement::kCreate: {
      const posix::Result r = posix::LinkAt(dirFd, tempName, name);
      return r.ok() || Failed(problem, "cannot link the temporary file in its place", r);
    }
    case EPlacement::kTrial: {
      // A rename fails over a directory only; anything else at name
      // (nothing, a file, a link) would be replaced.
      struct stat st;
      const bool isDir = posix::LStatAt(dirFd, name, &st).ok() && S_ISDIR(st.st_mode);
      return !isDir || Failed(problem, "a directory is in its place");
    }
  }
  return false;
}

using WriteOutcome = CFileUtil::WriteOutcome;

// The write that WriteNewFile and WriteOwnerOnlyFile share: text goes to a
// new temporary file beside path with exactly mode, is synced and placed at
// path; stale temporaries are removed and the directory is synced. On every
// failure before the placement the temporary file is removed and path is
// unchanged. A trial takes every step but the placement and the scan, and
// removes its temporary file before the directory sync. problem (when not
// null) receives, on failure only, the step that failed and the system's
// error text.
WriteOutcome WriteThroughTemp(const std::string& path, const std::string& text, mode_t mode,
                              EPlacement placement, std::string* problem) {
  posix::CFd dir;
  std::string name;
  posix::Result r = OpenParent(path, O_RDONLY | O_DIRECTORY, &dir, &name);
  if (!r.ok()) {
    Failed(problem, "cannot open its directory", r);
    return WriteOutcome::kNotWritten;
  }

  std::string tempName;
  posix::CFd temp;
  if (!(r = CreateTemp(dir.Get(), name, mode, &tempName, &temp)).ok()) {
    Failed(problem, "cannot create a temporary file beside it", r);
    return WriteOutcome::kNotWritten;
  }

  const bool written =
      ((r = posix::FChmod(temp.Get(), mode)).ok() ||
       Failed(problem, "cannot set the temporary file's mode", r)) &&
      ((r = posix::WriteAll(temp.Get(), text.data(), text.size())).ok() ||
       Failed(problem, "cannot write the temporary file", r)) &&
      ((r = posix::FSync(temp.Get())).ok() ||
       Failed(problem, "cannot sync the temporary file", r)) &&
      ((r = temp.Close()).ok() || Failed(problem, "cannot close the temporary file", r));
  const bool placed = written && PlaceTemp(dir.Get(), tempName, name, placement, problem);
  // A linked file keeps its second name until it is removed here.
  if (!placed || placement != EPlacement::kReplace) {
    temp.Close();
    posix::UnlinkAt(dir.Get(), tempName);
  }
  if (!placed) return WriteOutcome::kNotWritten;
  if (placement != EPlacement::kTrial) RemoveStaleTemps(dir.Get(), name);
  if (!(r = posix::FSync(dir.Get())).ok()) {
    Failed(problem, "cannot sync its directory", r);
    return WriteOutcome::kUnsynced;
  }
  return WriteOutcome::kWritten;
}

// Opens the entry name of dirFd for appending: a new file when nothing is
// there, else only a regular file, examined first through an O_PATH
// descriptor (which reaches no driver and wakes no FIFO reader) and then
// reopened through /proc. A file that appears between the look and the
// creation fails the call. problem as for WriteThroughTemp.
bool OpenForAppend(int dirFd, const std::string& name, posix::CFd* out, std::string* problem) {
  posix::CFd entry;
  posix::Result r = posix::OpenAt(dirFd, name, O_PATH | O_NOFOLLOW, 0, &entry);
  if (r.error == ENOENT) {
    r = posix::OpenAt(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW, 0644, out);
    return r.ok() || Failed(problem, "cannot create it", r);
  }
  if (!r.ok()) return Failed(problem, "cannot open it", r);
  struct stat st;
  if (!(r = posix::FStat(entry.Get(), &st)).ok()) return Failed(problem, "cannot examine it", r);
  if (!S_ISREG(st.st_mode)) return Failed(problem, "it is no regular file");
  switch (Reopen(entry, st, O_WRONLY | O_APPEND, out)) {
    case EReopened::kSame:
      return true;
    case EReopened::kNoProc:
      return Failed(problem, "it cannot be opened safely without /proc");
    case EReopened::kFailed:
      break;
  }
  return Failed(problem, "it cannot be opened again as the file examined");
}

// The directory is synced as well: the append may have created the file,
// and its entry would otherwise not survive a crash.
WriteOutcome AppendToFile(const std::string& path, const std::string& text, std::string* problem) {
  posix::CFd dir;
  std::string name;
  posix::CFd fd;
  posix::Result r = OpenParent(path, O_RDONLY | O_DIRECTORY, &dir, &name);
  if (!r.ok()) {
    Failed(problem, "cannot open its directory", r);
    return WriteOutcome::kNotWritten;
  }
  if (!OpenForAppend(dir.Get(), name, &fd, problem) ||
      !((r = posix::WriteAll(fd.Get(), text.data(), text.size())).ok() ||
        Failed(problem, "cannot write it", r)) ||
      !((r = posix::FSync(fd.Get())).ok() || Failed(problem, "cannot sync it", r)) ||
      !((r = fd.Close()).ok() || Failed(problem, "cannot close it", r))) {
    return WriteOutcome::kNotWritten;
  }
  if (!(r = posix::FSync(dir.Get())).ok()) {
    Failed(problem, "cannot sync its directory", r);
    return WriteOutcome::kUnsynced;
  }
  return WriteOutcome::kWritten;
}

}  // namespace

namespace {

// True when path, its links followed, names an entry of type (S_IFREG,
// S_IFDIR). The entry's type comes from what the kernel holds (an inode's
// type never changes): its file system is not asked.
bool IsOfType(const std::string& path, mode_t type) {
  posix::CFd entry;
  struct statx sx;
  return !path.empty() && posix::Open(path, O_PATH, 0, &entry).ok() &&
         posix::StatxCached(entry.Get(), STATX_TYPE, &sx).ok() && (sx.stx_mode & S_IFMT) == type;
}

}  // namespace

bool CFileUtil::IsFile(const std::string& path) { return IsOfType(path, S_IFREG); }

bool CDirUtil::IsDir(const std::string& path) { return IsOfType(path, S_IFDIR); }

bool CDirUtil::OthersMayAddNames(const std::string& path, std::string* problem) {
  posix::CFd entry;
  struct statx sx;
  if (path.empty() || !posix::Open(path, O_PATH | O_DIRECTORY, 0, &entry).ok() ||
      !posix::StatxCached(entry.Get(), STATX_UID | STATX_MODE, &sx).ok()) {
    return false;
  }
  struct stat st {};
  st.st_uid = sx.stx_uid;
  st.st_mode = sx.stx_mode;
  const uid_t user = posix::EffectiveUid();
  if (!OthersMayWrite(st, user)) return false;
  if (problem != nullptr) {
    *problem = st.st_uid != 0 && st.st_uid != user
                   ? "is owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user"
                   : std::string("is writable by group or others");
  }
  return true;
}

namespace {

EChecks ChecksOf(CFileUtil::ReadRule rule) {
  switch (rule) {
    case CFileUtil::ReadRule::kFollowLinks:
      return EChecks::kNone;
    case CFileUtil::ReadRule::kAgentFile:
      return EChecks::kAgent;
    case CFileUtil::ReadRule::kCallerFile:
      return EChecks::kCaller;
  }
  return EChecks::kAgent;
}

}  // namespace

bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, size_t limit) {
  return ReadFullFile(path, out, limit, ReadRule::kFollowLinks);
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, size_t limit,
                             ReadRule rule) {
  return ReadFullFile(path, out, limit, rule, nullptr);
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, size_t limit, ReadRule rule,
                             std::string* problem) {
  const EReadEnd end = ReadEntry(path, ChecksOf(rule), limit, out);
  if (IsTampering(end)) {
    CLogMessage::GetInstance()->log(ZAQ_LOG_ERROR, kLogUnit, __LINE__, "not reading %s: it %s",
                                    path.c_str(), Describe(end));
  }
  if (end != EReadEnd::kRead && problem != nullptr) *problem = Describe(end);
  return end == EReadEnd::kRead;
}

std::string CFileUtil::ReadFullFile(const std::string& path, size_t limit) {
  return ReadFullFile(path, limit, ReadRule::kFollowLinks);
}

std::string CFileUtil::ReadFullFile(const std::string& path, size_t limit, ReadRule rule) {
  std::string content;
  ReadFullFile(path, content, limit, rule);
  return content;
}

bool CFileUtil::ReadFileLineToList(const std::string& path, std::vector<std::string>& out,
                                   size_t limit) {
  std::string content;
  if (!ReadFullFile(path, content, limit)) return false;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.emplace_back(content, start, end - start);
    start = end + 1;
  }
  out.swap(lines);
  return true;
}

bool CFileUtil::ReadOwnerOnlyFile(const std::string& path, std::string& out, size_t limit,
                                  std::string* problem) {
  const EReadEnd end = ReadEntry(path, EChecks::kSecret, limit, out);
  if (end != EReadEnd::kRead && problem != nullptr) *problem = Describe(end);
  return end == EReadEnd::kRead;
}

bool CFileUtil::ReadSecretFromDescriptor(int fd, std::string& out, size_t limit) {
  std::string content;
  content.reserve(limit + 1);
  bool tooLarge = false;
  if (!posix::ReadAll(fd, limit, 0, &content, &tooLarge).ok()) {
    CAlgorithmUtil::Wipe(content);
    return false;
  }
  out.swap(content);
  CAlgorithmUtil::Wipe(content);
  return true;
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& text, bool append) {
  WriteOutcome outcome;
  return WriteNewFile(path, text, append, outcome);
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& text, bool append,
                             WriteOutcome& outcome) {
  return WriteNewFile(path, text, append, outcome, nullptr);
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& text, bool append,
                             WriteOutcome& outcome, std::string* problem) {
  if (path.empty()) {
    outcome = WriteOutcome::kNotWritten;
    return Failed(problem, "no path given");
  }
  outcome = append ? AppendToFile(path, text, problem)
                   : WriteThroughTemp(path, text, 0644, EPlacement::kReplace, problem);
  return outcome == WriteOutcome::kWritten;
}

bool CFileUtil::TryNewFile(const std::string& path, const std::string& text, std::string* problem) {
  if (path.empty()) return Failed(problem, "no path given");
  return WriteThroughTemp(path, text, 0644, EPlacement::kTrial, problem) == WriteOutcome::kWritten;
}

bool CFileUtil::WriteOwnerOnlyFile(const std::string& path, const std::string& text, bool replace) {
  WriteOutcome outcome;
  return WriteOwnerOnlyFile(path, text, replace, outcome);
}

bool CFileUtil::WriteOwnerOnlyFile(const std::string& path, const std::string& text, bool replace,
                                   WriteOutcome& outcome) {
  outcome = WriteThroughTemp(path, text, 0600, replace ? EPlacement::kReplace : EPlacement::kCreate,
                             nullptr);
  return outcome == WriteOutcome::kWritten;
}

namespace detail {

namespace {

// The field of line that starts at *at, up to the next space, with *at
// moved past that space; the mount table escapes a space, tab, line end
// and backslash inside a field as three octal digits ("\040").
std::string NextField(const std::string& line, size_t* at) {
  const size_t end = std::min(line.find(' ', *at), line.size());
  std::string field;
  for (size_t i = *at; i < end; ++i) {
    const char c = line[i];
    if (c == '\\' && i + 3 < end && line[i + 1] >= '0' && line[i + 1] <= '3' &&
        line[i + 2] >= '0' && line[i + 2] <= '7' && line[i + 3] >= '0' && line[i + 3] <= '7') {
      field += static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 +
                                 (line[i + 3] - '0'));
      i += 3;
    } else {
      field += c;
    }
  }
  *at = end < line.size() ? end + 1 : end;
  return field;
}

}  // namespace

std::string MountFileSystemType(const std::string& table, std::uint64_t mountId) {
  const std::string id = std::to_string(mountId);
  for (size_t start = 0; start < table.size();) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    start = end + 1;
    size_t at = 0;
    if (NextField(line, &at) != id) continue;
    // Then: parent id, major:minor, root, mount point, mount options, any
    // number of optional fields ("shared:1", "master:2"), "-", the type.
    for (int skip = 0; skip < 5 && at < line.size(); ++skip) NextField(line, &at);
    while (at < line.size()) {
      if (NextField(line, &at) == "-") return at < line.size() ? NextField(line, &at) : "";
    }
    return std::string();
  }
  return std::string();
}

bool IsPseudoFileSystemType(const std::string& type) {
  if (type.compare(0, sizeof kFuseTypePrefix - 1, kFuseTypePrefix) == 0) return true;
  for (const char* pseudo : kPseudoFileSystemTypes) {
    if (type == pseudo) return true;
  }
  return false;
}

void ForgetMissingProcReport() { g_missingProcReported.store(false, std::memory_order_relaxed); }

}  // namespace detail
}  // namespace zaq
