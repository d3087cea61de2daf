// SPDX-License-Identifier: Apache-2.0
// The library as an agent process holds it: the global configuration path
// object, the configuration facade and the online settings record, built in
// that order and destroyed in reverse.
//
// The tool is installed in the client version directory, so its application
// directory is that directory and the install root is two levels above it,
// exactly as for the agent's own executables.

#ifndef OVREL_TOOLS_OVREL_CONFIG_AGENT_HOST_H_
#define OVREL_TOOLS_OVREL_CONFIG_AGENT_HOST_H_

#include <string>

#include "Config.h"
#include "OnlineClientConf.h"
#include "zaq/ToolUtil.h"

namespace ovrel::tool {

// The global configuration directory of the tool's install tree, as the
// library finds it; empty when the application directory is unknown.
std::string GlobalCfgDir();

class AgentHost {
 public:
  // Registers the path object for GlobalCfgDir(), then builds the facade
  // (which reads the client-version file and the version cache) and the
  // record with its defaults.
  AgentHost();

  CConfig& Config() { return m_config; }
  COnlineClientConf& Online() { return m_online; }

 private:
  zaq::COvrelPathInfo m_pathInfo;
  CConfig m_config;
  COnlineClientConf m_online;
};

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_AGENT_HOST_H_
