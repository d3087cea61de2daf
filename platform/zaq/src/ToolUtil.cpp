// SPDX-License-Identifier: Apache-2.0
#include <vector>

#include "zaq/ToolUtil.h"

#include "Posix.h"
#include "zaq/Locks.h"

namespace zaq {
namespace {

// The application directory set by SetApplicationDirPath. Built on first
// use (a host may set it during static initialisation) and never destroyed
// (a thread may still ask while the process exits).
struct CDirOverride {
  CMutexUtil m_mutex;
  std::string m_strDir ZAQ_GUARDED_BY(m_mutex);
};

CDirOverride& DirOverride() {
  static CDirOverride* const s_override = new CDirOverride;
  return *s_override;
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ExecutableDir() {
  std::string exe;
  if (!posix::ReadLink("/proc/self/exe", &exe).ok()) return std::string();
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string();
  // The root directory is "/"; callers append texts that begin with "/",
  // which then give "//name", still the right file.
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

}  // namespace

std::string CToolUtil::GetApplicationDirPath() {
  {
    CDirOverride& override = DirOverride();
    CMutexLockUtil lock(&override.m_mutex);
    if (!override.m_strDir.empty()) return override.m_strDir;
  }
  return ExecutableDir();
}

void CToolUtil::SetApplicationDirPath(const std::string& dir) {
  std::string stripped = StripTrailingSlashes(dir);
  CDirOverride& override = DirOverride();
  CMutexLockUtil lock(&override.m_mutex);
  override.m_strDir.swap(stripped);
}

std::string CToolUtil::GetAbsolutePath(const std::string& path) {
  if (path.empty()) return std::string();
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else {
    std::string cwd;
    if (!posix::CurrentDir(&cwd).ok()) return std::string();
    full = cwd + "/" + path;
  }
  std::vector<std::string> steps;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string step = full.substr(start, end - start);
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& step : steps) result += "/" + step;
  return result.empty() ? std::string("/") : result;
}

COvrelPathInfo::COvrelPathInfo(std::string globalCfgPath)
    : m_strGlobalCfgPath(StripTrailingSlashes(std::move(globalCfgPath))) {}

COvrelPathInfo::~COvrelPathInfo() = default;

std::string COvrelPathInfo::GetGlobalCfgPath() const { return m_strGlobalCfgPath; }

}  // namespace zaq

template zaq::COvrelPathInfo* CSingleton<zaq::COvrelPathInfo>::m_pInstance;
template CSingleton<zaq::COvrelPathInfo>::CSingleton();
template CSingleton<zaq::COvrelPathInfo>::~CSingleton();
template zaq::COvrelPathInfo* CSingleton<zaq::COvrelPathInfo>::GetInstance();
