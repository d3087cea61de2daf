// SPDX-License-Identifier: Apache-2.0
// What the online settings record must hold, written out independently of
// the library's own tables so that a slip in either shows.

#ifndef OVREL_TESTS_ONLINE_ONLINE_TEST_TABLES_H_
#define OVREL_TESTS_ONLINE_ONLINE_TEST_TABLES_H_

#include <map>
#include <string>

#include "OnlineClientConf.h"

namespace ovrel::test {

using ConfTable = std::map<std::string, std::string>;
using Cell = CAtomicInt64<long> COnlineClientConf::*;
using ovrel::COnlineSettings;

// One row of the expected table, tying together four views of a setting: its live cell, its field
// in a copy, its key and its default. The rows below are filled by position, so reordering these
// members means reordering every row. A new setting needs a row in kExpectedSettings and also its
// key in kApplicationOrder, whose order differs: wio comes before rio in the first and after it in
// the second.
struct ExpectedSetting {
  // A pointer to member, not to a value, so one constexpr row serves any record: conf.*row.cell
  // reaches the cell of that conf, and Get() reads it. All cells share one type, so a row naming
  // the wrong member still compiles.
  Cell cell;
  // Applied to a COnlineSettings as copy.*row.field. It must name the same setting as cell, which
  // the compiler cannot check.
  long COnlineSettings::*field;  // the setting's field in a copy (GetSettings)
  // The text a ConfTable uses to name the setting. Compare it as a string, since pointer equality
  // says nothing about equal text.
  const char* key;
  // What the setting holds before any table is applied. Defaults are not unique: cpu and uni_cpu
  // are both 10, max_fd and rtap_small_big_check_size both 1024. A check on defaults alone
  // therefore cannot reveal a mix-up between such a pair.
  long defaultValue;
};

// Every setting in declaration order, with its key and default.
inline constexpr ExpectedSetting kExpectedSettings[] = {
    {&COnlineClientConf::m_cpu, &COnlineSettings::m_cpu, "cpu", 10},
    {&COnlineClientConf::m_wio, &COnlineSettings::m_wio, "wio", 20480},
    {&COnlineClientConf::m_rio, &COnlineSettings::m_rio, "rio", 20480},
    {&COnlineClientConf::m_cpuAll, &COnlineSettings::m_cpuAll, "cpu_all", 0},
    {&COnlineClientConf::m_maxFd, &COnlineSettings::m_maxFd, "max_fd", 1024},
    {&COnlineClientConf::m_maxPidCheck, &COnlineSettings::m_maxPidCheck, "max_pid_check", 100},
    {&COnlineClientConf::m_throwDump, &COnlineSettings::m_throwDump, "throw_dump", 0},
    {&COnlineClientConf::m_hashMode, &COnlineSettings::m_hashMode, "hash_mode", 0},
    {&COnlineClientConf::m_mem, &COnlineSettings::m_mem, "mem", 200},
    {&COnlineClientConf::m_heavyMode, &COnlineSettings::m_heavyMode, "heavy_mode", 0},
    {&COnlineClientConf::m_procLimit, &COnlineSettings::m_procLimit, "proc_limit", 1},
    {&COnlineClientConf::m_queueSizeRatio, &COnlineSettings::m_queueSizeRatio, "queue_size_ratio",
     100},
    {&COnlineClientConf::m_resourceLimitMode, &COnlineSettings::m_resourceLimitMode,
     "resource_limit_mode", 3},
    {&COnlineClientConf::m_rtapUpdateMode, &COnlineSettings::m_rtapUpdateMode, "rtap_update_mode",
     0},
    {&COnlineClientConf::m_debug, &COnlineSettings::m_debug, "debug", 0},
    {&COnlineClientConf::m_updateMode, &COnlineSettings::m_updateMode, "update_mode", 0},
    {&COnlineClientConf::m_httpMode, &COnlineSettings::m_httpMode, "http_mode", 0},
    {&COnlineClientConf::m_rtapEnable, &COnlineSettings::m_rtapEnable, "rtap_enable", 1},
    {&COnlineClientConf::m_rtapNewAgent, &COnlineSettings::m_rtapNewAgent, "rtap_new_agent", 1},
    {&COnlineClientConf::m_rtapProcReuseMemsize, &COnlineSettings::m_rtapProcReuseMemsize,
     "rtap_proc_reuse_memsize", 40},
    {&COnlineClientConf::m_memLowMark, &COnlineSettings::m_memLowMark, "mem_low_mark", 0},
    {&COnlineClientConf::m_obnormalReportInterval, &COnlineSettings::m_obnormalReportInterval,
     "obnormal_report_interval", 0},
    {&COnlineClientConf::m_cacheMode, &COnlineSettings::m_cacheMode, "cache_mode", 0},
    {&COnlineClientConf::m_abnormalMonitorMode, &COnlineSettings::m_abnormalMonitorMode,
     "abnormal_monitor_mode", 0},
    {&COnlineClientConf::m_rtapLowMemForceRun, &COnlineSettings::m_rtapLowMemForceRun,
     "rtap_low_mem_force_run", 0},
    {&COnlineClientConf::m_rtapSmallBigCheckSize, &COnlineSettings::m_rtapSmallBigCheckSize,
     "rtap_small_big_check_size", 1024},
    {&COnlineClientConf::m_rtapSmallMemLimit, &COnlineSettings::m_rtapSmallMemLimit,
     "rtap_small_mem_limit", 100},
    {&COnlineClientConf::m_rtapBigMemLimit, &COnlineSettings::m_rtapBigMemLimit,
     "rtap_big_mem_limit", 200},
    {&COnlineClientConf::m_uniCpu, &COnlineSettings::m_uniCpu, "uni_cpu", 10},
    {&COnlineClientConf::m_uniMem, &COnlineSettings::m_uniMem, "uni_mem", 200},
};

// The keys in the order an apply looks them up.
inline constexpr const char* kApplicationOrder[] = {
    "cpu",
    "rio",
    "wio",
    "cpu_all",
    "max_pid_check",
    "throw_dump",
    "hash_mode",
    "mem",
    "max_fd",
    "heavy_mode",
    "proc_limit",
    "resource_limit_mode",
    "rtap_update_mode",
    "debug",
    "update_mode",
    "http_mode",
    "rtap_enable",
    "rtap_new_agent",
    "rtap_proc_reuse_memsize",
    "mem_low_mark",
    "obnormal_report_interval",
    "cache_mode",
    "abnormal_monitor_mode",
    "rtap_low_mem_force_run",
    "rtap_small_big_check_size",
    "rtap_small_mem_limit",
    "rtap_big_mem_limit",
    "uni_cpu",
    "uni_mem",
    "queue_size_ratio",
};

}  // namespace ovrel::test

#endif  // OVREL_TESTS_ONLINE_ONLINE_TEST_TABLES_H_
