// SPDX-License-Identifier: Apache-2.0
// The logger: what a sink receives, the level filter, and the default sink's
// one-line form on stderr.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zaq/LogMessage.h"
#include "zaq/StringUtil.h"

namespace {

using ovrel::test::LogCapture;
using testing::IsEmpty;
using zaq::CLogMessage;
using zaq::LogRecord;

// These tests drive the logger through its two entry points, log with a printf-style format and
// WriteLogMessage with ready text, and check what comes out at the far end. Records are read
// either from a LogCapture or a sink set by the test, and compared field by field, or from the
// default sink's bytes, which StderrCapture collects from descriptor 2. The sink and the level are
// set through static functions, so they are shared state: a test that changes them has to leave
// them as the next one expects.
CLogMessage* Logger() { return CLogMessage::GetInstance(); }

// Sends descriptor 2 to a temporary file while alive, so that the default
// sink's output can be read back.
class StderrCapture {
 public:
  StderrCapture() {
    // Whatever stdio still holds for stderr goes to the old target here; flushed later, it would
    // land in the file and be taken for logger output.
    std::fflush(stderr);
    m_saved = dup(STDERR_FILENO);
    const int fd =
        open(m_dir.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    // Descriptor 2 now refers to the same open file, so this one is no longer needed.
    close(fd);
  }
  // Puts stderr back even when a failed ASSERT leaves the test before Text() is called. The body
  // runs before the members are destroyed, so the directory still exists at that point.
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far; stderr is back on its own descriptor after.
  std::string Text() {
    // Ends the capture for good: later output goes to the real stderr and is not in the file. The
    // flush inside has to come before the read.
    Restore();
    return ovrel::test::ReadFile(m_dir.Join("stderr"));
  }

 private:
  void Restore() {
    // Lets the destructor run after Text() has already restored; the second call does nothing.
    if (m_saved < 0) return;
    // Must precede the dup2, while descriptor 2 is still the file, or buffered text would miss it.
    std::fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
  }

  ovrel::test::TempDir m_dir;
  // The duplicate of the original stderr, owned here; -1 once it has been put back and closed.
  int m_saved = -1;
};

// True for a UTC time stamp as the default sink writes it, with its space;
// '0' in the shape stands for any digit.
bool IsTimeStamp(const std::string& text) {
  const std::string shape = "0000-00-00T00:00:00.000Z ";
  // Equal sizes (25 characters) also keep text[i] in range below.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // Only the shape is checked, not the ranges: a month of 99 would pass.
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

bool SameRecord(const LogRecord& a, const LogRecord& b) {
  return a.level == b.level && a.file == b.file && a.line == b.line && a.text == b.text;
}

TEST(LogMessage, ASinkReceivesTheCallersTextFileAndLine) {
  // With its angle brackets this makes a 2002-byte text, which must arrive whole.
  const std::string longValue(2000, 'v');
  const struct {
    const char* label;
    std::function<void()> emit;
    LogRecord expected;
  } rows[] = {
      {"formatted",
       [] {
         Logger()->log(zaq::ZAQ_LOG_WARNING, "OnlineClientConf", 71, "key : %s, value : %lld",
                       "cpu", 30LL);
       },
       {zaq::ZAQ_LOG_WARNING, "OnlineClientConf", 71, "key : cpu, value : 30"}},
      {"longer than any fixed buffer",
       [&] { Logger()->log(zaq::ZAQ_LOG_INFO, "Unit", 1, "<%s>", longValue.c_str()); },
       {zaq::ZAQ_LOG_INFO, "Unit", 1, "<" + longValue + ">"}},
      {"control characters reach a sink unchanged",
       [] { Logger()->log(zaq::ZAQ_LOG_ERROR, "Unit", 2, "a\nb%c", '\x01'); },
       {zaq::ZAQ_LOG_ERROR, "Unit", 2, "a\nb\x01"}},
      {"null file name",
       [] { Logger()->log(zaq::ZAQ_LOG_INFO, nullptr, 3, "x"); },
       {zaq::ZAQ_LOG_INFO, "", 3, "x"}},
      {"ready text is not formatted",
       [] { Logger()->WriteLogMessage("100%s done", zaq::ZAQ_LOG_INFO); },
       {zaq::ZAQ_LOG_INFO, "", 0, "100%s done"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    LogCapture capture;
    row.emit();
    const std::vector<LogRecord> records = capture.Records();
    // Exactly one record per call; the assertion also guards the index below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(SameRecord(records[0], row.expected)) << records[0].text;
  }
}

// A sink may call the logger while it still holds a reference to its record. If both calls shared
// one record, the nested message would overwrite the outer text under the sink's hands.
TEST(LogMessage, ASinkThatLogsKeepsTheRecordItIsReading) {
  const struct {
    const char* label;
    std::function<void()> nested;
    LogRecord expected;
  } rows[] = {
      {"formatted",
       [] { Logger()->log(zaq::ZAQ_LOG_INFO, "Inner", 2, "inner %d", 2); },
       {zaq::ZAQ_LOG_INFO, "Inner", 2, "inner 2"}},
      {"ready text",
       [] { Logger()->WriteLogMessage("inner", zaq::ZAQ_LOG_ERROR); },
       {zaq::ZAQ_LOG_ERROR, "", 0, "inner"}},
  };
  const LogRecord outer{zaq::ZAQ_LOG_WARNING, "OnlineClientConf", 1, "outer 1"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Its own records go unread, because the SetSink below replaces its sink.
    LogCapture restore;
    std::vector<LogRecord> received;  // in the order the sink finished them
    CLogMessage::SetSink([&](const LogRecord& record) {
      // Only "outer 1" starts a nested call. The inner text does not match, so the recursion stops
      // after one level.
      if (record.text == outer.text) row.nested();
      // Copied after the nested call returns, so damage done to the outer record by that call
      // would show. It also makes the inner record finish first: inner, "outer 1", then "outer 3".
      received.push_back(record);
    });
    Logger()->log(outer.level, outer.file.c_str(), outer.line, "outer %d", 1);
    // Does not nest; it shows that the logger still works normally after a nested call.
    Logger()->log(outer.level, outer.file.c_str(), outer.line, "outer %d", 3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(SameRecord(received[0], row.expected)) << received[0].text;
    EXPECT_TRUE(SameRecord(received[1], outer)) << received[1].text;
    EXPECT_EQ(received[2].text, "outer 3");
  }
}

// A message passes when its level number is not above the maximum. Warning is 3, for example, so
// it passes at 3 and is dropped at 2; a maximum of 0 drops even a fatal message.
TEST(LogMessage, MessagesAboveTheLevelNeverReachTheSink) {
  EXPECT_EQ(CLogMessage::GetLevel(), zaq::ZAQ_LOG_INFO);  // the default
  const struct {
    int maxLevel;
    zaq::ZaqLogLevel level;
    bool delivered;
  } rows[] = {
      {4, zaq::ZAQ_LOG_ERROR, true},   {4, zaq::ZAQ_LOG_WARNING, true},
      {4, zaq::ZAQ_LOG_INFO, true},    {4, zaq::ZAQ_LOG_DEBUG, false},
      {3, zaq::ZAQ_LOG_WARNING, true}, {3, zaq::ZAQ_LOG_INFO, false},
      {2, zaq::ZAQ_LOG_ERROR, true},   {2, zaq::ZAQ_LOG_WARNING, false},
      {0, zaq::ZAQ_LOG_FATAL, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "level " << int{row.level} << " with maximum " << row.maxLevel);
    LogCapture capture;
    CLogMessage::SetLevel(row.maxLevel);
    EXPECT_EQ(CLogMessage::GetLevel(), row.maxLevel);
    Logger()->log(row.level, "Unit", 1, "formatted %d", 1);
    Logger()->WriteLogMessage("ready", row.level);
    // Two or none, because both entry points must obey the same filter.
    EXPECT_EQ(capture.Records().size(), row.delivered ? 2u : 0u);
  }
}

TEST(LogMessage, AnEmptySinkRestoresTheDefault) {
  StderrCapture stderrCapture;
  {
    LogCapture capture;
    // Replaces the capture's sink with an empty function, so the message must go to stderr and the
    // capture must stay empty.
    CLogMessage::SetSink(zaq::LogSink());
    Logger()->log(zaq::ZAQ_LOG_INFO, "Unit", 9, "to the default sink");
    EXPECT_THAT(capture.Records(), IsEmpty());
  }
  EXPECT_THAT(stderrCapture.Text(), testing::HasSubstr("Unit:9 to the default sink\n"));
}

// The expected line is the time stamp, the level number in brackets, file:line if there is a file
// name, then the escaped text. Doubling the backslash keeps a real newline (written \n) distinct
// from a backslash followed by n (written \\n).
TEST(LogMessage, TheDefaultSinkWritesEachMessageAsOneEscapedLine) {
  const struct {
    const char* label;
    const char* file;
    std::string text;
    std::string written;  // what follows the time stamp
  } rows[] = {
      {"plain", "Unit", "value 5", "[3] Unit:42 value 5"},
      {"newline", "Unit", "a\nb", "[3] Unit:42 a\\nb"},
      {"carriage return and tab", "Unit", "a\rb\tc", "[3] Unit:42 a\\rb\\tc"},
      {"other control bytes", "Unit", "\x01\x1f\x7f", "[3] Unit:42 \\x01\\x1f\\x7f"},
      {"backslash doubled, so escapes cannot be forged", "Unit", "a\\nb", "[3] Unit:42 a\\\\nb"},
      {"UTF-8 kept", "Unit", "caf\xc3\xa9", "[3] Unit:42 caf\xc3\xa9"},
      {"file name escaped too", "Un\nit", "x", "[3] Un\\nit:42 x"},
      {"no file name", "", "ready", "[3] ready"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    StderrCapture capture;
    // Ready text carries no file or line, so its output has no "Unit:42" part.
    if (*row.file == '\0') {
      Logger()->WriteLogMessage(row.text, zaq::ZAQ_LOG_WARNING);
    } else {
      // The text is an argument, not the format, so a percent sign in it would not be interpreted.
      Logger()->log(zaq::ZAQ_LOG_WARNING, row.file, 42, "%s", row.text.c_str());
    }
    const std::string out = capture.Text();
    // The one newline is the line's own end; one from the text or file name would raise the count.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const std::string tail = row.written + "\n";
    // Without this the unsigned subtraction below could wrap, and substr would throw.
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    // With the tail removed, exactly the time stamp must remain. For "plain" that is 25 characters
    // in front of a 20-character tail.
    EXPECT_TRUE(IsTimeStamp(out.substr(0, out.size() - tail.size()))) << out;
  }
}

// Every record is bounded, whoever logs it and however: a longer text, or
// file name, keeps its first bytes and ends in the cut marker, all within
// kMaxRecordBytes.
TEST(LogMessage, EveryRecordIsCutToTheBoundWithTheMarker) {
  const size_t kBound = CLogMessage::kMaxRecordBytes;
  const struct {
    const char* label;
    size_t size;
  } rows[] = {
      {"short", 100},           {"the stack buffer's size", 512},
      {"at the bound", kBound}, {"one byte over", kBound + 1},
      {"1 MiB", 1 << 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string value(row.size, 'v');
    // The marker takes its room from the kept bytes, so a cut text is exactly kBound long. A
    // marker naming 1048576 bytes takes 27, which leaves kBound - 27 bytes of the value.
    const std::string cut =
        row.size <= kBound
            ? value
            : value.substr(0, kBound - zaq::CStringUtil::stringCutMarker(row.size).size()) +
                  zaq::CStringUtil::stringCutMarker(row.size);
    LogCapture log;
    Logger()->log(zaq::ZAQ_LOG_ERROR, value.c_str(), 1, "%s", value.c_str());
    Logger()->WriteLogMessage(value, zaq::ZAQ_LOG_ERROR);
    const std::vector<LogRecord> records = log.Records();
    ASSERT_EQ(records.size(), 2u);
    for (const LogRecord& record : records) {
      EXPECT_LE(record.text.size(), kBound);
      // Compared inside EXPECT_TRUE so that a failure prints a size instead of the whole text.
      EXPECT_TRUE(record.text == cut) << record.text.size() << " bytes";
    }
    // Only the first record has a file name; WriteLogMessage takes none.
    EXPECT_TRUE(records[0].file == cut) << records[0].file.size() << " bytes";
  }
}

// A message may carry a secret (the machine UUID is logged when it is
// loaded): once delivered, no copy of its text stays in the logger's
// reused record.
TEST(LogMessage, TheRecordIsWipedOnceTheSinkReturns) {
  // One size below and one above the 512-byte stack buffer named in the test before, since longer
  // texts may be formatted another way.
  for (const size_t size : {size_t{40}, size_t{600}}) {
    SCOPED_TRACE(size);
    const std::string secret(size, 's');
    const char* seen = nullptr;
    size_t seenSize = 0;
    CLogMessage::SetSink([&](const LogRecord& record) {
      // Keeps the address of the record's own bytes; a copy of the text would say nothing about
      // the wiping.
      seen = record.text.data();
      seenSize = record.text.size();
    });
    Logger()->log(zaq::ZAQ_LOG_ERROR, "f", 1, "%s", secret.c_str());
    // The lambda refers to locals of this iteration, so it must not stay installed. Nothing is
    // logged between here and the check, which could otherwise reuse the buffer.
    CLogMessage::SetSink(zaq::LogSink());
    ASSERT_EQ(seenSize, size);
    // The thread's record keeps its buffer (it is smaller than the capacity
    // a record keeps), so the bytes are still there to look at.
    EXPECT_EQ(std::string(seen, seenSize), std::string(size, '\0'));
  }
}

}  // namespace
