// SPDX-License-Identifier: Apache-2.0
// Fuzzes the JSON cache file "conf/info_cache.json": each input is the
// file's content.
//
// Checked: ReadCache answers 1 exactly when jsoncpp's default reader takes
// the text (within 10240 bytes) as an object, and the symbol is then its
// string member "do_execve_symbol" (else empty); on 0 the symbol stays as
// it was; a cache built on the file holds the same; saving a symbol read
// back never changes what the next read gives: either the file now holds
// it, or the save is refused and the file is left as it was. An ASCII
// symbol whose written form fits the limit is always saved.

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "CurrentVersionCache.h"
#include "FuzzSupport.h"

namespace {

const size_t kLimit = 10240;
const char kPrevious[] = "previous-symbol";
const std::string kMember = "do_execve_symbol";

// The reader's contract, read independently: true with the symbol when the
// text is an object to jsoncpp's default reader (comments collected).
bool ReferenceRead(const std::string& text, std::string* symbol) {
  if (text.empty() || text.size() > kLimit) return false;
  Json::Value root;
  try {
    Json::Reader reader;
    if (!reader.parse(text, root, true) || !root.isObject()) return false;
  } catch (const Json::Exception&) {
    return false;
  }
  const Json::Value* member = root.find(kMember.data(), kMember.data() + kMember.size());
  *symbol = member != nullptr && member->isString() ? member->asString() : "";
  return true;
}

bool IsAscii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovrel::fuzz::QuietLog();
  ovrel::fuzz::Tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = GetCurrentVersionCachePath();
  static CCurrentVersionCache* cache = new CCurrentVersionCache;

  FUZZ_CHECK(cache->CacheDoExecveSymbol(kPrevious) == 1);
  ovrel::fuzz::PutFile(path, input);
  std::string expected;
  const bool valid = ReferenceRead(input, &expected);
  FUZZ_CHECK(cache->ReadCache() == (valid ? 1 : 0));
  FUZZ_CHECK(cache->GetDoExecveSymbol() == (valid ? expected : kPrevious));
  {
    CCurrentVersionCache builtOnFile;
    FUZZ_CHECK(builtOnFile.GetDoExecveSymbol() == (valid ? expected : ""));
  }

  if (valid) {
    const int saved = cache->CacheDoExecveSymbol(expected);
    FUZZ_CHECK(cache->ReadCache() == 1);
    FUZZ_CHECK(cache->GetDoExecveSymbol() == expected);
    // Escaping can make the written form of a long symbol exceed what the
    // reader accepts; only then is an ASCII symbol refused.
    Json::Value root(Json::nullValue);
    root[kMember] = Json::Value(expected);
    if (IsAscii(expected) && root.toStyledString().size() <= kLimit) FUZZ_CHECK(saved == 1);
  }
  return 0;
}
