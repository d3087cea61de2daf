#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>

#include "zaq/ZaqUtil.h"

namespace zaq {
namespace {

std::atomic<int> g_maxLevel{ZAQ_LOG_INFO};

// The installed sink; null means the default. Swapped and read through the
// atomic shared_ptr functions so that a message never waits on SetSink.
// Never destroyed: static destructors of the host and of other modules may
// still log while the process exits.
std::shared_ptr<const LogSink>& Sink() {
  static auto* const sink = new std::shared_ptr<const LogSink>();
  return *sink;
}

// Appends text with every byte below 0x20, and 0x7f, written as an escape,
// so that a message is one line whatever its values hold.
void AppendEscaped(std::string* line, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      *line += "\\n";
    } else if (c == '\r') {
      *line += "\\r";
    } else if (c == '\t') {
      *line += "\\t";
    } else if (c == '\\') {
      *line += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      *line += "\\x";
      line->push_back(kHex[c >> 4]);
      line->push_back(kHex[c & 0xf]);
    } else {
      line->push_back(static_cast<char>(c));
    }
  }
}

void WriteToStderr(const LogRecord& record) {
  timeval now;
  gettimeofday(&now, nullptr);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ [%d] ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<long>(now.tv_usec / 1000),
                static_cast<int>(record.level));
  std::string line = stamp;
  if (!record.file.empty()) {
    AppendEscaped(&line, record.file);
    line += ":" + std::to_string(record.line) + " ";
  }
  AppendEscaped(&line, record.text);
  line.push_back('\n');
  // One fwrite: stdio locks the stream, so concurrent lines do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Dispatch(LogRecord record) {
  const std::shared_ptr<const LogSink> sink = std::atomic_load(&Sink());
  if (sink) {
    (*sink)(record);
  } else {
    WriteToStderr(record);
  }
}

bool Enabled(ZaqLogLevel level) {
  return static_cast<int>(level) <= g_maxLevel.load(std::memory_order_relaxed);
}

}  // namespace

void CLogMessage::log(ZaqLogLevel level, const char* file, int line,
                      const char* format, ...) {
  if (!Enabled(level) || format == nullptr) return;
  char small[512];
  va_list args;
  va_start(args, format);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) return;
  std::string text;
  if (static_cast<size_t>(needed) < sizeof small) {
    text.assign(small, static_cast<size_t>(needed));
  } else {
    text.resize(static_cast<size_t>(needed));
    va_start(args, format);
    std::vsnprintf(&text[0], text.size() + 1, format, args);
    va_end(args);
  }
  Dispatch(LogRecord{level, file == nullptr ? std::string() : file, line,
                     std::move(text)});
}

void CLogMessage::WriteLogMessage(const std::string& text, ZaqLogLevel level) {
  if (!Enabled(level)) return;
  Dispatch(LogRecord{level, std::string(), 0, text});
}

void CLogMessage::SetSink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::atomic_store(&Sink(), std::move(next));
}

void CLogMessage::SetLevel(int maxLevel) {
  g_maxLevel.store(maxLevel, std::memory_order_relaxed);
}

int CLogMessage::GetLevel() { return g_maxLevel.load(std::memory_order_relaxed); }

}  // namespace zaq
