// SPDX-License-Identifier: Apache-2.0
// What a following, keeping or forked record must not let through: a
// published value outside its range, a key the view does not name, a dead
// publisher's view, an older kept table over a newer one, and a child of
// fork() that touches the parent's view, lock or kept table.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"
#include "TestSupport.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "live/SettingsPublisher.h"
#include "live/SettingsViewFormat.h"

namespace {

using ovrel::EOnlineFollowResult;
using ovrel::detail::CPublishedTable;
using ovrel::detail::CSettingsPublisher;
using ovrel::test::ScopedLogLevel;
using ovrel::test::ScopedTmpfsRunDir;
using ovrel::test::ScratchTree;
using ::testing::HasSubstr;

std::size_t RowOf(const std::string& key) {
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    if (key == table[row].m_szKey) return row;
  }
  ADD_FAILURE() << "no setting " << key;
  return 0;
}

// Every setting at its default, as generation generation.
CPublishedTable DefaultTable(long generation) {
  CPublishedTable table{};
  const ovrel::COnlineSettingInfo* settings = COnlineClientConf::GetSettingTable();
  for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    table.m_values[row] = settings[row].m_nDefault;
    table.m_keyOutcomes[row] = ovrel::EOnlineKeyOutcome::kAbsent;
  }
  table.m_nGeneration = generation;
  table.m_nRevision = generation;
  table.m_bIsApply = false;
  return table;
}

std::unique_ptr<CSettingsPublisher> StartPublisher(const CPublishedTable& table) {
  std::string why;
  std::unique_ptr<CSettingsPublisher> publisher = CSettingsPublisher::Start(table, &why);
  EXPECT_NE(publisher, nullptr) << why;
  return publisher;
}

class FollowFault : public ::testing::Test {
 protected:
  std::string KeptFile() const {
    return m_tree.ConfDir() + "/" + ovrel::detail::kKeptSettingsFileName;
  }

  ScopedLogLevel m_quiet{1};
  ScopedTmpfsRunDir m_runDir;
  ScratchTree m_tree;
};

// A publisher of another build may publish anything: the follower stores
// a value only when it passes the setting's range rule, as an apply would.
TEST_F(FollowFault, APublishedValueOutsideItsRangeIsNotStored) {
  CPublishedTable table = DefaultTable(4);
  table.m_values[RowOf("heavy_mode")] = 7;        // 0 or 1
  table.m_values[RowOf("queue_size_ratio")] = 0;  // 1 to 999
  table.m_values[RowOf("cpu")] = 33;
  std::unique_ptr<CSettingsPublisher> publisher = StartPublisher(table);
  COnlineClientConf follower;
  std::string why;
  ASSERT_TRUE(follower.StartFollowing(&why)) << why;
  ASSERT_EQ(follower.WaitForPublishedSettings(1000, &why), EOnlineFollowResult::kUpdated) << why;
  EXPECT_EQ(follower.m_cpu.Get(), 33);
  EXPECT_EQ(follower.m_heavyMode.Get(), 0);
  EXPECT_EQ(follower.m_queueSizeRatio.Get(), 100);
}

// A view that does not name a key (a publisher built for another client
// version) leaves that setting as the follower had it.
TEST_F(FollowFault, AKeyTheViewDoesNotNameKeepsItsValue) {
  std::unique_ptr<CSettingsPublisher> publisher = StartPublisher(DefaultTable(2));
  {
    const int fd = open(ovrel::detail::SettingsViewFile().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* address =
        mmap(nullptr, sizeof(ovrel::detail::CViewFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(address, MAP_FAILED);
    auto* view = static_cast<ovrel::detail::CViewFile*>(address);
    char* name = view->m_header.m_szKeys[RowOf("wio")];
    std::memset(name, 0, ovrel::detail::kViewKeyNameSize);
    std::strcpy(name, "wio_of_another_build");
    munmap(address, sizeof(ovrel::detail::CViewFile));
  }
  COnlineClientConf follower;
  follower.SetOnlineClientConf({{"wio", "555"}});
  std::string why;
  ASSERT_TRUE(follower.StartFollowing(&why)) << why;
  ASSERT_EQ(follower.WaitForPublishedSettings(1000, &why), EOnlineFollowResult::kUpdated) << why;
  EXPECT_EQ(follower.m_wio.Get(), 555);
  EXPECT_EQ(follower.m_rio.Get(), 20480);
}

// The view of a publisher that stopped stays in place; following it would
// hand its last table out as if it were live. The follower waits for a
// successor instead.
TEST_F(FollowFault, AStoppedPublishersViewIsNotFollowed) {
  CPublishedTable table = DefaultTable(3);
  table.m_values[RowOf("cpu")] = 33;
  StartPublisher(table).reset();
  COnlineClientConf follower;
  std::string why;
  ASSERT_TRUE(follower.StartFollowing(&why)) << why;
  EXPECT_NE(follower.WaitForPublishedSettings(200, &why), EOnlineFollowResult::kUpdated);
  EXPECT_NE(follower.m_cpu.Get(), 33);
  EXPECT_EQ(follower.GetRevision(), 0);
}

// Holds the first notification until released; later ones pass.
class HoldFirstNotification : public IOnlineClientConfNotify {
 public:
  void OnConfUpdate() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_nCalls++ != 0) return;
    m_bHolding = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_bReleased; });
  }
  void AwaitHolding() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bHolding; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bReleased = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_nCalls = 0;
  bool m_bHolding = false;
  bool m_bReleased = false;
};

