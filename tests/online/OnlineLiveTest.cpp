// SPDX-License-Identifier: Apache-2.0
// The record's live-settings operations: what a publishing record shows,
// how a following record takes it over, and the kept table's write and
// restore.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"
#include "OnlineTestTables.h"
#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "live/SettingsPublisher.h"
#include "live/SettingsViewFormat.h"

namespace {

using ovrel::COnlineLiveCopy;
using ovrel::EOnlineFollowResult;
using ovrel::EOnlineLiveOutcome;
using ovrel::test::ConfTable;
using ovrel::test::LogCapture;
using ovrel::test::ScopedLogLevel;
using ovrel::test::ScopedTmpfsRunDir;
using ovrel::test::ScratchTree;

// The row of key in the settings table.
std::size_t RowOf(const std::string& key) {
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  // Linear search, matching by content because key is a std::string; the index found also
  // addresses m_settings in a live copy.
  for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    if (key == table[row].m_szKey) {
      return row;
    }
  }
  // ADD_FAILURE marks the test failed but does not stop it, so the function still returns 0, a
  // valid row, and the caller's lookup stays inside the array.
  ADD_FAILURE() << "no setting " << key;
  return 0;
}

class CountingObserver : public IOnlineClientConfNotify {
 public:
  void OnConfUpdate() override { ++m_nCalls; }
  // Counts notifications, not settings: a table that names two settings adds one.
  int m_nCalls = 0;
};

// Each test gets a new fixture object, so no run directory or tree is carried from one test to the
// next. Members are destroyed in reverse order, the tree first.
class OnlineLive : public ::testing::Test {
 protected:
  // Opens a new view on each call, so a test sees what is published at that moment. The checks are
  // EXPECT because ASSERT needs a void function; live is value-initialised so that a failed read
  // returns no indeterminate values.
  COnlineLiveCopy ReadView() {
    ovrel::COnlineSettingsView view;
    std::string why;
    COnlineLiveCopy live{};
    EXPECT_TRUE(view.Open(&why)) << why;
    EXPECT_TRUE(view.Read(&live, &why)) << why;
    return live;
  }

  std::string KeptFile() const {
    return m_tree.ConfDir() + "/" + ovrel::detail::kKeptSettingsFileName;
  }

  ScopedLogLevel m_quiet{1};
  ScopedTmpfsRunDir m_runDir;
  ScratchTree m_tree;
};

// Applies two tables and reads the view after both, so each row shows what survives a later table
// that does not name the setting.
TEST_F(OnlineLive, APublisherShowsValuesOutcomesAndChangeGenerations) {
  COnlineClientConf conf;
  std::string why;
  ASSERT_TRUE(conf.StartPublishing(&why)) << why;
  COnlineLiveCopy live = ReadView();
  // Publishing alone is not an apply: the defaults are visible at generation 0.
  EXPECT_EQ(live.m_nGeneration, 0);
  EXPECT_EQ(live.m_nApplyCount, 0);
  EXPECT_EQ(live.m_nPublisherPid, getpid());
  EXPECT_TRUE(live.m_bPublisherAlive);
  EXPECT_EQ(live.m_settings[RowOf("max_fd")].m_nValue, 1024);

  // One rejected value does not stop the rest of its table: max_fd is applied beside the
  // out-of-range heavy_mode.
  conf.SetOnlineClientConf({{"max_fd", "4096"}, {"heavy_mode", "7"}, {"debug", "0"}});
  conf.SetOnlineClientConf({{"mem", "300"}});
  live = ReadView();
  // Two tables give generation 2, although the first named three settings.
  EXPECT_EQ(live.m_nGeneration, 2);
  EXPECT_EQ(live.m_nApplyCount, 2);
  EXPECT_GT(live.m_nLastApplyUnixNs, 0);
  struct Row {
    const char* key;
    long value;
    EOnlineLiveOutcome outcome;
    // The generation at which the value last changed, 0 if it never did.
    long changedAt;
  };
  // The outcome is that of the last table naming the key: max_fd stays kApplied after the second
  // table leaves it out. A change does not need a name: uni_mem moves to 300 at generation 2 and
  // is still kNotNamed.
  const Row rows[] = {
      {"max_fd", 4096, EOnlineLiveOutcome::kApplied, 1},    // named by the first table
      {"heavy_mode", 0, EOnlineLiveOutcome::kRejected, 0},  // out of range, kept
      {"debug", 0, EOnlineLiveOutcome::kIgnored, 0},        // equal to what it held
      {"mem", 300, EOnlineLiveOutcome::kApplied, 2},
      {"uni_mem", 300, EOnlineLiveOutcome::kNotNamed, 2},  // followed mem unnamed
      {"cpu", 10, EOnlineLiveOutcome::kNotNamed, 0},
  };
  for (const Row& row : rows) {
    const ovrel::COnlineLiveSetting& got = live.m_settings[RowOf(row.key)];
    EXPECT_TRUE(got.m_bInView) << row.key;
    EXPECT_EQ(got.m_nValue, row.value) << row.key;
    EXPECT_EQ(got.m_eLastOutcome, row.outcome) << row.key;
    EXPECT_EQ(got.m_nChangedGeneration, row.changedAt) << row.key;
  }
}

