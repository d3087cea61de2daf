// Test fixtures shared by every test binary. Each restores the global state
// it changes when it goes out of scope.

#ifndef OVREL_TESTS_SUPPORT_TEST_SUPPORT_H_
#define OVREL_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "zaq/ZaqUtil.h"

namespace ovrel_test {

// A fresh directory below $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  // path() + "/" + relative.
  std::string Join(const std::string& relative) const;

 private:
  std::string m_path;
};

// Writes content to path (creating parent directories), then sets mode.
// Fails the current test on error.
void WriteFile(const std::string& path, const std::string& content,
               mode_t mode = 0644);
// The content of path, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);
// Names in directory dir (without "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Captures every log record while alive (log level raised to 5), then puts
// back the default sink and level 4.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<zaq::LogRecord> Records() const;
  // "level|text" of every record, in order: compact to compare in tables.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<zaq::LogRecord> m_records;  // guarded by m_mutex
};

// Points zaq::CToolUtil::GetApplicationDirPath() at dir while alive.
class ScopedApplicationDir {
 public:
  explicit ScopedApplicationDir(const std::string& dir);
  ~ScopedApplicationDir();
  ScopedApplicationDir(const ScopedApplicationDir&) = delete;
  ScopedApplicationDir& operator=(const ScopedApplicationDir&) = delete;
};

// The agent's install tree in a temporary directory:
//   root/globalcfg, root/ovrel_update, root/ovrel_client/ovrel_13_11/conf
// with the application directory pointed at the version directory and a
// zaq::COvrelPathInfo registered for root/globalcfg while alive.
class InstallTree {
 public:
  InstallTree();
  ~InstallTree();

  const std::string& root() const { return m_dir.path(); }
  std::string GlobalCfgDir() const { return m_dir.Join("globalcfg"); }
  std::string UpdateDir() const { return m_dir.Join("ovrel_update"); }
  std::string VersionDir() const { return m_dir.Join("ovrel_client/ovrel_13_11"); }
  std::string ConfDir() const { return VersionDir() + "/conf"; }

 private:
  TempDir m_dir;
  ScopedApplicationDir m_appDir;
  zaq::COvrelPathInfo m_pathInfo;
};

}  // namespace ovrel_test

#endif  // OVREL_TESTS_SUPPORT_TEST_SUPPORT_H_
