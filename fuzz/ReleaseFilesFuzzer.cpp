// SPDX-License-Identifier: Apache-2.0
// Fuzzes the release files of the system description probe,
// "/etc/redhat-release", "/etc/os-release" and "/etc/issue", written to a
// scratch directory.
//
// Input: the first byte says which files exist (bit 0 redhat-release, bit 1
// os-release, bit 2 issue); the rest holds their contents in that order,
// separated by the byte 0x1e.
//
// Checked against an independent reading of the order: a non-empty
// redhat-release decides alone (trimmed); otherwise the description is a
// trimmed one-line piece of os-release or the first non-blank line of
// issue; at most one message is logged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "config/SysInfoProbe.h"
#include "zaq/LogMessage.h"

namespace {

const char kSeparator = '\x1e';

std::vector<std::string>& Logged() {
  static std::vector<std::string> texts;
  return texts;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string FirstNonBlankLine(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text.substr(start, end - start));
    if (!line.empty()) return line;
    start = end + 1;
  }
  return std::string();
}

struct ReleaseFile {
  std::string path;
  bool exists;
  std::string content;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovrel::fuzz::RouteLog([](const zaq::LogRecord& record) { Logged().push_back(record.text); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string dir = ovrel::fuzz::ScratchDir::Path();
  ReleaseFile files[3] = {{dir + "/redhat-release", false, ""},
                          {dir + "/os-release", false, ""},
                          {dir + "/issue", false, ""}};
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = rest.find(kSeparator, start);
    if (end == std::string::npos) end = rest.size();
    files[i].exists = (data[0] >> i & 1) != 0;
    if (start <= rest.size()) files[i].content = rest.substr(start, end - start);
    start = end + 1;
    if (files[i].exists) {
      ovrel::fuzz::PutFile(files[i].path, files[i].content);
    } else {
      unlink(files[i].path.c_str());
    }
  }
  const ReleaseFile& redhat = files[0];
  const ReleaseFile& osRelease = files[1];
  const ReleaseFile& issue = files[2];

  Logged().clear();
  const std::string description =
      ovrel::detail::ProbeSysInfo(redhat.path, osRelease.path, issue.path);

  FUZZ_CHECK(Logged().size() <= 1);
  FUZZ_CHECK(Trimmed(description) == description);
  if (redhat.exists && !redhat.content.empty()) {
    FUZZ_CHECK(description == Trimmed(redhat.content));
    FUZZ_CHECK(Logged().size() == 1);
    return 0;
  }
  const std::string fromIssue = issue.exists ? FirstNonBlankLine(issue.content) : "";
  if (description != fromIssue) {
    FUZZ_CHECK(osRelease.exists && !description.empty());
    FUZZ_CHECK(osRelease.content.find(description) != std::string::npos);
    FUZZ_CHECK(description.find_first_of("\r\n") == std::string::npos);
  }
  FUZZ_CHECK(Logged().size() == (description.empty() ? 0u : 1u));
  return 0;
}
