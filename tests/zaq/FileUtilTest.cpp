// SPDX-License-Identifier: Apache-2.0
// Files and directories: type tests, bounded whole-file reads, the secret
// reader, the atomic writer and the secret writer.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileUtilInternal.h"
#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zaq/FileUtil.h"

namespace {

using ovrel::test::DeadPid;
using ovrel::test::ListDir;
using ovrel::test::ReadFile;
using ovrel::test::TempDir;
using ovrel::test::WriteFile;
using testing::ElementsAre;
using zaq::CDirUtil;
using zaq::CFileUtil;

// 100 MiB, far more than the files read with it hold, so in those calls a refusal has another
// cause than the size.
constexpr size_t kLimit = 104857600;
// The exit code with which a child says that the system lacks what the test needs. It must differ
// from 0, which means passed, and from the small failure counts that the bodies return.
constexpr int kChildSkipped = 77;
// Compared as a whole with the reason the reader hands back, and with the log line after "it ", so
// a change of wording in the library must be made here too.
constexpr char kSecondNameRefusal[] =
    "has more than one hard link in a directory that others can write";

// Ends the test process if a call blocks (a FIFO that is opened or read
// would wait for a writer forever): a deadlock guard, not a timing check.
class BlockingGuard {
 public:
  // SIGALRM ends the process by default. There is one alarm per process, so a second guard inside
  // the first would replace its time and then cancel it.
  BlockingGuard() { alarm(20); }
  ~BlockingGuard() { alarm(0); }
  // The destructor of a copy would cancel the alarm while the first guard still lives.
  BlockingGuard(const BlockingGuard&) = delete;
  BlockingGuard& operator=(const BlockingGuard&) = delete;
};

bool IsRoot() { return geteuid() == 0; }

// The value is copied out at once because getpwnam returns a pointer to storage that the next
// lookup may overwrite. A system without this user gets the number 65534.
uid_t NobodyUid() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

// Takes the primary group from the user's entry and does not look up a group named "nobody", since
// some systems call that group "nogroup".
gid_t NobodyGid() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_gid : 65534;
}

enum class Privileges { kKeep, kDrop };

// Runs body in a forked child and answers its exit code (-1 when it did not
// exit normally). With kDrop, when the tests run as root, the child first
// becomes "nobody" and loses every capability (CAP_DAC_OVERRIDE included);
// body then sees the file system as an unprivileged process does.
int RunInChild(Privileges privileges, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Called as root, setuid sets the real, effective and saved ids together, so the child
    // cannot switch back.
    if (privileges == Privileges::kDrop && IsRoot() &&
        (setgroups(0, nullptr) != 0 || setgid(NobodyGid()) != 0 || setuid(NobodyUid()) != 0)) {
      _exit(kChildSkipped);
    }
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would print their text twice. A failed EXPECT in the child does not reach the parent,
    // so a body must answer through its code, of which 8 bits survive.
    _exit(body());
  }
  int status = 0;
  // The test for a failed fork comes first: waitpid with -1 would wait for any child of the
  // process.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The directory the unprivileged child works in: the test's temporary
// directory opened to others, so that "nobody" can reach it.
void OpenToOthers(const TempDir& dir) { chmod(dir.path().c_str(), 0755); }

// A failed ASSERT in a helper returns from the helper alone. The failure is recorded, but the
// calling test runs on.
void MakeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }

void MakeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// The mask keeps the set-id and sticky bits besides the permissions, so an unexpected special bit
// shows. A missing file answers 0, the same as a file with no bits set.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// lstat looks at the name itself; stat would follow the link and report the kind of its target.
bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows links. A path that cannot be examined answers 0.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A descriptor that the listing itself opens is in each count, so it cancels out when two counts
// are compared.
size_t OpenDescriptorCount() { return ListDir("/proc/self/fd").size(); }

// Sets the process umask while alive.
class ScopedUmask {
 public:
  // umask can be read only by setting it, so one call installs the new mask and yields the old
  // one. The mask belongs to the whole process, so files created by other threads are affected
  // too.
  explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
  ~ScopedUmask() { umask(m_old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t m_old;
};

// True when dir holds a temporary file of a replacement (".<name>.tmp-...").
bool HasTemporary(const std::string& dir) {
  for (const std::string& entry : ListDir(dir)) {
    if (entry.find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// IsFile / IsDir

TEST(FileUtil, IsFileAndIsDirFollowLinksAndNameOnlyTheirKind) {
  TempDir dir;
  WriteFile(dir.Join("file"), "x");
  ovrel::test::MakeDirs(dir.Join("dir"));
  MakeLink(dir.Join("file"), dir.Join("link-to-file"));
  MakeLink(dir.Join("dir"), dir.Join("link-to-dir"));
  MakeLink(dir.Join("missing"), dir.Join("dangling"));
  MakeFifo(dir.Join("fifo"));

  const struct {
    const char* label;
    std::string path;
    // Both flags may be false: a FIFO or a device is neither, so one function cannot be had by
    // negating the other. The trailing slash makes the system look for a directory, so "file/"
    // fails even though "file" exists.
    bool isFile;
    bool isDir;
  } rows[] = {
      {"regular file", dir.Join("file"), true, false},
      {"directory", dir.Join("dir"), false, true},
      {"link to a file", dir.Join("link-to-file"), true, false},
      {"link to a directory", dir.Join("link-to-dir"), false, true},
      {"dangling link", dir.Join("dangling"), false, false},
      {"fifo", dir.Join("fifo"), false, false},
      {"character device", "/dev/null", false, false},
      {"missing", dir.Join("missing"), false, false},
      {"file with a trailing slash", dir.Join("file") + "/", false, false},
      {"empty path", "", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CFileUtil::IsFile(row.path), row.isFile);
    EXPECT_EQ(CDirUtil::IsDir(row.path), row.isDir);
  }
}

// ---------------------------------------------------------------------------
// ReadFullFile and ReadFileLineToList

TEST(FileUtil, ReadFullFileReadsWholeFilesUpToTheLimitAndRefusesLarger) {
  TempDir dir;
  std::string large(200000, '\0');  // several read calls' worth
  // The factor 7 is odd, so the values run through all 256 bytes before they repeat. NUL and
  // newline are among them, and a lost or doubled stretch shows in the content or in the length.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  const struct {
    const char* label;
    // The binary row passes its length explicitly; built from the bare literal, the string would
    // end at the first NUL.
    std::string content;
    // The limit is inclusive: 3 bytes pass a limit of 3 and 4 do not, and a limit of 0 still
    // admits an empty file.
    size_t limit;
    bool ok;
  } rows[] = {
      {"empty file", "", kLimit, true},
      {"empty file, limit 0", "", 0, true},
      {"exactly the limit", "abc", 3, true},
      {"one byte over the limit", "abcd", 3, false},
      {"binary with NUL bytes", std::string("a\0b\n\0", 5), kLimit, true},
      {"large file", large, large.size(), true},
      {"large file, one byte short of limit", large, large.size() - 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string path = dir.Join("f");
    WriteFile(path, row.content);
    std::string out = "untouched";
    EXPECT_EQ(CFileUtil::ReadFullFile(path, out, row.limit), row.ok);
    EXPECT_EQ(out, row.ok ? row.content : "untouched");
    // This overload has no success flag, so a refused file and an empty one give the same answer.
    // A caller who must tell them apart needs the other overload.
    EXPECT_EQ(CFileUtil::ReadFullFile(path, row.limit), row.ok ? row.content : "");
  }
}

// A file of procfs, sysfs and the like is made up when read: it may block
// for good (/proc/kmsg waits for the next kernel message) or answer the
// reader's own secrets (/proc/self/environ). Each is refused under every
// rule, before it is opened, with the reason; a fresh instance of each file
// system is mounted in a private mount namespace.
TEST(FileUtil, ReadsRefuseFilesOfPseudoFileSystems) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to mount file systems";
  const struct {
    const char* type;
    const char* file;  // a regular file that every instance has
  } rows[] = {
      {"proc", "version"},
      {"proc", "kmsg"},
      {"proc", "self/environ"},
      {"sysfs", "kernel/uevent_seqnum"},
      {"cgroup2", "cgroup.controllers"},
      {"securityfs", "lsm"},
      {"tracefs", "README"},
  };
  const CFileUtil::ReadRule rules[] = {CFileUtil::ReadRule::kFollowLinks,
                                       CFileUtil::ReadRule::kAgentFile,
                                       CFileUtil::ReadRule::kCallerFile};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.file);
    TempDir dir;
    const std::string path = dir.Join(row.file);
    const int code = RunInChild(Privileges::kKeep, [&] {
      // The guard is made in the child because a pending alarm is not inherited across fork.
      BlockingGuard guard;
      // The mount must stay out of the system's own view; a private namespace disappears with the
      // child, so nothing has to be unmounted.
      if (!ovrel::test::EnterPrivateMountNamespace()) return kChildSkipped;
      // A kernel without this file system, or a container that forbids the mount, gives a skipped
      // row and not a failure.
      if (mount("none", dir.path().c_str(), row.type, 0, nullptr) != 0) return kChildSkipped;
      struct stat st;
      // stat examines the file without opening it, so even a file whose read would wait can be
      // checked here.
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kChildSkipped;
      int failures = 0;
      for (const CFileUtil::ReadRule rule : rules) {
        std::string out = "untouched";
        std::string problem;
        // Adds 1 for a rule under which the read succeeds, changes the output or gives another
        // reason, so 0 means that each rule refused as expected.
        failures += CFileUtil::ReadFullFile(path, out, kLimit, rule, &problem) ||
                    out != "untouched" || problem.find("pseudo-filesystem") == std::string::npos;
      }
      std::string secret = "untouched";
      // A refusal returns false and adds 0. The output is not compared here, since a read that
      // succeeds is already counted.
      failures += CFileUtil::ReadOwnerOnlyFile(path, secret, kLimit, nullptr);
      return failures;
    });
    // GTEST_SKIP would leave the whole test, so a row that cannot run is printed and the loop goes
    // on to the next.
    if (code == kChildSkipped) {
      std::printf("skipped: no %s with %s here\n", row.type, row.file);
      continue;
    }
    EXPECT_EQ(code, 0);
  }
}

// The mount table names a mount's type after the "-" that ends its
// optional fields; a field escapes a space, tab or backslash in octal.
TEST(FileUtil, MountTableGivesTheTypeOfAMountById) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "2 22 0:5 / /dev rw shared:2 master:7 - devtmpfs udev rw\n"
      "220 22 0:51 / /home/u/my\\040mnt rw,nosuid,nodev - fuse.my\\040fs src rw,user_id=0\n"
      "221 22 0:52 / /mnt rw - fuseblk /dev/sdb1 rw\n"
      "222 22 0:53 / /sys/fs/fuse/connections rw - fusectl fusectl rw\n"
      "300 22 0:60 / /x rw - \n"
      "301 22 0:61 / /y rw shared:3\n"
      "302 22 0:62 / /z\\040- rw - tmpfs - rw\n"
      "303 22 0:63 / /p rw - proc proc rw";
  const struct {
    std::uint64_t id;
    const char* type;  // "" when none can be told
  } rows[] = {
      {22, "ext4"},
      {2, "devtmpfs"},      // two optional fields
      {220, "fuse.my fs"},  // escapes in the mount point and the type
      {221, "fuseblk"},
      {222, "fusectl"},
      {300, ""},       // nothing after the separator
      {301, ""},       // no separator
      {302, "tmpfs"},  // a mount point that holds " -", a source that is "-"
      {303, "proc"},   // the last line, without a line end
      {3, ""},         // a prefix of other ids
      {2200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(zaq::detail::MountFileSystemType(table, row.id), row.type);
  }
  for (const char* type : {"fuse", "fuse.sshfs", "fuseblk", "fusectl", "proc", "sysfs", "nsfs"}) {
    EXPECT_TRUE(zaq::detail::IsPseudoFileSystemType(type)) << type;
  }
  for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "nfs4", "zfs", ""}) {
    EXPECT_FALSE(zaq::detail::IsPseudoFileSystemType(type)) << type;
  }
}

