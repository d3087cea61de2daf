#include "AgentHost.h"

namespace ovrel_tool {

std::string GlobalCfgDir() {
  const std::string appDir = zaq::CToolUtil::GetApplicationDirPath();
  return appDir.empty() ? std::string()
                        : zaq::CToolUtil::GetAbsolutePath(appDir + "/../../globalcfg");
}

AgentHost::AgentHost() : m_pathInfo(GlobalCfgDir()) {}

}  // namespace ovrel_tool
