// SPDX-License-Identifier: Apache-2.0
// The configuration facade against raw baselines: the register getters, a
// writer beside reading threads, the identity IP, the local addresses, the
// machine UUID, and building the facade.
//
// Every baseline that stands for a function is a non-inlined function of
// this binary (noipa: neither inlined nor specialised by the optimiser), so
// that it pays a call as the library's operations do.

#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "Config.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/LogMessage.h"

namespace {

// Times the operations of CConfig and, for most of them, a hand-written counterpart that does
// comparable work without the library. The library side runs on one shared fixture, built on first
// use from a scratch install tree, while the baselines keep their own registers holding the same
// texts. Most functions fetch their objects and reserve their strings before the timing loop, so
// that set-up stays out of the figures and the allocation counts. The benchmarks are registered
// during static initialisation, the scaling rows from a table and the others by macros at the end.
constexpr char kUuidKey[] = "A1B2C3D4-E5F6-0718-293A-4B5C6D7E";
constexpr char kMachineUuid[] = "5f0c2a64-8d1e-4b7a-9c3f-2e6d8a1b4c70";
constexpr char kIdentityIp[] = "10.20.30.40";
constexpr char kClientVersionFile[] =
    "client_version=ovrel_13_11\nbuild_unix_time=1700000000\n"
    "build_git_commit=3f2a9c1d7e5b\n";

// Register values longer than the small-string buffer, so that every copy
// moves heap bytes, as real digests and configuration texts do.
const std::string& AgentName() {
  // The string is allocated once and never deleted, so it stays valid while static objects such as
  // the fixture are destroyed at exit. The first call allocates, which is why it belongs outside a
  // counted loop.
  static const std::string* const text = new std::string("ovrel-rtap-agent-primary");
  return *text;
}
const std::string& SelfGuardVersion() {
  static const std::string* const text = new std::string("3.12.0.1045-selfguard");
  return *text;
}
const std::string& SelfGuardConfig(int which) {
  // The two texts have different lengths, 64 and 96, so swapping them changes both registers. The
  // index must be 0 or 1; it is not checked.
  static const std::string* const texts =
      new std::string[2]{std::string(64, 'a'), std::string(96, 'b')};
  return texts[which];
}
const std::string& Md5() {
  static const std::string* const text = new std::string("0cc175b9c0f1b6a831c399e269772661");
  return *text;
}

// The sealed UUID file as its writer makes it: Base64 of AES-256-GCM of
// "<uuid>##<number>" under the key of "ui_ud.key".
void WriteUuidFiles(const ovrel::test::ScratchTree& tree) {
  std::string sealed;
  // The plain text is 36 characters of UUID plus "##1", 39 bytes. With a 12-byte nonce and a
  // 16-byte tag, the layout RawDecrypt takes apart, that makes 67 sealed bytes.
  if (!zaq::CAlgorithmUtil::xxAesEncrypt(kUuidKey, std::string(kMachineUuid) + "##1", sealed)) {
    std::abort();
  }
  ovrel::bench::WriteFileOrDie(tree.GlobalCfgDir() + "/ui_ud",
                               zaq::CAlgorithmUtil::toBase64(sealed));
  // The newline is not part of the key: RawLoadMachineUuid removes one trailing newline before it
  // decrypts, which leaves the 32 bytes that AES-256 needs.
  ovrel::bench::WriteFileOrDie(tree.GlobalCfgDir() + "/ui_ud.key", std::string(kUuidKey) + "\n",
                               0600);
}

// The install tree and the host's one facade, with every register set, the
// identity IP cached and the UUID loaded. Built on first use, destroyed at
// exit.
struct Fixture {
  // The files must exist before the facade is built and before the UUID is loaded from them. The
  // log guard is local to the constructor, so the default sink and level are back once the fixture
  // stands.
  Fixture() {
    ovrel::bench::WriteFileOrDie(tree.ConfDir() + "/clientver_config", kClientVersionFile);
    ovrel::bench::WriteFileOrDie(tree.ConfDir() + "/info_cache.json",
                                 "{\"do_execve_symbol\" : \"__x64_sys_execve\"}\n");
    WriteUuidFiles(tree);
    const ovrel::bench::DiscardLogs logs(zaq::ZAQ_LOG_INFO);
    config = std::make_unique<CConfig>();
    config->SetRtapAgentName(AgentName());
    config->SetRtapConfigMd5(Md5());
    config->SetSelfGuardVersion(SelfGuardVersion());
    config->SetSelfGuardConfig(SelfGuardConfig(0), SelfGuardConfig(1));
    config->SetIdentityIp(kIdentityIp);
    config->LoadMachineUuidFromFile();
  }