// Makes every file seem to be on mount kMountId, which a mount table of
// the test's own names as type (in place of the thread's real one), and
// counts the calls that would ask a file system about a file.
class MountTableLayer : public ovrel::test::SystemCallLayer {
 public:
  static constexpr std::uint64_t kMountId = 987654;

  MountTableLayer(const TempDir& dir, const std::string& type) : m_table(dir.Join("mountinfo")) {
    WriteFile(m_table, "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n" + std::to_string(kMountId) +
                           " 22 0:77 / " + dir.path() + " rw,nosuid shared:9 - " + type +
                           " src rw\n");
  }

  int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
    if (std::string(name) == "/proc/thread-self/mountinfo") {
      ++tableReads;
      return SystemCallLayer::OpenAt(AT_FDCWD, m_table.c_str(), flags, mode);
    }
    return SystemCallLayer::OpenAt(dirFd, name, flags, mode);
  }
  int Statx(int dirFd, const char* name, int flags, unsigned mask, struct statx* out) override {
    const int r = SystemCallLayer::Statx(dirFd, name, flags, mask, out);
    if (r == 0) out->stx_mnt_id = kMountId;
    return r;
  }
  int FStatFs(int fd, struct statfs* out) override {
    ++fileSystemQueries;
    return SystemCallLayer::FStatFs(fd, out);
  }

  int tableReads = 0;
  int fileSystemQueries = 0;

 private:
  const std::string m_table;
};

