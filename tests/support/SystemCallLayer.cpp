// SPDX-License-Identifier: Apache-2.0
#include "SystemCallLayer.h"

#include <cerrno>
#include <cstdlib>

namespace ovrel::test {
namespace {

SystemCallLayer* g_layer = nullptr;

// Each entry of the table asks the layer first; an errno from Before fails
// the call as the system would.
template <typename Result, typename Call>
Result Dispatch(CallKind kind, int fd, Call call) {
  const int error = g_layer->Before(kind, fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return call();
}

const zaq::posix::SystemCalls kLayered = {
    [](int dirFd, const char* name, int flags, mode_t mode) {
      return Dispatch<int>(CallKind::kOpenAt, dirFd,
                           [&] { return g_layer->OpenAt(dirFd, name, flags, mode); });
    },
    [](int fd, struct stat* out) {
      return Dispatch<int>(CallKind::kFStat, fd, [&] { return g_layer->FStat(fd, out); });
    },
    [](int fd, void* buffer, size_t size) {
      return Dispatch<ssize_t>(CallKind::kRead, fd,
                               [&] { return g_layer->Read(fd, buffer, size); });
    },
    [](int fd, const void* data, size_t size) {
      return Dispatch<ssize_t>(CallKind::kWrite, fd,
                               [&] { return g_layer->Write(fd, data, size); });
    },
    [](int fd) {
      return Dispatch<int>(CallKind::kFSync, fd, [&] { return g_layer->FSync(fd); });
    },
    [](int fd, mode_t mode) {
      return Dispatch<int>(CallKind::kFChmod, fd, [&] { return g_layer->FChmod(fd, mode); });
    },
    [](int fromDirFd, const char* from, int toDirFd, const char* to) {
      return Dispatch<int>(CallKind::kRenameAt, fromDirFd,
                           [&] { return g_layer->RenameAt(fromDirFd, from, toDirFd, to); });
    },
    [](int fromDirFd, const char* from, int toDirFd, const char* to, int flags) {
      return Dispatch<int>(CallKind::kLinkAt, fromDirFd, [&] {
        return g_layer->LinkAt(fromDirFd, from, toDirFd, to, flags);
      });
    },
    [](int dirFd, const char* name, int flags) {
      return Dispatch<int>(CallKind::kUnlinkAt, dirFd,
                           [&] { return g_layer->UnlinkAt(dirFd, name, flags); });
    },
    [](int fd) {
      return Dispatch<int>(CallKind::kClose, fd, [&] { return g_layer->Close(fd); });
    },
    [](int dirFd, const char* name, struct stat* out, int flags) {
      return Dispatch<int>(CallKind::kFStatAt, dirFd,
                           [&] { return g_layer->FStatAt(dirFd, name, out, flags); });
    },
    [](int fd, void* buffer, size_t size) {
      return Dispatch<ssize_t>(CallKind::kGetDents64, fd,
                               [&] { return g_layer->GetDents64(fd, buffer, size); });
    },
};

}  // namespace

const char* CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kOpenAt: return "openat";
    case CallKind::kFStat: return "fstat";
    case CallKind::kRead: return "read";
    case CallKind::kWrite: return "write";
    case CallKind::kFSync: return "fsync";
    case CallKind::kFChmod: return "fchmod";
    case CallKind::kRenameAt: return "renameat";
    case CallKind::kLinkAt: return "linkat";
    case CallKind::kUnlinkAt: return "unlinkat";
    case CallKind::kClose: return "close";
    case CallKind::kFStatAt: return "fstatat";
    case CallKind::kGetDents64: return "getdents64";
  }
  return "?";
}

SystemCallLayer::SystemCallLayer() : m_system(zaq::posix::g_systemCalls) {
  if (g_layer != nullptr) std::abort();  // one layer at a time
  g_layer = this;
  zaq::posix::g_systemCalls = kLayered;
}

SystemCallLayer::~SystemCallLayer() {
  zaq::posix::g_systemCalls = m_system;
  g_layer = nullptr;
}

int SystemCallLayer::Before(CallKind, int) { return 0; }

int SystemCallLayer::OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  return m_system.openat(dirFd, name, flags, mode);
}
int SystemCallLayer::FStat(int fd, struct stat* out) { return m_system.fstat(fd, out); }
ssize_t SystemCallLayer::Read(int fd, void* buffer, size_t size) {
  return m_system.read(fd, buffer, size);
}
ssize_t SystemCallLayer::Write(int fd, const void* data, size_t size) {
  return m_system.write(fd, data, size);
}
int SystemCallLayer::FSync(int fd) { return m_system.fsync(fd); }
int SystemCallLayer::FChmod(int fd, mode_t mode) { return m_system.fchmod(fd, mode); }
int SystemCallLayer::RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
  return m_system.renameat(fromDirFd, from, toDirFd, to);
}
int SystemCallLayer::LinkAt(int fromDirFd, const char* from, int toDirFd, const char* to,
                            int flags) {
  return m_system.linkat(fromDirFd, from, toDirFd, to, flags);
}
int SystemCallLayer::UnlinkAt(int dirFd, const char* name, int flags) {
  return m_system.unlinkat(dirFd, name, flags);
}
int SystemCallLayer::Close(int fd) { return m_system.close(fd); }
int SystemCallLayer::FStatAt(int dirFd, const char* name, struct stat* out, int flags) {
  return m_system.fstatat(dirFd, name, out, flags);
}
ssize_t SystemCallLayer::GetDents64(int fd, void* buffer, size_t size) {
  return m_system.getdents64(fd, buffer, size);
}

}  // namespace ovrel::test
