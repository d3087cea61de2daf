// SPDX-License-Identifier: Apache-2.0
// Sixteen threads call every public operation of CConfig, COnlineClientConf
// and CCurrentVersionCache in a random order for a bounded time, while tables
// are applied and observers come and go. As they go they check that
// - a self-guard configuration pair is never seen half-written;
// - every register, setting and cached text holds its initial value or one
//   of the values some thread stored (each thread draws from the same small
//   fixed sets, so what may be seen is known in advance);
// - an observer is called only while registered;
// and at the end that the identity-IP file and the version-cache file hold
// what the objects hold, that no temporary file is left behind, and that a
// permanent observer was told exactly once per apply and notification.
//
// OVREL_STRESS_SECONDS sets the run time (default 3 seconds), and
// OVREL_STRESS_SEED the seed of the operation sequences.

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "CurrentVersionCache.h"
#include "OnlineClientConf.h"
#include "TestSupport.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/LogMessage.h"

namespace {

using ConfTable = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;
using ovrel::COnlineApplyReport;
using ovrel::COnlineKeyResult;
using ovrel::COnlineSettingInfo;
using ovrel::EOnlineKeyOutcome;
using ovrel::kOnlineSettingCount;

constexpr int kThreads = 16;
constexpr double kDefaultSeconds = 3;
constexpr unsigned long long kDefaultSeed = 0x5eed0001;
// Operations that replace a file (two fsyncs each) are drawn this many times
// less often than the others, so that threads spend their time racing on
// the objects rather than queueing for the disk.
constexpr int kWeightOfMemoryOperation = 64;
constexpr int kWeightOfFileWrite = 1;
constexpr size_t kKeptViolations = 10;
// Rounds of identity-IP writes from every thread at once, after the run.
constexpr int kIdentityIpRounds = 8;

constexpr char kUntouched[] = "<untouched>";
constexpr char kUuidKey[] = "0123ABCD-4567-89EF-0123-456789AB";

// ---------------------------------------------------------------------------
// Run settings, from the environment of a longer run by hand.

double RunSeconds() {
  const char* text = std::getenv("OVREL_STRESS_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultSeconds;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds > 0)) {
    ADD_FAILURE() << "OVREL_STRESS_SECONDS is not a positive number: " << text;
    return kDefaultSeconds;
  }
  return seconds;
}

unsigned long long RunSeed() {
  const char* text = std::getenv("OVREL_STRESS_SEED");
  if (text == nullptr || *text == '\0') return kDefaultSeed;
  char* end = nullptr;
  const unsigned long long seed = std::strtoull(text, &end, 0);
  if (*end != '\0') {
    ADD_FAILURE() << "OVREL_STRESS_SEED is not a number: " << text;
    return kDefaultSeed;
  }
  return seed;
}

// ---------------------------------------------------------------------------
// What was seen that must not be: counted, the first few kept.

class Violations {
 public:
  void Check(bool ok, const char* what, const std::string& seen = std::string()) {
    if (!ok) Add(what, "\"" + seen + "\"");
  }
  void Check(bool ok, const char* what, long seen) {
    if (!ok) Add(what, std::to_string(seen));
  }
  void Add(const char* what, const std::string& seen) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nCount;
    if (m_first.size() < kKeptViolations) m_first.push_back(std::string(what) + ": " + seen);
  }

  long Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nCount;
  }
  std::string First() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    for (const std::string& line : m_first) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex m_mutex;
  long m_nCount = 0;  // guarded by m_mutex
  Texts m_first;      // guarded by m_mutex
};

// Formats every message at the information level, as a host does, but
// discards it; keeps the failures (level 2 and below). Puts back the
// default sink and the level it found.
class QuietLog {
 public:
  QuietLog() : m_nLevel(zaq::CLogMessage::GetLevel()) {
    zaq::CLogMessage::SetLevel(zaq::ZAQ_LOG_INFO);
    zaq::CLogMessage::SetSink([this](const zaq::LogRecord& record) {
      if (record.level > zaq::ZAQ_LOG_ERROR) return;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_failures.size() < kKeptViolations) m_failures.push_back(record.text);
    });
  }
  ~QuietLog() {
    zaq::CLogMessage::SetSink(nullptr);
    zaq::CLogMessage::SetLevel(m_nLevel);
  }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

  Texts Failures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
  }

 private:
  const int m_nLevel;
  mutable std::mutex m_mutex;
  Texts m_failures;  // guarded by m_mutex
};

// Puts back the registrations and the cache's reference count that the
// run's objects change.
class SavedSingletons {
 public:
  ~SavedSingletons() {
    CSingleton<CConfig>::m_pInstance = m_pConfig;
    CSingleton<COnlineClientConf>::m_pInstance = m_pOnline;
    CSingleton<CCurrentVersionCache>::m_pInstance = m_pCache;
    CSingleton<CCurrentVersionCache>::m_nRef = m_nCacheRef;
  }

