// SPDX-License-Identifier: Apache-2.0
// Fuzzes the kept settings table "conf/online_settings.last".
//
// Input: the first byte selects the form, the rest is the payload.
//   bit 0 clear: the payload is the file's text as it stands.
//   bit 0 set:   the payload is everything before the checksum line, and
//                the right checksum line is added, so that well-formed
//                tables are reached and parse as valid.
//   bit 1 set:   the text is also written to the conf directory and read
//                with ReadKeptSettingsFile, which must agree with the parse.
//
// Checked against an independent reading of the format (every line split
// first, numbers compared as digit strings; versions 1 and 2): the state; a
// valid version-2 text is exactly FormatKeptSettings of what it holds, a
// version-1 one formats as version 2 with revision 0; a bad checksum leaves
// every entry readable and the text differs from the formatted table only in
// its checksum; a malformed text leaves the caller's table untouched; every
// reason is short.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "InstallLayout.h"
#include "KeptSettingsFile.h"

namespace {

using ovrel::detail::CKeptSettings;
using ovrel::detail::EKeptSettingsState;

constexpr size_t kMaxReason = 200;
constexpr long kSentinelGeneration = -4242;

// The canonical decimal of a signed 64-bit number: digits with an optional
// "-", no leading zero, no "-0", at most the digits of the limits.
bool IsCanonicalInt64(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 19) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (digits[0] == '0') return digits.size() == 1 && !negative;
  const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
  return digits.size() < 19 || digits <= limit;
}

bool HasControlByte(const std::string& text) {
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// What the format makes of text, read without the parser.
struct Reading {
  bool wellFormed = false;
  std::string body;    // every byte before the checksum line
  std::string digest;  // the checksum line's digits
  // body as version 2 writes it (a version-1 body gets "revision 0").
  std::string version2Body;
};

Reading ReadIndependently(const std::string& text) {
  Reading reading;
  if (text.empty() || text.back() != '\n') return reading;
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty()) return reading;
  const bool version1 = lines[0] == "ovrel-online-settings 1";
  if (!version1 && lines[0] != "ovrel-online-settings 2") return reading;
  // The revision line of version 2: a canonical number, never negative.
  const size_t first = version1 ? 1 : 2;
  if (lines.size() < first + 3) return reading;
  if (!version1 && (lines[1].rfind("revision ", 0) != 0 || !IsCanonicalInt64(lines[1].substr(9)) ||
                    lines[1][9] == '-')) {
    return reading;
  }
  if (lines[first].rfind("generation ", 0) != 0 || !IsCanonicalInt64(lines[first].substr(11))) {
    return reading;
  }
  if (lines[first + 1].rfind("time ", 0) != 0 || !IsCanonicalInt64(lines[first + 1].substr(5))) {
    return reading;
  }
  const std::string& last = lines.back();
  if (last.size() != 7 + 64 || last.rfind("sha256 ", 0) != 0) return reading;
  for (size_t i = 7; i < last.size(); ++i) {
    if ((last[i] < '0' || last[i] > '9') && (last[i] < 'a' || last[i] > 'f')) return reading;
  }
  std::set<std::string> keys;
  for (size_t i = first + 2; i + 1 < lines.size(); ++i) {
    const size_t equals = lines[i].find('=');
    if (equals == 0 || equals == std::string::npos || HasControlByte(lines[i])) return reading;
    if (!keys.insert(lines[i].substr(0, equals)).second) return reading;
  }
  reading.wellFormed = true;
  reading.body = text.substr(0, text.size() - last.size() - 1);
  reading.digest = last.substr(7);
  reading.version2Body =
      version1 ? "ovrel-online-settings 2\nrevision 0\n" + reading.body.substr(lines[0].size() + 1)
               : reading.body;
  return reading;
}

void CheckParse(const std::string& text, EKeptSettingsState state, const CKeptSettings& out,
                const std::string& reason) {
  const Reading reading = ReadIndependently(text);
  const EKeptSettingsState expected = !reading.wellFormed ? EKeptSettingsState::kMalformed
                                      : ovrel::fuzz::Sha256Hex(reading.body) == reading.digest
                                          ? EKeptSettingsState::kValid
                                          : EKeptSettingsState::kBadChecksum;
  FUZZ_CHECK(state == expected);
  if (state != EKeptSettingsState::kValid) {
    FUZZ_CHECK(!reason.empty() && reason.size() <= kMaxReason);
  }
  if (state == EKeptSettingsState::kMalformed) {
    FUZZ_CHECK(out.m_nRevision == kSentinelGeneration && out.m_nGeneration == kSentinelGeneration &&
               out.m_entries.empty());
    return;
  }
  FUZZ_CHECK(out.m_nRevision >= 0);
  // What is read is written back as version 2, whatever version it came in.
  const std::string formatted = ovrel::detail::FormatKeptSettings(out);
  if (state == EKeptSettingsState::kValid && reading.body == reading.version2Body) {
    FUZZ_CHECK(formatted == text);
  } else {
    FUZZ_CHECK(formatted == reading.version2Body + "sha256 " +
                                ovrel::fuzz::Sha256Hex(reading.version2Body) + "\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovrel::fuzz::QuietLog();
  ovrel::fuzz::Tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text = ovrel::fuzz::SealableText(data, size);

  CKeptSettings out;
  out.m_nRevision = kSentinelGeneration;
  out.m_nGeneration = kSentinelGeneration;
  std::string reason;
  const EKeptSettingsState state = ovrel::detail::ParseKeptSettings(text, &out, &reason);
  CheckParse(text, state, out, reason);

  if ((data[0] & 2) != 0) {
    const std::string path =
        ovrel::detail::PathIn(ovrel::fuzz::Tree().ConfDir(), ovrel::detail::kKeptSettingsFileName);
    ovrel::fuzz::PutFile(path, text, 0644);
    CKeptSettings read;
    read.m_nRevision = kSentinelGeneration;
    read.m_nGeneration = kSentinelGeneration;
    std::string readReason;
    const EKeptSettingsState readState =
        ovrel::detail::ReadKeptSettingsFile(path, &read, &readReason);
    if (text.size() > ovrel::detail::kKeptSettingsReadLimit) {
      FUZZ_CHECK(readState == EKeptSettingsState::kRefused);
    } else {
      FUZZ_CHECK(readState == state && readReason == reason);
      FUZZ_CHECK(read.m_nRevision == out.m_nRevision && read.m_nGeneration == out.m_nGeneration &&
                 read.m_entries == out.m_entries);
    }
  }
  return 0;
}
