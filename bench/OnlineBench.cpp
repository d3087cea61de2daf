// SPDX-License-Identifier: Apache-2.0
// The online client configuration against raw baselines: reading a setting,
// finding the record, the two static operations, applying a pushed table,
// telling the observers, and the fenced heavy-mode read beside readers of
// other settings.
//
// Every baseline that stands for a function is a non-inlined function of
// this binary (noipa: neither inlined nor specialised by the optimiser), so
// that it pays a call as the library's operations do.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"
#include "live/SettingsViewFormat.h"

namespace {

using Table = std::map<std::string, std::string>;

// What the live-settings rows publish goes to a private /run; entered
// before main, while the process has one thread.
const bool g_bPrivateRun = ovrel::bench::EnterPrivateRun();

// A second record that publishes its settings (when the private /run could
// be made), built before the host's record so that the host's one stays the
// registered instance.
COnlineClientConf* g_pPublishingRecord = nullptr;

// The host's one record, built on first use and kept for the process's life.
COnlineClientConf& Record() {
  static COnlineClientConf* const record = [] {
    g_pPublishingRecord = new COnlineClientConf();
    if (!g_bPrivateRun || !g_pPublishingRecord->StartPublishing(nullptr)) {
      g_pPublishingRecord = nullptr;
    }
    return new COnlineClientConf();
  }();
  return *record;
}

// The pushed keys in application order, each with two valid values; the
// benchmarks alternate between the two tables so that every apply writes
// every cell.
struct PushedKey {
  const char* key;
  const char* even;
  const char* odd;
};

constexpr PushedKey kPushedKeys[] = {
    {"cpu", "30", "40"},
    {"rio", "10240", "20480"},
    {"wio", "10240", "20480"},
    {"cpu_all", "80", "90"},
    {"max_pid_check", "200", "300"},
    {"throw_dump", "1", "0"},
    {"hash_mode", "1", "2"},
    {"mem", "300", "400"},
    {"max_fd", "2048", "4096"},
    {"heavy_mode", "1", "0"},
    {"proc_limit", "2", "3"},
    {"resource_limit_mode", "1", "2"},
    {"rtap_update_mode", "1", "0"},
    {"debug", "1", "0"},
    {"update_mode", "1", "2"},
    {"http_mode", "1", "0"},
    {"rtap_enable", "0", "1"},
    {"rtap_new_agent", "0", "1"},
    {"rtap_proc_reuse_memsize", "60", "80"},
    {"mem_low_mark", "50", "60"},
    {"obnormal_report_interval", "300", "600"},
    {"cache_mode", "1", "0"},
    {"abnormal_monitor_mode", "1", "0"},
    {"rtap_low_mem_force_run", "1", "0"},
    {"rtap_small_big_check_size", "2048", "4096"},
    {"rtap_small_mem_limit", "150", "250"},
    {"rtap_big_mem_limit", "300", "500"},
    {"uni_cpu", "35", "45"},
    {"uni_mem", "350", "450"},
    {"queue_size_ratio", "150", "50"},
};
constexpr std::size_t kPushedKeyCount = sizeof kPushedKeys / sizeof kPushedKeys[0];
static_assert(kPushedKeyCount == ovrel::kOnlineSettingCount, "a full table");
constexpr std::size_t kRawMaxFd = 8;
constexpr std::size_t kRawHeavyMode = 9;
constexpr std::size_t kRawQueueSizeRatio = kPushedKeyCount - 1;

const Table& PushedTable(bool odd) {
  static const Table* const tables = [] {
    Table* both = new Table[2];
    for (const PushedKey& row : kPushedKeys) {
      both[0][row.key] = row.even;
      both[1][row.key] = row.odd;
    }
    return both;
  }();
  return tables[odd ? 1 : 0];
}

// The baselines' record: one plain atomic per pushed key, in the order of
// kPushedKeys, behind a global pointer as the registered record is.
struct RawRecord {
  std::atomic<long> cells[kPushedKeyCount];
};

RawRecord* NewRawRecord() {
  RawRecord* record = new RawRecord();
  for (std::atomic<long>& cell : record->cells) cell.store(0);
  record->cells[kRawQueueSizeRatio].store(100);
  return record;
}

RawRecord* g_rawRecord = NewRawRecord();

const std::vector<std::string>& RawKeys() {
  static const std::vector<std::string>* const keys = [] {
    auto* all = new std::vector<std::string>();
    for (const PushedKey& row : kPushedKeys) all->emplace_back(row.key);
    return all;
  }();
  return *keys;
}

__attribute__((noipa)) long RawCalcMaxCount(long count) {
  const RawRecord* record = g_rawRecord;
  const long ratio = record == nullptr ? 100 : record->cells[kRawQueueSizeRatio].load();
  return count * ratio / 100;
}

__attribute__((noipa)) bool RawIsHeavyModeEnabled() {
  RawRecord* record = g_rawRecord;
  return record != nullptr && record->cells[kRawHeavyMode].fetch_add(0) == 1;
}

// Thirty look-ups, conversions and stores, no range checks, no logging.
__attribute__((noipa)) void RawApply(const Table& table, RawRecord& record) {
  const std::vector<std::string>& keys = RawKeys();
  for (std::size_t i = 0; i < kPushedKeyCount; ++i) {
    const auto found = table.find(keys[i]);
    if (found == table.end()) continue;
    const char* text = found->second.c_str();
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0') record.cells[i].store(value);
  }
}

// --- A setting's Get() and GetInstance() ----------------------------------

void SettingGetLibrary(benchmark::State& state) {
  COnlineClientConf& record = Record();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.m_maxFd.Get());
  }
  allocs.Finish();
}

