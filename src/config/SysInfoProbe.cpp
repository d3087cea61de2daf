// SPDX-License-Identifier: Apache-2.0
#include "config/SysInfoProbe.h"

#include <vector>

#include "config/StoreFiles.h"
#include "zaq/FileUtil.h"
#include "zaq/LogMessage.h"
#include "zaq/StringUtil.h"

namespace ovrel::detail {
namespace {

// Each reader answers whether its file, known to be a regular file, decides
// the description, which it then leaves in description. A file that turns
// into something else before the read is refused by the read itself.

bool DescribeFromRedhatRelease(const std::string& path, std::string& description) {
  std::string content;
  if (!zaq::CFileUtil::ReadFullFile(path, content, kStoreReadLimit) || content.empty()) {
    return false;
  }
  description = zaq::CStringUtil::stringTrimmed(content);
  return true;
}

bool DescribeFromOsRelease(const std::string& path, std::string& description) {
  CIniFile ini;
  if (ini.Load(path, zaq::CFileUtil::ReadRule::kFollowLinks) != SI_OK) return false;
  description = zaq::CStringUtil::stringTrimmed(ini.GetValue("PRETTY_NAME", ""));
  return !description.empty();
}

bool DescribeFromIssue(const std::string& path, std::string& description) {
  std::vector<std::string> lines;
  if (!zaq::CFileUtil::ReadFileLineToList(path, lines, kStoreReadLimit)) {
    return false;
  }
  for (const std::string& line : lines) {
    description = zaq::CStringUtil::stringTrimmed(line);
    if (!description.empty()) return true;
  }
  return false;
}

struct CReleaseSource {
  const std::string& m_strPath;
  const char* m_szName;  // the file's name in the log line
  bool (*m_pDescribe)(const std::string& path, std::string& description);
};

}  // namespace

std::string ProbeSysInfo(const std::string& redhatReleasePath, const std::string& osReleasePath,
                         const std::string& issuePath) {
  const CReleaseSource sources[] = {
      {redhatReleasePath, "redhat-release", DescribeFromRedhatRelease},
      {osReleasePath, "os-release", DescribeFromOsRelease},
      {issuePath, "issue", DescribeFromIssue},
  };
  for (const CReleaseSource& source : sources) {
    // Only regular files are opened: a missing file, a directory, a FIFO or
    // a device hands over untouched.
    if (!zaq::CFileUtil::IsFile(source.m_strPath)) continue;
    std::string description;
    if (source.m_pDescribe(source.m_strPath, description)) {
      // "<name>:%s" written as "%s:%s" with the name as an argument: the
      // same text, and the format stays a literal the compiler checks.
      zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_INFO, "SysInfoProbe", __LINE__, "%s:%s",
                                           source.m_szName, description.c_str());
      return description;
    }
  }
  return std::string();
}

}  // namespace ovrel::detail
