// SPDX-License-Identifier: Apache-2.0
// Fuzzes the /proc/<pid>/stat parser, which a view's reader runs on the
// file of whatever process the view names (its name, field 2, is chosen by
// that process and may hold spaces, parentheses and newlines).
//
// Input: the whole input is the text.
//
// Checked against an independent reading (the text after the last ")"
// split at every space, numbers compared as digit strings): whether it
// parses, and the state, thread count and start time it gives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "live/ProcessStat.h"

namespace {

// Digits only, and no larger than limit (both as digit strings, leading
// zeros allowed).
bool FitsDigits(const std::string& token, const std::string& limit) {
  if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string digits = token.substr(std::min(token.find_first_not_of('0'), token.size()));
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

struct Reference {
  bool parses = false;
  char state = 0;
  std::string threads;
  std::string start;
};

Reference Read(const std::string& text) {
  Reference ref;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ' ') return ref;
  // Fields 3, 4, ... as the spaces cut them; a newline may only end one of
  // them after field 22.
  std::vector<std::string> fields;
  std::string rest = text.substr(close + 2);
  for (std::size_t at = 0;;) {
    const std::size_t space = rest.find(' ', at);
    fields.push_back(rest.substr(at, space == std::string::npos ? space : space - at));
    if (space == std::string::npos || fields.size() == 21) break;
    at = space + 1;
  }
  if (fields.size() < 20) return ref;
  // fields[0] is field 3, fields[17] field 20, fields[19] field 22; a 21st
  // piece means a space came after field 22.
  for (std::size_t i = 0; i < 19; ++i) {
    if (fields[i].find('\n') != std::string::npos) return ref;
  }
  std::string start = fields[19];
  const std::size_t newline = start.find('\n');
  if (newline == std::string::npos && fields.size() < 21) return ref;  // cut inside field 22
  if (newline != std::string::npos) start.resize(newline);
  if (fields[0].size() != 1 || !FitsDigits(fields[17], "9223372036854775807") ||
      !FitsDigits(start, "18446744073709551615")) {
    return ref;
  }
  ref.parses = true;
  ref.state = fields[0][0];
  ref.threads = fields[17];
  ref.start = start;
  return ref;
}

std::string Stripped(const std::string& digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ovrel::detail::CProcessStat stat{};
  const bool parsed = ovrel::detail::ParseProcessStat(std::string_view(text), &stat);
  const Reference ref = Read(text);
  FUZZ_CHECK(parsed == ref.parses);
  if (parsed) {
    FUZZ_CHECK(stat.m_cState == ref.state);
    FUZZ_CHECK(stat.m_nThreads >= 0);
    FUZZ_CHECK(std::to_string(stat.m_nThreads) == Stripped(ref.threads));
    FUZZ_CHECK(std::to_string(stat.m_nStartTime) == Stripped(ref.start));
  }
  return 0;
}
