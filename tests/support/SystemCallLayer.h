// SPDX-License-Identifier: Apache-2.0
// A test layer under the operating-system calls of the libraries: while a
// SystemCallLayer is alive, every call that the utility library's wrappers
// make through their call table (in the variant the tests link,
// zaqUtil_posix_seam_obj; the calls are those of SystemCalls.def) reaches
// the layer first, which may fail it with an errno of its choice, observe
// it or answer it itself, and else runs the system's call.

#ifndef OVREL_TESTS_SUPPORT_SYSTEM_CALL_LAYER_H_
#define OVREL_TESTS_SUPPORT_SYSTEM_CALL_LAYER_H_

#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "Posix.h"

namespace ovrel::test {

// One kind per call of SystemCalls.def: kOpenAt, kFStat, ..., kGetNameInfo.
enum class CallKind {
#define ZAQ_SYSTEM_CALL(kind, name, result, parameters, arguments, fd, failure) k##kind,
#include "SystemCalls.def"
#undef ZAQ_SYSTEM_CALL
};

// The system's name of the call: "openat", "fsync", ...
const char* CallKindName(CallKind kind);

// Installs itself in the call table when built and puts the previous table
// back when destroyed; one layer at a time. Subclasses override Before to
// fail calls and the call functions to observe or answer them (calling the
// base to reach the system). Call only while no other thread uses the
// library.
class SystemCallLayer {
 public:
  SystemCallLayer();
  virtual ~SystemCallLayer();
  SystemCallLayer(const SystemCallLayer&) = delete;
  SystemCallLayer& operator=(const SystemCallLayer&) = delete;

  // The errno that the call of kind on fd (the directory descriptor for
  // the *at calls; -1 for a call that takes no descriptor) fails with
  // before it reaches the system, or 0 to let it run. A failed call answers
  // what the system's does on failure (-1, MAP_FAILED, nullptr; EAI_SYSTEM
  // for getnameinfo; nothing for freeifaddrs, which is then skipped).
  virtual int Before(CallKind kind, int fd);

  // One function per call of SystemCalls.def, named by its first column
  // (OpenAt, FStat, ..., GetNameInfo), with the system function's
  // parameters and result: by default, the call of the table that was in
  // place when the layer was built.
#define ZAQ_SYSTEM_CALL(kind, name, result, parameters, arguments, fd, failure) \
  virtual result kind parameters;
#include "SystemCalls.def"
#undef ZAQ_SYSTEM_CALL

 private:
  const zaq::posix::CSystemCalls m_system;
};

// Makes every fsync succeed at once without syncing: for checks that run
// many writes whose durability does not matter.
class SkipSyncLayer : public SystemCallLayer {
 public:
  int FSync(int) override { return 0; }
};

}  // namespace ovrel::test

#endif  // OVREL_TESTS_SUPPORT_SYSTEM_CALL_LAYER_H_
