// SPDX-License-Identifier: Apache-2.0
// What the publisher and the readers of the live view share besides its
// layout: the identity of a process (start time, boot id), the tmpfs check
// and error texts.

#ifndef OVREL_SRC_LIVE_VIEW_SUPPORT_H_
#define OVREL_SRC_LIVE_VIEW_SUPPORT_H_

#include <cstdint>
#include <string>

#include "live/SettingsViewFormat.h"

namespace ovrel::detail {

// The text of an errno value.
std::string ErrorText(int error);

// This boot's id (/proc/sys/kernel/random/boot_id without its newline),
// NUL-padded. False when it cannot be read.
bool ReadBootId(char (&out)[kViewBootIdSize]);

// What /proc/<pid>/stat says of a process.
struct CProcessStat {
  char m_cState;               // field 3: 'R', 'S', ..., 'Z' (zombie), 'X' (dead)
  std::uint64_t m_nStartTime;  // field 22: clock ticks after boot
};

// Reads and parses the file "stat" of the /proc directory procDirFd
// (a "/proc/<pid>" or "/proc/self" opened with O_DIRECTORY). False when it
// cannot be read (the process is gone) or does not parse. Allocates
// nothing.
bool ReadProcessStat(int procDirFd, CProcessStat* out);

// True when fd lies on tmpfs; false with a reason (when reason is not null)
// naming what otherwise.
bool IsOnTmpfs(int fd, const std::string& what, std::string* reason);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_LIVE_VIEW_SUPPORT_H_