  // Declared before config, so it is constructed first and destroyed last: the facade never
  // outlives the tree it was built on.
  ovrel::test::ScratchTree tree;
  std::unique_ptr<CConfig> config;
};

Fixture& Shared() {
  // Initialisation of a local static is thread-safe in C++, so when several benchmark threads
  // arrive together, one builds the fixture and the others wait for it.
  static Fixture fixture;
  return fixture;
}

CConfig& Config() { return *Shared().config; }

// Strings with room for the largest value, so that assigning into them
// needs no allocation.
std::string WithCapacity() {
  std::string text;
  // 128 exceeds the longest register value, the 96-character configuration text. The capacity
  // survives the return because the string is moved or constructed in place, not copied.
  text.reserve(128);
  return text;
}

// --- Runtime registers ------------------------------------------------------

struct RawRegisters {
  std::shared_mutex lock;
  std::string agentName;         // guarded by lock
  std::string selfGuardVersion;  // guarded by lock
  std::string selfGuardConfig1;  // guarded by lock
  std::string selfGuardConfig2;  // guarded by lock
};

RawRegisters& Raw() {
  // The lambda fills the registers before the static pointer is set, so no caller sees them half
  // filled and the set-up needs no lock.
  static RawRegisters* const registers = [] {
    auto* raw = new RawRegisters();
    raw->agentName = AgentName();
    raw->selfGuardVersion = SelfGuardVersion();
    raw->selfGuardConfig1 = SelfGuardConfig(0);
    raw->selfGuardConfig2 = SelfGuardConfig(1);
    return raw;
  }();
  return *registers;
}

// The result is copied while the shared lock is still held, because the guard is destroyed after
// the return value is made. The 24-character name does not fit libstdc++'s 15-character inline
// buffer, so each call allocates.
__attribute__((noipa)) std::string RawGetRtapAgentName(RawRegisters& raw) {
  std::shared_lock<std::shared_mutex> guard(raw.lock);
  return raw.agentName;
}

// One lock covers the three copies, so they belong to the same state. Assigning into strings that
// already have the capacity reuses their buffers, unlike the getter above, which returns a new
// string.
__attribute__((noipa)) void RawGetSelfGuardInfo(RawRegisters& raw, std::string& version,
                                                std::string& config1, std::string& config2) {
  std::shared_lock<std::shared_mutex> guard(raw.lock);
  version = raw.selfGuardVersion;
  config1 = raw.selfGuardConfig1;
  config2 = raw.selfGuardConfig2;
}

void GetRtapAgentNameLibrary(benchmark::State& state) {
  CConfig& config = Config();
  // Built after Config() and just before the loop, so that the allocations of a first fixture
  // build are not charged to the getter.
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.GetRtapAgentName());
  }
  allocs.Finish();
}

void GetRtapAgentNameBaseline(benchmark::State& state) {
  RawRegisters& raw = Raw();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(RawGetRtapAgentName(raw));
  }
  allocs.Finish();
}

void GetSelfGuardInfoLibrary(benchmark::State& state) {
  CConfig& config = Config();
  std::string version = WithCapacity(), config1 = WithCapacity(), config2 = WithCapacity();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    config.GetSelfGuardInfo(version, config1, config2);
    benchmark::DoNotOptimize(version.data());
  }
  allocs.Finish();
}

