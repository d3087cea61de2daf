// SPDX-License-Identifier: Apache-2.0
// The agent's install tree: every directory and file name that the library
// and the host tool derive, and the paths built from them, in one place.
//
//   <root>/<kClientVersionDir>/   the agent's executables and libraries: the
//                                 application directory
//       conf/clientver_config     client version and build facts
//       conf/info_cache.json      the version cache
//   <root>/globalcfg/             ui_ud, ui_ud.key, identify_ip
//   <root>/ovrel_update/          the update program, cur_version.txt
//   <run dir>/<client version directory's name>/settings
//                                 the live view of the publishing agent
//                                 (tmpfs; the run directory comes from the
//                                 build, default "/run/ovrel")
//
// The client version directory comes from the build and is two levels deep,
// so the install root is "<application dir>/../..".

#ifndef OVREL_SRC_INTERNAL_INSTALL_LAYOUT_H_
#define OVREL_SRC_INTERNAL_INSTALL_LAYOUT_H_

#include <string>

#include "ClientVersionDir.h"

namespace ovrel::detail {

// Directories.
inline constexpr char kConfDirName[] = "conf";
inline constexpr char kGlobalCfgDirName[] = "globalcfg";
inline constexpr char kUpdateDirName[] = "ovrel_update";
// Files of the conf directory.
inline constexpr char kClientVersionFileName[] = "clientver_config";
inline constexpr char kVersionCacheFileName[] = "info_cache.json";
inline constexpr char kKeptSettingsFileName[] = "online_settings.last";
inline constexpr char kSafeModeFileName[] = "online_settings.safe";
// Files of the global configuration directory.
inline constexpr char kUuidFileName[] = "ui_ud";
inline constexpr char kUuidKeyFileName[] = "ui_ud.key";
inline constexpr char kIdentityIpFileName[] = "identify_ip";
// File of the update directory.
inline constexpr char kUpdateVersionFileName[] = "cur_version.txt";
// File of the tree's directory in the run directory.
inline constexpr char kSettingsViewFileName[] = "settings";

// dir + "/" + name.
std::string PathIn(const std::string& dir, const char* name);

// From an application directory appDir (no trailing "/"), as the library
// builds them: the conf paths as they stand, the others made absolute with
// zaq::CToolUtil::GetAbsolutePath (".." steps resolved, links not followed).
std::string ConfDir(const std::string& appDir);
std::string ClientVersionFile(const std::string& appDir);
std::string VersionCacheFile(const std::string& appDir);
std::string GlobalCfgDir(const std::string& appDir);
std::string UpdateDir(const std::string& appDir);
std::string UpdateVersionFile(const std::string& appDir);
std::string KeptSettingsFile(const std::string& appDir);
std::string SafeModeFile(const std::string& appDir);

// The run directory: the build's (kRunDir) unless a test replaced it.
std::string RunDir();
// Replaces the run directory for this process; empty restores the build's.
// For tests only; call while no other thread reads it.
void SetRunDirForTesting(const std::string& dir);
// "<run dir>/<last component of kClientVersionDir>", and the view in it.
std::string TreeRunDir();
std::string SettingsViewFile();

}  // namespace ovrel::detail

#endif  // OVREL_SRC_INTERNAL_INSTALL_LAYOUT_H_
