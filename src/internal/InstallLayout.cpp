// SPDX-License-Identifier: Apache-2.0
#include "InstallLayout.h"

#include "zaq/ToolUtil.h"

namespace ovrel::detail {
namespace {

// From the application directory up to the install root: the two levels of
// the client version directory.
constexpr char kInstallRootFromAppDir[] = "/../..";

// Leaves the ".." steps in the result: with appDir "/opt/a/b" and name "globalcfg" it gives
// "/opt/a/b/../../globalcfg". Callers pass that through GetAbsolutePath, which makes it
// "/opt/globalcfg".
std::string InInstallRoot(const std::string& appDir, const char* name) {
  return PathIn(appDir + kInstallRootFromAppDir, name);
}

// The one string that SetRunDirForTesting writes and RunDir reads. It has no lock, which is why
// the replacement must not overlap a read.
std::string& RunDirOverride() {
  static std::string s_dir;
  return s_dir;
}

}  // namespace

std::string PathIn(const std::string& dir, const char* name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

std::string ConfDir(const std::string& appDir) { return PathIn(appDir, kConfDirName); }

std::string ClientVersionFile(const std::string& appDir) {
  return PathIn(ConfDir(appDir), kClientVersionFileName);
}

std::string VersionCacheFile(const std::string& appDir) {
  return PathIn(ConfDir(appDir), kVersionCacheFileName);
}

std::string GlobalCfgDir(const std::string& appDir) {
  return zaq::CToolUtil::GetAbsolutePath(InInstallRoot(appDir, kGlobalCfgDirName));
}

std::string UpdateDir(const std::string& appDir) {
  return zaq::CToolUtil::GetAbsolutePath(InInstallRoot(appDir, kUpdateDirName));
}

std::string UpdateVersionFile(const std::string& appDir) {
  // The file name is added before the path is resolved, so the ".." steps and the file name go
  // through GetAbsolutePath in one call.
  return zaq::CToolUtil::GetAbsolutePath(
      PathIn(InInstallRoot(appDir, kUpdateDirName), kUpdateVersionFileName));
}

std::string KeptSettingsFile(const std::string& appDir) {
  return PathIn(ConfDir(appDir), kKeptSettingsFileName);
}

std::string SafeModeFile(const std::string& appDir) {
  return PathIn(ConfDir(appDir), kSafeModeFileName);
}

std::string RunDir() {
  const std::string& override = RunDirOverride();
  return override.empty() ? std::string(kRunDir) : override;
}

void SetRunDirForTesting(const std::string& dir) { RunDirOverride() = dir; }

std::string TreeRunDir() {
  const std::string versionDir = kClientVersionDir;
  // For a directory "x/y", rfind gives 1 and substr(2) gives "y". Without a "/", rfind gives npos,
  // npos + 1 wraps to 0 and the whole name is used.
  return PathIn(RunDir(), versionDir.substr(versionDir.rfind('/') + 1).c_str());
}

std::string SettingsViewFile() { return PathIn(TreeRunDir(), kSettingsViewFileName); }

}  // namespace ovrel::detail