void GetSelfGuardInfoBaseline(benchmark::State& state) {
  RawRegisters& raw = Raw();
  std::string version = WithCapacity(), config1 = WithCapacity(), config2 = WithCapacity();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    RawGetSelfGuardInfo(raw, version, config1, config2);
    benchmark::DoNotOptimize(version.data());
  }
  allocs.Finish();
}

// The other string getters, for their allocation count.
template <bool (CConfig::*Getter)(std::string&)>
void StringGetterLibrary(benchmark::State& state) {
  CConfig& config = Config();
  std::string out = WithCapacity();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    // The parentheses around config.*Getter are required, since a call binds more tightly than the
    // member-pointer operator. Getter is a template argument, so the target is fixed at compile
    // time and no function pointer is loaded in the loop.
    benchmark::DoNotOptimize((config.*Getter)(out));
  }
  allocs.Finish();
}

// --- Readers on 1 to 15 threads ---------------------------------------------
//
// Each getter three ways: through the library, as an unguarded copy of the
// same fields (what the read costs without any lock), and behind a
// std::shared_mutex. The scaling table divides the aggregate throughput at
// n threads by that at one thread.

struct ScalingRegisters {
  // Filled by its member initialisers and not written afterwards. The unguarded readers depend on
  // that: a writer added here would turn their reads into data races.
  std::shared_mutex lock;
  bool driverState = true;                            // guarded by lock
  std::string agentName = AgentName();                // guarded by lock
  std::string selfGuardVersion = SelfGuardVersion();  // guarded by lock
  std::string selfGuardConfig1 = SelfGuardConfig(0);  // guarded by lock
  std::string selfGuardConfig2 = SelfGuardConfig(1);  // guarded by lock
};

ScalingRegisters& Scaling() {
  static ScalingRegisters* const registers = new ScalingRegisters();
  return *registers;
}

// Selects how one scaling row reads the registers; it is passed to the benchmark function as an
// extra argument at registration.
enum class Guard { kLibrary, kUnguarded, kSharedMutex };

__attribute__((noipa)) bool UnguardedDriverIsEnable(const ScalingRegisters& raw) {
  return raw.driverState;
}

__attribute__((noipa)) bool SharedMutexDriverIsEnable(ScalingRegisters& raw) {
  std::shared_lock<std::shared_mutex> guard(raw.lock);
  return raw.driverState;
}

__attribute__((noipa)) std::string UnguardedAgentName(const ScalingRegisters& raw) {
  return raw.agentName;
}

__attribute__((noipa)) void UnguardedSelfGuardInfo(const ScalingRegisters& raw,
                                                   std::string& version, std::string& config1,
                                                   std::string& config2) {
  version = raw.selfGuardVersion;
  config1 = raw.selfGuardConfig1;
  config2 = raw.selfGuardConfig2;
}

__attribute__((noipa)) void SharedMutexSelfGuardInfo(ScalingRegisters& raw, std::string& version,
                                                     std::string& config1, std::string& config2) {
  std::shared_lock<std::shared_mutex> guard(raw.lock);
  // Reuses the unguarded copy, so the two rows copy in the same way and differ by the lock and one
  // extra call.
  UnguardedSelfGuardInfo(raw, version, config1, config2);
}

void ScalingDriverIsEnable(benchmark::State& state, Guard guard) {
  CConfig& config = Config();
  // Gives the library the same value as the raw registers. Each thread sets it before its loop,
  // and the threads start timing together, so these writes do not fall into the measured reads.
  config.SetSelfGuardDriverState(true);
  ScalingRegisters& raw = Scaling();
  for (auto _ : state) {
    // The choice is made inside the loop for the three variants alike, so its small cost is part
    // of every row.
    switch (guard) {
      case Guard::kLibrary:
        benchmark::DoNotOptimize(config.SelfGuardDriverIsEnable());
        break;
      case Guard::kUnguarded:
        benchmark::DoNotOptimize(UnguardedDriverIsEnable(raw));
        break;
      case Guard::kSharedMutex:
        benchmark::DoNotOptimize(SharedMutexDriverIsEnable(raw));
        break;
    }
  }
}