// The file system is decided from the mount table before anything asks
// it: a FUSE daemon may never answer an fstatfs (or a stat), and would
// hold the reader in an uninterruptible sleep. A FUSE mount is refused
// under every rule without one fstatfs; a disk file system is read.
TEST(FileUtil, ReadsDecideTheFileSystemFromTheMountTableBeforeAskingIt) {
  TempDir dir;
  WriteFile(dir.Join("file"), "content", 0600);
  const CFileUtil::ReadRule rules[] = {CFileUtil::ReadRule::kFollowLinks,
                                       CFileUtil::ReadRule::kAgentFile,
                                       CFileUtil::ReadRule::kCallerFile};
  const struct {
    const char* type;
    bool read;
  } rows[] = {{"fuse.sshfs", false}, {"fuse", false}, {"fuseblk", false},
              {"proc", false},       {"ext4", true},  {"tmpfs", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    ovrel::test::LogCapture log;
    MountTableLayer layer(dir, row.type);
    for (const CFileUtil::ReadRule rule : rules) {
      std::string out = "untouched";
      std::string problem;
      EXPECT_EQ(CFileUtil::ReadFullFile(dir.Join("file"), out, kLimit, rule, &problem), row.read);
      EXPECT_EQ(out, row.read ? "content" : "untouched");
      if (!row.read) {
        EXPECT_THAT(problem, testing::HasSubstr("pseudo-filesystem"));
      }
    }
    std::string secret = "untouched";
    EXPECT_EQ(CFileUtil::ReadOwnerOnlyFile(dir.Join("file"), secret, kLimit, nullptr), row.read);
    EXPECT_GT(layer.tableReads, 0);
    EXPECT_EQ(layer.fileSystemQueries, 0);
    if (!row.read) {
      EXPECT_THAT(log.Lines(), testing::Contains(testing::HasSubstr(
                                   "it is on a pseudo-filesystem (procfs, sysfs, FUSE, ...)")));
    }
  }
}

// Under the reads of one file: fstat reports reportedSize (when not
// negative) and the file grows by growth once fstat has looked at it; each
// read returns at most piece bytes.
class ShiftingFileLayer : public ovrel::test::SystemCallLayer {
 public:
  ShiftingFileLayer(std::string path, off_t reportedSize, std::string growth, size_t piece)
      : m_path(std::move(path)),
        m_reportedSize(reportedSize),
        m_growth(std::move(growth)),
        m_piece(piece) {}

  int FStat(int fd, struct stat* out) override {
    const int r = SystemCallLayer::FStat(fd, out);
    // Errors and files of other kinds pass through unchanged, so the reader's checks on
    // directories and the like see the truth.
    if (r != 0 || !S_ISREG(out->st_mode)) return r;
    if (m_reportedSize >= 0) out->st_size = m_reportedSize;
    // The size in out was taken before the growth, so the reader is told the old one: 50 bytes
    // reported, 200050 present. Each further fstat of a regular file appends once more.
    if (!m_growth.empty()) {
      // O_APPEND places the new bytes behind the existing content, and the separate descriptor
      // leaves the reader's position alone.
      const int append = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_EQ(write(append, m_growth.data(), m_growth.size()),
                static_cast<ssize_t>(m_growth.size()));
      close(append);
    }
    return r;
  }

  ssize_t Read(int fd, void* buffer, size_t size) override {
    // Gives short reads, as the kernel may at any time, so a reader must loop until it gets 0. It
    // never raises the size the caller asked for, which would overrun the buffer.
    return SystemCallLayer::Read(fd, buffer, std::min(size, m_piece));
  }

 private:
  const std::string m_path;
  const off_t m_reportedSize;
  const std::string m_growth;
  const size_t m_piece;
};

TEST(FileUtil, ReadFullFileLimitsTheTotalReadNotEachRead) {
  TempDir dir;
  const std::string path = dir.Join("f");
  // As a piece size, this largest value leaves the reads at the length that was asked for.
  const size_t kAll = std::numeric_limits<size_t>::max();
  const struct {
    const char* label;
    std::string content;
    off_t reportedSize;  // negative: the true size
    std::string growth;
    // With pieces of 16 and a limit of 100, no single read passes the limit: six reads make 96,
    // and the total goes over during the seventh. The 80-byte row ends after five pieces and must
    // pass, although the reported size is 0.
    size_t piece;
    size_t limit;
    bool ok;
  } rows[] = {
      {"size 0 reported (a /proc file), in pieces, over the limit", std::string(300, 'p'), 0, "",
       16, 100, false},
      {"size 0 reported, in pieces, within the limit", std::string(80, 'p'), 0, "", 16, 100, true},
      {"grows past the limit after fstat", std::string(50, 'g'), -1, std::string(200000, 'G'), kAll,
       100000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    WriteFile(path, row.content);
    std::string out = "untouched";
    bool ok = false;
    {
      // The inner block ends the layer before the results are compared, so the next round writes
      // its file without it.
      ShiftingFileLayer layer(path, row.reportedSize, row.growth, row.piece);
      ok = CFileUtil::ReadFullFile(path, out, row.limit);
    }
    EXPECT_EQ(ok, row.ok) << out.size() << " bytes read";
    // Compared inside EXPECT_TRUE, so a mismatch prints the size and not up to 200050 bytes of
    // content.
    EXPECT_TRUE(out == (row.ok ? row.content : "untouched")) << out.size() << " bytes read";
  }
}

TEST(FileUtil, ReadsFollowLinksAndRefuseWhatIsNotARegularFile) {
  TempDir dir;
  WriteFile(dir.Join("file"), "line\n");
  MakeLink(dir.Join("file"), dir.Join("link"));
  ovrel::test::MakeDirs(dir.Join("dir"));
  MakeFifo(dir.Join("fifo"));
  MakeLink(dir.Join("fifo"), dir.Join("link-to-fifo"));

  const struct {
    const char* label;
    std::string path;
    // Reading /dev/null would succeed with no bytes, just like an empty file, so its refusal has
    // to come from the kind of file and not from the content.
    bool ok;
  } rows[] = {
      {"link to a regular file", dir.Join("link"), true},
      {"directory", dir.Join("dir"), false},
      {"fifo without a writer", dir.Join("fifo"), false},
      {"link to a fifo", dir.Join("link-to-fifo"), false},
      {"character device", "/dev/null", false},
      {"endless device", "/dev/zero", false},
      {"missing", dir.Join("missing"), false},
      {"empty path", "", false},
  };
  // Made after the files are set up, so that the alarm covers the reads, which could wait on the
  // FIFO.
  BlockingGuard guard;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string text = "untouched";
    std::vector<std::string> lines{"untouched"};
    EXPECT_EQ(CFileUtil::ReadFullFile(row.path, text, kLimit), row.ok);
    EXPECT_EQ(CFileUtil::ReadFullFile(row.path, kLimit), row.ok ? "line\n" : "");
    // The line reader must take and refuse the same paths as the whole-file reader, and on refusal
    // it too leaves its output as it was.
    EXPECT_EQ(CFileUtil::ReadFileLineToList(row.path, lines, kLimit), row.ok);
    if (row.ok) {
      EXPECT_EQ(text, "line\n");
      EXPECT_THAT(lines, ElementsAre("line"));
    } else {
      EXPECT_EQ(text, "untouched");
      EXPECT_THAT(lines, ElementsAre("untouched"));
    }
  }
}

TEST(FileUtil, ReadFileLineToListSplitsOnNewlineOnly) {
  TempDir dir;
  const struct {
    const char* label;
    std::string content;
    // A newline ends a line and does not separate two: "a\nb\n" gives two entries and no empty
    // third, while "\n\nc\n" gives two empty lines and "c". An empty file gives no line at all.
    std::vector<std::string> lines;
  } rows[] = {
      {"empty file", "", {}},
      {"one line without newline", "a", {"a"}},
      {"one line with newline", "a\n", {"a"}},
      {"two lines", "a\nb\n", {"a", "b"}},
      {"last line without newline", "a\nb", {"a", "b"}},
      {"empty lines kept", "\n\nc\n", {"", "", "c"}},
      {"carriage return kept", "a\r\nb", {"a\r", "b"}},
      {"spaces kept", " a \n", {" a "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    WriteFile(dir.Join("f"), row.content);
    // The old entry must be gone after a successful read: the list is replaced, not extended.
    std::vector<std::string> lines{"stale"};
    ASSERT_TRUE(CFileUtil::ReadFileLineToList(dir.Join("f"), lines, kLimit));
    EXPECT_EQ(lines, row.lines);
  }
}

TEST(FileUtil, ReadFileLineToListRefusesAFileOverTheLimit) {
  TempDir dir;
  WriteFile(dir.Join("f"), "a\nb\nc\n");
  std::vector<std::string> lines{"untouched"};
  // The file has 6 bytes, so 5 is one too few and 6 just enough. The limit counts bytes, newlines
  // included, and not lines.
  EXPECT_FALSE(CFileUtil::ReadFileLineToList(dir.Join("f"), lines, 5));
  EXPECT_THAT(lines, ElementsAre("untouched"));
  EXPECT_TRUE(CFileUtil::ReadFileLineToList(dir.Join("f"), lines, 6));
  EXPECT_THAT(lines, ElementsAre("a", "b", "c"));
}

// ---------------------------------------------------------------------------
// What a read opens

// Counts the opens of the inode at path (a link is followed) while alive.
// An open with O_PATH is no open here: it reaches no driver and wakes no
// FIFO writer, and the kernel reports none.
class OpenWatch {
 public:
  // IN_NONBLOCK lets Opens() end when the queue is empty; without it, the read there would wait
  // for an event that a passing test does not produce.
  explicit OpenWatch(const std::string& path) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(m_fd, path.c_str(), IN_OPEN), 0) << path;
  }
  // Closing the inotify descriptor also removes its watch.
  ~OpenWatch() { close(m_fd); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The opens reported since the last call.
  int Opens() {
    // The events are read in place through a cast pointer, so the buffer needs their alignment. It
    // must also hold at least one whole event, or read fails with EINVAL.
    alignas(inotify_event) char buffer[4096];
    int opens = 0;
    ssize_t n;
    // Empties the queue, so the next call starts from zero. On an empty queue read returns -1
    // (EAGAIN), which ends the loop.
    while ((n = read(m_fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        // Events vary in length: a fixed header, then len bytes of name, which is 0 when the
        // watched inode is not a directory.
        at += static_cast<ssize_t>(sizeof *event + event->len);
      }
    }
    // Good for telling none from some: inotify merges identical events that follow each other
    // unread, so several opens in a row may count as one.
    return opens;
  }

 private:
  const int m_fd;
};

// Every read the utility library offers, on path; each must fail.
void ExpectEveryReadRefuses(const std::string& path) {
  std::string out = "untouched";
  std::vector<std::string> lines{"untouched"};
  EXPECT_FALSE(CFileUtil::ReadFullFile(path, out, kLimit));
  EXPECT_FALSE(CFileUtil::ReadFullFile(path, out, kLimit, CFileUtil::ReadRule::kAgentFile));
  EXPECT_EQ(CFileUtil::ReadFullFile(path, kLimit, CFileUtil::ReadRule::kAgentFile), "");
  EXPECT_FALSE(CFileUtil::ReadFileLineToList(path, lines, kLimit));
  EXPECT_FALSE(CFileUtil::ReadOwnerOnlyFile(path, out, kLimit, nullptr));
  // The calls above share out and lines, so one check at the end shows whether any of them wrote
  // to its output.
  EXPECT_EQ(out, "untouched");
  EXPECT_THAT(lines, ElementsAre("untouched"));
}

TEST(FileUtil, ReadsNeverOpenAFifoASocketOrADevice) {
  TempDir dir;
  MakeFifo(dir.Join("fifo"));
  ovrel::test::MakeSocketFile(dir.Join("socket"));
  std::vector<std::string> targets = {"fifo", "socket"};
  // Device nodes of the test's own (other processes never open them, so
  // every open counted is the library's): the null device and the kernel
  // log, whose open creates a reader.
  const bool devices = IsRoot() &&
                       mknod(dir.Join("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                       mknod(dir.Join("kmsg").c_str(), S_IFCHR | 0644, makedev(1, 11)) == 0;
  // Both device nodes must have been made for either to be tested; if the first or second mknod
  // failed, the FIFO and socket rows still run.
  if (devices) targets.insert(targets.end(), {"null", "kmsg"});

  BlockingGuard guard;
  ovrel::test::LogCapture log;  // the links' refusals
  for (const std::string& target : targets) {
    MakeLink(dir.Join(target), dir.Join("link-to-" + target));
    // Watches the target and not the link, so an open through either name is counted. A new watch
    // for each target keeps the counts apart.
    OpenWatch watch(dir.Join(target));
    for (const std::string& entry : {target, "link-to-" + target}) {
      SCOPED_TRACE(entry);
      ExpectEveryReadRefuses(dir.Join(entry));
      EXPECT_EQ(watch.Opens(), 0);
    }
  }
  // Stands at the end because GTEST_SKIP leaves the test at once. A failure recorded before it
  // still makes the test fail.
  if (!devices) GTEST_SKIP() << "device rows need root (mknod); FIFO and socket rows ran";
}

// The reopening goes through /proc/self/fd; without /proc (here: an empty
// tmpfs over it) a read fails rather than open the path a second time.
TEST(FileUtil, ReadsFailClosedWithoutProc) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  WriteFile(dir.Join("file"), "content");
  const int code = RunInChild(Privileges::kKeep, [&] {
    if (!ovrel::test::MountPrivateTmpfsOn("/proc", 64)) return kChildSkipped;
    std::string out = "untouched";
    // The temporary directory is still reachable by its path, so a reader that fell back to
    // opening the path again would succeed here and give 1.
    return !CFileUtil::ReadFullFile(dir.Join("file"), out, kLimit) && out == "untouched" ? 0 : 1;
  });
  if (code == kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

// In a directory that others can write, where a second name may be another
// user's link to a file of root.
TEST(FileUtil, AgentFileRuleRefusesLinksOtherOwnersAndSecondNamesAndLogsWhy) {
  TempDir dir;
  // chmod is needed for these bits, as the umask does not apply to it. The refusal of a second
  // name depends on others being able to write here; in an owner-only directory the two hard-link
  // rows would be read.
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  WriteFile(dir.Join("file"), "content");
  WriteFile(dir.Join("linked"), "content");
  ASSERT_EQ(link(dir.Join("linked").c_str(), dir.Join("second-name").c_str()), 0);
  MakeLink(dir.Join("file"), dir.Join("link"));
  MakeLink(dir.Join("missing"), dir.Join("dangling"));
  ovrel::test::MakeDirs(dir.Join("dir"));
  if (IsRoot()) {
    WriteFile(dir.Join("nobody"), "content");
    ASSERT_EQ(chown(dir.Join("nobody").c_str(), NobodyUid(), NobodyGid()), 0);
  }
  const struct {
    const char* label;
    std::string path;
    bool followed;       // what kFollowLinks answers
    const char* logged;  // kAgentFile's reason, or "" when it reads or logs nothing
  } rows[] = {
      {"own regular file", dir.Join("file"), true, ""},
      {"symbolic link to it", dir.Join("link"), true, "is a symbolic link"},
      {"dangling link", dir.Join("dangling"), false, "is a symbolic link"},
      {"second hard link", dir.Join("second-name"), true, kSecondNameRefusal},
      {"the other name too", dir.Join("linked"), true, kSecondNameRefusal},
      {"directory", dir.Join("dir"), false, ""},
      {"missing", dir.Join("missing"), false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ovrel::test::LogCapture log;
    std::string followed;
    EXPECT_EQ(CFileUtil::ReadFullFile(row.path, followed, kLimit), row.followed);
    std::string agent = "untouched";
    // An empty reason does not mean success: the directory and the missing file are refused
    // without a log line, so followed has to be true as well.
    const bool accepted = row.followed && *row.logged == '\0';
    EXPECT_EQ(CFileUtil::ReadFullFile(row.path, agent, kLimit, CFileUtil::ReadRule::kAgentFile),
              accepted);
    EXPECT_EQ(agent, accepted ? "content" : "untouched");
    const std::vector<std::string> expected =
        *row.logged == '\0'
            ? std::vector<std::string>{}
            : std::vector<std::string>{"2|not reading " + row.path + ": it " + row.logged};
    // The capture covers both reads of the row, so this also shows that following links logs
    // nothing, and that the agent rule reports a refusal once.
    EXPECT_EQ(log.Lines(), expected);
  }
  // The table above runs for any user; the rest needs the file that was given away.
  if (!IsRoot()) GTEST_SKIP() << "the other-owner row needs root to give a file away";
  ovrel::test::LogCapture log;
  std::string out = "untouched";
  EXPECT_FALSE(
      CFileUtil::ReadFullFile(dir.Join("nobody"), out, kLimit, CFileUtil::ReadRule::kAgentFile));
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"2|not reading " + dir.Join("nobody") +
                                                  ": it is owned by another user"});
}

// A second name protects nothing where only root and the effective user can
// add names: there it is theirs (an administrator's backup of a package's
// file). Secrets allow one everywhere (their writer makes one).
TEST(FileUtil, SecondNamesAreRefusedOnlyWhereOthersCanWriteTheDirectory) {
  const struct {
    const char* label;
    // What counts is who may add a name: 0775 has the group's write bit (020) and 0757 that of
    // others (002). In 01777 the sticky bit stops others from removing or renaming foreign files
    // but not from adding names, so it does not help.
    mode_t mode;
    // At 0755 the owner alone can write, but here that is neither root nor the reader, so the
    // directory counts as writable by others.
    bool ownedByNobody;
    bool agentReads;
  } rows[] = {
      {"owner-only directory", 0700, false, true},
      {"directory of root or the user, 0755", 0755, false, true},
      {"group-writable directory", 0775, false, false},
      {"other-writable directory", 0757, false, false},
      {"sticky other-writable directory", 01777, false, false},
      {"directory of another user, 0755", 0755, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.ownedByNobody && !IsRoot()) continue;
    TempDir top;
    OpenToOthers(top);
    // The mode and owner under test go on a subdirectory, so the temporary directory around it
    // keeps its own.
    const std::string dir = top.Join("conf");
    ovrel::test::MakeDirs(dir);
    WriteFile(dir + "/clientver_config", "client_version=x\n");
    ASSERT_EQ(link((dir + "/clientver_config").c_str(), (dir + "/clientver_config.bak").c_str()),
              0);
    WriteFile(dir + "/secret", "key", 0600);
    // The second name has the form of the secret writer's temporary, which an interrupted write
    // can leave behind.
    ASSERT_EQ(link((dir + "/secret").c_str(), (dir + "/.secret.tmp-1-0123456789abcdef").c_str()),
              0);
    ASSERT_EQ(chmod(dir.c_str(), row.mode), 0);
    if (row.ownedByNobody) {
      ASSERT_EQ(chown(dir.c_str(), NobodyUid(), NobodyGid()), 0);
    }

    ovrel::test::LogCapture log;
    std::string agent = "untouched";
    std::string problem;
    EXPECT_EQ(CFileUtil::ReadFullFile(dir + "/clientver_config", agent, kLimit,
                                      CFileUtil::ReadRule::kAgentFile, &problem),
              row.agentReads);
    EXPECT_EQ(agent, row.agentReads ? "client_version=x\n" : "untouched");
    // The reason handed back is the bare clause; the path and the word "it" are added in the log
    // line alone.
    EXPECT_EQ(problem, row.agentReads ? "" : kSecondNameRefusal);
    EXPECT_EQ(log.Lines(), row.agentReads ? std::vector<std::string>{}
                                          : std::vector<std::string>{"2|not reading " + dir +
                                                                     "/clientver_config: it " +
                                                                     kSecondNameRefusal});
    std::string secret;
    // Read in each row, also where the agent rule refuses: the secret reader relies on the file's
    // own mode and owner and puts up with a second name.
    EXPECT_TRUE(CFileUtil::ReadOwnerOnlyFile(dir + "/secret", secret, kLimit, nullptr));
    EXPECT_EQ(secret, "key");
  }
  if (!IsRoot()) GTEST_SKIP() << "the other user's directory needs root to give it away";
}

// Between the O_PATH open and the reopening through /proc, path names
// another file, and the reopening reaches that file (as a reopening by path
// would); path names the first file again before the read checks it.
class SwapAtReopenLayer : public ovrel::test::SystemCallLayer {
 public:
  SwapAtReopenLayer(std::string path, std::string other)
      : m_path(std::move(path)), m_other(std::move(other)) {}

  int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
    // rfind with position 0 is a prefix test. Opens of other paths pass through unchanged, so the
    // swap happens at the reopening and not at the first open.
    if (std::string(name).rfind("/proc/", 0) != 0) {
      return SystemCallLayer::OpenAt(dirFd, name, flags, mode);
    }
    // Say path is file A and other is file B. A moves aside, B takes its name and is opened, then
    // both go back. The caller holds one descriptor on A and one on B, while the path shows A
    // again, so looking at the path a second time reveals nothing; the two descriptors have to be
    // compared.
    const std::string aside = m_path + ".aside";
    EXPECT_EQ(rename(m_path.c_str(), aside.c_str()), 0);
    EXPECT_EQ(rename(m_other.c_str(), m_path.c_str()), 0);
    // Uses the flags the caller gave, so an append gets a descriptor it could really write to, and
    // a missing check would show in the other file.
    const int fd = SystemCallLayer::OpenAt(AT_FDCWD, m_path.c_str(), flags, mode);
    EXPECT_EQ(rename(m_path.c_str(), m_other.c_str()), 0);
    EXPECT_EQ(rename(aside.c_str(), m_path.c_str()), 0);
    return fd;
  }

 private:
  const std::string m_path;
  const std::string m_other;
};

TEST(FileUtil, AReopeningThatReachesAnotherFileIsRefused) {
  TempDir dir;
  const std::string path = dir.Join("file");
  const std::string other = dir.Join("other");
  const struct {
    const char* label;
    std::function<bool(std::string& out)> call;
  } rows[] = {
      {"read following links",
       [&](std::string& out) { return CFileUtil::ReadFullFile(path, out, kLimit); }},
      {"agent-file read",
       [&](std::string& out) {
         return CFileUtil::ReadFullFile(path, out, kLimit, CFileUtil::ReadRule::kAgentFile);
       }},
      {"secret read",
       [&](std::string& out) { return CFileUtil::ReadOwnerOnlyFile(path, out, kLimit, nullptr); }},
      {"append", [&](std::string&) { return CFileUtil::WriteNewFile(path, "+", true); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Both files are written afresh for each row, and mode 0600 is what the secret read demands,
    // so a refusal there does not come from the permissions.
    WriteFile(path, "mine", 0600);
    WriteFile(other, "other", 0600);
    std::string out = "untouched";
    {
      SwapAtReopenLayer layer(path, other);
      EXPECT_FALSE(row.call(out));
    }
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(ReadFile(path), "mine");
    // For the append row, this and the line before show that the "+" went into neither file.
    EXPECT_EQ(ReadFile(other), "other");
  }
}

// The moves of whoever writes a directory during a read of one of its
// files under kAgentFile, each made at one system call of the read: at the
// read of the file's content (kContent), at the wait for a recent change
// to settle (kSettleWait) or at the read of the directory (kDirectoryRead).
class DirectoryWriterLayer : public ovrel::test::SystemCallLayer {
 public:
  enum class When { kContent, kSettleWait, kDirectoryRead };

  DirectoryWriterLayer(std::string path, When when, std::function<void()> move)
      : m_path(std::move(path)), m_eWhen(when), m_move(std::move(move)) {
    struct stat st {};
    stat(m_path.c_str(), &st);
    m_nInode = st.st_ino;
  }

  ssize_t Read(int fd, void* buffer, size_t size) override {
    struct stat st {};
    if (m_eWhen == When::kContent && fstat(fd, &st) == 0 && st.st_ino == m_nInode) Move();
    return SystemCallLayer::Read(fd, buffer, size);
  }
  int NanoSleep(const timespec* duration, timespec* remaining) override {
    if (m_eWhen == When::kSettleWait) Move();
    return SystemCallLayer::NanoSleep(duration, remaining);
  }
  ssize_t GetDents64(int fd, void* buffer, size_t size) override {
    if (m_eWhen == When::kDirectoryRead) Move();
    return SystemCallLayer::GetDents64(fd, buffer, size);
  }
  // After the content was read: every look-up by name reports a second link
  // (made in the same tick of the status-time clock, so only the count
  // shows it).
  int FStatAt(int dirFd, const char* name, struct stat* out, int flags) override {
    const int r = SystemCallLayer::FStatAt(dirFd, name, out, flags);
    if (r == 0 && m_bSecondLinkSeen && out->st_ino == m_nInode) out->st_nlink = 2;
    return r;
  }

  void ReportSecondLink() { m_bSecondLinkSeen = true; }
  int moves = 0;

 private:
  void Move() {
    ++moves;
    if (m_move) m_move();
  }

  const std::string m_path;
  const When m_eWhen;
  const std::function<void()> m_move;
  ino_t m_nInode = 0;
  bool m_bSecondLinkSeen = false;
};

// A read in a directory that others can write must end with the name still
// naming the file it read, with one link, and with no removal of it under
// way: a second name linked in during the read (seen by the link count
// alone, or by the status time it changed while the read waited for a
// recent change to settle), or the name removed once the directory's lock
// is free, refuses the read.
TEST(FileUtil, AgentFileReadInAWritableDirectoryRefusesChangesDuringTheRead) {
  using When = DirectoryWriterLayer::When;
  TempDir top;
  const std::string dir = top.Join("shared");
  ovrel::test::MakeDirs(dir);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  const std::string path = dir + "/clientver_config";
  const std::string second = dir + "/second";
  DirectoryWriterLayer* current = nullptr;
  const struct {
    const char* label;
    When when;
    std::function<void()> move;
  } rows[] = {
      {"a second link seen by its count alone", When::kContent,
       [&] { current->ReportSecondLink(); }},
      {"a second link made while a recent change settles", When::kSettleWait,
       [&] { ASSERT_EQ(link(path.c_str(), second.c_str()), 0); }},
      {"a removal that completes at the directory's read", When::kDirectoryRead,
       [&] { ASSERT_EQ(unlink(path.c_str()), 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A file changed less than the settling time ago is waited for; a read
    // that came too late on a busy machine tries again with a fresh change.
    int moves = 0;
    bool read = true;
    std::string out = "untouched";
    for (int attempt = 0; attempt < 50 && moves == 0; ++attempt) {
      unlink(second.c_str());
      WriteFile(path, "client_version=x\n");
      DirectoryWriterLayer layer(path, row.when, row.move);
      current = &layer;
      read = CFileUtil::ReadFullFile(path, out, kLimit, CFileUtil::ReadRule::kAgentFile);
      moves = layer.moves;
      current = nullptr;
    }
    EXPECT_GT(moves, 0) << "the read never reached the call";
    EXPECT_FALSE(read);
    EXPECT_EQ(out, "untouched");
  }
  unlink(second.c_str());
}

// Tells no file system: the mount table cannot be read or does not name the
// file's mount, or (on a kernel whose statx gives no mount id) fstatfs fails.
class UntoldFileSystemLayer : public ovrel::test::SystemCallLayer {
 public:
  enum class How { kTableUnreadable, kMountNotInTable, kNoMountIdAndFStatFsFails };

  UntoldFileSystemLayer(const TempDir& dir, How how) : m_eHow(how), m_table(dir.Join("mountinfo")) {
    WriteFile(m_table, "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n");
  }

  int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
    if (std::string(name) == "/proc/thread-self/mountinfo") {
      if (m_eHow == How::kTableUnreadable) {
        errno = EACCES;
        return -1;
      }
      return SystemCallLayer::OpenAt(AT_FDCWD, m_table.c_str(), flags, mode);
    }
    return SystemCallLayer::OpenAt(dirFd, name, flags, mode);
  }
  int Statx(int dirFd, const char* name, int flags, unsigned mask, struct statx* out) override {
    const int r = SystemCallLayer::Statx(dirFd, name, flags, mask, out);
    if (r == 0) {
      out->stx_mnt_id = 987654;
      if (m_eHow == How::kNoMountIdAndFStatFsFails) out->stx_mask &= ~STATX_MNT_ID;
    }
    return r;
  }
  int Before(ovrel::test::CallKind kind, int fd) override {
    if (kind == ovrel::test::CallKind::kFStatFs && m_eHow == How::kNoMountIdAndFStatFsFails)
      return EIO;
    return SystemCallLayer::Before(kind, fd);
  }

 private:
  const How m_eHow;
  const std::string m_table;
};

TEST(FileUtil, AFileSystemThatCannotBeToldIsRefusedNotTakenForADisk) {
  using How = UntoldFileSystemLayer::How;
  TempDir dir;
  WriteFile(dir.Join("file"), "content", 0600);
  const struct {
    const char* label;
    How how;
  } rows[] = {
      {"mount table unreadable", How::kTableUnreadable},
      {"mount not in the table", How::kMountNotInTable},
      {"no mount id, fstatfs fails", How::kNoMountIdAndFStatFsFails},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    UntoldFileSystemLayer layer(dir, row.how);
    for (const CFileUtil::ReadRule rule :
         {CFileUtil::ReadRule::kFollowLinks, CFileUtil::ReadRule::kAgentFile}) {
      std::string out = "untouched";
      EXPECT_FALSE(CFileUtil::ReadFullFile(dir.Join("file"), out, kLimit, rule));
      EXPECT_EQ(out, "untouched");
    }
  }
}

// Fails every open below /proc with ENOENT, as a system without /proc does.
class NoProcLayer : public ovrel::test::SystemCallLayer {
 public:
  // The missing /proc is reported once per process. Forgetting it here lets this test see the
  // report even if an earlier one caused it; forgetting it again in the destructor lets later
  // tests see theirs.
  NoProcLayer() { zaq::detail::ForgetMissingProcReport(); }
  ~NoProcLayer() override { zaq::detail::ForgetMissingProcReport(); }

  int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
    if (std::string(name).rfind("/proc/", 0) == 0) {
      // Callers read errno after a failed open, so a substitute for the system call has to set it
      // itself.
      errno = ENOENT;
      return -1;
    }
    return SystemCallLayer::OpenAt(dirFd, name, flags, mode);
  }
};

TEST(FileUtil, WithoutProcEveryReadFailsAndTheFirstSaysWhyOncePerProcess) {
  TempDir dir;
  WriteFile(dir.Join("file"), "content", 0600);
  ovrel::test::LogCapture log;
  NoProcLayer layer;
  // Two rounds of four calls give eight failures, yet the log must hold a single line at the end.
  for (int round = 0; round < 2; ++round) {
    std::string out = "untouched";
    std::string problem;
    EXPECT_FALSE(CFileUtil::ReadFullFile(dir.Join("file"), out, kLimit));
    EXPECT_FALSE(CFileUtil::ReadFullFile(dir.Join("file"), out, kLimit,
                                         CFileUtil::ReadRule::kAgentFile, &problem));
    // The reason is handed back at each call, also after the log line has been used up.
    EXPECT_EQ(problem, "cannot be read safely without /proc");
    EXPECT_FALSE(CFileUtil::ReadOwnerOnlyFile(dir.Join("file"), out, kLimit, nullptr));
    // Appending to an existing file goes through the same reopening, so it fails too and must
    // leave the content alone.
    EXPECT_FALSE(CFileUtil::WriteNewFile(dir.Join("file"), "more", true));
    EXPECT_EQ(out, "untouched");
  }
  EXPECT_EQ(ReadFile(dir.Join("file")), "content");
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"2|no file can be read safely: /proc/thread-self/fd/ is "
                                     "missing (is /proc mounted?), so every read of a file fails"});
}

// A thread with a descriptor table of its own reads and appends through it.
TEST(FileUtil, AThreadWithItsOwnDescriptorTableReadsAndAppends) {
  TempDir dir;
  WriteFile(dir.Join("file"), "content", 0600);
  bool unshared = false;
  std::vector<bool> results;
  std::string follow;
  std::string agent;
  std::string secret;
  std::thread thread([&] {
    // Gives this thread a private copy of the descriptor table. /proc/self/fd shows the table of
    // the main thread, where a descriptor opened here does not exist, so the library has to go
    // through /proc/thread-self/fd.
    unshared = unshare(CLONE_FILES) == 0;
    // The elements of a braced list are evaluated from left to right, so the three reads see
    // "content" before the append adds "+".
    results = {
        CFileUtil::ReadFullFile(dir.Join("file"), follow, kLimit),
        CFileUtil::ReadFullFile(dir.Join("file"), agent, kLimit, CFileUtil::ReadRule::kAgentFile),
        CFileUtil::ReadOwnerOnlyFile(dir.Join("file"), secret, kLimit, nullptr),
        CFileUtil::WriteNewFile(dir.Join("file"), "+", true)};
  });
  thread.join();
  // Checked after the join, on the main thread: if the table was not separated, the results below
  // would say nothing about this case.
  ASSERT_TRUE(unshared);
  EXPECT_EQ(results, std::vector<bool>(4, true));
  EXPECT_EQ(follow, "content");
  EXPECT_EQ(agent, "content");
  EXPECT_EQ(secret, "content");
  EXPECT_EQ(ReadFile(dir.Join("file")), "content+");
}

// ---------------------------------------------------------------------------
// ReadOwnerOnlyFile

TEST(FileUtil, ReadOwnerOnlyFileAcceptsOnlyPrivateRegularFiles) {
  TempDir dir;
  const std::string secret = "secret-content";
  const struct {
    const char* label;
    // Any bit for group or others is enough for a refusal, so mode & 077 must be 0: 0600 and 0400
    // pass, while 0601 fails for a lone execute bit.
    mode_t mode;
    size_t limit;
    bool ok;
  } modes[] = {
      {"owner read-write", 0600, kLimit, true},
      {"owner read-only", 0400, kLimit, true},
      {"group readable", 0640, kLimit, false},
      {"group writable", 0620, kLimit, false},
      {"others readable", 0604, kLimit, false},
      {"others executable", 0601, kLimit, false},
      {"larger than the limit", 0600, secret.size() - 1, false},
  };
  for (const auto& row : modes) {
    SCOPED_TRACE(row.label);
    unlink(dir.Join("f").c_str());  // a read-only file cannot be rewritten
    WriteFile(dir.Join("f"), secret, row.mode);
    std::string out = "untouched";
    std::string problem;
    EXPECT_EQ(CFileUtil::ReadOwnerOnlyFile(dir.Join("f"), out, row.limit, &problem), row.ok);
    EXPECT_EQ(out, row.ok ? secret : "untouched");
    EXPECT_EQ(problem.empty(), row.ok) << problem;
    // The reason may end up in a log, so it must not quote the content, which begins with
    // "secret".
    EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
  }
}

// The secret writer links the file in before it removes the temporary
// name; a crash in between leaves two names, which must not lock the
// secret out.
TEST(FileUtil, ReadOwnerOnlyFileAcceptsASecondHardLink) {
  TempDir dir;
  WriteFile(dir.Join("f"), "secret", 0600);
  ASSERT_EQ(link(dir.Join("f").c_str(), dir.Join(".f.tmp-1-0123456789abcdef").c_str()), 0);
  std::string out;
  EXPECT_TRUE(CFileUtil::ReadOwnerOnlyFile(dir.Join("f"), out, kLimit, nullptr));
  EXPECT_EQ(out, "secret");
}

TEST(FileUtil, ReadOwnerOnlyFileRefusesLinksAndOtherKinds) {
  TempDir dir;
  WriteFile(dir.Join("private"), "secret", 0600);
  MakeLink(dir.Join("private"), dir.Join("link"));
  MakeLink(dir.Join("missing"), dir.Join("dangling"));
  ovrel::test::MakeDirs(dir.Join("dir"));
  chmod(dir.Join("dir").c_str(), 0700);
  MakeFifo(dir.Join("fifo"));
  // The directory and the FIFO are made private like a valid secret, so the refusal has to come
  // from their kind and not from their mode.
  chmod(dir.Join("fifo").c_str(), 0600);
  const struct {
    const char* label;
    std::string path;
    // The dangling link is reported as a link and not as missing, so the name is examined without
    // following it. "private/f" leads through a regular file, which the system refuses, and so it
    // counts as missing.
    const char* problem;
  } rows[] = {
      {"link to a private file", dir.Join("link"), "is a symbolic link"},
      {"dangling link", dir.Join("dangling"), "is a symbolic link"},
      {"directory", dir.Join("dir"), "is not a readable regular file"},
      {"fifo", dir.Join("fifo"), "is not a readable regular file"},
      {"missing", dir.Join("missing"), "does not exist or cannot be examined"},
      {"under a file", dir.Join("private/f"), "does not exist or cannot be examined"},
      {"empty path", "", "does not exist or cannot be examined"},
  };
  BlockingGuard guard;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string out = "untouched";
    std::string problem;
    EXPECT_FALSE(CFileUtil::ReadOwnerOnlyFile(row.path, out, kLimit, &problem));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(problem, row.problem);
  }
}

TEST(FileUtil, ReadOwnerOnlyFileAcceptsTheEffectiveUserOrRootAsOwner) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  // The child later runs as another user and has to pass through this directory to reach the file.
  OpenToOthers(dir);
  const std::string path = dir.Join("owned-by-nobody");
  WriteFile(path, "secret", 0600);
  ASSERT_EQ(chown(path.c_str(), NobodyUid(), NobodyGid()), 0);

  // Root reads a file that another user owns: refused.
  std::string out = "untouched";
  std::string problem;
  // Root could read the file whatever its mode, so the refusal comes from the comparison of
  // owners.
  EXPECT_FALSE(CFileUtil::ReadOwnerOnlyFile(path, out, kLimit, &problem));
  EXPECT_EQ(out, "untouched");
  EXPECT_THAT(problem, testing::HasSubstr("another user"));

  // The owner reads it: accepted.
  const int code = RunInChild(Privileges::kDrop, [&] {
    std::string content;
    const bool ok = CFileUtil::ReadOwnerOnlyFile(path, content, kLimit, nullptr);
    return ok && content == "secret" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------------------
// WriteNewFile, replacing

class WriteNewFileTest : public testing::Test {
 protected:
  // The tests built on this fixture share this one name in a directory of their own, so Entries()
  // shows both the result and anything left behind.
  std::string Path() const { return m_dir.Join("file"); }
  std::vector<std::string> Entries() const { return ListDir(m_dir.path()); }

  TempDir m_dir;
};

TEST_F(WriteNewFileTest, WritesExactlyTheTextWithMode0644WhateverTheUmask) {
  const struct {
    const char* label;
    // The rows run in order on one path, each replacing the one before: 3 bytes after 100000 must
    // leave exactly 3.
    std::string text;
  } rows[] = {
      {"first write", "one"},
      {"longer text", std::string(100000, 'x')},
      {"shorter text leaves no tail", "two"},
      {"binary", std::string("\0\n\xff", 3)},
      {"empty text", ""},
  };
  // A file created with 0644 under this mask gets 0600, so the writer has to set the mode itself
  // after creating the file.
  const ScopedUmask mask(077);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_TRUE(CFileUtil::WriteNewFile(Path(), row.text, false));
    EXPECT_EQ(ReadFile(Path()), row.text);
    EXPECT_EQ(ModeOf(Path()), 0644u);
    EXPECT_THAT(Entries(), ElementsAre("file"));  // no temporary file left
  }
}

TEST_F(WriteNewFileTest, ReplacesTheFileInsteadOfRewritingIt) {
  WriteFile(Path(), "old content", 0600);
  const ino_t oldInode = InodeOf(Path());
  // The open descriptor keeps the old inode in use, so its number cannot be given to the new file.
  // Without it, the comparison of inode numbers below could fail by chance.
  const int reader = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(CFileUtil::WriteNewFile(Path(), "new", false));
  EXPECT_EQ(ReadFile(Path()), "new");
  EXPECT_EQ(ModeOf(Path()), 0644u);
  EXPECT_NE(InodeOf(Path()), oldInode);
  // A reader of the old file still sees all of the old content: the old file
  // was never truncated or rewritten in place.
  char buffer[64] = {};
  // 11 is the length of "old content". The buffer was filled with zeros, so the text ends in a NUL
  // for the comparison that follows.
  EXPECT_EQ(read(reader, buffer, sizeof buffer), 11);
  EXPECT_STREQ(buffer, "old content");
  close(reader);
}

TEST_F(WriteNewFileTest, ReplacesASymbolicLinkAndLeavesItsTargetAlone) {
  const std::string target = m_dir.Join("target");
  WriteFile(target, "target content");
  MakeLink(target, Path());
  const std::string dangling = m_dir.Join("nowhere");
  MakeLink(dangling, m_dir.Join("dangling"));

  ASSERT_TRUE(CFileUtil::WriteNewFile(Path(), "new", false));
  EXPECT_FALSE(IsSymlink(Path()));
  // The name now holds the new content itself: putting a file in place by rename acts on the link
  // and not on what it points to.
  EXPECT_EQ(ReadFile(Path()), "new");
  EXPECT_EQ(ReadFile(target), "target content");

  ASSERT_TRUE(CFileUtil::WriteNewFile(m_dir.Join("dangling"), "new", false));
  EXPECT_FALSE(IsSymlink(m_dir.Join("dangling")));
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(CFileUtil::IsFile(dangling));
}

// Fails the first call of one kind on a directory descriptor (fd not
// AT_FDCWD) with an errno.
class FailFirstLayer : public ovrel::test::SystemCallLayer {
 public:
  FailFirstLayer(ovrel::test::CallKind kind, int error) : m_kind(kind), m_error(error) {}
  int Before(ovrel::test::CallKind kind, int fd) override {
    if (kind != m_kind || fd == AT_FDCWD || m_failed) return 0;
    m_failed = true;
    return m_error;
  }

 private:
  const ovrel::test::CallKind m_kind;
  const int m_error;
  bool m_failed = false;
};

// A failed write and a failed trial name the step and the system's reason;
// a trial that succeeds changes nothing, and one that fails leaves nothing.
TEST_F(WriteNewFileTest, FailuresNameTheirStepAndTrialsChangeNothing) {
  using ovrel::test::CallKind;
  WriteFile(Path(), "old");
  const std::vector<std::string> before = Entries();
  const struct {
    const char* label;
    CallKind kind;
    int error;
    const char* problem;
  } cases[] = {
      {"temporary not created", CallKind::kOpenAt, EACCES,
       "cannot create a temporary file beside it: Permission denied"},
      {"no room", CallKind::kWrite, ENOSPC,
       "cannot write the temporary file: No space left on device"},
      {"sync fails", CallKind::kFSync, EIO, "cannot sync the temporary file: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool trial : {false, true}) {
      std::string problem;
      {
        FailFirstLayer layer(c.kind, c.error);
        CFileUtil::WriteOutcome outcome;
        EXPECT_FALSE(trial ? CFileUtil::TryNewFile(Path(), "new", &problem)
                           : CFileUtil::WriteNewFile(Path(), "new", false, outcome, &problem));
      }
      EXPECT_EQ(problem, c.problem) << (trial ? "trial" : "write");
      EXPECT_EQ(ReadFile(Path()), "old");
      EXPECT_EQ(Entries(), before);
    }
  }
  std::string problem;
  {
    FailFirstLayer layer(CallKind::kRenameAt, EXDEV);
    CFileUtil::WriteOutcome outcome;
    EXPECT_FALSE(CFileUtil::WriteNewFile(Path(), "new", false, outcome, &problem));
  }
  EXPECT_EQ(problem, "cannot rename the temporary file over it: Invalid cross-device link");
  EXPECT_FALSE(CFileUtil::TryNewFile(m_dir.Join("missing/file"), "new", &problem));
  EXPECT_EQ(problem, "cannot open its directory: No such file or directory");
  ovrel::test::MakeDirs(m_dir.Join("occupied"));
  EXPECT_FALSE(CFileUtil::TryNewFile(m_dir.Join("occupied"), "new", &problem));
  EXPECT_EQ(problem, "a directory is in its place");

  const std::vector<std::string> beforeTrial = Entries();
  EXPECT_TRUE(CFileUtil::TryNewFile(Path(), "new", &problem)) << problem;
  EXPECT_EQ(ReadFile(Path()), "old");
  EXPECT_EQ(Entries(), beforeTrial);
}

TEST_F(WriteNewFileTest, RefusedPathsLeaveNothingBehind) {
  ovrel::test::MakeDirs(m_dir.Join("occupied"));
  // The file inside makes a directory that was emptied or replaced show up in the second listing.
  WriteFile(m_dir.Join("occupied/inner"), "kept");
  const struct {
    const char* label;
    std::string path;
  } rows[] = {
      {"missing directory", m_dir.Join("missing/file")},
      {"a directory stands at the path", m_dir.Join("occupied")},
      {"trailing slash", m_dir.Join("file/")},
      {"names the directory itself", m_dir.Join(".")},
      {"empty path", ""},
  };
  const struct {
    const char* label;
    std::function<bool(const std::string& path)> write;
  } writers[] = {
      {"WriteNewFile",
       [](const std::string& p) { return CFileUtil::WriteNewFile(p, "text", false); }},
      {"WriteOwnerOnlyFile, new",
       [](const std::string& p) { return CFileUtil::WriteOwnerOnlyFile(p, "text", false); }},
      {"WriteOwnerOnlyFile, replace",
       [](const std::string& p) { return CFileUtil::WriteOwnerOnlyFile(p, "text", true); }},
  };
  for (const auto& writer : writers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(writer.label) + ": " + row.label);
      EXPECT_FALSE(writer.write(row.path));
      // No temporary remains, and no parent directory was made for "missing/file".
      EXPECT_THAT(Entries(), ElementsAre("occupied"));
      EXPECT_THAT(ListDir(m_dir.Join("occupied")), ElementsAre("inner"));
    }
  }
}

TEST_F(WriteNewFileTest, FailsInADirectoryTheWriterMayNotWrite) {
  OpenToOthers(m_dir);
  WriteFile(Path(), "old");
  // 0555 lets everyone enter and list the directory but create nothing in it. Root passes over
  // these bits, which is why the child drops its privileges.
  chmod(m_dir.path().c_str(), 0555);
  const int code = RunInChild(Privileges::kDrop, [&] {
    // Without this check, a child that cannot reach the directory at all would fail to write for
    // another reason and look like a success.
    if (access(m_dir.path().c_str(), X_OK) != 0) return kChildSkipped;
    return CFileUtil::WriteNewFile(Path(), "new", false) ? 1 : 0;
  });
  // The write bit returns before the checks, so that an early exit from the test does not leave a
  // directory that cannot be cleaned up.
  chmod(m_dir.path().c_str(), 0755);
  if (code == kChildSkipped) GTEST_SKIP() << "temporary directory not reachable";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(Path()), "old");
  EXPECT_THAT(Entries(), ElementsAre("file"));
}

TEST_F(WriteNewFileTest, AFailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  // More than the 4096 bytes the child may write, so the first part of the temporary file is
  // stored and the rest fails.
  const std::string large(10000, 'n');
  const struct {
    const char* label;
    std::function<bool()> write;
  } writers[] = {
      {"WriteNewFile", [&] { return CFileUtil::WriteNewFile(Path(), large, false); }},
      {"WriteOwnerOnlyFile, replace",
       [&] { return CFileUtil::WriteOwnerOnlyFile(Path(), large, true); }},
      {"WriteOwnerOnlyFile, new name",
       [&] { return CFileUtil::WriteOwnerOnlyFile(m_dir.Join("new"), large, false); }},
  };
  WriteFile(Path(), "old");
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.label);
    // The file size limit makes the write of the temporary file fail midway.
    const int code = RunInChild(Privileges::kKeep, [&] {
      // Going past the limit raises SIGXFSZ, which ends the process by default; once ignored,
      // write fails with EFBIG and the cleanup can run.
      signal(SIGXFSZ, SIG_IGN);
      // Set in the child because the limit holds for a whole process, and without privileges a
      // lowered hard limit cannot be raised again.
      const rlimit limit{4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return kChildSkipped;
      return writer.write() ? 1 : 0;
    });
    ASSERT_NE(code, kChildSkipped);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(Path()), "old");
    // Holds for the new-name row as well: its "new" must not exist, neither whole nor in part.
    EXPECT_THAT(Entries(), ElementsAre("file"));
  }
}

