// SPDX-License-Identifier: Apache-2.0
// Which of the store's locks each operation takes, and in which mode. The
// lock calls of this test binary are interposed (pthread's mutex calls and
// the read-write lock's of the shared libzaqUtil): each call on a lock
// inside the store under test is recorded, then passed to the real function.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <string>

#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace {

struct LockCall {
  const char* kind;  // "shared", "exclusive", "mutex" or "unlock"
  const void* lock;
};

// The lock calls one thread makes on locks inside [begin, end). Fixed size:
// the interposed functions must not allocate.
struct LockCalls {
  const char* begin = nullptr;
  const char* end = nullptr;
  LockCall calls[8] = {};
  int count = 0;
};

thread_local LockCalls* t_recording = nullptr;

void Record(const char* kind, const void* lock) {
  LockCalls* const r = t_recording;
  const char* const at = static_cast<const char*>(lock);
  if (r != nullptr && at >= r->begin && at < r->end && r->count < 8) {
    r->calls[r->count++] = {kind, lock};
  }
}

// Records the call, then makes it with the next definition of name after
// this binary's (libc's), looked up once. No function-local static: its
// guard could itself take a mutex.
template <typename Lock>
int Forward(std::atomic<int (*)(Lock*)>& next, const char* name, const char* kind, Lock* lock) {
  Record(kind, lock);
  int (*fn)(Lock*) = next.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<int (*)(Lock*)>(dlsym(RTLD_NEXT, name));
    next.store(fn, std::memory_order_release);
  }
  return fn(lock);
}

// The read-write lock's member functions, called as functions of this.
using RwCall = void (*)(zaq::CReadWriteLockUtil*);

void ForwardRw(std::atomic<RwCall>& next, const char* symbol, const char* kind,
               zaq::CReadWriteLockUtil* lock) {
  Record(kind, lock);
  RwCall fn = next.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<RwCall>(dlsym(RTLD_NEXT, symbol));
    next.store(fn, std::memory_order_release);
  }
  fn(lock);
}

// The shared side with its hold carried from the lock to the release.
using RwHoldCall = unsigned (*)(zaq::CReadWriteLockUtil*);
using RwReleaseCall = void (*)(zaq::CReadWriteLockUtil*, unsigned);

template <typename Call>
Call NextDefinition(std::atomic<Call>& next, const char* symbol) {
  Call fn = next.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Call>(dlsym(RTLD_NEXT, symbol));
    next.store(fn, std::memory_order_release);
  }
  return fn;
}

std::atomic<RwHoldCall> g_readLockHold{nullptr};
std::atomic<RwReleaseCall> g_readUnlockHold{nullptr};
std::atomic<RwCall> g_readLock{nullptr};
std::atomic<RwCall> g_readUnlock{nullptr};
std::atomic<RwCall> g_writeLock{nullptr};
std::atomic<RwCall> g_writeUnlock{nullptr};
std::atomic<int (*)(pthread_mutex_t*)> g_lock{nullptr};
std::atomic<int (*)(pthread_mutex_t*)> g_unlock{nullptr};

}  // namespace

void zaq::CReadWriteLockUtil::ReadLock() {
  ForwardRw(g_readLock, "_ZN3zaq18CReadWriteLockUtil8ReadLockEv", "shared", this);
}
void zaq::CReadWriteLockUtil::ReadUnlock() {
  ForwardRw(g_readUnlock, "_ZN3zaq18CReadWriteLockUtil10ReadUnlockEv", "unlock", this);
}
unsigned zaq::CReadWriteLockUtil::ReadLockHold() {
  Record("shared", this);
  return NextDefinition(g_readLockHold, "_ZN3zaq18CReadWriteLockUtil12ReadLockHoldEv")(this);
}
void zaq::CReadWriteLockUtil::ReadUnlock(unsigned hold) {
  Record("unlock", this);
  NextDefinition(g_readUnlockHold, "_ZN3zaq18CReadWriteLockUtil10ReadUnlockEj")(this, hold);
}
void zaq::CReadWriteLockUtil::WriteLock() {
  ForwardRw(g_writeLock, "_ZN3zaq18CReadWriteLockUtil9WriteLockEv", "exclusive", this);
}
void zaq::CReadWriteLockUtil::WriteUnlock() {
  ForwardRw(g_writeUnlock, "_ZN3zaq18CReadWriteLockUtil11WriteUnlockEv", "unlock", this);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* lock) noexcept {
  return Forward(g_lock, "pthread_mutex_lock", "mutex", lock);
}
extern "C" int pthread_mutex_unlock(pthread_mutex_t* lock) noexcept {
  return Forward(g_unlock, "pthread_mutex_unlock", "unlock", lock);
}