void SettingGetBaseline(benchmark::State& state) {
  RawRecord& record = *g_rawRecord;
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.cells[kRawMaxFd].load());
  }
  allocs.Finish();
}

void GetInstanceLibrary(benchmark::State& state) {
  Record();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CSingleton<COnlineClientConf>::GetInstance());
    benchmark::ClobberMemory();
  }
  allocs.Finish();
}

void GetInstanceBaseline(benchmark::State& state) {
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_rawRecord);
    benchmark::ClobberMemory();
  }
  allocs.Finish();
}

// --- The two static operations --------------------------------------------

void CalcMaxCountLibrary(benchmark::State& state) {
  Record();
  long count = 1000;
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(count));
  }
  allocs.Finish();
}

void CalcMaxCountBaseline(benchmark::State& state) {
  long count = 1000;
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(RawCalcMaxCount(count));
  }
  allocs.Finish();
}

void IsHeavyModeEnabledLibrary(benchmark::State& state) {
  Record();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(COnlineClientConf::IsHeavyModeEnabled());
  }
  allocs.Finish();
}

void IsHeavyModeEnabledBaseline(benchmark::State& state) {
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(RawIsHeavyModeEnabled());
  }
  allocs.Finish();
}

// --- Applying a full pushed table -----------------------------------------

// maxLevel 3 drops the information lines before they are formatted; 4
// formats every line into a sink that discards it.
void ApplyTableLibrary(benchmark::State& state) {
  const ovrel::bench::DiscardLogs logs(static_cast<int>(state.range(0)));
  COnlineClientConf& record = Record();
  bool odd = false;
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    record.SetOnlineClientConf(PushedTable(odd));
    odd = !odd;
  }
  allocs.Finish();
}

void ApplyTableBaseline(benchmark::State& state) {
  bool odd = false;
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    RawApply(PushedTable(odd), *g_rawRecord);
    odd = !odd;
  }
  allocs.Finish();
}

// --- NotifyUpdate with 16 observers ---------------------------------------

constexpr int kObservers = 16;

// The baselines walk observers of the same class as the library: the host's
// (in this binary) or ones in another module, the position in which the
// library calls a host's observers.
struct RawObserverList {
  std::shared_mutex lock;
  std::vector<IOnlineClientConfNotify*> observers;  // guarded by lock
};

__attribute__((noipa)) void RawNotify(RawObserverList& list) {
  std::shared_lock<std::shared_mutex> guard(list.lock);
  for (IOnlineClientConfNotify* observer : list.observers) observer->OnConfUpdate();
}

