// SPDX-License-Identifier: Apache-2.0
// The two files the library writes, the identity-IP file and the JSON cache,
// under every way a write can fail: the write reports false, the old content
// stays intact and nothing is left behind in the directory.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "ClientVersionDir.h"
#include "config/ConfigPrivate.h"
#include "CurrentVersionCache.h"
#include "FaultSupport.h"
#include "gtest/gtest.h"
#include "TestSupport.h"
#include "zaq/FileUtil.h"
#include "zaq/ToolUtil.h"

namespace ovrel::test {
namespace {

// Each writer writes one file of a fresh install tree: the identity-IP file
// in the global configuration directory, the cache in the conf directory.
// The case removes that directory when "missing" is its fault.
struct Writer {
  const char* label;
  std::string (ScratchTree::*dir)() const;
  const char* fileName;
  bool (*write)(const std::string& value);
};

bool WriteIp(const std::string& value) { return WriteIpToIpConfig(value); }

bool SetIdentityIpOnFreshStore(const std::string& value) {
  CConfigPrivate store;
  return store.SetIdentityIp(value);
}

bool CacheSymbol(const std::string& value) {
  CCurrentVersionCache cache;
  return cache.CacheDoExecveSymbol(value) == 1;
}

const Writer kWriters[] = {
    {"WriteIpToIpConfig", &ScratchTree::GlobalCfgDir, ovrel::detail::kIdentityIpFileName, WriteIp},
    {"SetIdentityIp", &ScratchTree::GlobalCfgDir, ovrel::detail::kIdentityIpFileName,
     SetIdentityIpOnFreshStore},
    {"CacheDoExecveSymbol", &ScratchTree::ConfDir, ovrel::detail::kVersionCacheFileName,
     CacheSymbol},
};

enum class Fault { kMissingDirectory, kReadOnlyDirectory, kFullFileSystem, kFileSizeLimit };

struct FaultCase {
  const char* label;
  Fault fault;
};

const FaultCase kFaults[] = {
    {"MissingDirectory", Fault::kMissingDirectory},
    {"ReadOnlyDirectory", Fault::kReadOnlyDirectory},
    {"FullFileSystem", Fault::kFullFileSystem},
    {"FileSizeLimit", Fault::kFileSizeLimit},
};

const char kOldValue[] = "10.1.1.1";
// Larger than the file size limit of the case below, and than one page.
const std::string kNewValue = "10.2.2.2-" + std::string(8192, 'n');
const rlim_t kFileSizeLimit = 4096;
const char kFiller[] = "filler";

// The answer of a child whose case does not apply here.
constexpr int kSkipped = 77;

// Adds what to the child's report of failures unless ok.
void Check(std::string& report, bool ok, const char* what) {
  if (!ok) report += std::string(what) + "\n";
}

// Prepares dir for the fault, in the child, before the old content is
// written; false (why in report) when the case does not apply here.
bool PrepareDirectory(Fault fault, const std::string& dir, std::string& report) {
  if (fault == Fault::kMissingDirectory) {
    Check(report, rmdir(dir.c_str()) == 0, "the directory is removed");
    return true;
  }
  if (fault == Fault::kFullFileSystem && !MountPrivateTmpfsOn(dir, 64)) {
    report = "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
    return false;
  }
  return true;
}

// Makes the next write in dir fail; false (why in report) when it cannot.
bool InjectFault(Fault fault, const std::string& dir, std::string& report) {
  switch (fault) {
    case Fault::kMissingDirectory:
      return true;
    case Fault::kReadOnlyDirectory:
      Check(report, chmod(dir.c_str(), 0555) == 0, "chmod 0555");
      if (!DropFileAccessCapabilities() || access(dir.c_str(), W_OK) == 0) {
        report += "cannot lose write access to a directory here";
        return false;
      }
      return true;
    case Fault::kFullFileSystem:
      Check(report, FillFileSystem(dir, kFiller), "the tmpfs fills up");
      return true;
    case Fault::kFileSizeLimit:
      Check(report, LimitFileSize(kFileSizeLimit), "setrlimit RLIMIT_FSIZE");
      return true;
  }
  return false;
}

class FailingWriteTest : public ::testing::TestWithParam<std::tuple<Writer, FaultCase>> {
 protected:
  LogCapture m_log;  // keeps the cache's messages off stderr
  ScratchTree m_tree;
};

TEST_P(FailingWriteTest, ReportsFalseKeepsOldContentLeavesNothing) {
  const Writer writer = std::get<0>(GetParam());
  const Fault fault = std::get<1>(GetParam()).fault;
  const std::string dir = (m_tree.*writer.dir)();
  const std::string path = dir + "/" + writer.fileName;

  const ForkedRun run = RunForked([&](std::string& report) {
    if (!PrepareDirectory(fault, dir, report)) return kSkipped;
    const bool hasOld = fault != Fault::kMissingDirectory;
    std::string oldContent = "<missing>";
    std::vector<std::string> names;
    if (hasOld) {
      Check(report, writer.write(kOldValue), "the old value is written");
      oldContent = ReadFile(path);
      if (fault == Fault::kFullFileSystem) names.push_back(kFiller);
      names.push_back(writer.fileName);
    }
    if (!InjectFault(fault, dir, report)) return kSkipped;

    Check(report, !writer.write(kNewValue), "the failed write reports false");
    Check(report, ReadFile(path) == oldContent, "the old content is intact");
    Check(report, zaq::CDirUtil::IsDir(dir) == hasOld, "no directory is created");
    Check(report, ListDir(dir) == names, "nothing is left behind in the directory");
    return 0;
  });
  // Lets the tree be removed also when the tests do not run as root.
  chmod(dir.c_str(), 0755);
  if (run.code == kSkipped) GTEST_SKIP() << run.report;
  EXPECT_EQ(run.code, 0) << run.report;
  EXPECT_EQ(run.report, "");
}

INSTANTIATE_TEST_SUITE_P(WritersAndFaults, FailingWriteTest,
                         ::testing::Combine(::testing::ValuesIn(kWriters),
                                            ::testing::ValuesIn(kFaults)),
                         [](const ::testing::TestParamInfo<FailingWriteTest::ParamType>& param) {
                           return std::string(std::get<0>(param.param).label) + "_" +
                                  std::get<1>(param.param).label;
                         });

}  // namespace
}  // namespace ovrel::test
