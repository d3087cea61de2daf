#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Posix.h"
#include "zaq/FileUtil.h"

namespace zaq {
namespace {

// Opens path for reading only when it is a regular file. O_NONBLOCK keeps a
// FIFO or a device from blocking the open; fstat on the descriptor then
// refuses them without a single read. *fd stays invalid when the open
// itself failed.
bool OpenRegularFile(const std::string& path, int extraFlags, posix::Fd* fd,
                     struct stat* st) {
  if (path.empty()) return false;
  if (!posix::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | extraFlags, 0, fd)
           .ok()) {
    return false;
  }
  return posix::FStat(fd->get(), st).ok() && S_ISREG(st->st_mode);
}

// Why an open of path with O_NOFOLLOW failed, told from what path names
// (a symbolic link makes that open fail). Examined only after a failure, so
// that a successful read makes no extra system call.
const char* WhyNotOpened(const std::string& path) {
  struct stat linkStat;
  if (path.empty() || !posix::LStat(path, &linkStat).ok()) {
    return "does not exist or cannot be examined";
  }
  if (S_ISLNK(linkStat.st_mode)) return "is a symbolic link";
  return "is not a readable regular file";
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
  posix::Fd fd;
  struct stat st;
  return OpenRegularFile(path, 0, &fd, &st) && ReadOpenFile(fd, st, limit, out);
}

std::string CFileUtil::ReadFullFile(const std::string& path, size_t limit) {
  std::string content;
  ReadFullFile(path, content, limit);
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
  posix::Fd fd;
  struct stat st;
  if (!OpenRegularFile(path, O_NOFOLLOW, &fd, &st)) {
    return fail(fd.valid() ? "is not a readable regular file" : WhyNotOpened(path));
  }
  // Root first: a root-owned file (the usual case) needs no geteuid call.
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return fail("is owned by another user");
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail("is accessible to group or others");
  }
  if (!ReadOpenFile(fd, st, limit, out)) return fail("is too large or unreadable");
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
