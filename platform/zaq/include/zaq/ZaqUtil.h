// SPDX-License-Identifier: Apache-2.0
// libzaqUtil: the platform interface that libovrelConfig builds on.
//
// Files, paths, strings, Base64, AES-256-GCM and random bytes, logging, locks
// and a pause. Every operating-system call of the configuration library goes
// through here; errno never leaves this library, it becomes a result.
//
// This header includes every header of the library; a unit that needs only
// one concern includes that concern's header.

#ifndef ZAQ_ZAQ_UTIL_H_
#define ZAQ_ZAQ_UTIL_H_

#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/ReadWriteLockUtil.h"
#include "zaq/SleepUtil.h"
#include "zaq/StringUtil.h"
#include "zaq/ThreadAnnotations.h"
#include "zaq/ToolUtil.h"
#include "zaq/ZaqExport.h"

#endif  // ZAQ_ZAQ_UTIL_H_
