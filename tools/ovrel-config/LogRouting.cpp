// SPDX-License-Identifier: Apache-2.0
#include "LogRouting.h"

#include <cstdio>

#include "Text.h"
#include "zaq/LogMessage.h"

namespace ovrel::tool {
namespace {

// The journal's priority of a line of the library's log level.
Severity SeverityOf(zaq::ZaqLogLevel level) {
  switch (level) {
    case zaq::ZAQ_LOG_FATAL:
    case zaq::ZAQ_LOG_ERROR:
      return Severity::kError;
    case zaq::ZAQ_LOG_WARNING:
      return Severity::kWarning;
    case zaq::ZAQ_LOG_INFO:
      return Severity::kInfo;
    default:
      break;
  }
  return Severity::kDebug;
}

}  // namespace

LogRouting::LogRouting(bool verbose) : m_bVerbose(verbose) {
  zaq::CLogMessage::SetSink([this](const zaq::LogRecord& record) {
    if (record.level == zaq::ZAQ_LOG_WARNING) {
      zaq::CMutexLockUtil lock(&m_mutex);
      m_warnings.push_back(record.text);
    }
    if (m_bVerbose) {
      const std::string where =
          record.file.empty() ? ""
                              : Printable(record.file) + ":" + std::to_string(record.line) + ": ";
      PrintDiagnostic(SeverityOf(record.level), "log[" +
                                                    std::to_string(static_cast<int>(record.level)) +
                                                    "] " + where + Printable(record.text));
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
