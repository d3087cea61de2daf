// SPDX-License-Identifier: Apache-2.0
// Strings: strict integer parsing, comparison, splitting, trimming.

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zaq/StringUtil.h"

namespace {

using zaq::CStringUtil;

// Tables of inputs and exact results pin down the string helpers, with a label traced for each row
// so that a failure names its case. StringToInt returns 0 on failure, just as it does for a valid
// zero, so only the flag tells "-0" from an empty text. Comparison, splitting and trimming work on
// bytes: a NUL is ordinary data, and non-ASCII bytes are neither folded nor trimmed. The cut
// marker's wording is fixed here as well, and the logger's tests build their expected texts from
// the same function.
TEST(StringUtil, StringToIntAcceptsOnlyOneWholeDecimalNumber) {
  const struct {
    const char* label;
    // The length limit is 64 bytes and counts padding and leading zeros: 31 + 2 + 31 is accepted,
    // 32 + 2 + 31 is refused although the number is the same.
    std::string text;
    bool ok;
    int64_t value;
  } rows[] = {
      {"plain", "42", true, 42},
      {"surrounding white space", " \t42 \r\n", true, 42},
      {"every ASCII space kind", "\v\f 7\f\v", true, 7},
      {"plus sign", "+7", true, 7},
      {"minus sign", "-12", true, -12},
      {"minus zero", "-0", true, 0},
      {"leading zeros", "007", true, 7},
      {"int64 max", "9223372036854775807", true, INT64_MAX},
      {"int64 min", "-9223372036854775808", true, INT64_MIN},
      {"one beyond int64 max", "9223372036854775808", false, 0},
      {"one beyond int64 min", "-9223372036854775809", false, 0},
      {"far beyond", "99999999999999999999999", false, 0},
      {"empty", "", false, 0},
      {"only white space", "  ", false, 0},
      {"sign without digits", "-", false, 0},
      {"trailing letters", "12abc", false, 0},
      {"decimal point", "1.5", false, 0},
      {"hex prefix", "0x10", false, 0},
      {"two signs", "+-1", false, 0},
      {"space after the sign", "- 1", false, 0},
      {"space between digits", "1 2", false, 0},
      {"embedded NUL", std::string("1\0", 2), false, 0},
      {"non-ASCII digit", "\xd9\xa1", false, 0},
      {"64 bytes with padding", std::string(31, ' ') + "-7" + std::string(31, ' '), true, -7},
      {"64 digits of leading zeros", std::string(62, '0') + "42", true, 42},
      {"65 bytes with padding", std::string(32, ' ') + "-7" + std::string(31, ' '), false, 0},
      {"65 digits of leading zeros", std::string(63, '0') + "42", false, 0},
      {"megabytes of padding", std::string(1 << 20, ' ') + "1", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Starts as the opposite of the expected answer, so a call that leaves the flag untouched
    // fails the check.
    bool ok = !row.ok;
    EXPECT_EQ(CStringUtil::StringToInt(row.text, &ok, 10), row.value);
    EXPECT_EQ(ok, row.ok);
    // The flag is optional; the value must be the same without it.
    EXPECT_EQ(CStringUtil::StringToInt(row.text, nullptr, 10), row.value);
  }
}

TEST(StringUtil, StringToIntHonoursTheBase) {
  bool ok = false;
  EXPECT_EQ(CStringUtil::StringToInt("ff", &ok, 16), 255);
  EXPECT_TRUE(ok);
  // 2 is not a binary digit, and the leading 1 is not returned as a partial result.
  EXPECT_EQ(CStringUtil::StringToInt("12", &ok, 2), 0);
  EXPECT_FALSE(ok);
  // Base 1 is refused as a failed parse, even though the text is a decimal digit.
  EXPECT_EQ(CStringUtil::StringToInt("7", &ok, 1), 0);
  EXPECT_FALSE(ok);
}

TEST(StringUtil, StringCutForLogCutsAtTheBoundAndSaysSo) {
  const struct {
    const char* label;
    std::string text;
    // The bound of 4 counts only the kept bytes and the marker comes on top, so "abcde" grows to
    // 25 bytes. Log records differ: there the marker fits inside the bound.
    std::string logged;
  } rows[] = {
      {"empty", "", ""},
      {"below the bound", "abc", "abc"},
      {"at the bound", "abcd", "abcd"},
      {"one past the bound", "abcde", "abcd...(cut from 5 bytes)"},
      {"far past the bound", std::string(1000, 'x'), "xxxx...(cut from 1000 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CStringUtil::stringCutForLog(row.text, 4), row.logged);
  }
}

TEST(StringUtil, StringEqualComparesBytesUnlessAskedToIgnoreCase) {
  const struct {
    const char* label;
    // A std::string with an explicit length, so that the bytes after a NUL take part; a plain
    // literal would stop at it.
    std::string a;
    std::string b;
    bool ignoreCase;
    bool equal;
  } rows[] = {
      {"same", "abc", "abc", false, true},
      {"both empty", "", "", false, true},
      {"case differs", "abc", "ABC", false, false},
      {"case differs, ignored", "abc", "ABC", true, true},
      {"prefix", "abc", "abcd", false, false},
      {"prefix, case ignored", "abc", "ABCD", true, false},
      {"differs after NUL", std::string("a\0b", 3), std::string("a\0c", 3), false, false},
      {"non-ASCII bytes are not folded", "\xc3\xa9", "\xc3\x89", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CStringUtil::stringEqual(row.a, row.b, row.ignoreCase), row.equal);
  }
}

// Separators are matched from left to right without overlap: "a###b" splits at the first two
// characters of the run and leaves "#b". Without skipping, n separators give n + 1 pieces, so
// "##a####b##" would give five, of which skipping keeps "a" and "b". An empty text therefore gives
// one empty piece, or none when skipping, and an empty separator returns the text whole.
TEST(StringUtil, StringSplitKeepsEmptyPiecesUnlessAskedToSkip) {
  using Pieces = std::vector<std::string>;
  const struct {
    const char* label;
    std::string text;
    std::string sep;
    bool skipEmpty;
    Pieces pieces;
  } rows[] = {
      {"two pieces", "uuid##5", "##", false, {"uuid", "5"}},
      {"empty last piece", "a##", "##", false, {"a", ""}},
      {"empty first piece", "##b", "##", false, {"", "b"}},
      {"separator only", "##", "##", false, {"", ""}},
      {"empty text", "", "##", false, {""}},
      {"no separator", "abc", "##", false, {"abc"}},
      {"half a separator", "a#b", "##", false, {"a#b"}},
      {"odd run of separator characters", "a###b", "##", false, {"a", "#b"}},
      {"three pieces", "a##b##c", "##", false, {"a", "b", "c"}},
      {"empty pieces skipped", "##a####b##", "##", true, {"a", "b"}},
      {"empty text, skipped", "", "##", true, {}},
      {"empty separator", "abc", "", false, {"abc"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CStringUtil::stringSplit(row.text, row.sep, row.skipEmpty), row.pieces);
  }
}

TEST(StringUtil, StringTrimmedRemovesAsciiWhiteSpaceAtBothEnds) {
  const struct {
    const char* label;
    // The non-breaking space rows are written as two adjacent literals because a hex escape takes
    // every hex digit that follows, and would swallow the letter a.
    std::string text;
    std::string trimmed;
  } rows[] = {
      {"nothing to trim", "a b", "a b"},
      {"every kind at both ends", " \t\n\v\f\ra b\r\f\v\n\t ", "a b"},
      {"only white space", " \t\r\n", ""},
      {"empty", "", ""},
      {"inner white space kept", "a \n b", "a \n b"},
      {"NUL is not white space", std::string("\0a", 2), std::string("\0a", 2)},
      {"non-breaking space kept",
       "\xc2\xa0"
       "a",
       "\xc2\xa0"
       "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CStringUtil::stringTrimmed(row.text), row.trimmed);
  }
}

TEST(StringUtil, CutMarkerNamesTheFullSizeAndEndsEveryCutText) {
  EXPECT_EQ(zaq::CStringUtil::stringCutMarker(5000), "...(cut from 5000 bytes)");
  // The marker gives the size before the cut, 6, not the 4 bytes that were dropped.
  EXPECT_EQ(zaq::CStringUtil::stringCutForLog("abcdef", 2),
            "ab" + zaq::CStringUtil::stringCutMarker(6));
}

}  // namespace
