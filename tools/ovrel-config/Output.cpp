// SPDX-License-Identifier: Apache-2.0
#include "Output.h"

#include <string.h>
#include <time.h>

#include <chrono>
#include <cstdio>

#include "Text.h"

namespace ovrel::tool {
namespace {

// Builds the pieces that the commands print: padded columns, UTC times, JSON strings and the
// listings of online settings. Both time formats go through one formatter, which relies on
// SplitUnixNs for a fraction that is never negative. Both listings walk the same settings table
// and read each value through the member pointer in its row. Padding only lengthens: a text at or
// beyond the width comes back whole, so a long key moves its value to the right and loses nothing.
std::string Padded(std::string text, size_t width) {
  if (text.size() < width) {
    text.resize(width, ' ');
  }
  return text;
}

// unixNs in UTC with the first digits of its fraction of a second.
std::string UtcTimeWithDigits(std::int64_t unixNs, int digits) {
  std::int64_t seconds = 0;
  std::int64_t ns = 0;
  SplitUnixNs(unixNs, seconds, ns);
  // Cuts the fraction and does not round it: with digits 3, 250999999 is divided six times and
  // leaves 250. Rounding up could give 1000, which no longer fits three digits.
  for (int dropped = digits; dropped < 9; ++dropped) ns /= 10;
  const time_t clock = static_cast<time_t>(seconds);
  tm parts{};
  char text[96];
  // The "*" takes digits as the field width, so 5 ms prints as ".005". If the time cannot be
  // broken down or formatted, the plain count of nanoseconds is returned instead.
  if (gmtime_r(&clock, &parts) == nullptr ||
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%0*dZ", parts.tm_year + 1900,
                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                    digits, static_cast<int>(ns)) <= 0) {
    return std::to_string(unixNs) + " ns";
  }
  return text;
}

}  // namespace

void SplitUnixNs(std::int64_t unixNs, std::int64_t& seconds, std::int64_t& ns) {
  constexpr std::int64_t kNsPerSecond = 1000000000;
  seconds = unixNs / kNsPerSecond;
  ns = unixNs % kNsPerSecond;
  // Division truncates toward zero, so -1 ns first gives 0 seconds and -1 ns; this step turns that
  // into -1 second and 999999999 ns.
  if (ns < 0) {
    --seconds;
    ns += kNsPerSecond;
  }
}

void WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  const std::string text = Json::writeString(builder, value);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
}

void WipeJsonStrings(Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    // getString points into the value's own storage, where asString would return a copy and leave
    // the original unwiped. The length comes from the two pointers, so a zero byte inside the
    // string does not end the wipe early.
    if (value.getString(&begin, &end) && end > begin) {
      explicit_bzero(const_cast<char*>(begin), static_cast<size_t>(end - begin));
    }
    return;
  }
  if (value.isArray() || value.isObject()) {
    // The reference matters: by value, the loop would wipe copies.
    for (Json::Value& member : value) WipeJsonStrings(member);
  }
}

Json::Value JsonText(const std::string& text) {
  static const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
  std::string valid;
  valid.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    std::uint32_t codePoint = 0;
    const size_t length = Utf8SequenceAt(text, at, &codePoint);
    if (length == 0) {
      // Only one byte is skipped, so the next one is tried as the start of a new sequence: "a",
      // 0xff, "b" becomes "a", U+FFFD, "b".
      valid += kReplacement;
      ++at;
    } else {
      valid.append(text, at, length);
      at += length;
    }
  }
  return Json::Value(valid);
}

std::string LabelledLine(const std::string& label, const std::string& value) {
  return Padded(label + ":", 22) + " " + value + "\n";
}

std::string UtcTime(std::int64_t unixNs) { return UtcTimeWithDigits(unixNs, 3); }

std::string Rfc3339Time(std::int64_t unixNs) { return UtcTimeWithDigits(unixNs, 9); }

std::string SettingColumns(const std::string& key, const std::string& value) {
  // Two spaces, 27 for the key and one more put the value at offset 30.
  return "  " + Padded(key, 27) + " " + value;
}

std::int64_t NowUnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json::Value OnlineSettingsJson(const COnlineClientConf& conf) {
  Json::Value online(Json::objectValue);
  const ovrel::COnlineSettings settings = conf.GetSettings();
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    online[table[i].m_szKey] = Json::Int64{settings.*table[i].m_pField};
  }
  return online;
}

std::string OnlineSettingsText(const COnlineClientConf& conf) {
  std::string out;
  const ovrel::COnlineSettings settings = conf.GetSettings();
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    const long value = settings.*table[i].m_pField;
    std::string line = SettingColumns(table[i].m_szKey, std::to_string(value));
    if (value != table[i].m_nDefault) {
      // With the value at offset 30, up to 12 characters of it fit before the padding ends at 42,
      // so the notes of shorter and longer numbers line up.
      line = Padded(line, 42) + " (default " + std::to_string(table[i].m_nDefault) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ovrel::tool