// Under the writes of a file: the first call writes a piece, every later
// one returns 0 (no progress, no error).
class StalledWriteLayer : public ovrel::test::SystemCallLayer {
 public:
  ssize_t Write(int fd, const void* data, size_t size) override {
    // The flag is not reset, so a layer serves for one write. Of 1000 bytes, 100 are stored by the
    // first call, and each later call returns 0.
    if (m_wrote) return 0;
    m_wrote = true;
    return SystemCallLayer::Write(fd, data, std::min<size_t>(size, 100));
  }

 private:
  bool m_wrote = false;
};

TEST_F(WriteNewFileTest, AWriteThatMakesNoProgressFailsInsteadOfSpinning) {
  WriteFile(Path(), "old");
  // A writer that repeats the call for as long as bytes remain would loop forever at 0; the alarm
  // then ends the process.
  const BlockingGuard guard;
  bool written = true;
  {
    StalledWriteLayer layer;
    written = CFileUtil::WriteNewFile(Path(), std::string(1000, 'n'), false);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadFile(Path()), "old");
  EXPECT_THAT(Entries(), ElementsAre("file"));
}

// Sets the time path was last changed to long before the system booted.
void ChangedBeforeBoot(const std::string& path) {
  // One million seconds after the epoch, less than twelve days into 1970. The first entry is the
  // access time and the second the modification time; the inode change time cannot be set and
  // becomes the present.
  const timespec longAgo[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), longAgo, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(WriteNewFileTest, RemovesTemporariesOfDeadWritersOnly) {
  // A temporary is named ".<name>.tmp-<pid>-<16 hex digits>", and the pid says whether its writer
  // may still be at work. This one belongs to no running process.
  const std::string dead = std::to_string(DeadPid());
  // The parent is certain to be running and is not this process, so it stands for another live
  // writer.
  const std::string live = std::to_string(getppid());
  const std::string own = std::to_string(getpid());
  const std::string staleOwn = ".file.tmp-" + dead + "-0123456789abcdef";
  const std::string liveOwn = ".file.tmp-" + live + "-0123456789abcdef";
  const std::string thisProcess = ".file.tmp-" + own + "-0123456789abcdef";
  // Written before the boot: their pids now belong to running processes.
  const std::string beforeBoot = ".file.tmp-" + live + "-fedcba9876543210";
  const std::string beforeBootThisProcess = ".file.tmp-" + own + "-fedcba9876543210";
  // The temporary of another file ("file.tmp-<dead>") whose writer lives.
  const std::string otherName = ".file.tmp-" + dead + ".tmp-" + live + "-0123456789abcdef";
  // Old enough to be removed, but it belongs to the target "file.tmp-<dead>". A match on the
  // prefix ".file.tmp-<dead>" alone would take it for a temporary of "file".
  const std::string otherNameBeforeBoot =
      ".file.tmp-" + dead + ".tmp-" + live + "-fedcba9876543210";
  // The pid is dead, but "short" is not 16 hex digits, so this may be somebody's ordinary file and
  // has to stay.
  const std::string notATemporary = ".file.tmp-" + dead + "-short";
  for (const std::string& name : {staleOwn, liveOwn, thisProcess, beforeBoot, beforeBootThisProcess,
                                  otherName, otherNameBeforeBoot, notATemporary}) {
    WriteFile(m_dir.Join(name), "partial");
  }
  for (const std::string& name : {beforeBoot, beforeBootThisProcess, otherNameBeforeBoot}) {
    ChangedBeforeBoot(m_dir.Join(name));
  }
  ASSERT_TRUE(CFileUtil::WriteNewFile(Path(), "new", false));
  // Of the eight files, three go: the one with the dead pid and the two of "file" from before the
  // boot, whose pids say nothing any more. A live pid with a recent time is kept, this process's
  // own included.
  EXPECT_THAT(Entries(), testing::UnorderedElementsAre("file", liveOwn, thisProcess, otherName,
                                                       otherNameBeforeBoot, notATemporary));
}

// ---------------------------------------------------------------------------
// WriteOwnerOnlyFile

TEST(WriteOwnerOnlyFile, PlacesAPrivateFileOnlyWhereThePathAllows) {
  // What stands at the path before the call. Without replace, anything there refuses the write,
  // even a link that leads nowhere; with replace, a file or link gives way and a directory does
  // not.
  enum class At { kNothing, kFile, kLinkToFile, kDanglingLink, kDirectory };
  const struct {
    const char* label;
    At at;
    bool replace;
    bool ok;
  } rows[] = {
      {"new name", At::kNothing, false, true},
      {"new name, replace", At::kNothing, true, true},
      {"existing file is kept", At::kFile, false, false},
      {"existing file, replace", At::kFile, true, true},
      {"link is kept", At::kLinkToFile, false, false},
      {"link is replaced, not followed", At::kLinkToFile, true, true},
      {"dangling link is kept", At::kDanglingLink, false, false},
      {"dangling link is replaced, not followed", At::kDanglingLink, true, true},
      {"directory", At::kDirectory, false, false},
      {"directory, replace", At::kDirectory, true, false},
  };
  // 0000 would let a loosely created file keep group and other bits; 0377
  // would leave a file without the owner's write bit unless it is set.
  for (const mode_t mask : {mode_t{0000}, mode_t{0377}}) {
    const ScopedUmask scopedMask(mask);
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << row.label << ", umask 0" << std::oct << mask);
      TempDir dir;
      const std::string path = dir.Join("secret");
      const std::string target = dir.Join("target");
      WriteFile(target, "target", 0600);
      switch (row.at) {
        case At::kNothing:
          break;
        case At::kFile:
          WriteFile(path, "old", 0600);
          break;
        case At::kLinkToFile:
          MakeLink(target, path);
          break;
        case At::kDanglingLink:
          MakeLink(dir.Join("nowhere"), path);
          break;
        case At::kDirectory:
          ovrel::test::MakeDirs(path);
          break;
      }
      // Taken after the setup, so a refused write can be compared with exactly what was there.
      const std::vector<std::string> before = ListDir(dir.path());

      EXPECT_EQ(CFileUtil::WriteOwnerOnlyFile(path, "key\n", row.replace), row.ok);
      EXPECT_EQ(ReadFile(target), "target");
      EXPECT_FALSE(CFileUtil::IsFile(dir.Join("nowhere")));
      EXPECT_FALSE(HasTemporary(dir.path()));
      struct stat st {};
      // lstat, so that a link left in place is not taken for the file it leads to. Something
      // stands at the path in each row: the new file, or what refused it.
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      if (row.ok) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Under the mask 0377, a file created with 0600 gets 0400, so the exact mode needs a chmod
        // after creation.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(ReadFile(path), "key\n");
        EXPECT_THAT(ListDir(dir.path()), ElementsAre("secret", "target"));
      } else {
        // Equal listings show names only; the file and link rows therefore also check what the
        // name still holds.
        EXPECT_EQ(ListDir(dir.path()), before);
        if (row.at == At::kFile) {
          EXPECT_EQ(ReadFile(path), "old");
        }
        if (row.at == At::kLinkToFile || row.at == At::kDanglingLink) {
          EXPECT_TRUE(IsSymlink(path));
        }
      }
    }
  }
}