 private:
  CConfig* const m_pConfig = CSingleton<CConfig>::m_pInstance;
  COnlineClientConf* const m_pOnline = CSingleton<COnlineClientConf>::m_pInstance;
  CCurrentVersionCache* const m_pCache = CSingleton<CCurrentVersionCache>::m_pInstance;
  const int m_nCacheRef = CSingleton<CCurrentVersionCache>::m_nRef;
};

// ---------------------------------------------------------------------------
// Texts threads store.

// Longer than the short-string buffer, so that a torn copy would show.
std::string Padded(const std::string& head) { return head + ":" + std::string(40, '#'); }

Texts MakeTexts(const std::string& prefix, int count) {
  Texts texts;
  for (int n = 0; n < count; ++n) texts.push_back(Padded(prefix + std::to_string(n)));
  return texts;
}

Texts With(Texts texts, const std::string& extra) {
  texts.push_back(extra);
  return texts;
}

bool OneOf(const std::string& text, const Texts& allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

bool OneOf(long number, const std::vector<long>& allowed) {
  return std::find(allowed.begin(), allowed.end(), number) != allowed.end();
}

// ---------------------------------------------------------------------------
// The online settings: which texts tables carry, and what a cell may hold.

// One text a table may carry for a key, and the number it converts to.
struct PushedText {
  std::string text;
  bool isNumber;
  long number;
};

struct SettingRule {
  const COnlineSettingInfo* info;
  std::vector<PushedText> pushed;
  // The default, the numbers the setting accepts, and for a follower its
  // sibling's.
  std::vector<long> allowed;
  const char* sibling;  // the setting a follower takes its value from
};

// The settings with a range: the numbers tables carry for them, in range
// and out of it.
const struct {
  const char* key;
  std::vector<long> numbers;
  long low;
  long high;
} kRangedSettings[] = {
    {"heavy_mode", {0, 1, 2, -1}, 0, 1},
    {"queue_size_ratio", {1, 150, 999, 0, 1000}, 1, 999},
};

// Settings that take their sibling's value when a table lacks them.
const struct {
  const char* key;
  const char* sibling;
} kFollowers[] = {{"uni_cpu", "cpu"}, {"uni_mem", "mem"}};

class OnlineRules {
 public:
  OnlineRules() : m_pTable(COnlineClientConf::GetSettingTable()) {
    for (size_t row = 0; row < kOnlineSettingCount; ++row) {
      m_rules.push_back(MakeRule(m_pTable[row], static_cast<long>(row)));
    }
    for (const auto& follower : kFollowers) {
      SettingRule& own = m_rules[RowOf(follower.key)];
      const SettingRule& sibling = Rule(follower.sibling);
      own.sibling = follower.sibling;
      own.allowed.insert(own.allowed.end(), sibling.allowed.begin(), sibling.allowed.end());
    }
  }

  const COnlineSettingInfo* Table() const { return m_pTable; }
  const SettingRule& Row(size_t row) const { return m_rules[row]; }
  // The row of key, or kOnlineSettingCount for a key that is no setting.
  size_t RowOf(const char* key) const {
    size_t row = 0;
    while (row < m_rules.size() && std::strcmp(m_rules[row].info->m_szKey, key) != 0) ++row;
    return row;
  }
  // key must be a setting's.
  const SettingRule& Rule(const char* key) const { return m_rules[RowOf(key)]; }

  // Each key with even odds, with one of its texts; now and then a key the
  // record does not know.
  ConfTable RandomTable(std::mt19937_64& rng) const {
    ConfTable table;
    for (const SettingRule& rule : m_rules) {
      if (rng() % 2 == 0) continue;
      table[rule.info->m_szKey] = rule.pushed[rng() % rule.pushed.size()].text;
    }
    if (rng() % 4 == 0) table["no_such_setting"] = "1";
    return table;
  }

  // What table carries for rule's key, or null.
  static const PushedText* Pushed(const ConfTable& table, const SettingRule& rule) {
    const auto found = table.find(rule.info->m_szKey);
    if (found == table.end()) return nullptr;
    for (const PushedText& pushed : rule.pushed) {
      if (pushed.text == found->second) return &pushed;
    }
    return nullptr;
  }

  void CheckCells(const COnlineClientConf& conf, Violations& violations) const {
    for (const SettingRule& rule : m_rules) {
      const long value = (conf.*rule.info->m_pCell).Get();
      violations.Check(OneOf(value, rule.allowed), rule.info->m_szKey, value);
    }
  }

  void CheckReport(const ConfTable& table, const COnlineApplyReport& report,
                   Violations& violations) const {
    for (const COnlineKeyResult& result : report.m_results) {
      const size_t row = RowOf(result.m_szKey);
      if (row == m_rules.size()) {
        violations.Add("ApplyOnlineClientConf reported an unknown key", result.m_szKey);
        continue;
      }
      const SettingRule& rule = m_rules[row];
      violations.Check(OneOf(result.m_nValue, rule.allowed),
                       "ApplyOnlineClientConf reported a value never applied", result.m_nValue);
      if (!OutcomeAgrees(rule, table, result)) {
        violations.Add("ApplyOnlineClientConf outcome disagrees with the table",
                       std::string(result.m_szKey) + " outcome " +
                           std::to_string(static_cast<int>(result.m_eOutcome)));
      }
    }
  }

 private:
  static SettingRule MakeRule(const COnlineSettingInfo& info, long row) {
    SettingRule rule{&info, {}, {info.m_nDefault}, nullptr};
    // Distinct per setting, so that a value landing in the wrong cell shows.
    std::vector<long> numbers;
    for (long n = 1; n <= 3; ++n) numbers.push_back(info.m_nDefault + 100 * (row + 1) + n);
    long low = LONG_MIN;
    long high = LONG_MAX;
    for (const auto& ranged : kRangedSettings) {
      if (std::strcmp(ranged.key, info.m_szKey) != 0) continue;
      numbers = ranged.numbers;
      low = ranged.low;
      high = ranged.high;
    }
    for (long number : numbers) {
      rule.pushed.push_back({std::to_string(number), true, number});
      if (number >= low && number <= high) rule.allowed.push_back(number);
    }
    rule.pushed.push_back({"x", false, 0});
    return rule;
  }

  bool OutcomeAgrees(const SettingRule& rule, const ConfTable& table,
                     const COnlineKeyResult& result) const {
    const PushedText* const pushed = Pushed(table, rule);
    const bool converted =
        pushed != nullptr && pushed->isNumber && pushed->number == result.m_nNumber;
    switch (result.m_eOutcome) {
      case EOnlineKeyOutcome::kAbsent:
        return pushed == nullptr;
      case EOnlineKeyOutcome::kApplied:
      case EOnlineKeyOutcome::kUnchanged:
        return converted && OneOf(result.m_nNumber, rule.allowed);
      case EOnlineKeyOutcome::kNotANumber:
        return pushed != nullptr && !pushed->isNumber;
      case EOnlineKeyOutcome::kOutOfRange:
        return converted && !OneOf(result.m_nNumber, rule.allowed);
      case EOnlineKeyOutcome::kFilledFromSibling: {
        if (pushed != nullptr || rule.sibling == nullptr) return false;
        const SettingRule& sibling = Rule(rule.sibling);
        const PushedText* const siblingText = Pushed(table, sibling);
        return siblingText != nullptr && siblingText->isNumber &&
               OneOf(result.m_nNumber, sibling.allowed);
      }
    }
    return false;
  }

  const COnlineSettingInfo* const m_pTable;
  std::vector<SettingRule> m_rules;  // in the table's order
};

// An observer that checks, on every call, that it is registered and that
// every setting holds a value it may hold.
class CheckingObserver : public IOnlineClientConfNotify {
 public:
  CheckingObserver(const COnlineClientConf& conf, const OnlineRules& rules, Violations& violations)
      : m_conf(conf), m_rules(rules), m_violations(violations) {}

  void OnConfUpdate() override {
    m_nCalls.fetch_add(1);
    m_violations.Check(m_bRegistered.load(), "observer called while not registered");
    m_rules.CheckCells(m_conf, m_violations);
  }

  // Raised before AddNotify, lowered after RemoveNotify has returned.
  void SetRegistered(bool registered) { m_bRegistered.store(registered); }
  long Calls() const { return m_nCalls.load(); }

 private:
  const COnlineClientConf& m_conf;
  const OnlineRules& m_rules;
  Violations& m_violations;
  std::atomic<bool> m_bRegistered{false};
  std::atomic<long> m_nCalls{0};
};

// ---------------------------------------------------------------------------
// The install tree as the run starts.

struct InitialFiles {
  const std::string uuid = "FILE-UUID-5B3C";
  const std::string identityIp = Padded("10.9.9.9");
  const std::string symbol = Padded("sym-initial");
  const std::string updateVersion = "13.11.0.4\n";

  explicit InitialFiles(const ovrel::test::ScratchTree& tree) {
    using ovrel::test::WriteFile;
    WriteFile(tree.ConfDir() + "/clientver_config",
              "client_version=ovrel_13_11\nbuild_unix_time=1718000000\n"
              "build_git_commit=0e73780\n");
    WriteFile(tree.ConfDir() + "/info_cache.json", CacheFileText(symbol));
    WriteFile(tree.UpdateDir() + "/cur_version.txt", updateVersion);
    WriteFile(tree.GlobalCfgDir() + "/identify_ip", identityIp);
    WriteFile(tree.GlobalCfgDir() + "/ui_ud.key", kUuidKey, 0600);
    std::string sealed;
    EXPECT_TRUE(zaq::CAlgorithmUtil::xxAesEncrypt(kUuidKey, uuid + "##1", sealed));
    WriteFile(tree.GlobalCfgDir() + "/ui_ud", zaq::CAlgorithmUtil::toBase64(sealed));
  }

  // The cache file as the cache writes it for symbol.
  static std::string CacheFileText(const std::string& cached) {
    Json::Value root(Json::nullValue);
    root["do_execve_symbol"] = Json::Value(cached);
    return root.toStyledString();
  }
};

// ---------------------------------------------------------------------------
// The run.

// Runs body(index) for every index below kThreads, each on a thread of its
// own, letting all of them go at one moment once ready() has run; returns
// when all have ended.
void RunTogether(const std::function<void(int)>& body, const std::function<void()>& ready) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&go, &body, index] {
      while (!go.load()) std::this_thread::yield();
      body(index);
    });
  }
  ready();
  go.store(true);
  for (std::thread& thread : threads) thread.join();
}

