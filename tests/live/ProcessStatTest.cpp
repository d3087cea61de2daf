// SPDX-License-Identifier: Apache-2.0
// The /proc/<pid>/stat parser: process names that look like fields, texts
// cut short, numbers beyond their type.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Posix.h"
#include "gtest/gtest.h"
#include "live/ProcessStat.h"
#include "live/ViewSupport.h"

namespace ovrel::test {
namespace {

using detail::CProcessStat;
using detail::ParseProcessStat;

// A stat line of 52 fields whose field 20 is threads and field 22 start;
// every other numeric field holds its own number.
std::string StatLine(const std::string& comm, const std::string& state, const std::string& threads,
                     const std::string& start) {
  std::string line = "4242 (" + comm + ") " + state;
  for (int field = 4; field <= 52; ++field) {
    line += ' ';
    line += field == 20 ? threads : field == 22 ? start : std::to_string(field);
  }
  return line + "\n";
}

// StatLine cut right after its field 22 (drop says how many more bytes go).
std::string CutAfterStart(const std::string& line, std::size_t drop) {
  std::size_t at = line.rfind(')');
  for (int field = 3; field <= 23; ++field) at = line.find(' ', at + 1);
  return line.substr(0, at - drop);
}

TEST(ProcessStat, ParsesFieldsAfterTheLastParenthesisAndRefusesAnyOtherText) {
  const std::string plain = StatLine("bash", "S", "3", "123456");
  struct Case {
    const char* label;
    std::string text;
    bool parses;
    char state;
    std::int64_t threads;
    std::uint64_t start;
  };
  const std::vector<Case> cases = {
      {"plain", plain, true, 'S', 3, 123456},
      {"name with spaces and parentheses", StatLine("a) b) (c", "R", "1", "7"), true, 'R', 1, 7},
      {"name that looks like fields",
       StatLine(") Z 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19", "S", "2", "99"), true, 'S',
       2, 99},
      {"empty name", StatLine("", "Z", "1", "5"), true, 'Z', 1, 5},
      {"without the trailing newline", plain.substr(0, plain.size() - 1), true, 'S', 3, 123456},
      {"ending right after field 22", CutAfterStart(plain, 0) + " ", true, 'S', 3, 123456},
      {"largest start time", StatLine("x", "S", "1", "18446744073709551615"), true, 'S', 1,
       18446744073709551615u},
      {"largest thread count", StatLine("x", "S", "9223372036854775807", "1"), true, 'S',
       9223372036854775807, 1},
      {"empty", "", false, 0, 0, 0},
      {"no parenthesis", "4242 bash S 1 2 3\n", false, 0, 0, 0},
      {"nothing after the name", "4242 (bash)", false, 0, 0, 0},
      {"no space after the name", "4242 (bash)S 1 2\n", false, 0, 0, 0},
      {"no state", "4242 (bash)  1 2\n", false, 0, 0, 0},
      {"state of two characters", StatLine("x", "SS", "1", "5"), false, 0, 0, 0},
      {"cut before field 20", plain.substr(0, plain.find(" 19 ") + 3), false, 0, 0, 0},
      {"cut before field 22", plain.substr(0, plain.find(" 21 ") + 3), false, 0, 0, 0},
      {"cut inside field 22", CutAfterStart(plain, 2), false, 0, 0, 0},
      {"cut at the end of field 22", CutAfterStart(plain, 0), false, 0, 0, 0},
      {"start time beyond 64 bits", StatLine("x", "S", "1", "18446744073709551616"), false, 0, 0,
       0},
      {"start time of 30 digits", StatLine("x", "S", "1", std::string(30, '9')), false, 0, 0, 0},
      {"thread count beyond int64", StatLine("x", "S", "9223372036854775808", "1"), false, 0, 0, 0},
      {"negative thread count", StatLine("x", "S", "-1", "1"), false, 0, 0, 0},
      {"start time with a letter", StatLine("x", "S", "1", "12a"), false, 0, 0, 0},
      {"empty start time", StatLine("x", "S", "1", ""), false, 0, 0, 0},
      {"newline inside the fields", StatLine("x", "S\n", "1", "5"), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CProcessStat stat{};
    ASSERT_EQ(ParseProcessStat(c.text, &stat), c.parses) << c.label << ": " << c.text;
    if (!c.parses) continue;
    EXPECT_EQ(stat.m_cState, c.state) << c.label;
    EXPECT_EQ(stat.m_nThreads, c.threads) << c.label;
    EXPECT_EQ(stat.m_nStartTime, c.start) << c.label;
  }
}

TEST(ProcessStat, ReadsThisProcess) {
  zaq::posix::CFd self;
  ASSERT_TRUE(zaq::posix::Open("/proc/self", O_RDONLY | O_DIRECTORY, 0, &self).ok());
  CProcessStat stat{};
  ASSERT_TRUE(detail::ReadProcessStat(self.Get(), &stat).ok());
  EXPECT_EQ(stat.m_cState, 'R');
  EXPECT_GE(stat.m_nThreads, 1);
  EXPECT_GT(stat.m_nStartTime, 0u);
}

}  // namespace
}  // namespace ovrel::test
