// SPDX-License-Identifier: Apache-2.0
// Every persistent write with each error its calls can return, injected at
// each call in turn: the write reports false, the old file stays whole, no
// temporary file is left, the next write succeeds; after a failed fsync the
// data counts as lost (no second fsync of that descriptor, no placement).

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "PersistentWrites.h"
#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

struct LoggedCall {
  CallKind kind;
  int fd;         // the descriptor passed; for openat, the one it answered
  int error;      // the error injected, 0 when the call ran
  int flags = 0;  // openat's flags
};

// Logs every call and fails call number failAt with error; fsync succeeds
// without syncing (durability is not what these cases look at).
class FaultLayer : public SystemCallLayer {
 public:
  FaultLayer(size_t failAt, int error) : m_failAt(failAt), m_error(error) {}

  const std::vector<LoggedCall>& calls() const { return m_calls; }

  int Before(CallKind kind, int fd) override {
    const int error = m_calls.size() == m_failAt ? m_error : 0;
    m_calls.push_back({kind, fd, error});
    return error;
  }
  int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
    const int fd = SystemCallLayer::OpenAt(dirFd, name, flags, mode);
    m_calls.back().fd = fd;
    m_calls.back().flags = flags;
    return fd;
  }
  int FSync(int) override { return 0; }

 private:
  const size_t m_failAt;
  const int m_error;
  std::vector<LoggedCall> m_calls;
};

constexpr size_t kNoFault = std::numeric_limits<size_t>::max();

// The errors that each kind of call can return on a local or network file
// system, and that a write must survive.
const std::map<CallKind, std::vector<int>>& ErrorsOf() {
  static const std::map<CallKind, std::vector<int>> errors = {
      {CallKind::kOpenAt, {ENOENT, EACCES, ENOSPC, EDQUOT, EROFS, EMFILE}},
      {CallKind::kFStat, {EIO}},
      {CallKind::kRead, {EIO}},
      {CallKind::kWrite, {EIO, ENOSPC, EDQUOT, EFBIG}},
      {CallKind::kFSync, {EIO, ENOSPC, EDQUOT, EINTR}},
      {CallKind::kFChmod, {EPERM, EROFS}},
      {CallKind::kRenameAt, {EROFS, EIO, ENOSPC, EDQUOT}},
      {CallKind::kLinkAt, {EROFS, EIO, ENOSPC, EDQUOT, EMLINK}},
      {CallKind::kUnlinkAt, {EIO, EROFS}},
      {CallKind::kClose, {EIO}},
      {CallKind::kFStatAt, {EIO, ENOENT}},
      {CallKind::kGetDents64, {EIO, ENOENT}},
      {CallKind::kKill, {EPERM}},
      {CallKind::kGetRandom, {EAGAIN, ENOSYS}},
      {CallKind::kGetPid, {}},  // cannot fail
  };
  return errors;
}

// True when call number at closes a descriptor that an O_PATH open
// answered: such a descriptor holds no data, so its close cannot matter.
bool ClosesAPathDescriptor(const std::vector<LoggedCall>& calls, size_t at) {
  if (calls[at].kind != CallKind::kClose) return false;
  for (size_t i = at; i-- > 0;) {
    if (calls[i].kind == CallKind::kOpenAt && calls[i].fd == calls[at].fd) {
      return (calls[i].flags & O_PATH) != 0;
    }
  }
  return false;
}

bool IsPlacement(CallKind kind) { return kind == CallKind::kRenameAt || kind == CallKind::kLinkAt; }

// Temporary files of write in its directory, but the one that start left.
std::vector<std::string> NewTemporaries(const PersistentWrite& write) {
  std::vector<std::string> found = TemporariesOf(write);
  found.erase(std::remove_if(found.begin(), found.end(),
                             [](const std::string& entry) {
                               return entry.find(kStaleTemporarySuffix) != std::string::npos;
                             }),
              found.end());
  return found;
}

class WriteFaultTest : public PersistentWriteTest {
 protected:
  Start StartOf(const PersistentWrite& write) const {
    if (write.createOnly) return Start::kNoFile;
    return write.append ? Start::kOldFile : Start::kStaleTemporary;
  }

  // Runs write with the fault; answers whether it reported success.
  bool RunWithFault(const PersistentWrite& write, size_t failAt, int error,
                    std::vector<LoggedCall>* calls) {
    {
      SkipSyncLayer noSync;
      PrepareStart(write, StartOf(write), m_deadPid, m_linkTarget);
    }
    FaultLayer layer(failAt, error);
    const bool ok = write.write(write.newValue.written);
    *calls = layer.calls();
    return ok;
  }