void ScalingAgentName(benchmark::State& state, Guard guard) {
  CConfig& config = Config();
  ScalingRegisters& raw = Scaling();
  for (auto _ : state) {
    switch (guard) {
      case Guard::kLibrary:
        benchmark::DoNotOptimize(config.GetRtapAgentName());
        break;
      case Guard::kUnguarded:
        benchmark::DoNotOptimize(UnguardedAgentName(raw));
        break;
      case Guard::kSharedMutex:
        // Reads Raw() and not Scaling(), because the function takes that type; the name stored
        // there is the same text, so the copy costs the same.
        benchmark::DoNotOptimize(RawGetRtapAgentName(Raw()));
        break;
    }
  }
}

void ScalingSelfGuardInfo(benchmark::State& state, Guard guard) {
  CConfig& config = Config();
  ScalingRegisters& raw = Scaling();
  // Local to each thread, so the readers share the registers and their lock but not the
  // destination buffers.
  std::string version = WithCapacity(), config1 = WithCapacity(), config2 = WithCapacity();
  for (auto _ : state) {
    switch (guard) {
      case Guard::kLibrary:
        config.GetSelfGuardInfo(version, config1, config2);
        break;
      case Guard::kUnguarded:
        UnguardedSelfGuardInfo(raw, version, config1, config2);
        break;
      case Guard::kSharedMutex:
        SharedMutexSelfGuardInfo(raw, version, config1, config2);
        break;
    }
    benchmark::DoNotOptimize(version.data());
  }
}

// The same registers behind the lock kind the library uses, a writer-
// preferring pthread read-write lock, taken directly: what a writer's
// latency is on this machine without the library.
struct RawWriterPreferringRegisters {
  // The kind has to be set on the attributes before the lock is initialised from them; destroying
  // the attributes afterwards does not affect the lock. With this glibc kind a waiting writer
  // holds back new readers, so a thread must not take the read lock again while it holds it.
  RawWriterPreferringRegisters() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock, &attr);
    pthread_rwlockattr_destroy(&attr);
  }

  pthread_rwlock_t lock;
  std::string selfGuardVersion = SelfGuardVersion();  // guarded by lock
  std::string selfGuardConfig1 = SelfGuardConfig(0);  // guarded by lock
  std::string selfGuardConfig2 = SelfGuardConfig(1);  // guarded by lock
};

RawWriterPreferringRegisters& RawWriterPreferring() {
  static RawWriterPreferringRegisters* const registers = new RawWriterPreferringRegisters();
  return *registers;
}

using ReadRegisters = void (*)(std::string&, std::string&, std::string&);
using WriteRegisters = void (*)(const std::string&, const std::string&);

// Adapts the facade to the ReadRegisters signature, so that one benchmark body can drive the
// library and the raw lock alike.
void LibraryRead(std::string& version, std::string& config1, std::string& config2) {
  Config().GetSelfGuardInfo(version, config1, config2);
}

void LibraryWrite(const std::string& config1, const std::string& config2) {
  Config().SetSelfGuardConfig(config1, config2);
}

__attribute__((noipa)) void RawRead(std::string& version, std::string& config1,
                                    std::string& config2) {
  RawWriterPreferringRegisters& raw = RawWriterPreferring();
  pthread_rwlock_rdlock(&raw.lock);
  version = raw.selfGuardVersion;
  config1 = raw.selfGuardConfig1;
  config2 = raw.selfGuardConfig2;
  pthread_rwlock_unlock(&raw.lock);
}