namespace {

// Records the lock calls of the current thread on locks inside the object
// at [object, object + size) while alive.
class RecordLocks {
 public:
  RecordLocks(const void* object, size_t size) {
    m_calls.begin = static_cast<const char*>(object);
    m_calls.end = m_calls.begin + size;
    t_recording = &m_calls;
  }
  ~RecordLocks() { t_recording = nullptr; }
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // "<kind> <lock>" per call, each lock named by the order in which this
  // test first met it ("lock1", "lock2", ...) through names.
  std::string Describe(std::map<const void*, std::string>& names) const {
    std::string text;
    for (int i = 0; i < m_calls.count; ++i) {
      const LockCall& call = m_calls.calls[i];
      auto found = names.find(call.lock);
      if (found == names.end()) {
        found = names.emplace(call.lock, "lock" + std::to_string(names.size() + 1)).first;
      }
      text += (text.empty() ? "" : ", ") + std::string(call.kind) + " " + found->second;
    }
    return text;
  }

 private:
  LockCalls m_calls;
};

TEST(StoreLockTest, ConstructionAndDestructionTakeNoLock) {
  ovrel::test::ScratchTree tree;
  alignas(CConfigPrivate) unsigned char storage[sizeof(CConfigPrivate)];
  std::map<const void*, std::string> names;
  RecordLocks record(storage, sizeof storage);
  CConfigPrivate* store = new (storage) CConfigPrivate;
  store->~CConfigPrivate();
  EXPECT_EQ(record.Describe(names), "");
}

enum class Lock { kNone, kShared, kExclusive, kMutex };

struct LockCase {
  const char* operation;
  std::function<void(CConfigPrivate&)> call;
  Lock lock;
};

// The first rows fix the names: lock1 is the read-write lock the registers
// share, lock2 the mutex shared with the machine UUID.
const LockCase kLockCases[] = {
    {"SelfGuardDriverMode", [](CConfigPrivate& s) { s.SelfGuardDriverMode(); }, Lock::kShared},
    {"GetMachineUuid",
     [](CConfigPrivate& s) {
       std::string u;
       s.GetMachineUuid(u);
     },
     Lock::kMutex},
    {"SetSelfGuardDriverMode", [](CConfigPrivate& s) { s.SetSelfGuardDriverMode(false); },
     Lock::kExclusive},
    {"SetSelfGuardDriverState", [](CConfigPrivate& s) { s.SetSelfGuardDriverState(true); },
     Lock::kExclusive},
    {"SelfGuardDriverIsEnable", [](CConfigPrivate& s) { s.SelfGuardDriverIsEnable(); },
     Lock::kShared},
    {"SetSelfGuardVersion", [](CConfigPrivate& s) { s.SetSelfGuardVersion("V"); },
     Lock::kExclusive},
    {"SetSelfGuardConfig", [](CConfigPrivate& s) { s.SetSelfGuardConfig("A", "B"); },
     Lock::kExclusive},
    {"GetSelfGuardInfo",
     [](CConfigPrivate& s) {
       std::string v, a, b;
       s.GetSelfGuardInfo(v, a, b);
     },
     Lock::kShared},
    {"SetRtapRuleConfigMd5", [](CConfigPrivate& s) { s.SetRtapRuleConfigMd5("R"); },
     Lock::kExclusive},
    {"GetRtapRuleConfigMd5",
     [](CConfigPrivate& s) {
       std::string m;
       s.GetRtapRuleConfigMd5(m);
     },
     Lock::kExclusive},
    {"SetRtapConfigMd5", [](CConfigPrivate& s) { s.SetRtapConfigMd5("M"); }, Lock::kExclusive},
    {"GetRtapConfigMd5",
     [](CConfigPrivate& s) {
       std::string m;
       s.GetRtapConfigMd5(m);
     },
     Lock::kExclusive},
    {"SetRtapAgentName", [](CConfigPrivate& s) { s.SetRtapAgentName("N"); }, Lock::kExclusive},
    {"GetRtapAgentName", [](CConfigPrivate& s) { s.GetRtapAgentName(); }, Lock::kShared},
    {"SetPythonLoaderVersion", [](CConfigPrivate& s) { s.SetPythonLoaderVersion("L"); },
     Lock::kExclusive},
    {"GetPythonLoaderVersion", [](CConfigPrivate& s) { s.GetPythonLoaderVersion(); },
     Lock::kShared},
    {"SetCurrentTcpSessionPort", [](CConfigPrivate& s) { s.SetCurrentTcpSessionPort(1); },
     Lock::kMutex},
    {"GetCurrentTcpSessionPort", [](CConfigPrivate& s) { s.GetCurrentTcpSessionPort(); },
     Lock::kMutex},
    // The facts fixed at construction and the update locations take none.
    {"GetClientVersion",
     [](CConfigPrivate& s) {
       std::string o;
       s.GetClientVersion(o);
     },
     Lock::kNone},
    {"GetBuildUnixTime",
     [](CConfigPrivate& s) {
       std::string o;
       s.GetBuildUnixTime(o);
     },
     Lock::kNone},
    {"GetBuildGitCommit",
     [](CConfigPrivate& s) {
       std::string o;
       s.GetBuildGitCommit(o);
     },
     Lock::kNone},
    {"GetSysInfo",
     [](CConfigPrivate& s) {
       std::string o;
       s.GetSysInfo(o);
     },
     Lock::kNone},
    {"GetMachineName",
     [](CConfigPrivate& s) {
       std::string o;
       s.GetMachineName(o);
     },
     Lock::kNone},
    {"GetMonitorName",
     [](CConfigPrivate& s) {
       std::string o;
       s.GetMonitorName(o);
     },
     Lock::kNone},
    {"GetUpdateName",
     [](CConfigPrivate& s) {
       std::string o;
       s.GetUpdateName(o);
     },
     Lock::kNone},
    {"GetUpdateFilePath",
     [](CConfigPrivate& s) {
       std::string o;
       s.GetUpdateFilePath(o);
     },
     Lock::kNone},
    {"GetUpdateVersion",
     [](CConfigPrivate& s) {
       std::string o;
       s.GetUpdateVersion(o);
     },
     Lock::kNone},
};

std::string Expected(Lock lock) {
  switch (lock) {
    case Lock::kNone:
      return "";
    case Lock::kShared:
      return "shared lock1, unlock lock1";
    case Lock::kExclusive:
      return "exclusive lock1, unlock lock1";
    case Lock::kMutex:
      return "mutex lock2, unlock lock2";
  }
  return "?";
}

TEST(StoreLockTest, EachOperationTakesOneLockInTheModeItsContractNames) {
  ovrel::test::ScratchTree tree;
  ovrel::test::WriteFile(tree.UpdateDir() + "/cur_version.txt", "13.11.2.0\n");
  CConfigPrivate store;
  std::map<const void*, std::string> names;
  for (const LockCase& row : kLockCases) {
    SCOPED_TRACE(row.operation);
    RecordLocks record(&store, sizeof store);
    row.call(store);
    EXPECT_EQ(record.Describe(names), Expected(row.lock));
  }
}

}  // namespace
