// SPDX-License-Identifier: Apache-2.0
// Fuzzes the client-version file "conf/clientver_config": each input is the
// file's content, read by a freshly built store.
//
// Checked: the store is always built with a non-empty client version; a
// value other than the fallback is a piece of one line of the input, with
// no line break and no surrounding blanks; without the key text anywhere in
// the input the fallback stands.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "config/ConfigPrivate.h"

namespace {

const char kFallbackVersion[] = "ovrel_00_00";

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void CheckValue(const std::string& value, const std::string& input) {
  if (value.empty()) return;
  FUZZ_CHECK(input.find(value) != std::string::npos);
  FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
  FUZZ_CHECK(value.front() != ' ' && value.front() != '\t');
  FUZZ_CHECK(value.back() != ' ' && value.back() != '\t');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovrel::fuzz::QuietLog();
  ovrel::fuzz::Tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ovrel::fuzz::PutFile(ovrel::fuzz::Tree().ConfDir() + "/clientver_config", input);

  CConfigPrivate store;
  std::string version = "caller's";
  std::string buildTime = "caller's";
  std::string buildCommit = "caller's";
  FUZZ_CHECK(store.GetClientVersion(version));
  FUZZ_CHECK(store.GetBuildUnixTime(buildTime) == !buildTime.empty());
  FUZZ_CHECK(store.GetBuildGitCommit(buildCommit) == !buildCommit.empty());

  const std::string lowered = AsciiLower(input);
  if (version != kFallbackVersion) {
    FUZZ_CHECK(lowered.find("client_version") != std::string::npos);
    CheckValue(version, input);
  }
  if (!buildTime.empty()) FUZZ_CHECK(lowered.find("build_unix_time") != std::string::npos);
  if (!buildCommit.empty()) FUZZ_CHECK(lowered.find("build_git_commit") != std::string::npos);
  CheckValue(buildTime, input);
  CheckValue(buildCommit, input);
  return 0;
}