// Replaces the two configuration texts under one exclusive lock, so a reader sees both old or both
// new. The version is left alone, as the library's setter is not given one either.
__attribute__((noipa)) void RawWrite(const std::string& config1, const std::string& config2) {
  RawWriterPreferringRegisters& raw = RawWriterPreferring();
  pthread_rwlock_wrlock(&raw.lock);
  raw.selfGuardConfig1 = config1;
  raw.selfGuardConfig2 = config2;
  pthread_rwlock_unlock(&raw.lock);
}

// A writer among 8 threads that read the registers flat out: the latency of
// each write, with a pause of pauseUs between writes (short, so that the
// readers hold the lock most of the time, or 1 ms, a busy host's rate).
void SetSelfGuardConfigBesideReaders(benchmark::State& state, ReadRegisters read,
                                     WriteRegisters write, int pauseUs) {
  constexpr int kReaders = 8;
  // Keeps the run short: 1000 writes with a 1 ms pause last about a second, while 2000 writes with
  // a 20 us pause spend about 40 ms in pauses. With 2000 samples the 99th percentile still has
  // about 20 values above it.
  const int writes = pauseUs >= 1000 ? 1000 : 2000;
  const auto pause = std::chrono::microseconds(pauseUs);
  using Clock = std::chrono::steady_clock;
  // Builds the fixture before the readers start, so that none of them spends its first call
  // constructing it.
  Shared();
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<long> readerCalls{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::string version = WithCapacity(), config1 = WithCapacity(), config2 = WithCapacity();
      // Announced after the strings are allocated; the writer waits until eight readers have done
      // so, and its first write already meets the full load.
      running.fetch_add(1);
      long calls = 0;
      // Relaxed order is enough, because the flag only ends the loop and no other data is read on
      // the strength of it.
      while (!stop.load(std::memory_order_relaxed)) {
        read(version, config1, config2);
        ++calls;
      }
      // Each reader counts in a local variable and adds the sum once at its end. Incrementing the
      // shared counter on every call would make the threads contend for its cache line and disturb
      // what is measured.
      readerCalls.fetch_add(calls);
    });
  }
  while (running.load() != kReaders) std::this_thread::yield();

  std::vector<double> latenciesUs;
  // Room for one pass of the timing loop, so that push_back does not reallocate between writes.
  // This matches the registrations, which fix the iterations at 1.
  latenciesUs.reserve(writes);
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < writes; ++i) {
      const Clock::time_point before = Clock::now();
      // Even rounds write texts 0 and 1, odd rounds write 1 and 0, so every write after the first
      // changes both values and their lengths.
      write(SelfGuardConfig(i & 1), SelfGuardConfig((i + 1) & 1));
      const Clock::time_point after = Clock::now();
      latenciesUs.push_back(std::chrono::duration<double, std::micro>(after - before).count());
      // Spins rather than sleeps, since a sleep may overrun a 20 us pause by more than the pause
      // itself. Counting from the end of the write keeps the pause whole however long the write
      // took.
      while (Clock::now() - after < pause) {
      }
    }
  }
  // The joins must come before readerCalls is read, as each reader adds its count just before it
  // ends, and before the function returns, as the readers use its locals by reference.
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  const double elapsedUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

  // Percentile sorts the samples in place, so their time order is lost from here on; at 100 it
  // yields the largest one.
  state.counters["p50_us"] = ovrel::bench::Percentile(latenciesUs, 50);
  state.counters["p99_us"] = ovrel::bench::Percentile(latenciesUs, 99);
  state.counters["max_us"] = ovrel::bench::Percentile(latenciesUs, 100);
  state.counters["reader_calls_per_us"] = static_cast<double>(readerCalls.load()) / elapsedUs;
  // Both write counts are even, so the last round left the texts swapped. This puts back the order
  // that the fixture and the raw registers start with.
  write(SelfGuardConfig(0), SelfGuardConfig(1));
}

// --- Identity IP and local addresses ----------------------------------------

struct RawIdentity {
  std::mutex lock;
  std::string ip = kIdentityIp;  // guarded by lock
};