TEST(WriteOwnerOnlyFile, OfConcurrentCreatorsExactlyOneWins) {
  TempDir dir;
  const std::string path = dir.Join("secret");
  constexpr int kWriters = 8;
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Separate processes compete here, so no lock inside one process can decide it. Looking for
      // the file first and then renaming would let two of them succeed; the step that places the
      // name must itself fail when the name exists.
      _exit(CFileUtil::WriteOwnerOnlyFile(path, "writer " + std::to_string(i), false) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    writers.push_back(pid);
  }
  std::vector<int> winners;
  for (int i = 0; i < kWriters; ++i) {
    int status = 0;
    // Each child is awaited by its pid, so the index i names the writer whose text the file must
    // hold.
    ASSERT_EQ(waitpid(writers[static_cast<size_t>(i)], &status, 0),
              writers[static_cast<size_t>(i)]);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) winners.push_back(i);
  }
  ASSERT_EQ(winners.size(), 1u);
  // A loser that reported failure but still replaced the file would show here, since each writer's
  // text is different.
  EXPECT_EQ(ReadFile(path), "writer " + std::to_string(winners[0]));
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("secret"));
}

// ---------------------------------------------------------------------------
// WriteNewFile, appending

TEST_F(WriteNewFileTest, AppendAddsToTheFileOrCreatesIt) {
  // This mask takes nothing away from 0644, so the mode checked below does not depend on a chmod.
  const ScopedUmask mask(022);
  EXPECT_TRUE(CFileUtil::WriteNewFile(Path(), "a", true));
  EXPECT_EQ(ModeOf(Path()), 0644u);
  // The first call created the file and this one extends it. No separator is put between the two
  // texts, so callers supply their own newlines.
  EXPECT_TRUE(CFileUtil::WriteNewFile(Path(), "b\n", true));
  EXPECT_EQ(ReadFile(Path()), "ab\n");
}

