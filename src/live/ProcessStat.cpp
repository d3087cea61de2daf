// SPDX-License-Identifier: Apache-2.0
#include "live/ProcessStat.h"

#include <cstddef>
#include <limits>

namespace ovrel::detail {

namespace {

constexpr bool IsFieldEnd(char c) { return c == ' ' || c == '\n'; }

// The decimal number that starts text at *at and ends at a field end, at
// most max; *at then indexes that end. False when there are no digits, the
// number exceeds max, or the text ends first.
bool ParseField(std::string_view text, std::size_t* at, std::uint64_t max, std::uint64_t* out) {
  std::uint64_t value = 0;
  std::size_t i = *at;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (i == *at || i == text.size() || !IsFieldEnd(text[i])) return false;
  *at = i;
  *out = value;
  return true;
}

}  // namespace

bool ParseProcessStat(std::string_view text, CProcessStat* out) {
  const std::size_t close = text.rfind(')');
  // ") S " at least: the close, a space, the state and the space after it.
  if (close == std::string_view::npos || text.size() - close < 4 || text[close + 1] != ' ' ||
      IsFieldEnd(text[close + 2]) || text[close + 3] != ' ') {
    return false;
  }
  out->m_cState = text[close + 2];
  // At the space that ends field 3; step over the fields to 20, then 22.
  std::size_t at = close + 3;
  std::uint64_t threads = 0;
  for (int field = 4; field <= 22; ++field) {
    if (at >= text.size() || text[at] != ' ') return false;
    ++at;
    if (field == 20) {
      if (!ParseField(text, &at, std::numeric_limits<std::int64_t>::max(), &threads)) {
        return false;
      }
    } else if (field == 22) {
      if (!ParseField(text, &at, std::numeric_limits<std::uint64_t>::max(), &out->m_nStartTime)) {
        return false;
      }
    } else {
      while (at < text.size() && !IsFieldEnd(text[at])) ++at;
    }
  }
  out->m_nThreads = static_cast<std::int64_t>(threads);
  return true;
}

}  // namespace ovrel::detail