__attribute__((noipa)) bool RawGetIdentityIp(RawIdentity& raw, std::string& ip) {
  std::lock_guard<std::mutex> guard(raw.lock);
  // An empty string stands for no address; the caller's ip is then left unchanged.
  if (raw.ip.empty()) return false;
  ip = raw.ip;
  return true;
}

void GetIdentityIpLibrary(benchmark::State& state) {
  CConfig& config = Config();
  std::string ip = WithCapacity();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.GetIdentityIp(ip));
  }
  allocs.Finish();
}

void GetIdentityIpBaseline(benchmark::State& state) {
  // Local to the benchmark, which runs on one thread, so the figure is that of an uncontended
  // mutex.
  RawIdentity raw;
  std::string ip = WithCapacity();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(RawGetIdentityIp(raw, ip));
  }
  allocs.Finish();
}

constexpr int kMaxAddresses = 64;

// Appends to ips, so callers clear it first. Returns false only when the interface list cannot be
// obtained; a failed conversion stops the walk but keeps the addresses found so far.
__attribute__((noipa)) bool RawGetLocalIpList(std::vector<std::string>& ips, int maxCount) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == -1) return false;
  int looked = 0;
  for (const ifaddrs* entry = list; entry != nullptr && looked < maxCount;
       entry = entry->ifa_next) {
    // Entries without an address or of another family are skipped before the count, so maxCount
    // limits the IPv4 entries looked at and not the length of the list.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    ++looked;
    char host[NI_MAXHOST] = {};
    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0 ||
        host[0] == '\0') {
      break;
    }
    ips.emplace_back(host);
  }
  freeifaddrs(list);
  return true;
}

void GetLocalIpListLibrary(benchmark::State& state) {
  CConfig& config = Config();
  std::vector<std::string> ips;
  ips.reserve(kMaxAddresses);
  for (auto _ : state) {
    // Without this the vector would grow with every iteration. Clearing keeps the reserved
    // capacity, and a dotted IPv4 address has at most 15 characters, which libstdc++ stores
    // without a heap block.
    ips.clear();
    benchmark::DoNotOptimize(config.GetLocalIpList(ips, kMaxAddresses));
  }
  // Shows how many addresses the last call returned, so that a row can be checked against its
  // counterpart: the cost depends on that number.
  state.counters["addresses"] = static_cast<double>(ips.size());
}

void GetLocalIpListBaseline(benchmark::State& state) {
  std::vector<std::string> ips;
  ips.reserve(kMaxAddresses);
  for (auto _ : state) {
    ips.clear();
    benchmark::DoNotOptimize(RawGetLocalIpList(ips, kMaxAddresses));
  }
  state.counters["addresses"] = static_cast<double>(ips.size());
}

// --- Machine UUID -----------------------------------------------------------

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Taking the address of s[0] is valid for an empty string too, where it refers to the terminator.
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

// Base64 text to bytes with EVP_DecodeBlock (which counts padding as bytes).
bool RawFromBase64(const std::string& text, std::string& bytes) {
  bytes.assign(text.size() / 4 * 3, '\0');
  std::string input = text;
  const int n = EVP_DecodeBlock(Bytes(bytes), Bytes(input), static_cast<int>(input.size()));
  if (n < 0) return false;
  std::size_t padding = 0;
  // The decoder reports whole groups of three, so the padding has to be taken off. The fixture's
  // 67 sealed bytes become 92 characters ending in "=="; decoding gives 69, and 69 - 2 is 67
  // again.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return true;
}

