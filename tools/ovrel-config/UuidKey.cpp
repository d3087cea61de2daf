#include "UuidKey.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "config/ReadLimit.h"
#include "config/UuidKeyFile.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/FileUtil.h"
#include "zaq/StringUtil.h"

namespace ovrel::tool {

const char kUuidFileName[] = "/ui_ud";
const char kUuidKeyFileName[] = "/ui_ud.key";

namespace {

// The key's form: each 'X' stands for one uppercase hexadecimal digit.
constexpr char kKeyTemplate[] = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXX";
// Separates the UUID from the number in the sealed record.
constexpr char kRecordSeparator[] = "##";

std::string RecordText(const std::string& uuid, const std::string& number) {
  return uuid + kRecordSeparator + number;
}

}  // namespace

std::string NewUuidKeyText() {
  static const char kHex[] = "0123456789ABCDEF";
  std::string key = kKeyTemplate;
  std::string random;
  if (!zaq::CAlgorithmUtil::RandomBytes(
          static_cast<size_t>(std::count(key.begin(), key.end(), 'X')), random)) {
    return std::string();
  }
  // One random byte per digit: its low four bits are uniform.
  size_t next = 0;
  for (char& c : key) {
    if (c == 'X') c = kHex[static_cast<unsigned char>(random[next++]) & 0x0f];
  }
  zaq::CAlgorithmUtil::Wipe(random);
  return key;
}

bool ReadUuidKey(const std::string& dir, std::string& key, std::string& problem) {
  const std::string path = dir + kUuidKeyFileName;
  if (ovrel::detail::LoadUuidKeyFile(path, key, problem)) return true;
  problem = "uuid key file " + path + " " + problem;
  return false;
}

std::string DiagnoseUuidFile(const std::string& dir) {
  const std::string path = dir + kUuidFileName;
  const std::string keyPath = dir + kUuidKeyFileName;
  if (!zaq::CDirUtil::IsDir(dir)) {
    return "there is no directory " + dir;
  }
  if (!zaq::CFileUtil::IsFile(path)) {
    return "there is no file " + path;
  }
  std::string sealed;
  if (!zaq::CFileUtil::ReadFullFile(path, sealed, ovrel::detail::kStoreReadLimit) ||
      sealed.empty()) {
    return path + " is empty or cannot be read";
  }
  std::string key;
  std::string problem;
  if (!ReadUuidKey(dir, key, problem)) {
    return problem;
  }
  std::string plain;
  const bool opened =
      zaq::CAlgorithmUtil::xxAesDecrypt(key, zaq::CAlgorithmUtil::fromBase64(sealed), plain);
  zaq::CAlgorithmUtil::Wipe(key);
  if (!opened) {
    return path + " does not decrypt with the key of " + keyPath +
           " (sealed with another key, or changed)";
  }
  const std::vector<std::string> items =
      zaq::CStringUtil::stringSplit(plain, kRecordSeparator, false);
  zaq::CAlgorithmUtil::Wipe(plain);
  if (items.size() != 2) {
    return path + " does not hold a record UUID##NUMBER";
  }
  return items[0].empty() ? path + " holds an empty UUID" : std::string();
}

bool ReadsBackAsSealed(const std::string& uuid) {
  // The number is decimal, so it never holds the separator.
  const std::vector<std::string> items =
      zaq::CStringUtil::stringSplit(RecordText(uuid, "0"), kRecordSeparator, false);
  return !uuid.empty() && items.size() == 2 && items[0] == uuid;
}

std::string SealUuidRecord(const std::string& key, const std::string& uuid,
                           const std::string& number) {
  std::string plain = RecordText(uuid, number);
  std::string sealed;
  const bool ok = zaq::CAlgorithmUtil::xxAesEncrypt(key, plain, sealed);
  zaq::CAlgorithmUtil::Wipe(plain);
  return ok ? zaq::CAlgorithmUtil::toBase64(sealed) : std::string();
}

}  // namespace ovrel::tool
