// SPDX-License-Identifier: Apache-2.0
// Files and directories of libzaqUtil: bounded reads, owner-only secrets and
// atomic, synced writes.
//
// Unless an operation says otherwise it may be called from any thread, takes
// no lock of its own and throws nothing but std::bad_alloc.

#ifndef ZAQ_FILE_UTIL_H_
#define ZAQ_FILE_UTIL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "zaq/ZaqExport.h"

namespace zaq {

class ZAQ_API CFileUtil {
 public:
  // True when path names a regular file; symbolic links are followed. The
  // type is taken from what the kernel holds: the file's own file system
  // (a FUSE daemon) is not asked, only the lookup of the path may be (see
  // ReadRule).
  static bool IsFile(const std::string& path);

  // What a read accepts at its path. Under every rule only a regular file
  // is ever opened for reading: a directory, FIFO, socket or device is
  // refused without being opened (its driver's open is never called), and
  // so is a file on a pseudo-filesystem (procfs, sysfs, debugfs, tracefs,
  // securityfs, cgroup, bpf, configfs, pstore, efivarfs, selinuxfs,
  // smackfs, binfmt_misc, devpts, nsfs, mqueue, resctrl, FUSE), whose
  // content code makes up when it is read. The file is opened through
  // /proc/thread-self/fd (the calling thread's own descriptor table), so
  // without /proc every read fails; the first such failure in a process is
  // logged at level 2. A refused pseudo-file is logged at level 2 with its
  // path and reason.
  //
  // How long a read can block. The entry is examined through an O_PATH
  // descriptor, which runs no driver and wakes no FIFO. Its type and its
  // mount come from what the kernel holds (statx without sync), and the
  // mount's file system type from /proc/thread-self/mountinfo, before the
  // file system is asked anything (a FUSE daemon answers even a stat, and
  // may never answer); under kAgentFile and kCallerFile the directory's file
  // system is decided the same way before the name is looked up in it. The
  // file is opened only once it is known to be a regular file of a disk (or
  // tmpfs) file system, with O_NONBLOCK, so a lock on it fails the read
  // rather than stalling it. What may still wait for another process or a
  // device: the lookup of the path's directories (a directory on the way
  // that lives on FUSE or on a network file system asks its daemon or
  // server, and under kFollowLinks so does a link's target); on a kernel
  // before Linux 5.8, whose statx gives no mount id, the file system's
  // answer to fstatfs instead of the mount table; and the read of at most
  // limit bytes: disk time, or for a network file system its server's
  // answers.
  enum class ReadRule {
    // Symbolic links are followed. For files the system provides
    // ("/etc/os-release" is commonly a link into /usr/lib).
    kFollowLinks,
    // For files the agent writes itself. Refused when path is a symbolic
    // link or when the file is owned by neither root nor the effective user.
    // Refused as well when the file has a second hard link and someone but
    // root and the effective user can write its directory (the directory
    // belongs to another user or has group or other write permission; a
    // sticky bit does not help, it keeps others from removing names, not
    // from adding one): there a second name may be another user's link to
    // a file of root. Where only root and the effective user write the
    // directory, a second name is theirs (an administrator's backup) and
    // the file is read. After the read the name is looked up again without
    // following links; when it no longer names the same file (device,
    // inode, owner, and a single link where one is required) the read starts
    // over, a few times at most, and is then refused. Each refusal for a
    // link, an owner, a second name or a change is logged at level 2 with
    // path and reason.
    kAgentFile,
    // For a file that a user names to a program run as root for them (a
    // command's file argument): kAgentFile with the real user (getuid) in
    // place of the effective user, so that only a file of root or of the
    // caller is read, and never through a link; and, unless the real user
    // is root, only a file that the real user and group (with the caller's
    // groups, ACLs and security module) may open for reading, whatever the
    // rights of the effective user (setuid, capabilities). Refused
    // otherwise ("is not readable by the user who ran this", logged at
    // level 2 as the other refusals), without a byte read. Needs Linux 5.8
    // (faccessat2) when the real user is not root; refused before.
    kCallerFile,
  };

  // Reads the whole regular file at path into out under rule. False, with
  // out untouched, when rule refuses the entry, it cannot be read, or it
  // holds more than limit bytes (never truncated). Never blocks on a FIFO.
  static bool ReadFullFile(const std::string& path, std::string& out, size_t limit, ReadRule rule);

  // ReadFullFile that also says why a read fails: when problem is not null
  // it receives, on failure only, a short description of what is wrong
  // with path ("is a symbolic link", "is too large (larger than the read limit)", ...),
  // never the content.
  static bool ReadFullFile(const std::string& path, std::string& out, size_t limit, ReadRule rule,
                           std::string* problem);

  // ReadFullFile with ReadRule::kFollowLinks.
  static bool ReadFullFile(const std::string& path, std::string& out, size_t limit);

  // The same reads, answering the content; empty when nothing was read.
  static std::string ReadFullFile(const std::string& path, size_t limit, ReadRule rule);
  static std::string ReadFullFile(const std::string& path, size_t limit);

  // Reads the regular file at path (ReadFullFile with kFollowLinks) and
  // replaces out with its lines, split on "\n" without the "\n"; a last line
  // without "\n" counts, an empty file gives an empty list. False, out
  // untouched, when the read fails.
  static bool ReadFileLineToList(const std::string& path, std::vector<std::string>& out,
                                 size_t limit);

