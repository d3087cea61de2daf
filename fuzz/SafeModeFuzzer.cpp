// SPDX-License-Identifier: Apache-2.0
// Fuzzes the safe-mode file "conf/online_settings.safe".
//
// Input: the first byte selects the form, the rest is the payload.
//   bit 0 clear: the payload is the file's text as it stands.
//   bit 0 set:   the payload is everything before the checksum line, and
//                the right checksum line is added, so that well-formed
//                states are reached and parse as valid.
//   bit 1 set:   the text is also written to the conf directory and read
//                with ReadSafeModeFile, which must agree with the parse.
//
// Checked: a valid text is exactly FormatSafeMode of what it holds, and
// that state formats and parses back to itself; a text whose body is a
// valid state but whose checksum differs is kBadChecksum, every other
// refused text kMalformed; a refused text leaves the caller's state
// untouched; every reason is short.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "SafeModeFile.h"

namespace {

using ovrel::detail::CSafeModeState;
using ovrel::detail::EKeptSettingsState;

constexpr size_t kMaxReason = 200;
constexpr long kSentinel = 4242;

// The body of text before a well-formed checksum line, and whether there
// is one (the envelope, read without the parser).
bool SplitEnvelope(const std::string& text, std::string* body, std::string* digest) {
  if (text.empty() || text.back() != '\n') return false;
  const size_t lastStart = text.size() < 2 ? 0 : text.rfind('\n', text.size() - 2);
  const size_t start = lastStart == std::string::npos || text.size() < 2 ? 0 : lastStart + 1;
  const std::string last = text.substr(start, text.size() - 1 - start);
  if (last.size() != 7 + 64 || last.rfind("sha256 ", 0) != 0) return false;
  for (size_t i = 7; i < last.size(); ++i) {
    if ((last[i] < '0' || last[i] > '9') && (last[i] < 'a' || last[i] > 'f')) return false;
  }
  *body = text.substr(0, start);
  *digest = last.substr(7);
  return true;
}

void CheckParse(const std::string& text, EKeptSettingsState state, const CSafeModeState& out,
                const std::string& reason) {
  FUZZ_CHECK(state == EKeptSettingsState::kValid || state == EKeptSettingsState::kBadChecksum ||
             state == EKeptSettingsState::kMalformed);
  if (state != EKeptSettingsState::kValid) {
    FUZZ_CHECK(!reason.empty() && reason.size() <= kMaxReason);
    FUZZ_CHECK(out.m_nLimit == kSentinel && out.m_knownGood.empty());
  }
  std::string body;
  std::string digest;
  const bool envelope = SplitEnvelope(text, &body, &digest);
  if (state == EKeptSettingsState::kValid) {
    FUZZ_CHECK(envelope && ovrel::fuzz::Sha256Hex(body) == digest);
    FUZZ_CHECK(ovrel::detail::FormatSafeMode(out) == text);
    CSafeModeState again;
    FUZZ_CHECK(ovrel::detail::ParseSafeMode(ovrel::detail::FormatSafeMode(out), &again, nullptr) ==
               EKeptSettingsState::kValid);
    FUZZ_CHECK(ovrel::detail::FormatSafeMode(again) == text);
    return;
  }
  // The same body with its right checksum parses exactly when only the
  // checksum made the text kBadChecksum.
  if (envelope) {
    CSafeModeState resealed;
    const EKeptSettingsState withRightChecksum = ovrel::detail::ParseSafeMode(
        body + "sha256 " + ovrel::fuzz::Sha256Hex(body) + "\n", &resealed, nullptr);
    const bool bodyValid = withRightChecksum == EKeptSettingsState::kValid;
    FUZZ_CHECK((state == EKeptSettingsState::kBadChecksum) ==
               (bodyValid && ovrel::fuzz::Sha256Hex(body) != digest));
  } else {
    FUZZ_CHECK(state == EKeptSettingsState::kMalformed);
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

  CSafeModeState out;
  out.m_nLimit = kSentinel;
  std::string reason;
  const EKeptSettingsState state = ovrel::detail::ParseSafeMode(text, &out, &reason);
  CheckParse(text, state, out, reason);

  if ((data[0] & 2) != 0) {
    const std::string path =
        ovrel::detail::PathIn(ovrel::fuzz::Tree().ConfDir(), ovrel::detail::kSafeModeFileName);
    ovrel::fuzz::PutFile(path, text, 0644);
    CSafeModeState read;
    read.m_nLimit = kSentinel;
    std::string readReason;
    const EKeptSettingsState readState = ovrel::detail::ReadSafeModeFile(path, &read, &readReason);
    if (text.size() > ovrel::detail::kSafeModeReadLimit) {
      FUZZ_CHECK(readState == EKeptSettingsState::kRefused);
    } else {
      FUZZ_CHECK(readState == state && readReason == reason);
      FUZZ_CHECK(ovrel::detail::FormatSafeMode(read) == ovrel::detail::FormatSafeMode(out));
    }
  }
  return 0;
}
