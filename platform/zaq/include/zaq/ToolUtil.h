// SPDX-License-Identifier: Apache-2.0
// The application and its paths: the executable's directory, absolute paths
// and the agent's global configuration directory.
//
// Unless an operation says otherwise it may be called from any thread, takes
// no lock of its own and throws nothing but std::bad_alloc.

#ifndef ZAQ_TOOL_UTIL_H_
#define ZAQ_TOOL_UTIL_H_

#include <string>

#include "Singleton.h"
#include "zaq/ZaqExport.h"

namespace zaq {

class ZAQ_API CToolUtil {
 public:
  // The directory of the running executable (from /proc/self/exe), without
  // a trailing "/"; empty when it cannot be found. When an override is set
  // (SetApplicationDirPath), the override.
  static std::string GetApplicationDirPath();

  // Replaces the answer of GetApplicationDirPath for this process, so that
  // tests and embedders can point the library at another install tree. An
  // empty dir removes the override. Any thread; callers of the library that
  // run meanwhile see the old or the new directory.
  static void SetApplicationDirPath(const std::string& dir);

  // The absolute form of path: a relative path is taken from the current
  // directory; "." steps, ".." steps and repeated or trailing "/" are
  // resolved lexically (links are not followed). Empty when path is empty or
  // the current directory is unknown.
  static std::string GetAbsolutePath(const std::string& path);
};

// The global configuration directory of the agent. The host constructs one;
// the library finds it through CSingleton<COvrelPathInfo>::GetInstance().
class ZAQ_API COvrelPathInfo : public CSingleton<COvrelPathInfo> {
 public:
  // globalCfgPath is kept without trailing "/" (a lone "/" stays).
  explicit COvrelPathInfo(std::string globalCfgPath);
  ~COvrelPathInfo() override;

  // The directory, without a trailing "/". Any thread.
  std::string GetGlobalCfgPath() const;

 private:
  const std::string m_strGlobalCfgPath;
};

}  // namespace zaq

// The members of COvrelPathInfo's holder that are in use (NewInstance is
// not: the class has no default constructor) are instantiated once, in this
// library, and used from there, so every module exports the same symbols,
// the holder's vtable among them, whatever the optimiser inlines.
extern template zaq::COvrelPathInfo* CSingleton<zaq::COvrelPathInfo>::m_pInstance;
extern template CSingleton<zaq::COvrelPathInfo>::CSingleton();
extern template CSingleton<zaq::COvrelPathInfo>::~CSingleton();
extern template zaq::COvrelPathInfo* CSingleton<zaq::COvrelPathInfo>::GetInstance();

#endif  // ZAQ_TOOL_UTIL_H_
