// SPDX-License-Identifier: Apache-2.0
// A test layer under the utility library's file-system calls: while a
// SystemCallLayer is alive, every call that the utility library's wrappers
// make through their call table (in the variant the tests link,
// zaqUtil_posix_seam_obj) reaches the layer first, which may fail it with
// an errno of its choice or observe it, and then runs the system's call.

#ifndef OVREL_TESTS_SUPPORT_SYSTEM_CALL_LAYER_H_
#define OVREL_TESTS_SUPPORT_SYSTEM_CALL_LAYER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "Posix.h"

namespace ovrel::test {

enum class CallKind {
  kOpenAt,
  kFStat,
  kRead,
  kWrite,
  kFSync,
  kFChmod,
  kRenameAt,
  kLinkAt,
  kUnlinkAt,
  kClose,
  kFStatAt,
  kGetDents64,
};

// "openat", "fsync", ...
const char* CallKindName(CallKind kind);

// Installs itself in the call table when built and puts the previous table
// back when destroyed; one layer at a time. Subclasses override Before to
// fail calls and the call functions to observe them (calling the base to
// reach the system). Call only while no other thread uses the library.
class SystemCallLayer {
 public:
  SystemCallLayer();
  virtual ~SystemCallLayer();
  SystemCallLayer(const SystemCallLayer&) = delete;
  SystemCallLayer& operator=(const SystemCallLayer&) = delete;

  // The errno that the call of kind on fd (the directory descriptor for
  // openat, renameat, linkat, unlinkat and fstatat) fails with before it reaches the
  // system, or 0 to let it run.
  virtual int Before(CallKind kind, int fd);

  virtual int OpenAt(int dirFd, const char* name, int flags, mode_t mode);
  virtual int FStat(int fd, struct stat* out);
  virtual ssize_t Read(int fd, void* buffer, size_t size);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int FSync(int fd);
  virtual int FChmod(int fd, mode_t mode);
  virtual int RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to);
  virtual int LinkAt(int fromDirFd, const char* from, int toDirFd, const char* to,
                     int flags);
  virtual int UnlinkAt(int dirFd, const char* name, int flags);
  virtual int Close(int fd);
  virtual int FStatAt(int dirFd, const char* name, struct stat* out, int flags);
  virtual ssize_t GetDents64(int fd, void* buffer, size_t size);

 private:
  const zaq::posix::SystemCalls m_system;
};

// Makes every fsync succeed at once without syncing: for checks that run
// many writes whose durability does not matter.
class SkipSyncLayer : public SystemCallLayer {
 public:
  int FSync(int) override { return 0; }
};

}  // namespace ovrel::test

#endif  // OVREL_TESTS_SUPPORT_SYSTEM_CALL_LAYER_H_