struct Worker {
  Worker(unsigned long long seed, int index, const COnlineClientConf& conf,
         const OnlineRules& rules, Violations& violations)
      : observer(conf, rules, violations) {
    std::seed_seq sequence{seed, static_cast<unsigned long long>(index)};
    rng.seed(sequence);
  }

  size_t Pick(size_t count) { return static_cast<size_t>(rng() % count); }
  template <typename T>
  const T& PickOf(const std::vector<T>& values) {
    return values[Pick(values.size())];
  }
  bool Coin() { return Pick(2) == 0; }

  std::mt19937_64 rng;
  std::vector<long> opCounts;
  // Only this thread adds and removes its observer, so it knows how many
  // registrations it has.
  CheckingObserver observer;
  int registrations = 0;
  long applies = 0;        // tables this thread applied
  long notifications = 0;  // direct NotifyUpdate calls
  long lastGeneration = 0;
  long lastReportGeneration = 0;
};

class Stress {
 public:
  Stress(const ovrel::test::ScratchTree& tree, const InitialFiles& initial, CConfig& config,
         COnlineClientConf& conf, CCurrentVersionCache& cache)
      : m_tree(tree),
        m_config(config),
        m_conf(conf),
        m_cache(cache),
        m_permanent(conf, m_rules, m_violations),
        m_stranger(conf, m_rules, m_violations),
        m_pairFirsts(MakeTexts("a", 6)),
        m_pairSeconds(MakeTexts("b", 6)),
        m_versions(With(MakeTexts("sg-version-", 4), "")),
        m_uuids(With(MakeTexts("UUID-", 4), "")),
        m_uuidsSeen(With(MakeTexts("UUID-", 4), initial.uuid)),
        m_identityIps(With(MakeTexts("10.0.0.", 4), "")),
        m_identityIpsSeen(With(MakeTexts("10.0.0.", 4), initial.identityIp)),
        m_ports({1000, 1001, 65536, -1}),
        m_symbols(With(MakeTexts("sym-", 4), "")),
        m_symbolsSeen(With(m_symbols, initial.symbol)),
        m_lastCachedSymbol(initial.symbol) {
    m_permanent.SetRegistered(true);
    m_conf.AddNotify(&m_permanent);
    AddConfigOperations();
    AddOnlineOperations();
    AddCacheOperations();
  }