// Two applies finish in the other order (the first one's observers take
// longer): the kept table is the second's.
TEST_F(FollowFault, AnOlderTableNeverOverwritesANewerKeptOne) {
  COnlineClientConf conf;
  std::string why;
  ASSERT_TRUE(conf.StartPublishing(&why)) << why;
  ASSERT_TRUE(conf.StartKeeping(&why)) << why;
  HoldFirstNotification observer;
  conf.AddNotify(&observer);
  auto first = std::async(std::launch::async, [&] { conf.SetOnlineClientConf({{"cpu", "11"}}); });
  observer.AwaitHolding();
  conf.SetOnlineClientConf({{"cpu", "22"}});
  observer.Release();
  ovrel::test::RequireReady(first, "the first apply never ended");
  first.get();
  conf.RemoveNotify(&observer);

  ovrel::detail::CKeptSettings kept;
  ASSERT_EQ(ovrel::detail::ReadKeptSettingsFile(KeptFile(), &kept, &why),
            ovrel::detail::EKeptSettingsState::kValid)
      << why;
  EXPECT_EQ(kept.m_nGeneration, 2);
  EXPECT_THAT(kept.m_entries,
              ::testing::Contains(std::make_pair(std::string("cpu"), std::string("22"))));
}

// A child of fork() is no publisher: applies in it change neither the
// parent's view, nor its lock, nor its kept table.
TEST_F(FollowFault, AForkedChildLeavesTheParentsViewLockAndKeptTableAlone) {
  COnlineClientConf conf;
  std::string why;
  ASSERT_TRUE(conf.StartPublishing(&why)) << why;
  ASSERT_TRUE(conf.StartKeeping(&why)) << why;
  conf.SetOnlineClientConf({{"cpu", "12"}});
  const std::string keptBefore = ovrel::test::ReadFile(KeptFile());

  const ovrel::test::ForkedRun child = ovrel::test::RunForked([&](std::string&) {
    conf.SetOnlineClientConf({{"cpu", "99"}});
    return conf.m_cpu.Get() == 99 ? 0 : 1;
  });
  EXPECT_EQ(child.code, 0) << child.report;

  EXPECT_EQ(ovrel::test::ReadFile(KeptFile()), keptBefore);
  ovrel::COnlineSettingsView view;
  ovrel::COnlineLiveCopy live{};
  ASSERT_TRUE(view.Open(&why) && view.Read(&live, &why)) << why;
  EXPECT_TRUE(live.m_bPublisherAlive);
  EXPECT_EQ(live.m_nGeneration, 1);
  EXPECT_EQ(live.m_settings[RowOf("cpu")].m_nValue, 12);
  EXPECT_EQ(CSettingsPublisher::Start(DefaultTable(1), &why), nullptr);
  EXPECT_EQ(why, "settings of this tree are published by process " + std::to_string(getpid()));
  conf.SetOnlineClientConf({{"cpu", "13"}});
  ASSERT_TRUE(view.Read(&live, &why)) << why;
  EXPECT_EQ(live.m_settings[RowOf("cpu")].m_nValue, 13);
}

}  // namespace