  // Checks one faulted run; empty when all is well, else what is wrong.
  std::string Check(const PersistentWrite& write, const std::optional<std::string>& oldRead,
                    const std::vector<LoggedCall>& calls, size_t failAt, bool ok) {
    const LoggedCall& failed = calls[failAt];
    const int dirFd = calls.front().fd;  // the first call opens the directory
    size_t placed = kNoFault;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (IsPlacement(calls[i].kind) && calls[i].error == 0) {
        placed = i;
        break;
      }
    }
    const bool failedAfterPlacement = placed != kNoFault && placed < failAt;
    const std::optional<std::string> got = write.read();
    // Only the search for leftovers and their removal (the directory's
    // read, the look at their age and writer), the random part of the
    // temporary name (a fallback stands in), the closing of the directory
    // and of an O_PATH descriptor may fail without failing the write.
    const bool harmless = failed.kind == CallKind::kUnlinkAt || failed.kind == CallKind::kFStatAt ||
                          failed.kind == CallKind::kGetDents64 || failed.kind == CallKind::kKill ||
                          failed.kind == CallKind::kGetRandom ||
                          (failed.kind == CallKind::kClose && failed.fd == dirFd) ||
                          ClosesAPathDescriptor(calls, failAt);
    if (ok && !harmless) return "the write reported success";
    if (write.append) {
      if (!AppendStateAcceptable(oldRead, write.newValue.written, got, ok)) {
        return "the file reads " + got.value_or("<nothing>").substr(0, 40);
      }
    } else if (ok || failedAfterPlacement) {
      // Past the placement the new file is in place; only the directory's
      // sync (or a harmless call) can still fail.
      if (got != write.newValue.read) return "the new file is not whole after the placement";
    } else if (got != oldRead) {
      return "the old file is not whole";
    }
    if (!NewTemporaries(write).empty() && failed.kind != CallKind::kUnlinkAt) {
      return "a temporary file is left: " + NewTemporaries(write).front();
    }
    for (size_t i = failAt + 1; i < calls.size(); ++i) {
      if (!failedAfterPlacement && !ok && IsPlacement(calls[i].kind)) {
        return "the temporary file is placed after the failure";
      }
      if (failed.kind == CallKind::kFSync && calls[i].kind == CallKind::kClose &&
          calls[i].fd == failed.fd) {
        break;
      }
      if (failed.kind == CallKind::kFSync && calls[i].kind == CallKind::kFSync &&
          calls[i].fd == failed.fd) {
        return "the failed fsync is tried again on the same descriptor";
      }
    }
    SkipSyncLayer noSync;
    if (!write.laterWrite(write.laterValue.written)) return "the next write fails";
    const std::optional<std::string> later = write.read();
    if (write.append ? !later || later->size() < write.laterValue.written.size()
                     : later != write.laterValue.read) {
      return "the next write does not take effect";
    }
    if (!write.append && !TemporariesOf(write).empty() && failed.kind != CallKind::kUnlinkAt) {
      return "the next write leaves " + TemporariesOf(write).front();
    }
    return std::string();
  }
};

TEST_F(WriteFaultTest, EveryErrorAtEveryCallFailsCleanly) {
  for (const PersistentWrite& write : Writes()) {
    SCOPED_TRACE(write.label);
    std::vector<LoggedCall> clean;
    ASSERT_TRUE(RunWithFault(write, kNoFault, 0, &clean));
    ASSERT_FALSE(clean.empty());
    {
      SkipSyncLayer noSync;
      PrepareStart(write, StartOf(write), m_deadPid, m_linkTarget);
    }
    const std::optional<std::string> oldRead = write.read();
    size_t cases = 0;
    for (size_t failAt = 0; failAt < clean.size(); ++failAt) {
      for (const int error : ErrorsOf().at(clean[failAt].kind)) {
        std::vector<LoggedCall> calls;
        const bool ok = RunWithFault(write, failAt, error, &calls);
        ASSERT_GT(calls.size(), failAt) << "the calls differ from the clean run";
        const std::string problem = Check(write, oldRead, calls, failAt, ok);
        EXPECT_EQ(problem, "") << CallKindName(clean[failAt].kind) << " (call " << failAt + 1
                               << " of " << clean.size() << ") failing with "
                               << std::strerror(error);
        ++cases;
      }
    }
    EXPECT_GT(cases, clean.size());
  }
}

}  // namespace
}  // namespace ovrel::test
