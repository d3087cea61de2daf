// SPDX-License-Identifier: Apache-2.0
#include "AgentHost.h"

#include "InstallLayout.h"
#include "zaq/ToolUtil.h"

namespace ovrel::tool {

// Derives the global configuration directory from the application directory; the AgentHost
// constructor passes the result to its path object.
std::string GlobalCfgDir() {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  return appDir.empty() ? std::string() : ovrel::detail::GlobalCfgDir(appDir);
}

AgentHost::AgentHost() : m_pathInfo(GlobalCfgDir()) {}

}  // namespace ovrel::tool