void NotifyUpdateLibrary(benchmark::State& state) {
  COnlineClientConf& record = Record();
  const ovrel::bench::CountingObservers observers(kObservers,
                                                  ovrel::bench::ObserverModule::kThisBinary);
  for (IOnlineClientConfNotify* observer : observers.Get()) record.AddNotify(observer);
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    record.NotifyUpdate();
  }
  allocs.Finish();
  for (IOnlineClientConfNotify* observer : observers.Get()) record.RemoveNotify(observer);
}

void NotifyUpdateBaseline(benchmark::State& state, ovrel::bench::ObserverModule module) {
  const ovrel::bench::CountingObservers observers(kObservers, module);
  RawObserverList list;
  list.observers = observers.Get();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    RawNotify(list);
  }
  allocs.Finish();
}

// --- One consistent copy of every setting -----------------------------------

// Thirty relaxed loads of std::atomic<long> into a plain struct: what a copy
// costs without any consistency.
struct RawSettings {
  std::atomic<long> cells[ovrel::kOnlineSettingCount];
};

__attribute__((noipa)) void RawCopy(const RawSettings& raw, long* out) {
  for (std::size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    out[i] = raw.cells[i].load(std::memory_order_relaxed);
  }
}

void GetSettingsLibrary(benchmark::State& state) {
  COnlineClientConf& record = Record();
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    ovrel::COnlineSettings copy = record.GetSettings();
    benchmark::DoNotOptimize(copy);
  }
  allocs.Finish();
}

void GetSettingsBaseline(benchmark::State& state) {
  static RawSettings* const raw = new RawSettings{};
  long out[ovrel::kOnlineSettingCount + 1];
  for (auto _ : state) {
    RawCopy(*raw, out);
    benchmark::DoNotOptimize(out);
  }
}

