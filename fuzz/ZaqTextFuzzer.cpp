// SPDX-License-Identifier: Apache-2.0
// Fuzzes the utility library's text functions that parse outside input:
// StringToInt (pushed online values), stringSplit (the UUID record) and
// fromBase64 (the UUID file), and checks each against its contract.
//
// Input: the whole input is the text for StringToInt, fromBase64 and
// stringTrimmed. For stringSplit, the first byte modulo 4 is the length of
// the separator, which follows it; the rest is the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/StringUtil.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An independent reading of the base-10 rule: optional ASCII white space, an
// optional sign, one or more digits, optional white space, within int64_t,
// at most 64 bytes in all.
bool ReferenceParse(const std::string& text, long long* value) {
  if (text.size() > 64) return false;
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  std::string number = text.substr(begin, end - begin);
  const bool negative = !number.empty() && number[0] == '-';
  if (!number.empty() && (number[0] == '-' || number[0] == '+')) number.erase(0, 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const size_t firstNonZero = number.find_first_not_of('0');
  const std::string digits = firstNonZero == std::string::npos ? "0" : number.substr(firstNonZero);
  const std::string bound = negative ? "9223372036854775808" : "9223372036854775807";
  if (digits.size() > bound.size() || (digits.size() == bound.size() && digits > bound)) {
    return false;
  }
  *value = std::stoll((negative ? "-" : "") + digits);
  return true;
}

void CheckStringToInt(const std::string& text) {
  long long expected = 0;
  const bool expectedOk = ReferenceParse(text, &expected);
  bool ok = !expectedOk;
  const int64_t value = zaq::CStringUtil::StringToInt(text, &ok, 10);
  FUZZ_CHECK(ok == expectedOk);
  FUZZ_CHECK(value == (expectedOk ? expected : 0));
  FUZZ_CHECK(zaq::CStringUtil::StringToInt(text, nullptr, 10) == value);
  const std::string logged = zaq::CStringUtil::stringCutForLog(text, 16);
  FUZZ_CHECK(text.size() <= 16
                 ? logged == text
                 : logged.compare(0, 16, text, 0, 16) == 0 && logged.size() < 16 + 40);
}

void CheckSplit(const std::string& text, const std::string& sep) {
  const std::vector<std::string> pieces = zaq::CStringUtil::stringSplit(text, sep, false);
  FUZZ_CHECK(!pieces.empty());
  if (sep.empty()) {
    FUZZ_CHECK(pieces.size() == 1 && pieces[0] == text);
    return;
  }
  std::string joined;
  std::vector<std::string> nonEmpty;
  for (size_t i = 0; i < pieces.size(); ++i) {
    FUZZ_CHECK(pieces[i].find(sep) == std::string::npos);
    if (i > 0) joined += sep;
    joined += pieces[i];
    if (!pieces[i].empty()) nonEmpty.push_back(pieces[i]);
  }
  FUZZ_CHECK(joined == text);
  FUZZ_CHECK(zaq::CStringUtil::stringSplit(text, sep, true) == nonEmpty);
}

void CheckBase64(const std::string& text) {
  FUZZ_CHECK(zaq::CAlgorithmUtil::fromBase64(zaq::CAlgorithmUtil::toBase64(text)) == text);
  const std::string decoded = zaq::CAlgorithmUtil::fromBase64(text);
  FUZZ_CHECK(decoded.size() <= text.size() / 4 * 3);
  FUZZ_CHECK(zaq::CAlgorithmUtil::fromBase64(zaq::CAlgorithmUtil::toBase64(decoded)) == decoded);
}

void CheckTrimmed(const std::string& text) {
  const std::string trimmed = zaq::CStringUtil::stringTrimmed(text);
  FUZZ_CHECK(trimmed.empty() || (!IsSpace(trimmed.front()) && !IsSpace(trimmed.back())));
  FUZZ_CHECK(text.find(trimmed) != std::string::npos);
  FUZZ_CHECK(zaq::CStringUtil::stringTrimmed(trimmed) == trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckStringToInt(text);
  CheckBase64(text);
  CheckTrimmed(text);
  if (size > 0) {
    const size_t sepLength = std::min<size_t>(data[0] % 4, size - 1);
    CheckSplit(text.substr(1 + sepLength), text.substr(1, sepLength));
  }
  return 0;
}
