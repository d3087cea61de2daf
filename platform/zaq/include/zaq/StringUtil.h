// SPDX-License-Identifier: Apache-2.0
// Strings: whole-text integer parsing, comparison, splitting and trimming.
//
// Unless an operation says otherwise it may be called from any thread, takes
// no lock of its own and throws nothing but std::bad_alloc.

#ifndef ZAQ_STRING_UTIL_H_
#define ZAQ_STRING_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zaq/ZaqExport.h"

namespace zaq {

class ZAQ_API CStringUtil {
 public:
  // The longest text StringToInt reads: far above any 64-bit number with
  // its sign and some padding, and small enough that no text from outside
  // makes a conversion (or the log line of its value) grow with its size.
  static constexpr size_t kMaxIntTextSize = 64;

  // Parses text as a whole: optional ASCII white space, an optional sign,
  // one or more digits of base (2 to 36, no prefix), optional ASCII white
  // space, at most kMaxIntTextSize bytes in all. The value when valid; 0
  // otherwise, also when the value leaves signed 64 bits. Sets *ok (true
  // when valid) unless ok is null.
  static int64_t StringToInt(const std::string& text, bool* ok, int base);

  // text for a log line: unchanged when it has at most maxBytes bytes;
  // otherwise its first maxBytes bytes followed by stringCutMarker(N), N its
  // size.
  static std::string stringCutForLog(const std::string& text, size_t maxBytes);

  // The marker that ends a text of textSize bytes once it is cut:
  // "...(cut from N bytes)" with N = textSize.
  static std::string stringCutMarker(size_t textSize);

  // True when a equals b; ignoreCase compares ASCII letters without case.
  static bool stringEqual(const std::string& a, const std::string& b, bool ignoreCase);

  // The pieces of text between occurrences of sep, in order. With
  // skipEmpty false empty pieces are kept ("a##" gives "a" and ""); an empty
  // text gives one empty piece; an empty sep gives text whole.
  static std::vector<std::string> stringSplit(const std::string& text, const std::string& sep,
                                              bool skipEmpty);

  // text without ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
  static std::string stringTrimmed(const std::string& text);
};

}  // namespace zaq

#endif  // ZAQ_STRING_UTIL_H_