// The copy while another thread applies tables flat out (information lines
// dropped before formatting): it retries whenever an apply stores meanwhile.
void GetSettingsBesideApplies(benchmark::State& state) {
  const ovrel::bench::DiscardLogs logs(3);
  COnlineClientConf& record = Record();
  std::atomic<bool> stop{false};
  std::atomic<long> applies{0};
  std::thread applier([&] {
    for (bool odd = false; !stop.load(std::memory_order_relaxed); odd = !odd) {
      record.SetOnlineClientConf(PushedTable(odd));
      applies.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (auto _ : state) {
    ovrel::COnlineSettings copy = record.GetSettings();
    benchmark::DoNotOptimize(copy);
  }
  stop.store(true);
  applier.join();
  state.counters["applies"] = static_cast<double>(applies.load());
}

// --- AddNotify beside 8 threads notifying back to back --------------------

// Observers that do a little work, so that notifications overlap as a
// host's would.
class BusyObserver : public IOnlineClientConfNotify {
 public:
  void OnConfUpdate() override {
    const COnlineClientConf& record = Record();
    long sum = 0;
    for (int i = 0; i < 50; ++i) sum += record.m_maxFd.Get();
    benchmark::DoNotOptimize(sum);
  }
};

// How long AddNotify (and its RemoveNotify) waits while notifications keep
// overlapping: it waits for a moment in which no notification runs. The
// notifiers give up after a few seconds, so a starved registration still
// ends the run (its wait then shows as the maximum).
void AddNotifyBesideNotifiers(benchmark::State& state) {
  constexpr int kNotifiers = 8;
  constexpr int kRegistrations = 200;
  using Clock = std::chrono::steady_clock;
  COnlineClientConf& record = Record();
  BusyObserver busy[4];
  for (BusyObserver& observer : busy) record.AddNotify(&observer);
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<std::thread> notifiers;
  for (int i = 0; i < kNotifiers; ++i) {
    notifiers.emplace_back([&] {
      running.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
        record.NotifyUpdate();
      }
    });
  }
  while (running.load() != kNotifiers) std::this_thread::yield();
  BusyObserver late;
  std::vector<double> waitsUs;
  waitsUs.reserve(kRegistrations);
  for (auto _ : state) {
    for (int i = 0; i < kRegistrations; ++i) {
      const Clock::time_point before = Clock::now();
      record.AddNotify(&late);
      waitsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      record.RemoveNotify(&late);
    }
  }
  stop.store(true);
  for (std::thread& notifier : notifiers) notifier.join();
  for (BusyObserver& observer : busy) record.RemoveNotify(&observer);
  state.counters["p50_us"] = ovrel::bench::Percentile(waitsUs, 50);
  state.counters["p99_us"] = ovrel::bench::Percentile(waitsUs, 99);
  state.counters["max_us"] = ovrel::bench::Percentile(waitsUs, 100);
}

// --- Fenced heavy-mode reads beside readers of other settings -------------

enum class BesideReaders {
  kNothing,          // the readers alone
  kFencedElsewhere,  // 8 threads: Add(0) on a cell in a cache line of its own
  kHeavyMode,        // 8 threads: IsHeavyModeEnabled()
  kSharedLine,       // 8 threads: Add(0) on a cell in the readers' cache line
};

constexpr int kBesideThreads = 8;

// Two cells in one cache line, for the kSharedLine case: it shows what the
// measurement reports when a fenced read does share the readers' line.
struct alignas(64) SharedLine {
  CAtomicInt64<long> read;
  CAtomicInt64<long> fenced;
};
SharedLine g_sharedLine;

struct alignas(64) LoneCell {
  CAtomicInt64<long> fenced;
};
LoneCell g_loneCell;

// Runs the chosen load on kBesideThreads threads while alive; every thread
// is spinning before the constructor returns.
class BackgroundLoad {
 public:
  explicit BackgroundLoad(BesideReaders load) {
    if (load == BesideReaders::kNothing) return;
    for (int i = 0; i < kBesideThreads; ++i) {
      m_threads.emplace_back([this, load] { Spin(load); });
    }
    while (m_nRunning.load() != kBesideThreads) std::this_thread::yield();
  }

  ~BackgroundLoad() {
    m_bStop.store(true);
    for (std::thread& thread : m_threads) thread.join();
  }

  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;

 private:
  void Spin(BesideReaders load) {
    m_nRunning.fetch_add(1);
    while (!m_bStop.load(std::memory_order_relaxed)) {
      switch (load) {
        case BesideReaders::kHeavyMode:
          benchmark::DoNotOptimize(COnlineClientConf::IsHeavyModeEnabled());
          break;
        case BesideReaders::kFencedElsewhere:
          benchmark::DoNotOptimize(g_loneCell.fenced.Add(0));
          break;
        case BesideReaders::kSharedLine:
          benchmark::DoNotOptimize(g_sharedLine.fenced.Add(0));
          break;
        case BesideReaders::kNothing:
          break;
      }
    }
  }

  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nRunning{0};
  std::vector<std::thread> m_threads;
};

bool SameCacheLine(const void* a, const void* b) {
  return reinterpret_cast<uintptr_t>(a) / 64 == reinterpret_cast<uintptr_t>(b) / 64;
}

// The readers read the settings declared next to m_heavyMode (the ones a
// shared cache line would hold), or the cell beside the fenced one.
void NeighbourReads(benchmark::State& state, BesideReaders load) {
  COnlineClientConf& record = Record();
  std::unique_ptr<BackgroundLoad> background;
  if (state.thread_index() == 0) {
    background = std::make_unique<BackgroundLoad>(load);
    state.counters["heavy_mode_shares_line"] =
        SameCacheLine(&record.m_heavyMode, &record.m_mem) ||
        SameCacheLine(&record.m_heavyMode, &record.m_procLimit);
  }
  for (auto _ : state) {
    if (load == BesideReaders::kSharedLine) {
      benchmark::DoNotOptimize(g_sharedLine.read.Get());
      benchmark::DoNotOptimize(g_sharedLine.read.Get());
    } else {
      benchmark::DoNotOptimize(record.m_mem.Get());
      benchmark::DoNotOptimize(record.m_procLimit.Get());
    }
  }
}

// --- Live settings ---------------------------------------------------------

void ApplyTablePublishing(benchmark::State& state) {
  const ovrel::bench::DiscardLogs logs(static_cast<int>(state.range(0)));
  Record();
  if (g_pPublishingRecord == nullptr) {
    state.SkipWithError("cannot publish (needs root for a private /run)");
    return;
  }
  bool odd = false;
  for (auto _ : state) {
    g_pPublishingRecord->SetOnlineClientConf(PushedTable(odd));
    odd = !odd;
  }
}

// Copies of the view: Copy is ovrel::COnlineSettings for the values alone
// (ReadSettings, what GetSettings gives), ovrel::COnlineLiveCopy for the
// full copy (Read: outcomes, change generations, publisher, liveness).
bool ReadView(const ovrel::COnlineSettingsView& view, ovrel::COnlineSettings& copy) {
  return view.ReadSettings(&copy, nullptr);
}
bool ReadView(const ovrel::COnlineSettingsView& view, ovrel::COnlineLiveCopy& copy) {
  return view.Read(&copy, nullptr);
}

template <typename Copy>
void ViewRead(benchmark::State& state) {
  Record();
  ovrel::COnlineSettingsView view;
  if (g_pPublishingRecord == nullptr || !view.Open(nullptr)) {
    state.SkipWithError("no view (needs root for a private /run)");
    return;
  }
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    Copy copy;
    ReadView(view, copy);
    benchmark::DoNotOptimize(copy);
  }
  allocs.Finish();
}

double MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

constexpr int kFollowedApplies = 10000;

// Shared between the publisher (this process) and a forked follower: the
// time of each of the follower's observer calls, and how many it made.
struct FollowerClock {
  std::atomic<long> notified{0};
  double observedUs[kFollowedApplies + 1];
};

class ClockObserver : public IOnlineClientConfNotify {
 public:
  explicit ClockObserver(FollowerClock& clock) : m_clock(clock) {}
  void OnConfUpdate() override {
    const long n = m_clock.notified.load(std::memory_order_relaxed);
    if (n <= kFollowedApplies) m_clock.observedUs[n] = MonotonicUs();
    m_clock.notified.store(n + 1, std::memory_order_release);
  }

 private:
  FollowerClock& m_clock;
};

// The follower: a process of its own that follows the view and notes when
// its observer runs; its first notification is the current table.
[[noreturn]] void RunFollower(FollowerClock& clock) {
  COnlineClientConf follower;
  ClockObserver observer(clock);
  follower.AddNotify(&observer);
  if (!follower.StartFollowing(nullptr)) _exit(1);
  while (clock.notified.load() <= kFollowedApplies) {
    if (follower.WaitForPublishedSettings(1000, nullptr) ==
        ovrel::EOnlineFollowResult::kPublisherGone) {
      _exit(2);
    }
  }
  _exit(0);
}

// From the publisher's apply returning to the follower's observer call,
// one apply at a time (the next apply waits for the follower's call).
void PublisherToFollower(benchmark::State& state) {
  const ovrel::bench::DiscardLogs logs(3);
  Record();
  if (g_pPublishingRecord == nullptr) {
    state.SkipWithError("cannot publish (needs root for a private /run)");
    return;
  }
  void* shared = mmap(nullptr, sizeof(FollowerClock), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  auto* clock = new (shared) FollowerClock();
  const pid_t child = fork();
  if (child == 0) RunFollower(*clock);
  std::vector<double> latenciesUs;
  latenciesUs.reserve(kFollowedApplies);
  for (auto _ : state) {
    while (clock->notified.load(std::memory_order_acquire) < 1) sched_yield();
    for (long n = 1; n <= kFollowedApplies; ++n) {
      g_pPublishingRecord->SetOnlineClientConf(PushedTable(n % 2 == 1));
      const double returnedUs = MonotonicUs();
      while (clock->notified.load(std::memory_order_acquire) <= n) sched_yield();
      latenciesUs.push_back(std::max(0.0, clock->observedUs[n] - returnedUs));
    }
  }
  waitpid(child, nullptr, 0);
  munmap(shared, sizeof(FollowerClock));
  state.counters["p50_us"] = ovrel::bench::Percentile(latenciesUs, 50);
  state.counters["p99_us"] = ovrel::bench::Percentile(latenciesUs, 99);
  state.counters["max_us"] = ovrel::bench::Percentile(latenciesUs, 100);
}

// --- Wakes and history (format version 2) ----------------------------------

// The sleeper count of the tree's view, through a read-only mapping of its
// own (the bench only looks at it).
class SleeperCount {
 public:
  SleeperCount() {
    const int fd = open(ovrel::GetOnlineSettingsViewPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* address = mmap(nullptr, sizeof(ovrel::detail::CViewFile), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (address != MAP_FAILED) m_pView = static_cast<const ovrel::detail::CViewFile*>(address);
  }
  ~SleeperCount() {
    if (m_pView != nullptr) {
      munmap(const_cast<ovrel::detail::CViewFile*>(m_pView), sizeof(ovrel::detail::CViewFile));
    }
  }
  SleeperCount(const SleeperCount&) = delete;
  SleeperCount& operator=(const SleeperCount&) = delete;
  bool Mapped() const { return m_pView != nullptr; }
  std::uint32_t Get() const { return m_pView->m_live.m_nSleepers.load(); }

 private:
  const ovrel::detail::CViewFile* m_pView = nullptr;
};

long CurrentRevision(const ovrel::COnlineSettingsView& view) {
  ovrel::COnlineLiveCopy copy;
  ovrel::COnlineLiveRevision revision{};
  return view.Read(&copy, &revision, nullptr) ? revision.m_nRevision : -1;
}

// The publishing record's apply with range(0) follower threads asleep on
// the view (WaitForRevision), timed alone; the timing is paused while the
// followers take the table and settle asleep again. Counters: each
// follower's time from the apply's start to its wait's return.
void ApplyWithSleepers(benchmark::State& state) {
  const ovrel::bench::DiscardLogs logs(3);
  Record();
  const int followers = static_cast<int>(state.range(0));
  ovrel::COnlineSettingsView view;
  if (g_pPublishingRecord == nullptr || !view.Open(nullptr)) {
    state.SkipWithError("cannot publish (needs root for a private /run)");
    return;
  }
  SleeperCount sleepers;
  if (!sleepers.Mapped()) {
    state.SkipWithError("cannot map the view");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> published{CurrentRevision(view)};
  std::atomic<double> appliedAtUs{0};
  std::atomic<int> taken{0};
  std::vector<double> latenciesUs;
  std::mutex latenciesMutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < followers; ++i) {
    threads.emplace_back([&] {
      long seen = published.load();
      std::vector<double> own;
      while (!stop.load()) {
        if (view.WaitForRevision(seen, 1000, &stop, nullptr) !=
            ovrel::EOnlineFollowResult::kUpdated) {
          continue;
        }
        own.push_back(MonotonicUs() - appliedAtUs.load());
        seen = CurrentRevision(view);
        taken.fetch_add(1);
      }
      std::lock_guard<std::mutex> guard(latenciesMutex);
      latenciesUs.insert(latenciesUs.end(), own.begin(), own.end());
    });
  }
  bool odd = false;
  for (auto _ : state) {
    state.PauseTiming();
    while (sleepers.Get() < static_cast<std::uint32_t>(followers)) sched_yield();
    // Long enough for the last one counted to be in the kernel.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    taken.store(0);
    appliedAtUs.store(MonotonicUs());
    state.ResumeTiming();
    g_pPublishingRecord->SetOnlineClientConf(PushedTable(odd));
    state.PauseTiming();
    odd = !odd;
    while (taken.load() < followers) sched_yield();
    published.store(CurrentRevision(view));
    state.ResumeTiming();
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  if (!latenciesUs.empty()) {
    state.counters["follower_p50_us"] = ovrel::bench::Percentile(latenciesUs, 50);
    state.counters["follower_p99_us"] = ovrel::bench::Percentile(latenciesUs, 99);
    state.counters["follower_max_us"] = ovrel::bench::Percentile(latenciesUs, 100);
  }
}

// The whole ring: 64 entries, into a vector that has their room.
void HistoryRead(benchmark::State& state) {
  const ovrel::bench::DiscardLogs logs(3);
  Record();
  ovrel::COnlineSettingsView view;
  if (g_pPublishingRecord == nullptr || !view.Open(nullptr)) {
    state.SkipWithError("no view (needs root for a private /run)");
    return;
  }
  for (int n = 0; n < ovrel::kOnlineHistoryDepth; ++n) {
    g_pPublishingRecord->SetOnlineClientConf(PushedTable(n % 2 == 1));
  }
  std::vector<ovrel::COnlineHistoryEntry> history;
  history.reserve(ovrel::kOnlineHistoryDepth);
  const long since = CurrentRevision(view) - ovrel::kOnlineHistoryDepth;
  ovrel::bench::AllocationsPerOp allocs(state);
  for (auto _ : state) {
    view.ReadHistory(since, &history, nullptr);
    benchmark::DoNotOptimize(history.data());
  }
  allocs.Finish();
  state.counters["entries"] = static_cast<double>(history.size());
}

// Runs measure() in a forked child with a scratch tree and a /run of its
// own (this process publishes already) and returns the figures it gives,
// sent back through pipeFds; every figure is -1 when the child could not
// start, enter its /run or send them.
template <size_t N, typename Measure>
std::array<double, N> MeasureInChild(const int pipeFds[2], const Measure& measure) {
  std::array<double, N> figures;
  figures.fill(-1);
  const pid_t child = fork();
  if (child < 0) return figures;
  if (child == 0) {
    ovrel::test::ScratchTree tree;
    if (ovrel::bench::EnterPrivateRun()) figures = measure();
    _exit(write(pipeFds[1], figures.data(), sizeof figures) == sizeof figures ? 0 : 1);
  }
  if (read(pipeFds[0], figures.data(), sizeof figures) != sizeof figures) figures.fill(-1);
  waitpid(child, nullptr, 0);
  return figures;
}

constexpr int kKeptApplies = 200;

// An apply that changes a value and so writes the kept table (synced to
// disk), in a child with a /run of its own (this process publishes
// already): the child reports the mean time per apply through a pipe.
void KeptTableWrite(benchmark::State& state) {
  const ovrel::bench::DiscardLogs logs(3);
  Record();
  int pipeFds[2];
  if (g_pPublishingRecord == nullptr || pipe(pipeFds) != 0) {
    state.SkipWithError("needs root for a private /run");
    return;
  }
  for (auto _ : state) {
    const std::array<double, 1> meanUs = MeasureInChild<1>(pipeFds, [] {
      std::array<double, 1> figures = {-1};
      COnlineClientConf keeper;
      if (keeper.StartPublishing(nullptr) && keeper.StartKeeping(nullptr)) {
        const double startUs = MonotonicUs();
        for (int n = 0; n < kKeptApplies; ++n) keeper.SetOnlineClientConf(PushedTable(n % 2 == 1));
        figures[0] = (MonotonicUs() - startUs) / kKeptApplies;
      }
      return figures;
    });
    state.counters["apply_and_keep_us"] = meanUs[0];
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
}

constexpr int kStarts = 50;

// The mean time of one start of a keeping publisher (StartPublishing,
// StartKeeping, the restore, and the record's end), in a child with a /run
// of its own, without and with safe mode (whose start writes the beacon
// durably and whose end records the clean exit, durably too).
double MeanStartUs(bool safeMode) {
  const double startUs = MonotonicUs();
  for (int n = 0; n < kStarts; ++n) {
    COnlineClientConf record;
    if (!record.StartPublishing(nullptr) || !record.StartKeeping(nullptr)) return -1;
    if (safeMode && !record.EnableSafeMode(ovrel::kOnlineSafeModeDefaultStreak, nullptr)) {
      return -1;
    }
    record.RestoreKeptSettingsSafely(nullptr);
  }
  return (MonotonicUs() - startUs) / kStarts;
}

void SafeModeStart(benchmark::State& state) {
  const ovrel::bench::DiscardLogs logs(3);
  Record();
  int pipeFds[2];
  if (g_pPublishingRecord == nullptr || pipe(pipeFds) != 0) {
    state.SkipWithError("needs root for a private /run");
    return;
  }
  for (auto _ : state) {
    const std::array<double, 2> meanUs = MeasureInChild<2>(pipeFds, [] {
      {
        // A kept table for every start to restore.
        COnlineClientConf keeper;
        if (keeper.StartPublishing(nullptr) && keeper.StartKeeping(nullptr)) {
          keeper.SetOnlineClientConf(PushedTable(true));
        }
      }
      return std::array<double, 2>{MeanStartUs(false), MeanStartUs(true)};
    });
    state.counters["start_us"] = meanUs[0];
    state.counters["start_safe_mode_us"] = meanUs[1];
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace

BENCHMARK(SettingGetLibrary)->Name("SettingGet/library")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SettingGetBaseline)->Name("SettingGet/baseline")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(GetInstanceLibrary)->Name("GetInstance/library");
BENCHMARK(GetInstanceBaseline)->Name("GetInstance/baseline");
BENCHMARK(CalcMaxCountLibrary)->Name("CalcMaxCountWithQueueSizeRatio/library");
BENCHMARK(CalcMaxCountBaseline)->Name("CalcMaxCountWithQueueSizeRatio/baseline");
BENCHMARK(IsHeavyModeEnabledLibrary)->Name("IsHeavyModeEnabled/library");
BENCHMARK(IsHeavyModeEnabledBaseline)->Name("IsHeavyModeEnabled/baseline");
BENCHMARK(ApplyTableLibrary)
    ->Name("SetOnlineClientConf/library")
    ->ArgName("log_level")
    ->Arg(3)
    ->Arg(4);
BENCHMARK(ApplyTableBaseline)->Name("SetOnlineClientConf/baseline");
BENCHMARK(NotifyUpdateLibrary)->Name("NotifyUpdate/library");
BENCHMARK_CAPTURE(NotifyUpdateBaseline, baseline, ovrel::bench::ObserverModule::kThisBinary)
    ->Name("NotifyUpdate/baseline");
BENCHMARK_CAPTURE(NotifyUpdateBaseline, baseline_cross_module,
                  ovrel::bench::ObserverModule::kOtherModule)
    ->Name("NotifyUpdate/baseline_cross_module");
BENCHMARK(GetSettingsLibrary)->Name("GetSettings/library");
BENCHMARK(GetSettingsBaseline)->Name("GetSettings/baseline");
BENCHMARK(GetSettingsBesideApplies)->Name("GetSettings/library_beside_applies");
BENCHMARK(AddNotifyBesideNotifiers)
    ->Name("AddNotify/beside_8_notifiers")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NeighbourReads, alone, BesideReaders::kNothing)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(NeighbourReads, beside_fenced_elsewhere, BesideReaders::kFencedElsewhere)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(NeighbourReads, beside_IsHeavyModeEnabled, BesideReaders::kHeavyMode)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(NeighbourReads, beside_fenced_same_line, BesideReaders::kSharedLine)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(ApplyTablePublishing)
    ->Name("SetOnlineClientConf/library_publishing")
    ->ArgName("log_level")
    ->Arg(3);
BENCHMARK_TEMPLATE(ViewRead, ovrel::COnlineSettings)->Name("LiveView/read_settings");
BENCHMARK_TEMPLATE(ViewRead, ovrel::COnlineLiveCopy)->Name("LiveView/read_live");
BENCHMARK(PublisherToFollower)
    ->Name("LiveView/publisher_to_follower")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyWithSleepers)
    ->Name("LiveView/apply_with_followers_asleep")
    ->ArgName("followers")
    ->Arg(16)
    ->Arg(64)
    ->Iterations(300)
    ->UseRealTime();
BENCHMARK(HistoryRead)->Name("LiveView/read_history_64");
BENCHMARK(KeptTableWrite)
    ->Name("LiveView/kept_table_write")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SafeModeStart)
    ->Name("LiveView/safe_mode_start")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
