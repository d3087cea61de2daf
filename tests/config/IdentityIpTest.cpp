// SPDX-License-Identifier: Apache-2.0
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Singleton.h"
#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"
#include "zaq/ToolUtil.h"

namespace {

using ovrel::test::ReadFile;
using ovrel::test::WriteFile;

class IdentityIpTest : public ::testing::Test {
 protected:
  std::string IpPath() const { return tree.GlobalCfgDir() + "/identify_ip"; }

  // What GetIdentityIp answers; "<none>" when it returns false.
  std::string Get() {
    std::string ip;
    return store.GetIdentityIp(ip) ? ip : "<none>";
  }

  ovrel::test::ScratchTree tree;
  CConfigPrivate store;
  // From the store's construction on: no identity-IP operation logs.
  ovrel::test::LogCapture log;
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(IdentityIpTest, FreeFunctionsReadAndWriteTheFileExactly) {
  EXPECT_EQ(ReadIpFromIpConfig(), "");
  EXPECT_TRUE(WriteIpToIpConfig("10.1.1.1"));
  EXPECT_EQ(ReadFile(IpPath()), "10.1.1.1");
  WriteFile(IpPath(), " 10.1.1.2\r\n");
  EXPECT_EQ(ReadIpFromIpConfig(), " 10.1.1.2\r\n");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(IdentityIpTest, ReadsTheFileOnceThenAnswersFromTheCache) {
  WriteFile(IpPath(), "10.2.3.4\n");
  EXPECT_EQ(Get(), "10.2.3.4\n");
  WriteFile(IpPath(), "10.9.9.9");
  EXPECT_EQ(Get(), "10.2.3.4\n");
}

TEST_F(IdentityIpTest, MissingOrEmptyFileEmptiesTheCallersString) {
  for (const bool emptyFile : {false, true}) {
    SCOPED_TRACE(emptyFile ? "empty file" : "no file");
    if (emptyFile) WriteFile(IpPath(), "");
    std::string ip = "caller's text";
    EXPECT_FALSE(store.GetIdentityIp(ip));
    EXPECT_EQ(ip, "");
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(IdentityIpTest, EmptyValueIsRefusedAndChangesNothing) {
  ASSERT_TRUE(store.SetIdentityIp("10.0.0.1"));
  EXPECT_FALSE(store.SetIdentityIp(""));
  EXPECT_EQ(Get(), "10.0.0.1");
  EXPECT_EQ(ReadFile(IpPath()), "10.0.0.1");
}

TEST_F(IdentityIpTest, WritesTheFileOncePerChange) {
  // An empty cache counts as different: the first set rewrites the file even
  // when it already holds the same text.
  WriteFile(IpPath(), "10.0.0.1");
  const ino_t before = InodeOf(IpPath());
  EXPECT_TRUE(store.SetIdentityIp("10.0.0.1"));
  EXPECT_NE(InodeOf(IpPath()), before);

  WriteFile(IpPath(), "written outside");
  EXPECT_TRUE(store.SetIdentityIp("10.0.0.1"));
  EXPECT_EQ(ReadFile(IpPath()), "written outside");

  EXPECT_TRUE(store.SetIdentityIp("10.0.0.2"));
  EXPECT_EQ(ReadFile(IpPath()), "10.0.0.2");
  EXPECT_EQ(Get(), "10.0.0.2");
}

TEST_F(IdentityIpTest, SymbolicLinkAtTheFileIsReplacedAndItsTargetKept) {
  const std::string target = tree.Root() + "/elsewhere";
  WriteFile(target, "target content");
  ASSERT_EQ(symlink(target.c_str(), IpPath().c_str()), 0);
  EXPECT_TRUE(store.SetIdentityIp("10.3.3.3"));
  struct stat st {};
  ASSERT_EQ(lstat(IpPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(IpPath()), "10.3.3.3");
  EXPECT_EQ(ReadFile(target), "target content");
}

// A failed write keeps the new value in the cache, but a repeated set of
// that value writes again and reports the write, until one succeeds.
TEST_F(IdentityIpTest, FailedWriteInAMissingDirectoryIsRetried) {
  ASSERT_EQ(rmdir(tree.GlobalCfgDir().c_str()), 0);
  EXPECT_FALSE(store.SetIdentityIp("10.0.0.7"));
  EXPECT_EQ(Get(), "10.0.0.7");
  EXPECT_FALSE(store.SetIdentityIp("10.0.0.7"));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});

  ovrel::test::MakeDirs(tree.GlobalCfgDir());
  EXPECT_TRUE(store.SetIdentityIp("10.0.0.7"));
  EXPECT_EQ(ReadFile(IpPath()), "10.0.0.7");

  // Caught up: the same value again is no change.
  WriteFile(IpPath(), "written outside");
  EXPECT_TRUE(store.SetIdentityIp("10.0.0.7"));
  EXPECT_EQ(ReadFile(IpPath()), "written outside");
}

// The same in a directory that exists but cannot be written. Root writes
// anywhere, so as root the scenario runs in a child that is user nobody and
// owns the directory. Answers 0, or the number of the step that failed.
int ReadOnlyDirectoryScenario(CConfigPrivate& store, const std::string& dir) {
  if (chmod(dir.c_str(), 0555) != 0) return 1;
  if (store.SetIdentityIp("10.0.0.8")) return 2;
  if (store.SetIdentityIp("10.0.0.8")) return 3;
  if (chmod(dir.c_str(), 0755) != 0) return 4;
  if (!store.SetIdentityIp("10.0.0.8")) return 5;
  if (ReadFile(dir + "/identify_ip") != "10.0.0.8") return 6;
  return 0;
}

TEST_F(IdentityIpTest, FailedWriteInAReadOnlyDirectoryIsRetried) {
  const std::string dir = tree.GlobalCfgDir();
  if (geteuid() != 0) {
    EXPECT_EQ(ReadOnlyDirectoryScenario(store, dir), 0);
    return;
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chmod(tree.Root().c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Dropping from root to another user drops every capability.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(ReadOnlyDirectoryScenario(store, dir));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed in the child";
}

TEST_F(IdentityIpTest, ConcurrentSetsLeaveTheFileHoldingTheCachedValue) {
  constexpr int kTrials = 5;
  constexpr int kThreads = 8;
  constexpr int kSetsPerThread = 10;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, &go, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kSetsPerThread; ++i) {
          store.SetIdentityIp("10.0.0." + std::to_string(t));
        }
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(ReadFile(IpPath()), Get());
  }
}

// Holds the first read through the utility library's call table until
// released: a read that a SetIdentityIp overtakes.
class HeldFirstRead : public ovrel::test::SystemCallLayer {
 public:
  ssize_t Read(int fd, void* buffer, size_t size) override {
    if (!m_taken.exchange(true)) {
      m_holding = true;
      while (!m_released) std::this_thread::yield();
    }
    return SystemCallLayer::Read(fd, buffer, size);
  }
  std::atomic<bool> m_holding{false};
  std::atomic<bool> m_released{false};

 private:
  std::atomic<bool> m_taken{false};
};

// A first GetIdentityIp reads the old file; a SetIdentityIp lands while it
// reads. The older text must not replace the newer value.
TEST_F(IdentityIpTest, FirstReadRacingASetNeverCachesTheOlderValue) {
  const std::string older = "10.0.0.1";
  CConfigPrivate fresh;
  WriteFile(IpPath(), older);
  std::string firstAnswer;
  {
    HeldFirstRead layer;
    std::thread reader([&] { fresh.GetIdentityIp(firstAnswer); });
    while (!layer.m_holding) std::this_thread::yield();
    EXPECT_TRUE(fresh.SetIdentityIp("10.0.0.2"));
    layer.m_released = true;
    reader.join();
  }
  std::string ip;
  EXPECT_TRUE(fresh.GetIdentityIp(ip));
  EXPECT_EQ(ip, "10.0.0.2");
  EXPECT_EQ(ReadFile(IpPath()), "10.0.0.2");
  EXPECT_TRUE(firstAnswer == older || firstAnswer == "10.0.0.2") << firstAnswer;
}

// An identity-IP file can hold no more than an address and some white
// space: a larger one is refused unread (a sparse 100 MiB file would
// otherwise cost every reader 100 MiB), and a longer value is not written,
// so that every value written reads back.
TEST_F(IdentityIpTest, FilesAndValuesLongerThanAnyAddressAreRefused) {
  const struct {
    const char* label;
    size_t size;
    bool read;
  } rows[] = {
      {"an IPv6 address with a zone", 62, true},
      {"at the bound", 256, true},
      {"one byte over the bound", 257, false},
      {"100 MiB, sparse", 104857600, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    WriteFile(IpPath(), "");
    ASSERT_EQ(truncate(IpPath().c_str(), static_cast<off_t>(row.size)), 0);
    EXPECT_EQ(ReadIpFromIpConfig().size(), row.read ? row.size : 0u);
    if (row.size > 1024 * 1024) continue;
    const std::string value(row.size, '1');
    CConfigPrivate writer;
    EXPECT_EQ(writer.SetIdentityIp(value), row.read);
    EXPECT_EQ(ReadIpFromIpConfig(), row.read ? value : "");
  }
}

// Without a registered path object the file has no path: nothing is read,
// writes fail, and the cache still takes the value.
TEST(IdentityIpWithoutPathObject, FileIsNeitherReadNorWritten) {
  ovrel::test::ScratchTree tree(ovrel::test::ScratchTree::Bind::kAppDir);
  ASSERT_EQ(CSingleton<zaq::COvrelPathInfo>::GetInstance(), nullptr);
  CConfigPrivate store;
  ovrel::test::LogCapture log;

  EXPECT_EQ(ReadIpFromIpConfig(), "");
  EXPECT_FALSE(WriteIpToIpConfig("10.0.0.1"));
  std::string ip = "caller's text";
  EXPECT_FALSE(store.GetIdentityIp(ip));
  EXPECT_EQ(ip, "");

  EXPECT_FALSE(store.SetIdentityIp("10.0.0.1"));
  EXPECT_TRUE(store.GetIdentityIp(ip));
  EXPECT_EQ(ip, "10.0.0.1");
  EXPECT_FALSE(store.SetIdentityIp("10.0.0.1"));
  for (const std::string& dir : {tree.GlobalCfgDir(), tree.ConfDir(), tree.UpdateDir()}) {
    EXPECT_EQ(ovrel::test::ListDir(dir), std::vector<std::string>{}) << dir;
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

}  // namespace
