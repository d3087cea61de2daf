// SPDX-License-Identifier: Apache-2.0
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <forward_list>
#include <mutex>

#include "zaq/LogMessage.h"
#include "zaq/StringUtil.h"

namespace zaq {
namespace {

std::atomic<int> g_maxLevel{ZAQ_LOG_INFO};

// The installed sink; null means the default. A message reads it with one
// load and takes no lock, so that it never waits on SetSink or on another
// message.
std::atomic<const LogSink*> g_sink{nullptr};

// Every sink ever installed, kept until the process ends: a message on
// another thread may still be running a sink that SetSink has replaced, and
// nothing tells when it is done. Memory grows by one sink with each SetSink
// call that installs one (hosts install one or two, tests many). Never
// destroyed: static destructors of the host and of other modules may still
// log while the process exits.
struct CInstalledSinks {
  std::mutex m_mutex;                  // taken by SetSink only
  std::forward_list<LogSink> m_sinks;  // guarded by m_mutex
};

CInstalledSinks& Installed() {
  static auto* const installed = new CInstalledSinks();
  return *installed;
}

// Wipes every byte of text and empties it; its buffer stays.
void WipeText(std::string* text) {
  if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
  text->clear();
}

// The state of this thread's reusable record. Constant-initialised and
// never destroyed, so it can be read at any moment of the thread's life.
enum class ERecordSlot : unsigned char {
  kFree,  // the reusable record may be taken
  kBusy,  // a message of this thread is in it (a sink that logs)
  kGone,  // destroyed at thread exit
};
thread_local ERecordSlot t_slot = ERecordSlot::kFree;

// The record that the messages of a thread are built in, reused so that a
// message allocates nothing once the capacities of file and text fit.
struct CReusableRecord {
  ~CReusableRecord() { t_slot = ERecordSlot::kGone; }
  LogRecord m_record{ZAQ_LOG_INFO, std::string(), 0, std::string()};
};
thread_local CReusableRecord t_reusable;

// Capacity a reusable string keeps after a message: a rare long message
// does not pin its memory on every thread that wrote one.
constexpr size_t kKeptCapacity = 1024;

// How many bytes of a text of size bytes a record keeps: all of them within
// the bound, else as many as leave room for the cut marker.
size_t KeptBytes(size_t size) {
  if (size <= CLogMessage::kMaxRecordBytes) return size;
  return CLogMessage::kMaxRecordBytes - CStringUtil::stringCutMarker(size).size();
}

// Assigns the size bytes at data to out, cut to the record bound.
void AssignBounded(std::string* out, const char* data, size_t size) {
  const size_t kept = KeptBytes(size);
  // Room for the marker up front: a buffer that grew would be freed unwiped.
  out->reserve(kept < size ? CLogMessage::kMaxRecordBytes : kept);
  out->assign(data, kept);
  if (kept < size) out->append(CStringUtil::stringCutMarker(size));
}

// The record for one message: this thread's reusable record while a message
// is built and delivered, or a record of its own when the reusable one is
// taken (a sink that logs must not overwrite the record it is reading) or
// already destroyed (thread exit).
class CRecordLoan {
 public:
  CRecordLoan() {
    if (t_slot == ERecordSlot::kFree) {
      t_slot = ERecordSlot::kBusy;
      m_pRecord = &t_reusable.m_record;
    }
  }
  ~CRecordLoan() {
    WipeText(&m_pRecord->text);
    if (m_pRecord == &m_own) return;
    if (m_pRecord->file.capacity() > kKeptCapacity) std::string().swap(m_pRecord->file);
    if (m_pRecord->text.capacity() > kKeptCapacity) std::string().swap(m_pRecord->text);
    t_slot = ERecordSlot::kFree;
  }
  CRecordLoan(const CRecordLoan&) = delete;
  CRecordLoan& operator=(const CRecordLoan&) = delete;

  LogRecord& Record() { return *m_pRecord; }

 private:
  LogRecord m_own{ZAQ_LOG_INFO, std::string(), 0, std::string()};
  LogRecord* m_pRecord = &m_own;
};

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
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<long>(now.tv_usec / 1000), static_cast<int>(record.level));
  std::string line = stamp;
  if (!record.file.empty()) {
    AppendEscaped(&line, record.file);
    line += ":" + std::to_string(record.line) + " ";
  }
  AppendEscaped(&line, record.text);
  line.push_back('\n');
  // One fwrite: stdio locks the stream, so concurrent lines do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  WipeText(&line);
}

void Dispatch(const LogRecord& record) {
  const LogSink* const sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    (*sink)(record);
  } else {
    WriteToStderr(record);
  }
}

bool Enabled(ZaqLogLevel level) {
  return static_cast<int>(level) <= g_maxLevel.load(std::memory_order_relaxed);
}

}  // namespace

void CLogMessage::log(ZaqLogLevel level, const char* file, int line, const char* format, ...) {
  if (!Enabled(level) || format == nullptr) return;
  char small[512];
  va_list args;
  va_start(args, format);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) return;
  CRecordLoan loan;
  LogRecord& record = loan.Record();
  const auto size = static_cast<size_t>(needed);
  if (size < sizeof small) {
    record.text.assign(small, size);
    explicit_bzero(small, size);
  } else {
    // Only the bytes that the record keeps are formatted: a long value
    // never costs more than the bound.
    const size_t kept = KeptBytes(size);
    record.text.reserve(kept < size ? kMaxRecordBytes : kept);
    record.text.resize(kept);
    va_start(args, format);
    std::vsnprintf(&record.text[0], kept + 1, format, args);
    va_end(args);
    if (kept < size) record.text.append(CStringUtil::stringCutMarker(size));
    explicit_bzero(small, sizeof small);
  }
  record.level = level;
  if (file == nullptr) file = "";
  AssignBounded(&record.file, file, std::strlen(file));
  record.line = line;
  Dispatch(record);
}

void CLogMessage::WriteLogMessage(const std::string& text, ZaqLogLevel level) {
  if (!Enabled(level)) return;
  CRecordLoan loan;
  LogRecord& record = loan.Record();
  record.level = level;
  record.file.clear();
  record.line = 0;
  AssignBounded(&record.text, text.data(), text.size());
  Dispatch(record);
}

void CLogMessage::SetSink(LogSink sink) {
  if (!sink) {
    g_sink.store(nullptr, std::memory_order_release);
    return;
  }
  // The node is built outside the lock; the lock covers only the splice.
  std::forward_list<LogSink> node;
  node.push_front(std::move(sink));
  const LogSink* const installed = &node.front();
  CInstalledSinks& all = Installed();
  {
    std::lock_guard<std::mutex> lock(all.m_mutex);
    all.m_sinks.splice_after(all.m_sinks.before_begin(), node);
  }
  g_sink.store(installed, std::memory_order_release);
}

void CLogMessage::SetLevel(int maxLevel) { g_maxLevel.store(maxLevel, std::memory_order_relaxed); }

int CLogMessage::GetLevel() { return g_maxLevel.load(std::memory_order_relaxed); }

}  // namespace zaq
