// SPDX-License-Identifier: Apache-2.0
// Logging: levels, the record a sink receives, and the process-wide logger.

#ifndef ZAQ_LOG_MESSAGE_H_
#define ZAQ_LOG_MESSAGE_H_

#include <cstddef>
#include <functional>
#include <string>

#include "zaq/ZaqExport.h"

namespace zaq {

enum ZaqLogLevel : int {
  ZAQ_LOG_FATAL = 1,
  ZAQ_LOG_ERROR = 2,    // failures
  ZAQ_LOG_WARNING = 3,  // rejected values
  ZAQ_LOG_INFO = 4,     // information
  ZAQ_LOG_DEBUG = 5,
};

// One message as a sink receives it. text is the formatted message with
// nothing added, cut to CLogMessage::kMaxRecordBytes; file and line are the
// caller's ("" and 0 for WriteLogMessage).
struct LogRecord {
  ZaqLogLevel level;
  std::string file;
  int line;
  std::string text;
};

using LogSink = std::function<void(const LogRecord&)>;

// The process-wide logger. The default sink writes one line per message to
// stderr (UTC time, level, file:line, text) with control characters escaped,
// so that one message is always one line.
class ZAQ_API CLogMessage {
 public:
  // The most bytes a record's text, and its file name, hold: a longer one
  // keeps its first bytes and ends in zaq::CStringUtil::stringCutMarker of
  // its full size ("...(cut from N bytes)"), the marker within the bound.
  // Applied to every message, whoever logs it, before a sink sees it.
  static constexpr size_t kMaxRecordBytes = 4096;

  // The logger; built on first use, destroyed at exit or unload. Any thread.
  // Hidden, so that each module compiles its own copy and the function-local
  // static stays inside it (no zaq symbol leaks into a user's exports).
  __attribute__((visibility("hidden"))) static CLogMessage* GetInstance() {
    static CLogMessage instance;
    return &instance;
  }

  // Formats and writes one message. Dropped before any formatting when
  // level is above the current maximum. Any thread; the logger takes no
  // lock of its own, and builds the message in a record that the thread
  // reuses (a message logged from inside a sink gets a record of its own).
  // Once the sink returns, the record's text and the formatting buffer are
  // wiped: a value that a message carried (a machine UUID) leaves no copy
  // in the logger's memory. A sink that keeps the text keeps its own copy.
  void log(ZaqLogLevel level, const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // Writes text as one message. Any thread.
  void WriteLogMessage(const std::string& text, ZaqLogLevel level);

  // Sends every later message to sink; an empty sink restores the default.
  // Any thread; a message being written meanwhile goes to the old or the
  // new sink. A sink must not call SetSink itself. A replaced sink is never
  // destroyed (a message on another thread may still be running it), so
  // each call with a non-empty sink keeps one more sink for the life of the
  // process: install a sink once, not per message or per task.
  static void SetSink(LogSink sink);

  // Messages with a level above maxLevel are dropped. Default 4. Any thread.
  static void SetLevel(int maxLevel);

  // The current maximum level (see SetLevel). Any thread.
  static int GetLevel();

 private:
  CLogMessage() = default;
};

}  // namespace zaq

#endif  // ZAQ_LOG_MESSAGE_H_
