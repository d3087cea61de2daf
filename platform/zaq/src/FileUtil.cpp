// SPDX-License-Identifier: Apache-2.0
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "Posix.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"
#include "zaq/LogMessage.h"

namespace zaq {
namespace {

constexpr char kLogUnit[] = "FileUtil";

constexpr char kNotReadable[] = "is not a readable regular file";
constexpr char kSymbolicLink[] = "is a symbolic link";

// What a read checks beyond the type of the entry.
enum class Checks {
  kNone,               // links are followed
  kOwner,              // no link at path; owned by root or the effective user
  kOwnerAndOneName,    // and no second hard link
};

// Why a regular file fails checks (kOwner or kOwnerAndOneName), or null
// when it passes. Each check keeps another user from choosing what root
// reads: that user may be able to write into the directory (a loosely
// installed "globalcfg") but cannot make a file that root or the agent's
// own user owns.
const char* OwnerRefusal(const struct stat& st, Checks checks) {
  // Only root or the agent's user wrote what the agent reads back. Root
  // first: the usual owner needs no geteuid call.
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "is owned by another user";
  // A second name stands in for a symbolic link where hard links to others'
  // files are allowed (fs.protected_hardlinks off): such a file keeps its
  // owner, so only the link count tells.
  if (checks == Checks::kOwnerAndOneName && st.st_nlink > 1) {
    return "has more than one hard link";
  }
  return nullptr;
}

// An entry opened for reading, or why it was not.
struct OpenedFile {
  posix::Fd fd;  // open for reading; valid only when the entry was accepted
  struct stat st {};
  // Null when the entry was accepted or not found; kNotReadable for an entry
  // of another kind or one that cannot be read; else why the owner check
  // refused it.
  const char* refusal = nullptr;
};

// Opens the entry at path for reading, never opening anything but a regular
// file: a driver's open can act (a watchdog's arms it) and a FIFO's open
// wakes its writer, so neither may happen before the type is known. The
// entry is first opened with O_PATH, which reaches no driver (with
// O_NOFOLLOW it takes a symbolic link itself), and examined through that
// descriptor. Only a regular file is then opened for reading, through
// /proc/self/fd: that reopens the inode the O_PATH descriptor holds, so an
// entry swapped in at path meanwhile is never reached, and the same-inode
// check confirms it. Without /proc the read fails: any other reopening goes
// by path again and brings the race back.
OpenedFile OpenForReading(const std::string& path, Checks checks) {
  OpenedFile file;
  if (path.empty()) return file;
  const bool checkOwner = checks != Checks::kNone;
  posix::Fd entry;
  if (!posix::Open(path, O_PATH | (checkOwner ? O_NOFOLLOW : 0), 0, &entry).ok() ||
      !posix::FStat(entry.get(), &file.st).ok()) {
    return file;
  }
  if (checkOwner && S_ISLNK(file.st.st_mode)) {
    // A link at the last component would let whoever writes the directory
    // point the read at any file root can read (the key file, /etc/shadow).
    file.refusal = kSymbolicLink;
  } else if (!S_ISREG(file.st.st_mode)) {
    file.refusal = kNotReadable;
  } else if (checkOwner) {
    file.refusal = OwnerRefusal(file.st, checks);
  }
  if (file.refusal != nullptr) return file;
  posix::Fd reopened;
  struct stat st;
  if (!posix::Open("/proc/self/fd/" + std::to_string(entry.get()), O_RDONLY, 0, &reopened)
           .ok() ||
      !posix::FStat(reopened.get(), &st).ok() || st.st_dev != file.st.st_dev ||
      st.st_ino != file.st.st_ino) {
    file.refusal = kNotReadable;
    return file;
  }
  file.fd = std::move(reopened);
  return file;
}

bool ReadOpenFile(const posix::Fd& fd, const struct stat& st, size_t limit,
                  std::string& out) {
  if (static_cast<unsigned long long>(st.st_size) > limit) return false;
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  bool tooLarge = false;
  if (!posix::ReadAll(fd.get(), limit, static_cast<size_t>(st.st_size), &content,
                      &tooLarge)
           .ok()) {
    return false;
  }
  out.swap(content);
  return true;
}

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

// Opens the directory that holds path and names path's entry in it.
bool OpenParent(const std::string& path, posix::Fd* dir, std::string* name) {
  std::string dirPath;
  SplitPath(path, &dirPath, name);
  if (name->empty() || *name == "." || *name == "..") return false;
  return posix::Open(dirPath, O_RDONLY | O_DIRECTORY, 0, dir).ok();
}

// Temporary files of a replacement are named ".<name>.tmp-<pid>-<random>",
// so that the leftovers of a writer that was killed can be told apart from
// the files of writers that still run.
std::string TempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

std::string TempName(const std::string& name) {
  unsigned long long random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof random)) {
    random = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&random)) ^
             static_cast<unsigned long long>(clock());
  }
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "%ld-%016llx",
                static_cast<long>(getpid()), random);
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
  if (random.size() != 16 ||
      random.find_first_not_of("0123456789abcdef") != std::string::npos) {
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
  return pid != static_cast<long>(getpid()) &&
         posix::Kill(static_cast<pid_t>(pid), 0).error == ESRCH;
}

