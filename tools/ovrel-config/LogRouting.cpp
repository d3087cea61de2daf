// SPDX-License-Identifier: Apache-2.0
#include "LogRouting.h"

#include <cstdio>

#include "Text.h"
#include "zaq/LogMessage.h"

namespace ovrel::tool {

// The sink captures this, so it must not outlive the object; the destructor takes it out again.
LogRouting::LogRouting(bool verbose) : m_bVerbose(verbose) {
  zaq::CLogMessage::SetSink([this](const zaq::LogRecord& record) {
    if (record.level == zaq::ZAQ_LOG_WARNING) {
      // Held only while the line is stored, so the write to stderr below runs without the lock.
      zaq::CMutexLockUtil lock(&m_mutex);
      m_warnings.push_back(record.text);
    }
    if (m_bVerbose) {
      const std::string where =
          record.file.empty() ? ""
                              : Printable(record.file) + ":" + std::to_string(record.line) + ": ";
      std::fprintf(stderr, "ovrel-config: log[%d] %s%s\n", static_cast<int>(record.level),
                   where.c_str(), Printable(record.text).c_str());
    }
  });
}

LogRouting::~LogRouting() { zaq::CLogMessage::SetSink(zaq::LogSink()); }

// Returns a copy made under the lock, so the caller can walk it while the sink adds more lines.
std::vector<std::string> LogRouting::Warnings() const {
  zaq::CMutexLockUtil lock(&m_mutex);
  return m_warnings;
}

}  // namespace ovrel::tool