// AES-256-GCM of nonce, ciphertext, tag.
bool RawDecrypt(std::string& key, std::string& sealed, std::string& plain) {
  // Checked first because the subtraction below is unsigned and would wrap for fewer than 28
  // bytes. For the fixture it gives 67 - 28 = 39 bytes of cipher text.
  if (sealed.size() < kNonceSize + kTagSize) return false;
  const int cipherSize = static_cast<int>(sealed.size() - kNonceSize - kTagSize);
  plain.assign(static_cast<std::size_t>(cipherSize), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  unsigned char scratch[16];
  // The order matters to OpenSSL: the cipher is chosen first, then the nonce length, then key and
  // nonce together, and the tag is set before the final call, which verifies it. Until that call
  // succeeds, plain holds unverified bytes. The key must supply 32 bytes, as its length is not
  // passed on. A failing step skips the rest, and the context is freed either way.
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
          1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, Bytes(key), Bytes(sealed)) == 1 &&
      EVP_DecryptUpdate(ctx, Bytes(plain), &written, Bytes(sealed) + kNonceSize, cipherSize) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          Bytes(sealed) + kNonceSize + cipherSize) == 1 &&
      EVP_DecryptFinal_ex(ctx, scratch, &written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Reads the key and the sealed file, decodes, decrypts and takes the text
// before the one "##".
__attribute__((noipa)) bool RawLoadMachineUuid(const std::string& dir, std::string& uuid) {
  std::string key, text, sealed, plain;
  if (!ovrel::bench::RawReadFile((dir + "/ui_ud.key").c_str(), key) ||
      !ovrel::bench::RawReadFile((dir + "/ui_ud").c_str(), text)) {
    return false;
  }
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!RawFromBase64(text, sealed) || !RawDecrypt(key, sealed, plain)) return false;
  // The second search starts behind the first separator. For the fixture's text the separator is
  // at 36 and the search from 38 sees just "1", so the UUID is accepted; a second "##" would
  // reject the text.
  const std::size_t separator = plain.find("##");
  if (separator == std::string::npos || plain.find("##", separator + 2) != std::string::npos) {
    return false;
  }
  uuid.assign(plain, 0, separator);
  return !uuid.empty();
}

void LoadMachineUuidFromFileLibrary(benchmark::State& state) {
  CConfig& config = Config();
  bool loaded = true;
  for (auto _ : state) {
    // The call stands to the left of &&, so it runs in every iteration even after a failure; the
    // other way round, short-circuiting would skip the work. One failure keeps loaded false to the
    // end.
    loaded = config.LoadMachineUuidFromFile() && loaded;
  }
  if (!loaded) state.SkipWithError("LoadMachineUuidFromFile failed");
}

void LoadMachineUuidFromFileBaseline(benchmark::State& state) {
  const std::string dir = Shared().tree.GlobalCfgDir();
  std::string uuid;
  bool loaded = true;
  for (auto _ : state) {
    loaded = RawLoadMachineUuid(dir, uuid) && loaded;
  }
  // Also compares the text, so that a baseline that decrypts to something else is not reported as
  // a valid time.
  if (!loaded || uuid != kMachineUuid) state.SkipWithError("the raw load failed");
}

// --- Building the facade ----------------------------------------------------

// Every information line is formatted into a discarding sink, as at the
// default level.
void ConstructCConfigLibrary(benchmark::State& state) {
  // Makes sure the install tree exists before the loop, so that its construction is not timed.
  Shared();
  const ovrel::bench::DiscardLogs logs(zaq::ZAQ_LOG_INFO);
  for (auto _ : state) {
    // The object ends with the iteration, so the time covers destruction as well as construction.
    CConfig config;
    benchmark::DoNotOptimize(&config);
  }
}

// The files a facade reads when it is built, read whole: the client-version
// file, then the release files in the probe's order up to the first that
// has content.
void ConstructCConfigBaseline(benchmark::State& state) {
  const std::string clientVersionFile = Shared().tree.ConfDir() + "/clientver_config";
  std::string content;
  for (auto _ : state) {
    ovrel::bench::RawReadFile(clientVersionFile.c_str(), content);
    for (const char* release : {"/etc/redhat-release", "/etc/os-release", "/etc/issue"}) {
      // The result is tested before the content, because a file that cannot be opened leaves
      // content as the previous read left it.
      if (ovrel::bench::RawReadFile(release, content) && !content.empty()) break;
    }
    benchmark::DoNotOptimize(content.data());
  }
}