// Removes the temporary files of name whose writers are gone.
void RemoveStaleTemps(int dirFd, const std::string& name) {
  time_t bootTime = 0;
  if (!posix::BootTime(&bootTime).ok()) bootTime = 0;
  const int scanFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (scanFd < 0) return;
  DIR* dir = fdopendir(scanFd);
  if (dir == nullptr) {
    close(scanFd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string entryName = entry->d_name;
    const long pid = TempWriterPid(entryName, name);
    if (pid > 0 && IsStaleTemp(dirFd, entryName, pid, bootTime)) {
      posix::UnlinkAt(dirFd, entryName);
    }
  }
  closedir(dir);
}

// Creates a new temporary file of name in dirFd: exclusively, never through
// a symbolic link, with at most mode's permission bits from the first
// instant (the umask can only remove bits).
bool CreateTemp(int dirFd, const std::string& name, mode_t mode,
                std::string* tempName, posix::Fd* temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *tempName = TempName(name);
    const posix::Result r = posix::OpenAt(
        dirFd, *tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, temp);
    if (r.ok()) return true;
    if (r.error != EEXIST) return false;
  }
  return false;
}

// How a complete temporary file takes the place of path.
enum class Placement {
  kReplace,  // renamed over whatever is at path
  kCreate,   // linked in only when nothing is at path
};

bool PlaceTemp(int dirFd, const std::string& tempName, const std::string& name,
               Placement placement) {
  return (placement == Placement::kReplace
              ? posix::RenameAt(dirFd, tempName, name)
              : posix::LinkAt(dirFd, tempName, name))
      .ok();
}

// The write that WriteNewFile and WriteOwnerOnlyFile share: text goes to a
// new temporary file beside path with exactly mode, is synced and placed at
// path; stale temporaries are removed and the directory is synced. On every
// failure before the placement the temporary file is removed and path is
// unchanged.
bool WriteThroughTemp(const std::string& path, const std::string& text,
                      mode_t mode, Placement placement) {
  posix::Fd dir;
  std::string name;
  if (!OpenParent(path, &dir, &name)) return false;

  std::string tempName;
  posix::Fd temp;
  if (!CreateTemp(dir.get(), name, mode, &tempName, &temp)) return false;

  const bool placed = posix::FChmod(temp.get(), mode).ok() &&
                      posix::WriteAll(temp.get(), text.data(), text.size()).ok() &&
                      posix::FSync(temp.get()).ok() && temp.Close().ok() &&
                      PlaceTemp(dir.get(), tempName, name, placement);
  // A linked file keeps its second name until it is removed here.
  if (!placed || placement == Placement::kCreate) {
    temp.Close();
    posix::UnlinkAt(dir.get(), tempName);
  }
  if (!placed) return false;
  RemoveStaleTemps(dir.get(), name);
  return posix::FSync(dir.get()).ok();
}

