// SPDX-License-Identifier: Apache-2.0
// Fuzzes the UUID file "globalcfg/ui_ud", read with a fixed valid key file
// "globalcfg/ui_ud.key" (mode 0600).
//
// Input: the first byte selects the form, the rest is the payload.
//   bit 0 clear: the payload is the file's content as it stands.
//   bit 0 set:   the payload is the plain record; the file holds it sealed
//                with the key and Base64-encoded (bit 1: broken into lines
//                of 64 characters), so that the record's split is reached.
//
// Checked: the results and the caller's string follow the reader's rules
// (checked against an independent split of the plain record); the log never
// receives the key or the plain record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "config/ConfigPrivate.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/LogMessage.h"

namespace {

const char kKey[] = "5E1F0A2B-7C3D-4E8F-9A6B-1C2D3E4F";
const char kSentinel[] = "caller's value";

// Every message the library logged for the current input.
std::vector<std::string>& Logged() {
  static std::vector<std::string> texts;
  return texts;
}

std::string Seal(const std::string& plain, bool brokenIntoLines) {
  std::string sealed;
  FUZZ_CHECK(zaq::CAlgorithmUtil::xxAesEncrypt(kKey, plain, sealed));
  const std::string text = zaq::CAlgorithmUtil::toBase64(sealed);
  if (!brokenIntoLines) return text;
  std::string lines;
  for (size_t i = 0; i < text.size(); i += 64) lines += text.substr(i, 64) + "\n";
  return lines;
}

// The record holds exactly two items when "##" occurs once, scanning from
// the left without overlap.
bool TwoItems(const std::string& plain, std::string* first) {
  const size_t sep = plain.find("##");
  if (sep == std::string::npos || plain.find("##", sep + 2) != std::string::npos) {
    return false;
  }
  *first = plain.substr(0, sep);
  return true;
}

void CheckSealed(CConfigPrivate& store, const std::string& plain) {
  std::string first;
  const bool valid = TwoItems(plain, &first);
  std::string uuid = kSentinel;
  FUZZ_CHECK(store.GetMachineUuidFromFile(uuid) == valid);
  FUZZ_CHECK(uuid == (valid && !first.empty() ? first : kSentinel));
  const bool loaded = valid && !first.empty();
  FUZZ_CHECK(store.LoadMachineUuidFromFile() == loaded);
  std::string stored = kSentinel;
  FUZZ_CHECK(store.GetMachineUuid(stored) == loaded);
  FUZZ_CHECK(stored == (loaded ? first : kSentinel));
}

void CheckRaw(CConfigPrivate& store) {
  // Without the key no input can pass the authenticated decryption.
  std::string uuid = kSentinel;
  store.GetMachineUuidFromFile(uuid);
  FUZZ_CHECK(uuid == kSentinel);
  FUZZ_CHECK(!store.LoadMachineUuidFromFile());
  FUZZ_CHECK(!store.GetMachineUuid(uuid));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovrel::fuzz::RouteLog([](const zaq::LogRecord& record) { Logged().push_back(record.text); });
  const ovrel::test::ScratchTree& tree = ovrel::fuzz::Tree();
  ovrel::fuzz::PutFile(tree.GlobalCfgDir() + "/ui_ud.key", std::string(kKey) + "\n", 0600);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool sealed = (data[0] & 1) != 0;
  ovrel::fuzz::PutFile(ovrel::fuzz::Tree().GlobalCfgDir() + "/ui_ud",
                       sealed ? Seal(payload, (data[0] & 2) != 0) : payload);

  CConfigPrivate store;
  Logged().clear();  // the system description
  if (sealed) {
    CheckSealed(store, payload);
  } else {
    CheckRaw(store);
  }
  // The UUID itself may be logged, whatever it holds (as far as its first
  // NUL byte); nothing else of the record, and never the key.
  std::string uuid;
  if (!sealed || !TwoItems(payload, &uuid)) uuid.clear();
  uuid.resize(std::min(uuid.size(), uuid.find('\0')));
  for (std::string text : Logged()) {
    for (size_t at; !uuid.empty() && (at = text.find(uuid)) != std::string::npos;) {
      text.erase(at, uuid.size());
    }
    FUZZ_CHECK(text.find(kKey) == std::string::npos);
    // Short records may occur in any text by chance; longer ones never
    // appear whole.
    if (sealed && payload.size() >= 12) FUZZ_CHECK(text.find(payload) == std::string::npos);
  }
  return 0;
}