TEST_F(OnlineLive, OperationsThatCannotApplyAreRefusedWithAReason) {
  COnlineClientConf publisher;
  COnlineClientConf other;
  std::string why;
  EXPECT_FALSE(other.StartKeeping(&why)) << "keeping needs publishing";
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(other.WaitForPublishedSettings(0, &why), EOnlineFollowResult::kFailed)
      << "not following";
  ASSERT_TRUE(publisher.StartPublishing(&why)) << why;
  why.clear();
  EXPECT_FALSE(publisher.StartPublishing(&why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(publisher.StartFollowing(&why));
  EXPECT_FALSE(other.StartPublishing(&why)) << "the tree has a live publisher";
  EXPECT_NE(why.find(std::to_string(getpid())), std::string::npos) << why;
  ASSERT_TRUE(other.StartFollowing(&why)) << why;
  EXPECT_FALSE(other.StartPublishing(&why)) << "a follower does not publish";
}

// The names in dir that end in ".new" (a view left half built).
std::vector<std::string> LeftTemporaries(const std::string& dir) {
  std::vector<std::string> left;
  DIR* const stream = opendir(dir.c_str());
  if (stream == nullptr) return left;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0) left.push_back(name);
  }
  closedir(stream);
  return left;
}

// A full run directory: in a child (a fault there ends the child, not the
// test), with a private tmpfs on the run directory too small for the view.
TEST_F(OnlineLive, AFullRunDirectoryRefusesThePublisherWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  constexpr int kChildSkipped = 77;
  const long page = sysconf(_SC_PAGESIZE);
  const long viewPages = (static_cast<long>(sizeof(ovrel::detail::CViewFile)) + page - 1) / page;
  ASSERT_GE(viewPages, 2) << "one page short must leave room for the view's first page";
  struct Case {
    const char* label;
    long tmpfsPages;
    bool fill;  // a file takes every page first
  };
  const Case cases[] = {
      {"one page short of the view", viewPages - 1, false},
      {"filled by another file", viewPages + 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string run = m_runDir.path();
    const ovrel::test::ForkedRun child = ovrel::test::RunForked([&](std::string& report) {
      if (!ovrel::test::MountPrivateTmpfsOn(run, static_cast<int>(c.tmpfsPages * page / 1024))) {
        return kChildSkipped;
      }
      if (c.fill) {
        const int fd = open((run + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const std::string block(static_cast<std::size_t>(page), 'x');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        if (fd >= 0) close(fd);
      }
      COnlineClientConf conf;
      std::string why;
      const bool started = conf.StartPublishing(&why);
      const std::vector<std::string> left = LeftTemporaries(ovrel::detail::TreeRunDir());
      report = (started ? "started" : "refused: " + why) +
               "; temporaries left: " + std::to_string(left.size());
      return !started && why.find("No space left on device") != std::string::npos && left.empty()
                 ? 0
                 : 1;
    });
    if (child.code == kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(child.code, 0) << child.report;
  }
}

// Runs first and second at once on two threads, rounds times; before each
// round, setUp. Both threads wait for each other at the start of a round.
template <typename SetUp, typename First, typename Second>
void RaceRounds(int rounds, SetUp setUp, First first, Second second) {
  std::atomic<int> round{-1};
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  auto race = [&](auto& body) {
    for (int r = 0; r < rounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      arrived.fetch_add(1);
      while (arrived.load() < 2 * (r + 1)) {
      }
      body(r);
      finished.fetch_add(1);
    }
  };
  std::thread other([&] { race(second); });
  std::thread one([&] { race(first); });
  for (int r = 0; r < rounds; ++r) {
    setUp(r);
    round.store(r);
    while (finished.load() < 2 * (r + 1)) std::this_thread::yield();
  }
  one.join();
  other.join();
}

// Pauses StartPublishing for a moment once its new view is in place,
// before the record has stored its publisher.
class PauseOnceTheViewIsInPlace : public ovrel::test::SystemCallLayer {
 public:
  int RenameAt2(int fromDirFd, const char* from, int toDirFd, const char* to,
                unsigned flags) override {
    const int result = SystemCallLayer::RenameAt2(fromDirFd, from, toDirFd, to, flags);
    if (std::strcmp(to, ovrel::detail::kSettingsViewFileName) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return result;
  }
};

TEST_F(OnlineLive, OneRecordRacingToPublishAndToFollowTakesExactlyOneRole) {
  constexpr int kRounds = 2000;
  PauseOnceTheViewIsInPlace pause;
  std::unique_ptr<COnlineClientConf> conf;
  bool published[kRounds] = {};
  bool followed[kRounds] = {};
  std::string whyNotPublished[kRounds];
  std::string whyNotFollowed[kRounds];
  // The follower tries until it follows or the publisher's call returned:
  // a view to follow exists only once the publisher made it. It pauses
  // between tries, so that it cannot keep the publisher from the role
  // mutex.
  std::atomic<bool> publishReturned{false};
  RaceRounds(
      kRounds,
      [&](int) {
        conf = std::make_unique<COnlineClientConf>();
        publishReturned.store(false);
      },
      [&](int r) {
        published[r] = conf->StartPublishing(&whyNotPublished[r]);
        publishReturned.store(true);
      },
      [&](int r) {
        for (bool last = false; !followed[r] && !last;) {
          last = publishReturned.load();
          followed[r] = conf->StartFollowing(&whyNotFollowed[r]);
          if (!followed[r] && !last) std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      });
  conf.reset();
  int both = 0;
  int neither = 0;
  for (int r = 0; r < kRounds; ++r) {
    both += published[r] && followed[r] ? 1 : 0;
    neither += !published[r] && !followed[r] ? 1 : 0;
    if (!published[r]) {
      EXPECT_FALSE(whyNotPublished[r].empty()) << "round " << r;
    }
    if (!followed[r]) {
      EXPECT_FALSE(whyNotFollowed[r].empty()) << "round " << r;
    }
  }
  EXPECT_EQ(both, 0) << "rounds in which the record both published and followed its own view";
  EXPECT_EQ(neither, 0) << "rounds in which the record took neither role";
}

TEST_F(OnlineLive, ARestoreRacingAnApplyNeverBringsBackTheOlderTable) {
  constexpr int kRounds = 200;
  ovrel::detail::CKeptSettings older;
  older.m_nGeneration = 9;
  older.m_entries = {{"max_fd", "77"}, {"cpu", "11"}};
  std::unique_ptr<COnlineClientConf> conf;
  int lost = 0;
  int keptOlder = 0;
  std::string why;
  for (int r = 0; r < kRounds;) {
    RaceRounds(
        1,
        [&](int) {
          conf.reset();
          ASSERT_TRUE(ovrel::detail::WriteKeptSettingsFile(KeptFile(), older));
          conf = std::make_unique<COnlineClientConf>();
          ASSERT_TRUE(conf->StartPublishing(&why)) << why;
          ASSERT_TRUE(conf->StartKeeping(&why)) << why;
        },
        [&](int) { conf->RestoreKeptSettings(nullptr); },
        [&](int) {
          conf->SetOnlineClientConf({{"max_fd", "5000"}, {"cpu", "55"}});
        });
    ++r;
    const ovrel::COnlineSettings got = conf->GetSettings();
    lost += got.m_maxFd != 5000 || got.m_cpu != 55 ? 1 : 0;
    ovrel::detail::CKeptSettings kept;
    ASSERT_EQ(ovrel::detail::ReadKeptSettingsFile(KeptFile(), &kept, &why),
              ovrel::detail::EKeptSettingsState::kValid)
        << why;
    const ConfTable keptTable(kept.m_entries.begin(), kept.m_entries.end());
    keptOlder += keptTable.at("max_fd") != "5000" || keptTable.at("cpu") != "55" ? 1 : 0;
  }
  conf.reset();
  EXPECT_EQ(lost, 0) << "rounds of " << kRounds << " that ended with the older table's values";
  EXPECT_EQ(keptOlder, 0) << "rounds of " << kRounds << " that kept the older table";
}

TEST_F(OnlineLive, AFollowerTakesEveryPublishedTableWholeAndNotifies) {
  COnlineClientConf publisher;
  std::string why;
  // Applied before publishing starts, so the follower's 5 shows that a view opens with the
  // record's current values, not the defaults.
  publisher.SetOnlineClientConf({{"rio", "5"}});
  ASSERT_TRUE(publisher.StartPublishing(&why)) << why;
  COnlineClientConf follower;
  CountingObserver observer;
  follower.AddNotify(&observer);
  ASSERT_TRUE(follower.StartFollowing(&why)) << why;
  // The first wait gives the current values at once.
  ASSERT_EQ(follower.WaitForPublishedSettings(1000, &why), EOnlineFollowResult::kUpdated) << why;
  EXPECT_EQ(follower.m_rio.Get(), 5);
  EXPECT_EQ(observer.m_nCalls, 1);
  // With a zero timeout and no new table, the values already taken are not reported again.
  EXPECT_EQ(follower.WaitForPublishedSettings(0, &why), EOnlineFollowResult::kTimedOut);

  publisher.SetOnlineClientConf({{"cpu", "33"}, {"queue_size_ratio", "250"}});
  ASSERT_EQ(follower.WaitForPublishedSettings(1000, &why), EOnlineFollowResult::kUpdated) << why;
  const ovrel::COnlineSettings got = follower.GetSettings();
  const ovrel::COnlineSettings want = publisher.GetSettings();
  // Compares each setting through its member pointer, which also covers those the table did not
  // name.
  for (const ovrel::COnlineSettingInfo* row = COnlineClientConf::GetSettingTable();
       row != COnlineClientConf::GetSettingTable() + ovrel::kOnlineSettingCount; ++row) {
    EXPECT_EQ(got.*row->m_pField, want.*row->m_pField) << row->m_szKey;
  }
  EXPECT_EQ(observer.m_nCalls, 2);
  // A local apply holds until the next published table overwrites it.
  follower.SetOnlineClientConf({{"cpu", "1"}});
  EXPECT_EQ(follower.m_cpu.Get(), 1);
  // Names only wio, yet the follower's cpu returns from 1 to 33: a follower takes all published
  // values, not just the keys of the latest table.
  publisher.SetOnlineClientConf({{"wio", "9"}});
  ASSERT_EQ(follower.WaitForPublishedSettings(1000, &why), EOnlineFollowResult::kUpdated) << why;
  EXPECT_EQ(follower.m_cpu.Get(), 33);
  EXPECT_EQ(follower.m_wio.Get(), 9);
  // The observer is declared after the follower and so destroyed first; removing it keeps the
  // follower from holding a dangling pointer.
  follower.RemoveNotify(&observer);
}

// The range rules' lines belong to an apply: a follower that takes values
// within range logs none of them, however many generations it takes.
TEST_F(OnlineLive, AFollowerLogsNoRangeLineForValuesInRange) {
  COnlineClientConf publisher;
  std::string why;
  ASSERT_TRUE(publisher.StartPublishing(&why)) << why;
  COnlineClientConf follower;
  ASSERT_TRUE(follower.StartFollowing(&why)) << why;
  LogCapture log;
  for (const char* ratio : {"150", "250", "350"}) {
    publisher.SetOnlineClientConf({{"queue_size_ratio", ratio}, {"heavy_mode", "1"}});
    log.Clear();
    ASSERT_EQ(follower.WaitForPublishedSettings(1000, &why), EOnlineFollowResult::kUpdated) << why;
    EXPECT_EQ(follower.m_queueSizeRatio.Get(), std::stol(ratio));
    for (const std::string& line : log.Lines()) {
      EXPECT_EQ(line.find("queue_size_ratio"), std::string::npos) << line;
      EXPECT_EQ(line.find("heavy_mode"), std::string::npos) << line;
    }
  }
}

TEST_F(OnlineLive, AKeptTableIsWrittenOnlyWhenAValueChangedAndRestoresTheValues) {
  std::string why;
  {
    // The scope ends the first record's life before the second one restores, as in a restart.
    COnlineClientConf conf;
    ASSERT_TRUE(conf.StartPublishing(&why)) << why;
    ASSERT_TRUE(conf.StartKeeping(&why)) << why;
    // debug already holds 0, so this table changes no value and no file appears.
    conf.SetOnlineClientConf({{"debug", "0"}});
    EXPECT_EQ(access(KeptFile().c_str(), F_OK), -1) << "nothing changed, nothing kept";
    conf.SetOnlineClientConf({{"max_fd", "2048"}, {"cpu", "12"}});
    ovrel::detail::CKeptSettings kept;
    ASSERT_EQ(ovrel::detail::ReadKeptSettingsFile(KeptFile(), &kept, &why),
              ovrel::detail::EKeptSettingsState::kValid)
        << why;
    // The table that changed nothing still counted as a generation, so the first kept file carries
    // 2.
    EXPECT_EQ(kept.m_nGeneration, 2);
    // The file holds the whole settings table, not only the two keys just named.
    EXPECT_EQ(kept.m_entries.size(), ovrel::kOnlineSettingCount);
  }
  COnlineClientConf restarted;
  CountingObserver observer;
  restarted.AddNotify(&observer);
  ASSERT_TRUE(restarted.RestoreKeptSettings(&why)) << why;
  EXPECT_EQ(restarted.m_maxFd.Get(), 2048);
  EXPECT_EQ(restarted.m_cpu.Get(), 12);
  EXPECT_EQ(restarted.m_uniCpu.Get(), 12);
  EXPECT_EQ(observer.m_nCalls, 1);
  restarted.RemoveNotify(&observer);
}

// Keeping is tried at once: a kept file that cannot be written refuses
// StartKeeping with the path and the system's reason (in a child, which
// may mount or drop capabilities), and a probe that succeeds leaves the
// directory and a table kept before as they were.
TEST_F(OnlineLive, KeepingIsRefusedAtOnceWhenTheKeptFileCannotBeWritten) {
  const std::string confDir = m_tree.ConfDir();
  const std::string away = confDir + ".away";
  struct Case {
    const char* label;
    std::function<bool()> prepare;  // in the child; false: not possible here
    const char* reason;
  };
  const Case cases[] = {
      {"no conf directory (a host outside its client version directory)",
       [&] { return rename(confDir.c_str(), away.c_str()) == 0; },
       "cannot open its directory: No such file or directory"},
      {"conf is a file",
       [&] {
         if (rename(confDir.c_str(), away.c_str()) != 0) return false;
         ovrel::test::WriteFile(confDir, "x");
         return true;
       },
       "cannot open its directory: Not a directory"},
      {"a directory at the kept file", [&] { return mkdir(KeptFile().c_str(), 0755) == 0; },
       "a directory is in its place"},
      {"conf not writable",
       [&] {
         return chmod(confDir.c_str(), 0555) == 0 && ovrel::test::DropFileAccessCapabilities();
       },
       "cannot create a temporary file beside it: Permission denied"},
      {"conf full",
       [&] {
         if (geteuid() != 0 || !ovrel::test::MountPrivateTmpfsOn(confDir, 4)) return false;
         const int fd = open((confDir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         const std::string block(4096, 'x');
         while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
         }
         if (fd >= 0) close(fd);
         return true;
       },
       "No space left on device"},
  };
  constexpr int kChildSkipped = 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ovrel::test::ForkedRun child = ovrel::test::RunForked([&](std::string& report) {
      COnlineClientConf conf;
      std::string why;
      if (!conf.StartPublishing(&why)) {
        report = "cannot publish: " + why;
        return 1;
      }
      if (!c.prepare()) return kChildSkipped;
      const bool started = conf.StartKeeping(&why);
      report = started ? std::string("keeping started") : why;
      return !started && why.find(KeptFile()) != std::string::npos &&
                     why.find(c.reason) != std::string::npos
                 ? 0
                 : 1;
    });
    rmdir(KeptFile().c_str());
    chmod(confDir.c_str(), 0755);
    if (access(away.c_str(), F_OK) == 0) {
      unlink(confDir.c_str());
      ASSERT_EQ(rename(away.c_str(), confDir.c_str()), 0);
    }
    if (child.code == kChildSkipped) continue;
    EXPECT_EQ(child.code, 0) << child.report;
  }

  // The children's views are gone publishers' leftovers, which a start
  // would resume (and so keep at once): the probe alone is looked at here.
  unlink(ovrel::GetOnlineSettingsViewPath().c_str());
  ovrel::detail::CKeptSettings before;
  before.m_nGeneration = 3;
  before.m_entries = {{"max_fd", "77"}};
  ASSERT_TRUE(ovrel::detail::WriteKeptSettingsFile(KeptFile(), before));
  const std::string keptBefore = ovrel::test::ReadFile(KeptFile());
  const std::vector<std::string> namesBefore = ovrel::test::ListDir(confDir);
  COnlineClientConf conf;
  std::string why;
  ASSERT_TRUE(conf.StartPublishing(&why)) << why;
  ASSERT_TRUE(conf.StartKeeping(&why)) << why;
  EXPECT_EQ(ovrel::test::ReadFile(KeptFile()), keptBefore) << "the probe replaced the kept table";
  EXPECT_EQ(ovrel::test::ListDir(confDir), namesBefore) << "the probe left a file behind";
}

// A keep that fails after keeping started says why in its log line.
TEST_F(OnlineLive, AFailedKeepLogsItsReason) {
  COnlineClientConf conf;
  std::string why;
  ASSERT_TRUE(conf.StartPublishing(&why)) << why;
  ASSERT_TRUE(conf.StartKeeping(&why)) << why;
  const std::string away = m_tree.ConfDir() + ".away";
  ASSERT_EQ(rename(m_tree.ConfDir().c_str(), away.c_str()), 0);
  std::vector<std::string> lines;
  {
    LogCapture log;
    conf.SetOnlineClientConf({{"cpu", "7"}});
    lines = log.Lines();
  }
  ASSERT_EQ(rename(away.c_str(), m_tree.ConfDir().c_str()), 0);
  const std::string want = "cannot keep the online settings in " + KeptFile() +
                           ": cannot open its directory: No such file or directory";
  bool found = false;
  for (const std::string& line : lines) found = found || line.find(want) != std::string::npos;
  EXPECT_TRUE(found) << ::testing::PrintToString(lines);
}

// Feeds the same entries through a restore and through an ordinary apply, then compares log lines
// and checks the restored values.
TEST_F(OnlineLive, ARestoredValueGetsTheChecksAndLinesOfAPushedOne) {
  ovrel::detail::CKeptSettings kept;
  kept.m_nGeneration = 4;
  kept.m_entries = {{"heavy_mode", "2"}, {"max_fd", "77"}};
  // Written directly to the file, past the record's range checks, so a well-formed file can hold a
  // heavy_mode the record refuses.
  ASSERT_TRUE(ovrel::detail::WriteKeptSettingsFile(KeptFile(), kept));
  std::vector<std::string> restoredLines;
  std::vector<std::string> pushedLines;
  COnlineClientConf restored;
  COnlineClientConf pushed;
  std::string why;
  {
    // Each capture has its own scope, so it holds the lines of one call only; they are copied out
    // before it ends.
    LogCapture log;
    ASSERT_TRUE(restored.RestoreKeptSettings(&why)) << why;
    restoredLines = log.Lines();
  }
  {
    LogCapture log;
    pushed.SetOnlineClientConf(ConfTable(kept.m_entries.begin(), kept.m_entries.end()));
    pushedLines = log.Lines();
  }
  EXPECT_EQ(restoredLines, pushedLines);
  // The refused 2 leaves the default 0, while max_fd from the same file is still restored.
  EXPECT_EQ(restored.m_heavyMode.Get(), 0);
  EXPECT_EQ(restored.m_maxFd.Get(), 77);
}

TEST_F(OnlineLive, AKeptTableThatCannotBeTrustedChangesNothing) {
  ovrel::detail::CKeptSettings kept;
  kept.m_nGeneration = 1;
  kept.m_entries = {{"max_fd", "77"}};
  const std::string good = ovrel::detail::FormatKeptSettings(kept);
  std::string flipped = good;
  // Replaces one character in place, so the length stays right and the damage differs from the
  // truncated case.
  flipped[flipped.find("77")] = '8';
  struct Case {
    const char* label;
    std::string content;  // empty: no file
    bool link;
  };
  // The link case points at good content, so its refusal can come only from the link itself.
  const Case cases[] = {
      {"missing", "", false},
      {"corrupt checksum", flipped, false},
      {"truncated", good.substr(0, good.size() / 2), false},
      {"symbolic link", good, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's file, or symlink would fail with EEXIST. The result is ignored
    // because the first case has nothing to remove.
    unlink(KeptFile().c_str());
    if (c.link) {
      const std::string target = m_tree.Root() + "/elsewhere";
      ovrel::test::WriteFile(target, c.content);
      ASSERT_EQ(symlink(target.c_str(), KeptFile().c_str()), 0);
    } else if (!c.content.empty()) {
      ovrel::test::WriteFile(KeptFile(), c.content);
    }
    COnlineClientConf conf;
    std::string why;
    EXPECT_FALSE(conf.RestoreKeptSettings(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(conf.GetGeneration(), 0);
    // Still the default, not the 77 the file was made to carry; together with generation 0 this
    // shows that no part was applied.
    EXPECT_EQ(conf.m_maxFd.Get(), 1024);
  }
}

// The revision of the view's current table.
long ViewRevision() {
  ovrel::COnlineSettingsView view;
  std::string why;
  COnlineLiveCopy live{};
  ovrel::COnlineLiveRevision revision{};
  EXPECT_TRUE(view.Open(&why)) << why;
  EXPECT_TRUE(view.Read(&live, &revision, &why)) << why;
  return revision.m_nRevision;
}

// The kept table at path (its revision -1 when it cannot be read).
ovrel::detail::CKeptSettings ReadKept(const std::string& path) {
  ovrel::detail::CKeptSettings kept;
  if (ovrel::detail::ReadKeptSettingsFile(path, &kept, nullptr) !=
      ovrel::detail::EKeptSettingsState::kValid) {
    kept.m_nRevision = -1;
  }
  return kept;
}

// A successor starts after every revision of the host (the kept table's,
// the leftover view's of this boot), resumes the newest table it can
// trust, and the view, the record and the kept table carry one number.
TEST_F(OnlineLive, ASuccessorContinuesTheRevisionsFromTheNewestTableOfThisBoot) {
  struct Case {
    const char* label;
    long keptRevision;  // 0: no kept table
    bool otherBoot;     // the leftover view names another boot
    long cpu;           // what the successor holds after its restore
    long revision;      // the successor's revision after it
    bool restored;      // RestoreKeptSettings applied the kept table
  };
  // The predecessor publishes revision 1 (its first table) and applies
  // cpu 11, 12, 13 (revisions 2 to 4); the kept table holds cpu 77.
  const Case cases[] = {
      {"a leftover newer than the kept table", 2, false, 13, 5, false},
      {"a leftover as new as the kept table", 4, false, 13, 5, false},
      {"no kept table", 0, false, 13, 5, false},
      {"a kept table newer than the leftover", 9, false, 77, 11, true},
      {"a leftover of another boot", 2, true, 77, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(KeptFile().c_str());
    unlink(ovrel::GetOnlineSettingsViewPath().c_str());
    {
      COnlineClientConf predecessor;
      std::string why;
      ASSERT_TRUE(predecessor.StartPublishing(&why)) << why;
      EXPECT_EQ(predecessor.GetRevision(), 1);
      for (const char* cpu : {"11", "12", "13"}) predecessor.SetOnlineClientConf({{"cpu", cpu}});
      EXPECT_EQ(predecessor.GetRevision(), 4);
      EXPECT_EQ(ViewRevision(), 4);
    }
    if (c.keptRevision != 0) {
      ovrel::detail::CKeptSettings kept;
      kept.m_nRevision = c.keptRevision;
      kept.m_nGeneration = 1;
      kept.m_entries = {{"cpu", "77"}};
      ASSERT_TRUE(ovrel::detail::WriteKeptSettingsFile(KeptFile(), kept));
    }
    if (c.otherBoot) {
      const int fd = open(ovrel::GetOnlineSettingsViewPath().c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const char otherBoot[ovrel::detail::kViewBootIdSize] = "00000000-0000-4000-8000-000000000000";
      ASSERT_EQ(
          pwrite(fd, otherBoot, sizeof otherBoot, offsetof(ovrel::detail::CViewHeader, m_szBootId)),
          static_cast<ssize_t>(sizeof otherBoot));
      close(fd);
    }
    COnlineClientConf successor;
    std::string why;
    ASSERT_TRUE(successor.StartPublishing(&why)) << why;
    ASSERT_TRUE(successor.StartKeeping(&why)) << why;
    EXPECT_EQ(successor.RestoreKeptSettings(&why), c.restored) << why;
    EXPECT_EQ(successor.m_cpu.Get(), c.cpu);
    EXPECT_EQ(successor.GetRevision(), c.revision);
    EXPECT_EQ(ViewRevision(), c.revision);
    const ovrel::detail::CKeptSettings kept = ReadKept(KeptFile());
    EXPECT_EQ(kept.m_nRevision, c.revision) << "the kept table";
    // Every apply then takes the next revision, in all three.
    successor.SetOnlineClientConf({{"cpu", "14"}});
    EXPECT_EQ(successor.GetRevision(), c.revision + 1);
    EXPECT_EQ(ViewRevision(), c.revision + 1);
    EXPECT_EQ(ReadKept(KeptFile()).m_nRevision, c.revision + 1);
  }
}

// The kept table's checksum proves its content, not its age: a table put
// back after StartPublishing saw a newer revision is not restored.
TEST_F(OnlineLive, ARestoreRefusesAKeptTableOlderThanARevisionSeenBefore) {
  ovrel::detail::CKeptSettings kept;
  kept.m_nRevision = 100;
  kept.m_nGeneration = 1;
  kept.m_entries = {{"max_fd", "100"}};
  ASSERT_TRUE(ovrel::detail::WriteKeptSettingsFile(KeptFile(), kept));
  COnlineClientConf conf;
  std::string why;
  ASSERT_TRUE(conf.StartPublishing(&why)) << why;
  EXPECT_EQ(conf.GetRevision(), 101);
  kept.m_nRevision = 50;
  kept.m_entries = {{"max_fd", "50"}};
  ASSERT_TRUE(ovrel::detail::WriteKeptSettingsFile(KeptFile(), kept));
  EXPECT_FALSE(conf.RestoreKeptSettings(&why));
  EXPECT_NE(why.find("older than revision 100"), std::string::npos) << why;
  EXPECT_EQ(conf.m_maxFd.Get(), 1024);
  EXPECT_EQ(conf.GetGeneration(), 0);
  kept.m_nRevision = 100;
  kept.m_entries = {{"max_fd", "100"}};
  ASSERT_TRUE(ovrel::detail::WriteKeptSettingsFile(KeptFile(), kept));
  ASSERT_TRUE(conf.RestoreKeptSettings(&why)) << why;
  EXPECT_EQ(conf.m_maxFd.Get(), 100);
  EXPECT_EQ(conf.GetRevision(), 102);
}

// The kept table's checksum proves its content, not who put it in conf/
// or when. An older table of root's put back is refused: in a conf/ that
// others may write (by another user there, whatever the revisions), and
// in a root-only conf/ when the view of this boot shows a newer revision,
// also to a record that restores before it publishes.
TEST_F(OnlineLive, AKeptTablePutBackIsNotRestored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* label;
    bool looseConf;  // conf/ writable by the group of user 65534, who puts the table back
    const char* reasonHas;
  };
  const Case cases[] = {
      {"a group-writable conf/", true, "its directory is writable by group or others"},
      {"a root-only conf/ and a newer view of this boot", false,
       "the kept table (revision 3) is older than revision 5"},
  };
  const std::string confDir = m_tree.ConfDir();
  const std::string saved = confDir + "/.saved";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(KeptFile().c_str());
    unlink(ovrel::GetOnlineSettingsViewPath().c_str());
    {
      // Revisions 1 (the first table) to 5 (cpu 5), each kept; the table
      // of revision 3 is saved under another name.
      COnlineClientConf predecessor;
      std::string why;
      ASSERT_TRUE(predecessor.StartPublishing(&why)) << why;
      ASSERT_TRUE(predecessor.StartKeeping(&why)) << why;
      for (const char* cpu : {"2", "3", "4", "5"}) {
        predecessor.SetOnlineClientConf({{"cpu", cpu}});
        if (std::string(cpu) == "3")
          ovrel::test::WriteFile(saved, ovrel::test::ReadFile(KeptFile()));
      }
      ASSERT_EQ(ReadKept(KeptFile()).m_nRevision, 5);
    }
    if (c.looseConf) {
      // Only the directory rule decides: no view tells of revision 5.
      unlink(ovrel::GetOnlineSettingsViewPath().c_str());
      ASSERT_EQ(chown(confDir.c_str(), 0, 65534), 0);
      ASSERT_EQ(chmod(confDir.c_str(), 0775), 0);
      // Through a descriptor of conf/: the scratch tree above it is root's
      // alone; conf/ itself lets the user add names.
      const ovrel::test::ForkedRun putBack = ovrel::test::RunForked([&](std::string& report) {
        const int conf = open(confDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (conf < 0 || setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
          report = "cannot become another user";
          return 1;
        }
        if (renameat(conf, ".saved", conf, ovrel::detail::kKeptSettingsFileName) != 0) {
          report = std::string("rename: ") + std::strerror(errno);
          return 1;
        }
        return 0;
      });
      ASSERT_EQ(putBack.code, 0) << putBack.report;
    } else {
      ASSERT_EQ(rename(saved.c_str(), KeptFile().c_str()), 0);
    }
    {
      COnlineClientConf restarted;
      std::string why;
      EXPECT_FALSE(restarted.RestoreKeptSettings(&why)) << "restored cpu " << restarted.m_cpu.Get();
      EXPECT_NE(why.find(c.reasonHas), std::string::npos) << why;
      EXPECT_EQ(restarted.GetGeneration(), 0);
      if (c.looseConf) {
        ASSERT_TRUE(restarted.StartPublishing(&why)) << why;
        EXPECT_FALSE(restarted.StartKeeping(&why));
        EXPECT_NE(why.find(c.reasonHas), std::string::npos) << why;
      }
    }
    ASSERT_EQ(chown(confDir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(confDir.c_str(), 0755), 0);
  }
}

// A table for the publisher itself, bypassing a record's checks: every
// setting value, but heavy_mode and queue_size_ratio as given.
ovrel::detail::CPublishedTable RawTable(long value, long heavyMode, long ratio, long revision) {
  ovrel::detail::CPublishedTable table{};
  for (std::size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    table.m_values[row] = value;
    table.m_oldValues[row] = value;
    table.m_keyOutcomes[row] = ovrel::EOnlineKeyOutcome::kApplied;
  }
  table.m_values[RowOf("heavy_mode")] = heavyMode;
  table.m_values[RowOf("queue_size_ratio")] = ratio;
  table.m_nGeneration = revision;
  table.m_nRevision = revision;
  table.m_bIsApply = true;
  return table;
}

// A follower stores a published value only where an apply's range rule
// takes it (the others keep their cell, with a line each), and never takes
// a table whose revision is not above the one it took.
TEST_F(OnlineLive, AFollowerTakesOnlyValuesInRangeAndOnlyNewerRevisions) {
  std::string why;
  std::unique_ptr<ovrel::detail::CSettingsPublisher> publisher =
      ovrel::detail::CSettingsPublisher::Start(RawTable(5, 7, 0, 10), &why);
  ASSERT_NE(publisher, nullptr) << why;
  COnlineClientConf follower;
  ASSERT_TRUE(follower.StartFollowing(&why)) << why;
  std::vector<std::string> lines;
  {
    LogCapture log;
    ovrel::COnlineFollowInfo info{};
    ASSERT_EQ(follower.WaitForPublishedSettings(1000, &info, &why), EOnlineFollowResult::kUpdated)
        << why;
    lines = log.Lines();
    EXPECT_EQ(info.m_nRevision, 10);
    EXPECT_EQ(info.m_nSkipped, 0) << "the first table taken missed nothing";
    EXPECT_EQ(info.m_nPublisherPid, getpid());
  }
  EXPECT_EQ(follower.m_maxFd.Get(), 5);
  EXPECT_EQ(follower.m_heavyMode.Get(), 0);
  EXPECT_EQ(follower.m_queueSizeRatio.Get(), 100);
  EXPECT_EQ(follower.GetRevision(), 10);
  for (const char* refused : {"heavy_mode 7", "queue_size_ratio 0"}) {
    bool found = false;
    for (const std::string& line : lines) {
      found = found || line.find(std::string("the published ") + refused) != std::string::npos;
    }
    EXPECT_TRUE(found) << refused << " in " << ::testing::PrintToString(lines);
  }
  // An older and an equal revision are not taken; the next newer one is,
  // with the revisions it skipped.
  for (const long revision : {9L, 10L}) {
    publisher->Publish(RawTable(6, 1, 200, revision));
    EXPECT_EQ(follower.WaitForPublishedSettings(300, &why), EOnlineFollowResult::kTimedOut)
        << "revision " << revision;
    EXPECT_EQ(follower.m_maxFd.Get(), 5);
  }
  publisher->Publish(RawTable(7, 1, 200, 13));
  ovrel::COnlineFollowInfo info{};
  ASSERT_EQ(follower.WaitForPublishedSettings(1000, &info, &why), EOnlineFollowResult::kUpdated)
      << why;
  EXPECT_EQ(follower.m_maxFd.Get(), 7);
  EXPECT_EQ(follower.m_heavyMode.Get(), 1);
  EXPECT_EQ(follower.m_queueSizeRatio.Get(), 200);
  EXPECT_EQ(info.m_nRevision, 13);
  EXPECT_EQ(info.m_nSkipped, 2);
}

}  // namespace