// Nothing but a regular file is opened for appending: a FIFO (with or
// without a reader), a socket, a directory or a device is refused without
// blocking and without an open.
TEST_F(WriteNewFileTest, AppendRefusesWhatIsNotARegularFileWithoutOpeningIt) {
  MakeFifo(m_dir.Join("fifo"));
  MakeFifo(m_dir.Join("read-fifo"));
  // O_NONBLOCK lets a FIFO be opened for reading without a writer. With a reader present, an open
  // for writing would succeed at once and the text would get through, so blocking alone cannot
  // hide a missing check.
  const int reader = open(m_dir.Join("read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ovrel::test::MakeSocketFile(m_dir.Join("socket"));
  ovrel::test::MakeDirs(m_dir.Join("dir"));
  std::vector<std::string> targets = {"fifo", "read-fifo", "socket", "dir"};
  const bool devices =
      IsRoot() && mknod(m_dir.Join("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (devices) targets.push_back("null");
  BlockingGuard guard;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // Set up after the reader above was opened, so that open is not counted.
    OpenWatch watch(m_dir.Join(target));
    EXPECT_FALSE(CFileUtil::WriteNewFile(m_dir.Join(target), "more", true));
    EXPECT_EQ(watch.Opens(), 0);
  }
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0);  // nothing reached the FIFO's reader
  close(reader);
  if (!devices) GTEST_SKIP() << "the device row needs root (mknod); the other rows ran";
}

TEST_F(WriteNewFileTest, AppendRefusesASymbolicLink) {
  const std::string target = m_dir.Join("target");
  WriteFile(target, "target");
  MakeLink(target, Path());
  // Appending refuses the link, while the replacing mode takes its place; in neither case is the
  // target written.
  EXPECT_FALSE(CFileUtil::WriteNewFile(Path(), "more", true));
  EXPECT_EQ(ReadFile(target), "target");
}

// ---------------------------------------------------------------------------

TEST(FileUtil, NoDescriptorOutlivesACall) {
  TempDir dir;
  WriteFile(dir.Join("f"), "content");
  MakeFifo(dir.Join("fifo"));
  // Counted after the setup and before the first call. The calls below leave by different ways,
  // such as success, a limit too small, a wrong kind of file or a missing directory, and each must
  // close what it opened.
  const size_t before = OpenDescriptorCount();
  BlockingGuard guard;
  std::string out;
  std::vector<std::string> lines;
  CFileUtil::ReadFullFile(dir.Join("f"), out, kLimit);
  CFileUtil::ReadFullFile(dir.Join("f"), out, 1);
  CFileUtil::ReadFullFile(dir.Join("fifo"), out, kLimit);
  CFileUtil::ReadFileLineToList(dir.Join("f"), lines, kLimit);
  CFileUtil::ReadOwnerOnlyFile(dir.Join("f"), out, kLimit, nullptr);
  CFileUtil::WriteNewFile(dir.Join("f"), "new", false);
  CFileUtil::WriteNewFile(dir.Join("missing/f"), "new", false);
  CFileUtil::WriteNewFile(dir.Join("f"), "more", true);
  CFileUtil::WriteOwnerOnlyFile(dir.Join("secret"), "key", false);
  // The same call as before, but now the name exists: the first creates the file, this one is
  // refused after preparing, and the next replaces it.
  CFileUtil::WriteOwnerOnlyFile(dir.Join("secret"), "key", false);
  CFileUtil::WriteOwnerOnlyFile(dir.Join("secret"), "key", true);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
