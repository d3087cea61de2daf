#include "UuidKey.h"

#include <openssl/rand.h>

#include <cstddef>
#include <vector>

#include "zaq/ZaqUtil.h"

namespace ovrel_tool {
namespace {

// Lengths of the hexadecimal groups, joined by "-".
constexpr size_t kKeyGroups[] = {8, 4, 4, 4, 8};
constexpr size_t kKeyTextSize = 32;
constexpr size_t kKeyHexDigits = 28;
// The library's limit for reading "ui_ud".
constexpr size_t kUuidFileLimit = 104857600;
// The key and one line break; a larger file cannot hold a key.
constexpr size_t kKeyFileLimit = kKeyTextSize + 1;

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool IsUuidKeyText(const std::string& text) {
  if (text.size() != kKeyTextSize) {
    return false;
  }
  size_t pos = 0;
  for (const size_t group : kKeyGroups) {
    if (pos != 0 && text[pos++] != '-') {
      return false;
    }
    for (size_t i = 0; i < group; ++i, ++pos) {
      if (!IsUpperHexDigit(text[pos])) {
        return false;
      }
    }
  }
  return true;
}

std::string NewUuidKeyText() {
  static const char kHex[] = "0123456789ABCDEF";
  unsigned char random[kKeyHexDigits / 2];
  if (RAND_bytes(random, static_cast<int>(sizeof random)) != 1) {
    return std::string();
  }
  std::string digits;
  for (const unsigned char byte : random) {
    digits += kHex[byte >> 4];
    digits += kHex[byte & 0x0f];
  }
  std::string key;
  size_t pos = 0;
  for (const size_t group : kKeyGroups) {
    if (pos != 0) {
      key += '-';
    }
    key += digits.substr(pos, group);
    pos += group;
  }
  zaq::CAlgorithmUtil::Wipe(digits);
  return key;
}

bool ReadUuidKeyFile(const std::string& path, std::string& key, std::string& problem) {
  std::string content;
  if (!zaq::CFileUtil::ReadOwnerOnlyFile(path, content, kKeyFileLimit, &problem)) {
    return false;
  }
  if (!content.empty() && content.back() == '\n') {
    content.pop_back();
  }
  if (!IsUuidKeyText(content)) {
    zaq::CAlgorithmUtil::Wipe(content);
    problem = "not a key (32 characters: XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXX, uppercase hex)";
    return false;
  }
  key.swap(content);
  return true;
}

std::string DiagnoseUuidFile(const std::string& dir) {
  const std::string path = dir + "/ui_ud";
  const std::string keyPath = dir + "/ui_ud.key";
  if (!zaq::CDirUtil::IsDir(dir)) {
    return "there is no directory " + dir;
  }
  if (!zaq::CFileUtil::IsFile(path)) {
    return "there is no file " + path;
  }
  std::string sealed;
  if (!zaq::CFileUtil::ReadFullFile(path, sealed, kUuidFileLimit) || sealed.empty()) {
    return path + " is empty or cannot be read";
  }
  std::string key;
  std::string problem;
  if (!ReadUuidKeyFile(keyPath, key, problem)) {
    return "the key file " + keyPath + " is refused: " + problem;
  }
  std::string plain;
  const bool opened =
      zaq::CAlgorithmUtil::xxAesDecrypt(key, zaq::CAlgorithmUtil::fromBase64(sealed), plain);
  zaq::CAlgorithmUtil::Wipe(key);
  if (!opened) {
    return path + " does not decrypt with the key of " + keyPath +
           " (sealed with another key, or changed)";
  }
  const std::vector<std::string> items = zaq::CStringUtil::stringSplit(plain, "##", false);
  zaq::CAlgorithmUtil::Wipe(plain);
  if (items.size() != 2) {
    return path + " does not hold a record UUID##NUMBER";
  }
  return items[0].empty() ? path + " holds an empty UUID" : std::string();
}

std::string SealUuidRecord(const std::string& key, const std::string& uuid,
                           const std::string& number) {
  std::string plain = uuid + "##" + number;
  std::string sealed;
  const bool ok = zaq::CAlgorithmUtil::xxAesEncrypt(key, plain, sealed);
  zaq::CAlgorithmUtil::Wipe(plain);
  return ok ? zaq::CAlgorithmUtil::toBase64(sealed) : std::string();
}

}  // namespace ovrel_tool
