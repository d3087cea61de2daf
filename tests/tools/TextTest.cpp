// SPDX-License-Identifier: Apache-2.0
// The tool's terminal texts: what Printable escapes, where PrintableCut
// cuts, and which UUIDs the tool seals.

#include <string>

#include "SealedUuidFile.h"
#include "Text.h"
#include "gtest/gtest.h"
#include "zaq/StringUtil.h"

namespace ovrel::tool {
namespace {

TEST(ToolText, PrintableEscapesDelAndEveryByteOfInvalidUtf8) {
  const struct {
    const char* label;
    std::string text;
    std::string shown;
  } rows[] = {
      {"DEL",
       "a\x7f"
       "b",
       "a\\x7fb"},
      {"overlong slash (2 bytes)", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong NUL (3 bytes)", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
      {"overlong (4 bytes)", "\xf0\x82\x82\xac", "\\xf0\\x82\\x82\\xac"},
      {"high surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"low surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"the last code point before the surrogates stays", "\xed\x9f\xbf", "\xed\x9f\xbf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Printable(row.text), row.shown);
  }
}

TEST(ToolText, ATextOfExactlyTheBoundIsShownWhole) {
  EXPECT_EQ(PrintableCut(std::string(8, 'x'), 8), std::string(8, 'x'));
  EXPECT_EQ(PrintableCut(std::string(9, 'x'), 8),
            std::string(8, 'x') + zaq::CStringUtil::stringCutMarker(9));
  EXPECT_EQ(ShownValue(std::string(kMaxShownValueBytes, 'v')),
            std::string(kMaxShownValueBytes, 'v'));
}

// Letters are A to Z and a to z: the six characters between them in ASCII
// ("[", "\", "]", "^", "_", "`") are none.
TEST(ToolText, ASealableUuidHoldsAsciiLettersDigitsAndHyphensOnly) {
  EXPECT_TRUE(detail::IsSealableUuid("AZaz09-"));
  for (const char* uuid : {"a[b", "a\\b", "a]b", "a^b", "a_b", "a`b", "a@b", "a{b", "a/b", "a:b"}) {
    EXPECT_FALSE(detail::IsSealableUuid(uuid)) << uuid;
  }
}

}  // namespace
}  // namespace ovrel::tool
