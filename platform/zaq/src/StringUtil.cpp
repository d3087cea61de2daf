// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <limits>
#include <string>

#include "zaq/StringUtil.h"

namespace zaq {
namespace {

// Parses, compares, splits, shortens and trims std::string values byte by byte, keeping no state
// between calls. Spaces, digits and letter case are tested against fixed ASCII ranges, so the
// process's locale has no effect and bytes above 0x7F are neither spaces, digits nor folded
// letters. StringToInt leaves the strict checking to ParseInt and turns its failure into 0 plus a
// flag.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The 99 for a non-digit lies above the highest base ParseInt accepts, 36, so one test of d >=
// base rejects both 'g' in base 16 (value 16) and '#'.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Parses text strictly; false for anything but one complete integer that
// fits in int64_t.
bool ParseInt(const std::string& text, int base, int64_t* value) {
  // Refusing bases below 2 also keeps the division by ubase below from dividing by zero.
  if (base < 2 || base > 36 || text.size() > CStringUtil::kMaxIntTextSize) return false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsAsciiSpace(text[i])) ++i;
  bool negative = false;
  // At most one sign is taken: "+-5" then stops at '-' with no digits and fails.
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude as unsigned: the most negative value has no
  // positive counterpart in int64_t.
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t ubase = static_cast<uint64_t>(base);
  uint64_t magnitude = 0;
  size_t digits = 0;
  for (; i < n; ++i, ++digits) {
    const int d = DigitValue(text[i]);
    if (d >= base) break;
    const uint64_t ud = static_cast<uint64_t>(d);
    // Tested before multiplying, so the product cannot wrap. With base 10 and magnitude
    // 922337203685477580, a next digit 8 fails for a positive number, as (limit - 8) / 10 ends in
    // 579, but passes after '-', whose limit is one higher.
    if (magnitude > (limit - ud) / ubase) return false;
    magnitude = magnitude * ubase + ud;
  }
  if (digits == 0) return false;
  while (i < n && IsAsciiSpace(text[i])) ++i;
  // Leftover text fails the whole parse: "0x1F" in base 16 stops at 'x', as prefixes are not
  // understood.
  if (i != n) return false;
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

// Failure and the text "0" both return 0; only ok, which may be null, tells them apart.
int64_t CStringUtil::StringToInt(const std::string& text, bool* ok, int base) {
  int64_t value = 0;
  const bool valid = ParseInt(text, base, &value);
  if (ok != nullptr) *ok = valid;
  return valid ? value : 0;
}

bool CStringUtil::stringEqual(const std::string& a, const std::string& b, bool ignoreCase) {
  if (!ignoreCase) return a == b;
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> CStringUtil::stringSplit(const std::string& text, const std::string& sep,
                                                  bool skipEmpty) {
  std::vector<std::string> pieces;
  // An empty sep would match at start for ever without advancing, so the text stays whole.
  if (sep.empty()) {
    if (!(skipEmpty && text.empty())) pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    // An end separator leaves start at text.size(), which find and this constructor accept: "a,"
    // gives "a" and "", or just "a" with skipEmpty.
    if (!(skipEmpty && stop == start)) pieces.emplace_back(text, start, stop - start);
    if (end == std::string::npos) return pieces;
    start = end + sep.size();
  }
}

std::string CStringUtil::stringCutForLog(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // The marker comes on top of maxBytes, so the result can be longer than the limit, and the cut
  // may fall inside a multi-byte UTF-8 character.
  return text.substr(0, maxBytes) + stringCutMarker(text.size());
}

std::string CStringUtil::stringCutMarker(size_t textSize) {
  return "...(cut from " + std::to_string(textSize) + " bytes)";
}

std::string CStringUtil::stringTrimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsAsciiSpace(text[begin])) ++begin;
  while (end > begin && IsAsciiSpace(text[end - 1])) --end;
  // For text of spaces only, begin has reached end, so this gives an empty string.
  return text.substr(begin, end - begin);
}

}  // namespace zaq
