// SPDX-License-Identifier: Apache-2.0
// The thirty online settings, stated once. Every other form of them (the
// record's cells, the fields of a copy, the settings table and the order
// in which an apply looks the keys up) is an expansion of this list:
//
//   OVREL_ONLINE_SETTINGS(X) calls
//   X(member, key, default, step, rule, follows, followStep, line)
//
// once per setting, in the record's declaration order (which is the order
// of COnlineClientConf::GetSettingTable() and of a copy's fields):
//   member      the record's cell and the copy's field
//   key         the key of a pushed table
//   default     the value after construction
//   step        when an apply looks the key up (0 first)
//   rule        which numbers the setting takes: kAny, kZeroOrOne or
//               kOneTo999 (the others are rejected and the cell kept)
//   follows     the key of the setting whose value this one takes when a
//               table lacks this key and that setting's number was stored,
//               or nullptr
//   followStep  when that happens (after both look-ups); -1 for none
//   line        own: the cell starts a cache line of its own; shared: it
//               follows the one before
//
// An apply runs the steps 0 to 31 in order: the thirty look-ups and the two
// follow steps.
//
// What a release may change:
//   frozen   order, member, key, default, line: the order and the members
//            are the layout of COnlineClientConf and COnlineSettings and the
//            row numbers of the settings table (public ABI), the line column
//            places the cells in that layout, the keys are what servers push
//            and what kept tables and the live views of other client
//            versions name, and the defaults are what a host reads before
//            any table arrives;
//   may      step, rule, follows, followStep: the order and the checks of
//   change   an apply, which only this library runs (a change shows in the
//            order of the log lines and in what is stored, and is a change
//            of behaviour a release must state).

#ifndef OVREL_ONLINE_SETTING_LIST_H_
#define OVREL_ONLINE_SETTING_LIST_H_

// clang-format off
#define OVREL_ONLINE_SETTINGS(X)                                                           \
  X(m_cpu,                    "cpu",                       10,    0, kAny,      nullptr, -1, shared) \
  X(m_wio,                    "wio",                       20480, 2, kAny,      nullptr, -1, shared) \
  X(m_rio,                    "rio",                       20480, 1, kAny,      nullptr, -1, shared) \
  X(m_cpuAll,                 "cpu_all",                   0,     3, kAny,      nullptr, -1, shared) \
  X(m_maxFd,                  "max_fd",                    1024,  8, kAny,      nullptr, -1, shared) \
  X(m_maxPidCheck,            "max_pid_check",             100,   4, kAny,      nullptr, -1, shared) \
  X(m_throwDump,              "throw_dump",                0,     5, kAny,      nullptr, -1, shared) \
  X(m_hashMode,               "hash_mode",                 0,     6, kAny,      nullptr, -1, shared) \
  X(m_mem,                    "mem",                       200,   7, kAny,      nullptr, -1, shared) \
  X(m_heavyMode,              "heavy_mode",                0,     9, kZeroOrOne, nullptr, -1, own)    \
  X(m_procLimit,              "proc_limit",                1,    10, kAny,      nullptr, -1, own)    \
  X(m_queueSizeRatio,         "queue_size_ratio",          100,  31, kOneTo999, nullptr, -1, shared) \
  X(m_resourceLimitMode,      "resource_limit_mode",       3,    11, kAny,      nullptr, -1, shared) \
  X(m_rtapUpdateMode,         "rtap_update_mode",          0,    12, kAny,      nullptr, -1, shared) \
  X(m_debug,                  "debug",                     0,    13, kAny,      nullptr, -1, shared) \
  X(m_updateMode,             "update_mode",               0,    14, kAny,      nullptr, -1, shared) \
  X(m_httpMode,               "http_mode",                 0,    15, kAny,      nullptr, -1, shared) \
  X(m_rtapEnable,             "rtap_enable",               1,    16, kAny,      nullptr, -1, shared) \
  X(m_rtapNewAgent,           "rtap_new_agent",            1,    17, kAny,      nullptr, -1, shared) \
  X(m_rtapProcReuseMemsize,   "rtap_proc_reuse_memsize",   40,   18, kAny,      nullptr, -1, shared) \
  X(m_memLowMark,             "mem_low_mark",              0,    19, kAny,      nullptr, -1, shared) \
  X(m_obnormalReportInterval, "obnormal_report_interval",  0,    20, kAny,      nullptr, -1, shared) \
  X(m_cacheMode,              "cache_mode",                0,    21, kAny,      nullptr, -1, shared) \
  X(m_abnormalMonitorMode,    "abnormal_monitor_mode",     0,    22, kAny,      nullptr, -1, shared) \
  X(m_rtapLowMemForceRun,     "rtap_low_mem_force_run",    0,    23, kAny,      nullptr, -1, shared) \
  X(m_rtapSmallBigCheckSize,  "rtap_small_big_check_size", 1024, 24, kAny,      nullptr, -1, shared) \
  X(m_rtapSmallMemLimit,      "rtap_small_mem_limit",      100,  25, kAny,      nullptr, -1, shared) \
  X(m_rtapBigMemLimit,        "rtap_big_mem_limit",        200,  26, kAny,      nullptr, -1, shared) \
  X(m_uniCpu,                 "uni_cpu",                   10,   27, kAny,      "cpu",  29, shared) \
  X(m_uniMem,                 "uni_mem",                   200,  28, kAny,      "mem",  30, shared)
// clang-format on

#endif  // OVREL_ONLINE_SETTING_LIST_H_
