// SPDX-License-Identifier: Apache-2.0
#include "live/ViewSupport.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <cstring>

#include "Posix.h"

namespace ovrel::detail {

namespace posix = zaq::posix;

std::string ErrorText(int error) {
  char buffer[128];
  // The GNU strerror_r: answers a static text or one written to buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

bool ReadBootId(char (&out)[kViewBootIdSize]) {
  posix::CFd fd;
  if (!posix::Open("/proc/sys/kernel/random/boot_id", O_RDONLY, 0, &fd).ok()) return false;
  char text[kViewBootIdSize] = {};
  size_t got = 0;
  if (!posix::PRead(fd.Get(), text, sizeof text - 1, 0, &got).ok() || got == 0) return false;
  if (text[got - 1] == '\n') text[--got] = '\0';
  if (got == 0 || std::memchr(text, '\0', got) != nullptr) return false;
  std::memcpy(out, text, sizeof out);
  return true;
}

bool ReadProcessStat(int procDirFd, CProcessStat* out) {
  posix::CFd fd;
  // "stat" fits the string's own storage: no allocation.
  if (!posix::OpenAt(procDirFd, "stat", O_RDONLY, 0, &fd).ok()) return false;
  char text[1024];
  size_t got = 0;
  if (!posix::PRead(fd.Get(), text, sizeof text - 1, 0, &got).ok() || got == 0) return false;
  text[got] = '\0';
  // "pid (comm) state ..."; comm may hold anything, ")" included, so the
  // fields start after the last ")".
  const char* const close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ') return false;
  const char* field = close + 2;
  out->m_cState = *field;
  // Field 3 is the state; step to field 22.
  for (int number = 3; number < 22; ++number) {
    field = std::strchr(field, ' ');
    if (field == nullptr) return false;
    ++field;
  }
  std::uint64_t value = 0;
  bool digits = false;
  for (; *field >= '0' && *field <= '9'; ++field, digits = true) {
    value = value * 10 + static_cast<std::uint64_t>(*field - '0');
  }
  if (!digits) return false;
  out->m_nStartTime = value;
  return true;
}

bool IsOnTmpfs(int fd, const std::string& what, std::string* reason) {
  struct statfs fs {};
  const posix::Result r = posix::FStatFs(fd, &fs);
  if (!r.ok()) {
    if (reason != nullptr)
      *reason = "cannot tell the file system of " + what + ": " + ErrorText(r.error);
    return false;
  }
  if (fs.f_type != TMPFS_MAGIC) {
    if (reason != nullptr) *reason = what + " is not on tmpfs";
    return false;
  }
  return true;
}

}  // namespace ovrel::detail