// The directory is synced as well: the append may have created the file,
// and its entry would otherwise not survive a crash.
bool AppendToFile(const std::string& path, const std::string& text) {
  posix::Fd dir;
  std::string name;
  posix::Fd fd;
  return OpenParent(path, &dir, &name) &&
         posix::OpenAt(dir.get(), name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW,
                       0644, &fd)
             .ok() &&
         posix::WriteAll(fd.get(), text.data(), text.size()).ok() &&
         posix::FSync(fd.get()).ok() && fd.Close().ok() && posix::FSync(dir.get()).ok();
}

}  // namespace

bool CFileUtil::IsFile(const std::string& path) {
  struct stat st;
  return !path.empty() && posix::Stat(path, &st).ok() && S_ISREG(st.st_mode);
}

bool CDirUtil::IsDir(const std::string& path) {
  struct stat st;
  return !path.empty() && posix::Stat(path, &st).ok() && S_ISDIR(st.st_mode);
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& out,
                             size_t limit) {
  return ReadFullFile(path, out, limit, ReadRule::kFollowLinks);
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, size_t limit,
                             ReadRule rule) {
  const OpenedFile file = OpenForReading(
      path, rule == ReadRule::kAgentFile ? Checks::kOwnerAndOneName : Checks::kNone);
  // Only the owner check's refusals are logged: they are what a local user
  // who tampers with the agent's files causes. A missing or unreadable file,
  // or one of another kind, is a plain failed read.
  if (file.refusal != nullptr && file.refusal != kNotReadable) {
    CLogMessage::GetInstance()->log(ZAQ_LOG_ERROR, kLogUnit, __LINE__, "not reading %s: it %s",
                                    path.c_str(), file.refusal);
  }
  return file.fd.valid() && ReadOpenFile(file.fd, file.st, limit, out);
}

std::string CFileUtil::ReadFullFile(const std::string& path, size_t limit) {
  return ReadFullFile(path, limit, ReadRule::kFollowLinks);
}

std::string CFileUtil::ReadFullFile(const std::string& path, size_t limit, ReadRule rule) {
  std::string content;
  ReadFullFile(path, content, limit, rule);
  return content;
}

bool CFileUtil::ReadFileLineToList(const std::string& path,
                                   std::vector<std::string>& out, size_t limit) {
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

bool CFileUtil::ReadOwnerOnlyFile(const std::string& path, std::string& out,
                                  size_t limit, std::string* problem) {
  const auto fail = [problem](const char* why) {
    if (problem != nullptr) *problem = why;
    return false;
  };
  // A second name is allowed: the writer of such files (WriteOwnerOnlyFile
  // without replace) links the file in before it removes the temporary
  // name, and a crash between the two must not make the secret unusable.
  // A secret linked in by another user gains that user nothing: its
  // content is never shown.
  const OpenedFile file = OpenForReading(path, Checks::kOwner);
  if (file.refusal != nullptr) return fail(file.refusal);
  if (!file.fd.valid()) return fail("does not exist or cannot be examined");
  if ((file.st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail("is accessible to group or others");
  }
  if (!ReadOpenFile(file.fd, file.st, limit, out)) return fail("is too large or unreadable");
  return true;
}

bool CFileUtil::ReadSecretFromDescriptor(int fd, std::string& out, size_t limit) {
  std::string content;
  content.reserve(limit);
  bool tooLarge = false;
  if (!posix::ReadAll(fd, limit, 0, &content, &tooLarge).ok()) {
    CAlgorithmUtil::Wipe(content);
    return false;
  }
  out.swap(content);
  CAlgorithmUtil::Wipe(content);
  return true;
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& text,
                             bool append) {
  if (path.empty()) return false;
  return append ? AppendToFile(path, text)
                : WriteThroughTemp(path, text, 0644, Placement::kReplace);
}

bool CFileUtil::WriteOwnerOnlyFile(const std::string& path,
                                   const std::string& text, bool replace) {
  return WriteThroughTemp(path, text, 0600,
                          replace ? Placement::kReplace : Placement::kCreate);
}

}  // namespace zaq
