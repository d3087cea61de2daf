// SPDX-License-Identifier: Apache-2.0
// Output shared by the commands: JSON documents and the online settings.

#ifndef OVREL_TOOLS_OVREL_CONFIG_OUTPUT_H_
#define OVREL_TOOLS_OVREL_CONFIG_OUTPUT_H_

#include <json/json.h>

#include <cstdint>
#include <string>

#include "OnlineClientConf.h"

namespace ovrel::tool {

// Writes value to stdout as indented JSON with a final line end. The text
// is ASCII: every character beyond it, the C1 and bidirectional controls
// among them, is written as a \uNNNN escape.
void WriteJson(const Json::Value& value);

// Overwrites every string of value (members and elements too) in place:
// the JSON library keeps them in blocks it frees without a wipe. For a
// document that holds a secret, before it is destroyed.
void WipeJsonStrings(Json::Value& value);

// text as a JSON string value, whole. JSON holds Unicode text only, so each
// byte of text that is not part of valid UTF-8 becomes U+FFFD (the JSON
// writer would otherwise take it and the bytes after it for another
// character); the human output shows such bytes exactly (Printable).
Json::Value JsonText(const std::string& text);

// value when known, else JSON null: for a fact that is not there.
inline Json::Value OptionalJson(bool known, const Json::Value& value) {
  return known ? value : Json::Value();
}

// name as a JSON string, or JSON null for a null name.
inline Json::Value NameOrNull(const char* name) {
  return name == nullptr ? Json::Value() : Json::Value(name);
}

// "label:" padded to a common width, then value.
std::string LabelledLine(const std::string& label, const std::string& value);

// unixNs (nanoseconds since the epoch) split into whole seconds, rounded
// down, and the nanoseconds after them (0 to 999999999), so that a time
// before the epoch still reads forward.
void SplitUnixNs(std::int64_t unixNs, std::int64_t& seconds, std::int64_t& ns);

// unixNs (nanoseconds since the epoch) as UTC ISO-8601 with milliseconds:
// "2026-12-24T08:30:00.250Z".
std::string UtcTime(std::int64_t unixNs);

// unixNs as an RFC 3339 time in UTC with all nine digits of its
// nanoseconds: "2027-01-03T12:00:00.123456789Z". The JSON output gives it
// beside each "<base>_unix_ns" number as "<base>_rfc3339": a number above
// 2^53 loses its last digits in common JSON tools, a text keeps them.
std::string Rfc3339Time(std::int64_t unixNs);

// One setting as the human output lists it: indented, the key padded to a
// common column, then value ("  cpu                         30").
std::string SettingColumns(const std::string& key, const std::string& value);

// The current wall-clock time, in nanoseconds since the epoch.
std::int64_t NowUnixNs();

// The thirty settings of conf as a JSON object of key to number.
Json::Value OnlineSettingsJson(const COnlineClientConf& conf);

// The thirty settings of conf, one SettingColumns line each in
// declaration order; a value that differs from the default is followed by
// "(default N)".
std::string OnlineSettingsText(const COnlineClientConf& conf);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_OUTPUT_H_
