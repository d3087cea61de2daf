#include "AgentHost.h"

#include "zaq/ToolUtil.h"

namespace ovrel::tool {

std::string GlobalCfgDir() {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  return appDir.empty() ? std::string()
                        : zaq::CToolUtil::GetAbsolutePath(appDir + "/../../globalcfg");
}

AgentHost::AgentHost() : m_pathInfo(GlobalCfgDir()) {}

}  // namespace ovrel::tool