  // Reads a secret from the open descriptor fd (a pipe, a terminal, a file)
  // up to its end, at most limit bytes. The bytes land in one buffer
  // reserved up front (so limit should be small), which leaves no copy in
  // freed memory, and the bounce buffer is wiped. True with them in out;
  // false, out untouched, when a read fails or more than limit bytes
  // arrive. The caller wipes out after use.
  static bool ReadSecretFromDescriptor(int fd, std::string& out, size_t limit);

  // Reads a file that holds a secret: accepted only when path is a regular
  // file and not a symbolic link, owned by the effective user or by root,
  // with no group or other permission bits, and at most limit bytes. A
  // second hard link is allowed wherever the file is (WriteOwnerOnlyFile
  // without replace gives the file one until it removes its temporary
  // name, and a crash in between must not lock the secret out; a secret
  // linked in by another user shows that user nothing). The name is checked
  // again after the read as under ReadRule::kAgentFile. Logs nothing but the
  // missing /proc line (see ReadRule). True with the content in out; false
  // with out untouched and, when problem is not null, a short description
  // of what is wrong (never the content).
  static bool ReadOwnerOnlyFile(const std::string& path, std::string& out, size_t limit,
                                std::string* problem);

  // How a write ended.
  enum class WriteOutcome {
    kWritten,     // every byte is written and synced, the directory included
    kNotWritten,  // the write failed; path is as the write says for a failure
    kUnsynced,    // text is in place at path (appended, for an append) but
                  // the final directory sync failed: a crash may still undo it
  };

  // Writes text to path.
  // append false: replaces the file atomically. The text goes to a new
  // temporary file in the same directory (created exclusively, mode 0644),
  // is synced, and is renamed over path; a symbolic link at path is replaced,
  // never followed; the directory is synced. A crash at any moment leaves
  // the old or the new content. On failure the temporary file is removed
  // and path is unchanged, unless only the final directory sync failed
  // (path then holds text, which a crash may undo).
  // append true: appends text to the regular file at path, creating it with
  // mode 0644 (less the umask) when nothing is there. Anything else at path
  // (a symbolic link, a directory, a FIFO, a socket, a device) is refused
  // without being opened for writing, so the call never blocks on a FIFO
  // and never reaches a driver; an existing file is opened through
  // /proc/thread-self/fd, so without /proc only a new file is written. The
  // file and the directory are synced. Not atomic: a crash before it
  // returns leaves the old content followed by a prefix of text, possibly
  // none of it.
  // True only when every byte is written and synced.
  static bool WriteNewFile(const std::string& path, const std::string& text, bool append);

  // WriteNewFile, telling in outcome how it ended.
  static bool WriteNewFile(const std::string& path, const std::string& text, bool append,
                           WriteOutcome& outcome);

  // WriteNewFile that also says why a write fails: when problem is not null
  // it receives, on failure only (kNotWritten or kUnsynced), the step that
  // failed and the system's reason ("cannot open its directory: No such
  // file or directory"), never the content; the caller names path.
  static bool WriteNewFile(const std::string& path, const std::string& text, bool append,
                           WriteOutcome& outcome, std::string* problem);

  // A trial of WriteNewFile(path, text, false) that changes nothing: the
  // directory of path is opened, a temporary file is created beside path,
  // written with text and synced, then removed again, and the directory is
  // synced; path itself is only looked at (a directory there fails the
  // trial, as it would fail the rename). True when every step succeeded:
  // the directory exists, can be written and had room for text. False with
  // problem as for WriteNewFile. For a caller that must know at once whether
  // its later writes of path can succeed.
  static bool TryNewFile(const std::string& path, const std::string& text, std::string* problem);

  // Writes a file that holds a secret, owned by the effective user with
  // mode 0600 whatever the umask. The text goes to a new temporary file in
  // the same directory, created exclusively with no group or other bits (so
  // it is never readable by others, not even for an instant) and never
  // through a symbolic link; it is synced and then put at path:
  // replace false: linked in only when nothing is at path; an existing
  // entry, a dangling symbolic link included, is never overwritten and the
  // call answers false. Of concurrent writers exactly one succeeds.
  // replace true: renamed over whatever is at path; a symbolic link there is
  // replaced, never followed.
  // The directory is synced. True only when path holds exactly text and
  // every step, the directory sync included, succeeded. On failure the
  // temporary file is removed and path is unchanged, unless only the final
  // directory sync failed (path then holds text, which a crash may undo).
  // The caller wipes text after use.
  static bool WriteOwnerOnlyFile(const std::string& path, const std::string& text, bool replace);

  // WriteOwnerOnlyFile, telling in outcome how it ended.
  static bool WriteOwnerOnlyFile(const std::string& path, const std::string& text, bool replace,
                                 WriteOutcome& outcome);
};

class ZAQ_API CDirUtil {
 public:
  // True when path names a directory; symbolic links are followed. As
  // CFileUtil::IsFile, the type is taken from what the kernel holds.
  static bool IsDir(const std::string& path);

  // True when someone but root and the effective user may add a name to
  // the directory path (links followed): it is another user's, or its
  // group or others may write it; a sticky bit does not help (the rule
  // ReadRule::kAgentFile applies to a file's directory). Owner and mode
  // come from what the kernel holds (an O_PATH descriptor, a cached statx):
  // no file system is asked. On true, problem (when not null) gets a short
  // description ("is writable by group or others", "is owned by uid N,
  // neither root nor this user"). False when path names no directory that
  // can be looked at, problem untouched. Logs nothing.
  static bool OthersMayAddNames(const std::string& path, std::string* problem);
};

}  // namespace zaq

#endif  // ZAQ_FILE_UTIL_H_
