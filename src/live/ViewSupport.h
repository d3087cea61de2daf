// SPDX-License-Identifier: Apache-2.0
// What the publisher and the readers of the live view share besides its
// layout: the identity of a process (start time, boot id), whether the
// publisher of a view still runs, the tmpfs check and error texts.

#ifndef OVREL_SRC_LIVE_VIEW_SUPPORT_H_
#define OVREL_SRC_LIVE_VIEW_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "Posix.h"
#include "live/ProcessStat.h"
#include "live/SettingsViewFormat.h"

namespace ovrel::detail {

// The text of an errno value.
std::string ErrorText(int error);

// This boot's id (/proc/sys/kernel/random/boot_id without its newline),
// NUL-padded. False when it cannot be read.
bool ReadBootId(char (&out)[kViewBootIdSize]);

// Reads the file "stat" of the /proc directory procDirFd (a "/proc/<pid>"
// or "/proc/self" opened with O_DIRECTORY) and parses it with
// ParseProcessStat. On failure the error says why: ENOENT or ESRCH when the
// process is gone, EACCES or EPERM when /proc hides it from this process,
// EPROTO when the text does not parse. Allocates nothing.
zaq::posix::Result ReadProcessStat(int procDirFd, CProcessStat* out);

// Opens "/proc/<pid>" into procDir, so that it keeps naming that process
// whatever reuses the pid later. False when no process has the pid (when
// /proc does not show it, kill(pid, 0) says ESRCH). True with procDir not
// valid when /proc hides the process (hidepid) or cannot be opened:
// PublisherRuns then asks kill(pid, 0).
bool OpenProcessDir(std::int64_t pid, zaq::posix::CFd* procDir);

// The tree's lock file, "<run dir>/<tree>/settings.lock": mode 0600, of
// the publisher's effective user, held with flock(LOCK_EX) by the tree's
// publisher for its life. Only root and that user can open it, so no other
// user can take or hold it (the view, which every user may read, carries
// no lock that anyone decides by).
inline constexpr char kSettingsLockFileName[] = "settings.lock";

// Opens the tree's lock file read-only for a reader whose view is owned by
// viewOwner: out valid only when it is a regular file of viewOwner with
// one name, opened without following a link. Left not valid when this
// process may not open it (another user's reader) or it is none of that;
// PublisherRuns then decides by the process.
void OpenTreeLock(uid_t viewOwner, zaq::posix::CFd* out);

// The one decision whether the publisher of a view still runs; readers and
// successors ask it. False when any of these shows it gone:
//  - lockFd (the tree's lock file from OpenTreeLock, -1 for none): a
//    non-blocking shared flock on it succeeds only when no publisher holds
//    the tree (it exited, or replaced itself with execve and its
//    close-on-exec descriptor dropped the lock); released at once. A held
//    lock may be a successor's: a successor marks the view it replaces
//    stopped, and the process check below still applies;
//  - procDirFd (from OpenProcessDir, -1 for none): the start time differs,
//    or no thread of the process runs (a leader that ended with
//    pthread_exit is a zombie while its other threads run: only a zombie
//    with no other thread is gone);
//  - without procDirFd, or when /proc hides the process since: kill(pid, 0)
//    fails with ESRCH (EPERM means a process this one may not signal).
// Any thread; allocates nothing.
bool PublisherRuns(std::int64_t pid, std::uint64_t startTime, int procDirFd, int lockFd);

// True when fd lies on tmpfs; false with a reason (when reason is not null)
// naming what otherwise.
bool IsOnTmpfs(int fd, const std::string& what, std::string* reason);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_LIVE_VIEW_SUPPORT_H_
