// SPDX-License-Identifier: Apache-2.0
#include "UuidKeyFile.h"

#include <cstddef>
#include <iterator>

#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"

namespace ovrel::detail {
namespace {

// Lengths of the hexadecimal groups, joined by "-".
constexpr size_t kKeyGroups[] = {8, 4, 4, 4, 8};
constexpr size_t kKeyTextSize = 32;
// Four hyphens join the five groups, so 32 - 4 = 28 digits, the sum of the group lengths.
constexpr size_t kKeyDigits = kKeyTextSize - (std::size(kKeyGroups) - 1);
// The key and one line break; a larger file cannot hold a key.
constexpr size_t kKeyFileLimit = kKeyTextSize + 1;

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool IsUuidKeyText(const std::string& text) {
  // Checked first, because the loop below indexes text without a bounds check of its own.
  if (text.size() != kKeyTextSize) return false;
  size_t pos = 0;
  for (const size_t group : kKeyGroups) {
    // Each group but the first must follow a hyphen, so groups start at 0, 9, 14, 19 and 24, and
    // pos ends at 32.
    if (pos != 0 && text[pos++] != '-') return false;
    for (size_t end = pos + group; pos < end; ++pos) {
      if (!IsUpperHexDigit(text[pos])) return false;
    }
  }
  return true;
}

bool LoadUuidKeyFile(const std::string& path, std::string& key, std::string& problem) {
  std::string content;
  if (!zaq::CFileUtil::ReadOwnerOnlyFile(path, content, kKeyFileLimit, &problem)) {
    return false;
  }
  // Drops one line break at most; a second one stays and makes the key check fail.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (!IsUuidKeyText(content)) {
    zaq::CAlgorithmUtil::Wipe(content);
    problem =
        "does not hold a key (five groups of 8, 4, 4, 4 and 8 uppercase "
        "hexadecimal digits joined by hyphens)";
    return false;
  }
  // The swap moves whatever the caller's key held into content, so the wipe below clears that old
  // text and not the new key.
  key.swap(content);
  zaq::CAlgorithmUtil::Wipe(content);
  return true;
}

std::string NewUuidKeyText() {
  static const char kHex[] = "0123456789ABCDEF";
  std::string random;
  if (!zaq::CAlgorithmUtil::RandomBytes(kKeyDigits, random)) return std::string();
  // One random byte per digit: its low four bits are uniform.
  std::string key;
  // Reserving the final size keeps the string from growing, which would leave parts of the key in
  // freed memory.
  key.reserve(kKeyTextSize);
  size_t next = 0;
  for (const size_t group : kKeyGroups) {
    if (!key.empty()) key += '-';
    for (size_t i = 0; i < group; ++i) {
      // next runs on across the groups, so no random byte serves two digits. A byte 0xA7 gives
      // "7".
      key += kHex[static_cast<unsigned char>(random[next++]) & 0x0f];
    }
  }
  zaq::CAlgorithmUtil::Wipe(random);
  return key;
}

}  // namespace ovrel::detail
