// SPDX-License-Identifier: Apache-2.0
// The tool's time texts: the RFC 3339 text that JSON gives beside each
// nanosecond count, and the human output's milliseconds, from one rule.

#include <cstdint>

#include "Output.h"
#include "gtest/gtest.h"

namespace ovrel::tool {
namespace {

TEST(ToolOutput, TimesReadAsUtcWithNanosecondsOrMilliseconds) {
  struct Case {
    const char* label;
    std::int64_t unixNs;
    const char* rfc3339;
    const char* human;
  };
  const Case cases[] = {
      {"the epoch", 0, "1970-01-01T00:00:00.000000000Z", "1970-01-01T00:00:00.000Z"},
      {"the last nanosecond of the first second", 999999999, "1970-01-01T00:00:00.999999999Z",
       "1970-01-01T00:00:00.999Z"},
      {"one nanosecond before the epoch", -1, "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999Z"},
      {"the end of a leap day", 1709251199999999999, "2024-02-29T23:59:59.999999999Z",
       "2024-02-29T23:59:59.999Z"},
      {"a leap day of a century", 951782400000000001, "2000-02-29T00:00:00.000000001Z",
       "2000-02-29T00:00:00.000Z"},
      // Above 2^53: a JSON number of it loses its last digits in common tools.
      {"a time above 2^53 ns", 1798977600123456789, "2027-01-03T12:00:00.123456789Z",
       "2027-01-03T12:00:00.123Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Rfc3339Time(c.unixNs), c.rfc3339);
    EXPECT_EQ(UtcTime(c.unixNs), c.human);
  }
}

}  // namespace
}  // namespace ovrel::tool