  void Run(double seconds, unsigned long long seed) {
    std::vector<int> weights;
    for (const Op& op : m_ops) weights.push_back(op.weight);
    m_ran = std::vector<std::atomic<bool>>(m_ops.size());
    for (int index = 0; index < kThreads; ++index) {
      m_workers.push_back(std::make_unique<Worker>(seed, index, m_conf, m_rules, m_violations));
      m_workers.back()->opCounts.assign(m_ops.size(), 0);
    }
    RunTogether(
        [this, &weights](int index) {
          Worker& worker = *m_workers[static_cast<size_t>(index)];
          std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
          // Past the deadline the run goes on until every operation ran
          // once (a busy machine may give the threads little time), within
          // the bound; CheckEnd then fails on an operation that never ran.
          for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= m_deadline && (AllOperationsRan() || now >= m_bound)) break;
            const size_t op = pick(worker.rng);
            m_ops[op].run(worker);
            ++worker.opCounts[op];
            if (!m_ran[op].load(std::memory_order_relaxed)) m_ran[op].store(true);
          }
        },
        [this, seconds] {
          m_deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
          m_bound = m_deadline + std::chrono::seconds(120);
        });
    for (const auto& worker : m_workers) m_conf.RemoveNotify(&worker->observer);
    m_conf.RemoveNotify(&m_permanent);
  }

  // Every thread sets its own identity IP at the same moment, round after
  // round; after each round the file must hold what the cache holds.
  void RaceIdentityIpWrites(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      RunTogether(
          [this, round](int index) {
            const std::string ip =
                Padded("10.1." + std::to_string(round) + "." + std::to_string(index));
            m_violations.Check(m_config.SetIdentityIp(ip), "SetIdentityIp failed for", ip);
          },
          [] {});
      CheckIdentityIpFile();
    }
  }

  void CheckEnd() {
    long operations = 0;
    for (size_t op = 0; op < m_ops.size(); ++op) {
      long count = 0;
      for (const auto& worker : m_workers) count += worker->opCounts[op];
      EXPECT_GT(count, 0) << m_ops[op].name << " never ran";
      operations += count;
    }
    ::testing::Test::RecordProperty("operations", std::to_string(operations));

    long applies = 0;
    long notifications = 0;
    for (const auto& worker : m_workers) {
      applies += worker->applies;
      notifications += worker->notifications;
    }
    EXPECT_EQ(m_conf.GetGeneration(), applies);
    EXPECT_EQ(m_permanent.Calls(), applies + notifications);
    EXPECT_EQ(m_stranger.Calls(), 0);
    m_rules.CheckCells(m_conf, m_violations);

    CheckIdentityIpFile();

    const std::string symbol = m_cache.GetDoExecveSymbol();
    EXPECT_EQ(symbol, m_lastCachedSymbol);
    EXPECT_EQ(ovrel::test::ReadFile(m_tree.ConfDir() + "/info_cache.json"),
              InitialFiles::CacheFileText(symbol));

    // Every file was replaced through a temporary that is gone again.
    EXPECT_THAT(ovrel::test::ListDir(m_tree.GlobalCfgDir()),
                ::testing::ElementsAre("identify_ip", "ui_ud", "ui_ud.key"));
    EXPECT_THAT(ovrel::test::ListDir(m_tree.ConfDir()),
                ::testing::ElementsAre("clientver_config", "info_cache.json"));

    EXPECT_EQ(m_violations.Count(), 0) << "first violations:\n" << m_violations.First();
  }

 private:
  struct Op {
    std::string name;
    int weight;
    std::function<void(Worker&)> run;
  };

  // A register of text with its two operations.
  struct TextRegister {
    const char* setName;
    void (CConfig::*set)(const std::string&);
    const char* getName;
    std::function<bool(CConfig&, std::string&)> get;
  };

  // An operation answering a fact fixed for the life of the run.
  struct FixedFact {
    const char* name;
    bool (CConfig::*get)(std::string&);
  };

  void Add(std::string name, int weight, std::function<void(Worker&)> run) {
    m_ops.push_back({std::move(name), weight, std::move(run)});
  }
  void Add(std::string name, std::function<void(Worker&)> run) {
    Add(std::move(name), kWeightOfMemoryOperation, std::move(run));
  }

  void AddConfigOperations() {
    Add("SetSelfGuardDriverMode", [this](Worker& w) { m_config.SetSelfGuardDriverMode(w.Coin()); });
    Add("SelfGuardDriverMode", [this](Worker&) { m_config.SelfGuardDriverMode(); });
    Add("SetSelfGuardDriverState",
        [this](Worker& w) { m_config.SetSelfGuardDriverState(w.Coin()); });
    Add("SelfGuardDriverIsEnable", [this](Worker&) { m_config.SelfGuardDriverIsEnable(); });
    Add("SetSelfGuardConfig", [this](Worker& w) {
      const size_t pair = w.Pick(m_pairFirsts.size());
      m_config.SetSelfGuardConfig(m_pairFirsts[pair], m_pairSeconds[pair]);
    });
    Add("SetSelfGuardVersion",
        [this](Worker& w) { m_config.SetSelfGuardVersion(w.PickOf(m_versions)); });
    Add("GetSelfGuardInfo", [this](Worker&) {
      std::string version = kUntouched;
      std::string first = kUntouched;
      std::string second = kUntouched;
      m_config.GetSelfGuardInfo(version, first, second);
      m_violations.Check(OneOf(version, m_versions), "self-guard version", version);
      if (!IsWholePair(first, second)) {
        m_violations.Add("self-guard pair half-written", first + " / " + second);
      }
    });

    const TextRegister registers[] = {
        {"SetRtapRuleConfigMd5", &CConfig::SetRtapRuleConfigMd5, "GetRtapRuleConfigMd5",
         [](CConfig& c, std::string& out) { return c.GetRtapRuleConfigMd5(out); }},
        {"SetRtapConfigMd5", &CConfig::SetRtapConfigMd5, "GetRtapConfigMd5",
         [](CConfig& c, std::string& out) { return c.GetRtapConfigMd5(out); }},
        {"SetRtapAgentName", &CConfig::SetRtapAgentName, "GetRtapAgentName",
         [](CConfig& c, std::string& out) {
           out = c.GetRtapAgentName();
           return true;
         }},
        {"SetPythonLoaderVersion", &CConfig::SetPythonLoaderVersion, "GetPythonLoaderVersion",
         [](CConfig& c, std::string& out) {
           out = c.GetPythonLoaderVersion();
           return true;
         }},
    };
    for (const TextRegister& reg : registers) {
      const Texts values = With(MakeTexts(std::string(reg.setName) + "-", 4), "");
      Add(reg.setName, [this, reg, values](Worker& w) { (m_config.*reg.set)(w.PickOf(values)); });
      Add(reg.getName, [this, reg, values](Worker&) {
        std::string out = kUntouched;
        m_violations.Check(reg.get(m_config, out) && OneOf(out, values), reg.getName, out);
      });
    }

    Add("SetMachineUuid", [this](Worker& w) {
      m_violations.Check(m_config.SetMachineUuid(w.PickOf(m_uuids)),
                         "SetMachineUuid answered false");
    });
    Add("LoadMachineUuidFromFile", [this](Worker&) {
      m_violations.Check(m_config.LoadMachineUuidFromFile(),
                         "LoadMachineUuidFromFile answered false");
    });
    Add("GetMachineUuid", [this](Worker&) {
      std::string uuid = kUntouched;
      const bool known = m_config.GetMachineUuid(uuid);
      m_violations.Check(known ? OneOf(uuid, m_uuidsSeen) : uuid == kUntouched, "GetMachineUuid",
                         uuid);
    });

    Add("SetCurrentTcpSessionPort", [this](Worker& w) {
      m_config.SetCurrentTcpSessionPort(static_cast<int>(w.PickOf(m_ports)));
    });
    Add("GetCurrentTcpSessionPort", [this](Worker&) {
      const long port = m_config.GetCurrentTcpSessionPort();
      m_violations.Check(port == 0 || OneOf(port, m_ports), "GetCurrentTcpSessionPort", port);
    });

    Add("SetIdentityIp", kWeightOfFileWrite, [this](Worker& w) {
      const std::string& ip = w.PickOf(m_identityIps);
      m_violations.Check(m_config.SetIdentityIp(ip) == !ip.empty(),
                         "SetIdentityIp answered wrongly for", ip);
    });
    Add("GetIdentityIp", [this](Worker&) {
      std::string ip = kUntouched;
      m_violations.Check(m_config.GetIdentityIp(ip) && OneOf(ip, m_identityIpsSeen),
                         "GetIdentityIp", ip);
    });
    Add("GetLocalIpList", [this](Worker& w) {
      const int maxCount = static_cast<int>(w.Pick(5));
      std::vector<std::string> ips = {kUntouched};
      const bool listed = m_config.GetLocalIpList(ips, maxCount);
      m_violations.Check(
          listed && ips.front() == kUntouched && ips.size() <= static_cast<size_t>(maxCount) + 1,
          "GetLocalIpList", static_cast<long>(ips.size()));
    });

    const FixedFact facts[] = {
        {"GetMachineName", &CConfig::GetMachineName},
        {"GetSysInfo", &CConfig::GetSysInfo},
        {"GetMonitorName", &CConfig::GetMonitorName},
        {"GetUpdateName", &CConfig::GetUpdateName},
        {"GetUpdateFilePath", &CConfig::GetUpdateFilePath},
        {"GetUpdateVersion", &CConfig::GetUpdateVersion},
        {"GetBuildGitCommit", &CConfig::GetBuildGitCommit},
        {"GetBuildUnixTime", &CConfig::GetBuildUnixTime},
        {"GetClientVersion", &CConfig::GetClientVersion},
    };
    for (const FixedFact& fact : facts) {
      std::string expected = kUntouched;
      const bool expectedResult = (m_config.*fact.get)(expected);
      Add(fact.name, [this, fact, expected, expectedResult](Worker&) {
        std::string out = kUntouched;
        const bool result = (m_config.*fact.get)(out);
        m_violations.Check(result == expectedResult && out == expected, fact.name, out);
      });
    }
  }

  void AddOnlineOperations() {
    Add("SetOnlineClientConf", [this](Worker& w) {
      m_conf.SetOnlineClientConf(m_rules.RandomTable(w.rng));
      ++w.applies;
    });
    Add("ApplyOnlineClientConf", [this](Worker& w) {
      const ConfTable table = m_rules.RandomTable(w.rng);
      const COnlineApplyReport report = m_conf.ApplyOnlineClientConf(table);
      ++w.applies;
      m_rules.CheckReport(table, report, m_violations);
      m_violations.Check(report.m_nGeneration > w.lastReportGeneration,
                         "apply generation did not grow", report.m_nGeneration);
      w.lastReportGeneration = report.m_nGeneration;
    });
    Add("read a setting", [this](Worker& w) {
      const SettingRule& rule = m_rules.Row(w.Pick(kOnlineSettingCount));
      const long value = (m_conf.*rule.info->m_pCell).Get();
      m_violations.Check(OneOf(value, rule.allowed), rule.info->m_szKey, value);
    });
    Add("CalcMaxCountWithQueueSizeRatio", [this](Worker& w) {
      const long count = static_cast<long>(w.Pick(100000));
      const long scaled = COnlineClientConf::CalcMaxCountWithQueueSizeRatio(count);
      const std::vector<long>& ratios = m_rules.Rule("queue_size_ratio").allowed;
      m_violations.Check(std::any_of(ratios.begin(), ratios.end(),
                                     [&](long ratio) { return count * ratio / 100 == scaled; }),
                         "CalcMaxCountWithQueueSizeRatio", scaled);
    });
    Add("IsHeavyModeEnabled", [](Worker&) { COnlineClientConf::IsHeavyModeEnabled(); });
    Add("AddNotify", [this](Worker& w) {
      w.observer.SetRegistered(true);
      m_conf.AddNotify(&w.observer);
      ++w.registrations;
    });
    Add("RemoveNotify", [this](Worker& w) {
      m_conf.RemoveNotify(&w.observer);
      w.observer.SetRegistered(false);
      w.registrations = 0;
    });
    Add("RemoveNotify of an observer never added",
        [this](Worker&) { m_conf.RemoveNotify(&m_stranger); });
    Add("NotifyUpdate", [this](Worker& w) {
      const long before = w.observer.Calls();
      m_conf.NotifyUpdate();
      ++w.notifications;
      // Other threads may call it too, but this call alone reaches it once
      // per registration.
      m_violations.Check(w.observer.Calls() - before >= w.registrations,
                         "NotifyUpdate missed a registration", w.registrations);
    });
    Add("GetGeneration", [this](Worker& w) {
      const long generation = m_conf.GetGeneration();
      m_violations.Check(generation >= w.lastGeneration && generation >= w.lastReportGeneration,
                         "generation went back", generation);
      w.lastGeneration = generation;
    });
    Add("GetSettingTable", [this](Worker&) {
      m_violations.Check(COnlineClientConf::GetSettingTable() == m_rules.Table(),
                         "GetSettingTable moved");
    });
    Add("GetIntValueFromConf", [this](Worker& w) {
      const ConfTable table = m_rules.RandomTable(w.rng);
      const SettingRule& rule = m_rules.Row(w.Pick(kOnlineSettingCount));
      const PushedText* const pushed = OnlineRules::Pushed(table, rule);
      long value = -7;
      const bool converted = GetIntValueFromConf(table, rule.info->m_szKey, value);
      const long expected = pushed == nullptr ? -7 : pushed->number;
      m_violations.Check(converted == (pushed != nullptr && pushed->isNumber) && value == expected,
                         "GetIntValueFromConf", value);
    });
    Add("SetIntValueFromConf", [this](Worker& w) {
      const ConfTable table = m_rules.RandomTable(w.rng);
      const SettingRule& rule = m_rules.Row(w.Pick(kOnlineSettingCount));
      const PushedText* const pushed = OnlineRules::Pushed(table, rule);
      CAtomicInt64<long> cell;
      cell.Set(-7);
      const bool stored = SetIntValueFromConf(table, rule.info->m_szKey, cell);
      m_violations.Check(stored == (pushed != nullptr && pushed->isNumber) &&
                             cell.Get() == (stored ? pushed->number : -7),
                         "SetIntValueFromConf", cell.Get());
    });
    Add("GetInstance", [this](Worker&) {
      m_violations.Check(CSingleton<CConfig>::GetInstance() == &m_config &&
                             CSingleton<COnlineClientConf>::GetInstance() == &m_conf &&
                             CSingleton<CCurrentVersionCache>::GetInstance() == &m_cache,
                         "a registration changed");
    });
  }

  // The operations that read or write the cache file must not overlap; the
  // host orders them, here with m_cacheFileOrder. GetDoExecveSymbol may run
  // at any time.
  void AddCacheOperations() {
    Add("GetDoExecveSymbol", [this](Worker&) {
      const std::string symbol = m_cache.GetDoExecveSymbol();
      m_violations.Check(OneOf(symbol, m_symbolsSeen), "GetDoExecveSymbol", symbol);
    });
    Add("CacheDoExecveSymbol", kWeightOfFileWrite, [this](Worker& w) {
      const std::string& symbol = w.PickOf(m_symbols);
      std::lock_guard<std::mutex> order(m_cacheFileOrder);
      m_violations.Check(m_cache.CacheDoExecveSymbol(symbol) == 1, "CacheDoExecveSymbol failed for",
                         symbol);
      m_lastCachedSymbol = symbol;
    });
    Add("SaveCache", kWeightOfFileWrite, [this](Worker&) {
      std::lock_guard<std::mutex> order(m_cacheFileOrder);
      m_violations.Check(m_cache.SaveCache() == 1, "SaveCache failed");
    });
    Add("ReadCache", kWeightOfFileWrite, [this](Worker&) {
      std::lock_guard<std::mutex> order(m_cacheFileOrder);
      m_violations.Check(m_cache.ReadCache() == 1, "ReadCache failed");
      const std::string symbol = m_cache.GetDoExecveSymbol();
      m_violations.Check(symbol == m_lastCachedSymbol, "ReadCache loaded", symbol);
    });
    Add("GetCurrentVersionCachePath", [this](Worker&) {
      const std::string path = GetCurrentVersionCachePath();
      m_violations.Check(path == m_tree.ConfDir() + "/info_cache.json",
                         "GetCurrentVersionCachePath", path);
    });
  }

  void CheckIdentityIpFile() {
    std::string identityIp;
    EXPECT_TRUE(m_config.GetIdentityIp(identityIp));
    EXPECT_EQ(ovrel::test::ReadFile(m_tree.GlobalCfgDir() + "/identify_ip"), identityIp);
  }

  // Both texts empty (never set), or "a<N>" with its own "b<N>".
  bool IsWholePair(const std::string& first, const std::string& second) const {
    if (first.empty() && second.empty()) return true;
    const auto found = std::find(m_pairFirsts.begin(), m_pairFirsts.end(), first);
    return found != m_pairFirsts.end() &&
           m_pairSeconds[static_cast<size_t>(found - m_pairFirsts.begin())] == second;
  }

  const ovrel::test::ScratchTree& m_tree;
  CConfig& m_config;
  COnlineClientConf& m_conf;
  CCurrentVersionCache& m_cache;

  Violations m_violations;
  const OnlineRules m_rules;
  // Registered for the whole run.
  CheckingObserver m_permanent;
  // Never registered; only ever removed.
  CheckingObserver m_stranger;

  const Texts m_pairFirsts;
  const Texts m_pairSeconds;
  const Texts m_versions;
  const Texts m_uuids;
  const Texts m_uuidsSeen;
  const Texts m_identityIps;
  const Texts m_identityIpsSeen;
  const std::vector<long> m_ports;
  const Texts m_symbols;
  const Texts m_symbolsSeen;

  std::mutex m_cacheFileOrder;
  std::string m_lastCachedSymbol;  // guarded by m_cacheFileOrder

  std::vector<Op> m_ops;
  std::vector<std::unique_ptr<Worker>> m_workers;
  // Set before the threads are let go; read-only while they run.
  std::chrono::steady_clock::time_point m_deadline;
  std::chrono::steady_clock::time_point m_bound;
  std::vector<std::atomic<bool>> m_ran;  // per operation: it ran once

  bool AllOperationsRan() const {
    for (const std::atomic<bool>& ran : m_ran) {
      if (!ran.load()) return false;
    }
    return true;
  }
};

TEST(ReliabilityStress, SixteenThreadsCallingEveryOperationKeepEveryInvariant) {
  const double seconds = RunSeconds();
  const unsigned long long seed = RunSeed();
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("OVREL_STRESS_SEED=" + std::to_string(seed));

  ovrel::test::ScratchTree tree;
  const InitialFiles initial(tree);
  const SavedSingletons saved;
  QuietLog log;
  {
    CCurrentVersionCache cache;  // the one that CConfig's constructor finds
    CConfig config;
    COnlineClientConf conf;
    Stress stress(tree, initial, config, conf, cache);
    stress.Run(seconds, seed);
    stress.RaceIdentityIpWrites(kIdentityIpRounds);
    stress.CheckEnd();
  }
  EXPECT_THAT(log.Failures(), ::testing::IsEmpty());
}

}  // namespace
