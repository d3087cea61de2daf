// SPDX-License-Identifier: Apache-2.0
// Fuzzes an online settings table pushed by the management server: keys
// and values are taken from the input, one "key=value" per line (the key
// runs to the first "="; a line without "=" is a key with an empty value).
//
// Checked after each apply, against an independent reading of the rules:
// every cell holds its old value or the converted text of its key;
// "heavy_mode" stays 0 or 1 and "queue_size_ratio" within 1 to 999;
// "uni_cpu" / "uni_mem" follow "cpu" / "mem" only when absent; the
// observers are told exactly once and the generation grows by one. A value
// text over 64 bytes is never a number, and no log line grows with the
// texts of the table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "OnlineClientConf.h"
#include "zaq/StringUtil.h"

namespace {

using Table = std::map<std::string, std::string>;

// The longest value text that can be a number.
constexpr size_t kMaxNumberText = 64;
// The longest message an apply may log: the longest fixed text with the
// longest key and a value text cut to its bound.
constexpr size_t kMaxMessage = 200;

// The longest message logged since the last apply.
size_t g_longestMessage = 0;

// StringToInt's reading, with the bound on the text made explicit.
bool Converts(const std::string& text, long* value) {
  bool ok = false;
  *value = zaq::CStringUtil::StringToInt(text, &ok, 10);
  return ok && text.size() <= kMaxNumberText;
}

struct Setting {
  const char* key;
  CAtomicInt64<long> COnlineClientConf::*cell;
  long low;  // accepted range
  long high;
};

constexpr long kAny = 0;
const Setting kSettings[] = {
    {"cpu", &COnlineClientConf::m_cpu, kAny, kAny},
    {"wio", &COnlineClientConf::m_wio, kAny, kAny},
    {"rio", &COnlineClientConf::m_rio, kAny, kAny},
    {"cpu_all", &COnlineClientConf::m_cpuAll, kAny, kAny},
    {"max_fd", &COnlineClientConf::m_maxFd, kAny, kAny},
    {"max_pid_check", &COnlineClientConf::m_maxPidCheck, kAny, kAny},
    {"throw_dump", &COnlineClientConf::m_throwDump, kAny, kAny},
    {"hash_mode", &COnlineClientConf::m_hashMode, kAny, kAny},
    {"mem", &COnlineClientConf::m_mem, kAny, kAny},
    {"heavy_mode", &COnlineClientConf::m_heavyMode, 0, 1},
    {"proc_limit", &COnlineClientConf::m_procLimit, kAny, kAny},
    {"queue_size_ratio", &COnlineClientConf::m_queueSizeRatio, 1, 999},
    {"resource_limit_mode", &COnlineClientConf::m_resourceLimitMode, kAny, kAny},
    {"rtap_update_mode", &COnlineClientConf::m_rtapUpdateMode, kAny, kAny},
    {"debug", &COnlineClientConf::m_debug, kAny, kAny},
    {"update_mode", &COnlineClientConf::m_updateMode, kAny, kAny},
    {"http_mode", &COnlineClientConf::m_httpMode, kAny, kAny},
    {"rtap_enable", &COnlineClientConf::m_rtapEnable, kAny, kAny},
    {"rtap_new_agent", &COnlineClientConf::m_rtapNewAgent, kAny, kAny},
    {"rtap_proc_reuse_memsize", &COnlineClientConf::m_rtapProcReuseMemsize, kAny, kAny},
    {"mem_low_mark", &COnlineClientConf::m_memLowMark, kAny, kAny},
    {"obnormal_report_interval", &COnlineClientConf::m_obnormalReportInterval, kAny, kAny},
    {"cache_mode", &COnlineClientConf::m_cacheMode, kAny, kAny},
    {"abnormal_monitor_mode", &COnlineClientConf::m_abnormalMonitorMode, kAny, kAny},
    {"rtap_low_mem_force_run", &COnlineClientConf::m_rtapLowMemForceRun, kAny, kAny},
    {"rtap_small_big_check_size", &COnlineClientConf::m_rtapSmallBigCheckSize, kAny, kAny},
    {"rtap_small_mem_limit", &COnlineClientConf::m_rtapSmallMemLimit, kAny, kAny},
    {"rtap_big_mem_limit", &COnlineClientConf::m_rtapBigMemLimit, kAny, kAny},
    {"uni_cpu", &COnlineClientConf::m_uniCpu, kAny, kAny},
    {"uni_mem", &COnlineClientConf::m_uniMem, kAny, kAny},
};
constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

class CountingObserver : public IOnlineClientConfNotify {
 public:
  void OnConfUpdate() override { ++m_calls; }
  int m_calls = 0;
};

Table ParseTable(const std::string& input) {
  Table table;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    const size_t eq = line.find('=');
    table[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    start = end + 1;
  }
  return table;
}

// The value the cell of setting must hold after table is applied to a
// record whose cells held before[] (indexed like kSettings).
long Expected(const Setting& setting, const Table& table, const long* before) {
  const long old = before[&setting - kSettings];
  const auto found = table.find(setting.key);
  if (found == table.end()) return old;
  long value = 0;
  if (!Converts(found->second, &value)) return old;
  if (setting.low != kAny || setting.high != kAny) {
    if (value < setting.low || value > setting.high) return old;
  }
  return value;
}

// uni_cpu / uni_mem when their key is absent: the sibling's new value when
// the sibling converted, else unchanged.
long ExpectedFollower(const char* sibling, long siblingNow, long old, const Table& table) {
  const auto found = table.find(sibling);
  long value = 0;
  return found != table.end() && Converts(found->second, &value) ? siblingNow : old;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovrel::fuzz::RouteLog([](const zaq::LogRecord& record) {
    if (record.text.size() > g_longestMessage) g_longestMessage = record.text.size();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COnlineClientConf conf;
  static CountingObserver observer;
  static bool registered = false;
  if (!registered) {
    conf.AddNotify(&observer);
    registered = true;
  }
  const Table table = ParseTable(std::string(reinterpret_cast<const char*>(data), size));

  long before[kSettingCount];
  for (size_t i = 0; i < kSettingCount; ++i) before[i] = (conf.*kSettings[i].cell).Get();
  const long generation = conf.GetGeneration();
  observer.m_calls = 0;

  g_longestMessage = 0;
  conf.SetOnlineClientConf(table);

  FUZZ_CHECK(observer.m_calls == 1);
  FUZZ_CHECK(g_longestMessage <= kMaxMessage);
  FUZZ_CHECK(conf.GetGeneration() == generation + 1);
  for (const Setting& setting : kSettings) {
    const long now = (conf.*setting.cell).Get();
    const std::string key = setting.key;
    if ((key == "uni_cpu" || key == "uni_mem") && table.count(key) == 0) {
      const bool cpu = key == "uni_cpu";
      FUZZ_CHECK(now == ExpectedFollower(cpu ? "cpu" : "mem", (cpu ? conf.m_cpu : conf.m_mem).Get(),
                                         before[&setting - kSettings], table));
    } else {
      FUZZ_CHECK(now == Expected(setting, table, before));
    }
  }
  const long ratio = conf.m_queueSizeRatio.Get();
  FUZZ_CHECK(ratio >= 1 && ratio <= 999);
  FUZZ_CHECK(COnlineClientConf::CalcMaxCountWithQueueSizeRatio(100) == ratio);
  FUZZ_CHECK(COnlineClientConf::IsHeavyModeEnabled() == (conf.m_heavyMode.Get() == 1));
  FUZZ_CHECK(conf.m_heavyMode.Get() == 0 || conf.m_heavyMode.Get() == 1);
  return 0;
}