// The scaling rows: every getter beside an unguarded copy and
// std::shared_mutex, at 1, 2, 4, 8 and 15 threads.
const bool kScalingRegistered = [] {
  using Getter = void (*)(benchmark::State&, Guard);
  // The lambda runs during static initialisation, before main, which lets the names be put
  // together from the two tables. Three getters and three guards give nine names such as
  // "Scaling/GetSelfGuardInfo/unguarded".
  const std::pair<const char*, Getter> getters[] = {
      {"SelfGuardDriverIsEnable", ScalingDriverIsEnable},
      {"GetRtapAgentName", ScalingAgentName},
      {"GetSelfGuardInfo", ScalingSelfGuardInfo},
  };
  const std::pair<const char*, Guard> guards[] = {
      {"library", Guard::kLibrary},
      {"unguarded", Guard::kUnguarded},
      {"shared_mutex", Guard::kSharedMutex},
  };
  for (const auto& [getterName, getter] : getters) {
    for (const auto& [guardName, guard] : guards) {
      const std::string name = std::string("Scaling/") + getterName + "/" + guardName;
      // ThreadRange doubles from 1 to 8 and Threads adds 15, so each name has five rows. Real time
      // is used because CPU time would leave out the time threads spend blocked on a lock.
      benchmark::RegisterBenchmark(name.c_str(), getter, guard)
          ->ThreadRange(1, 8)
          ->Threads(15)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace

BENCHMARK(GetRtapAgentNameLibrary)
    ->Name("GetRtapAgentName/library")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(GetRtapAgentNameBaseline)
    ->Name("GetRtapAgentName/baseline")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(GetSelfGuardInfoLibrary)
    ->Name("GetSelfGuardInfo/library")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(GetSelfGuardInfoBaseline)
    ->Name("GetSelfGuardInfo/baseline")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
// No thread count is given, so these getters run on one thread; the allocation count is what they
// are for.
BENCHMARK_TEMPLATE(StringGetterLibrary, &CConfig::GetRtapConfigMd5)
    ->Name("GetRtapConfigMd5/library");
BENCHMARK_TEMPLATE(StringGetterLibrary, &CConfig::GetMachineUuid)->Name("GetMachineUuid/library");
BENCHMARK_TEMPLATE(StringGetterLibrary, &CConfig::GetClientVersion)
    ->Name("GetClientVersion/library");
// One iteration already performs the whole series of writes. Letting the library choose the count
// would repeat that series and outgrow the space reserved for the samples.
BENCHMARK_CAPTURE(SetSelfGuardConfigBesideReaders, library, LibraryRead, LibraryWrite, 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SetSelfGuardConfigBesideReaders, baseline_writer_preferring_rwlock, RawRead,
                  RawWrite, 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// A pause of 1000 selects the shorter series of 1000 writes.
BENCHMARK_CAPTURE(SetSelfGuardConfigBesideReaders, library_every_1ms, LibraryRead, LibraryWrite,
                  1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GetIdentityIpLibrary)->Name("GetIdentityIp/library");
BENCHMARK(GetIdentityIpBaseline)->Name("GetIdentityIp/baseline");
BENCHMARK(GetLocalIpListLibrary)->Name("GetLocalIpList/library");
BENCHMARK(GetLocalIpListBaseline)->Name("GetLocalIpList/baseline");
BENCHMARK(LoadMachineUuidFromFileLibrary)->Name("LoadMachineUuidFromFile/library");
BENCHMARK(LoadMachineUuidFromFileBaseline)->Name("LoadMachineUuidFromFile/baseline");
BENCHMARK(ConstructCConfigLibrary)->Name("ConstructCConfig/library");
BENCHMARK(ConstructCConfigBaseline)->Name("ConstructCConfig/baseline");
