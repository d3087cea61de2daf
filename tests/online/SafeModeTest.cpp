// SPDX-License-Identifier: Apache-2.0
// Safe mode within one process: what EnableSafeMode and ConfirmSettingsSafe
// refuse, that a safe-mode file that cannot be trusted is never taken for
// a crash, and how a beacon of an earlier boot counts. The deaths
// themselves are SafeModeProcessTest's.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "OnlineClientConf.h"
#include "SafeModeFile.h"
#include "TestSupport.h"
#include "gtest/gtest.h"
#include "zaq/FileUtil.h"

namespace {

using ovrel::detail::CSafeModeState;
using ovrel::detail::EKeptSettingsState;
using ConfTable = std::map<std::string, std::string>;
using ovrel::test::ScopedLogLevel;
using ovrel::test::ScopedTmpfsRunDir;
using ovrel::test::ScratchTree;

std::size_t LinesWith(const ovrel::test::LogCapture& log, const std::string& text) {
  std::size_t count = 0;
  for (const std::string& line : log.Lines()) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

class SafeMode : public ::testing::Test {
 protected:
  std::string SafeFile() const { return ovrel::detail::SafeModeFile(m_tree.VersionDir()); }
  std::string KeptFile() const { return ovrel::detail::KeptSettingsFile(m_tree.VersionDir()); }

  static void StartKeeping(COnlineClientConf& conf) {
    std::string why;
    ASSERT_TRUE(conf.StartPublishing(&why)) << why;
    ASSERT_TRUE(conf.StartKeeping(&why)) << why;
  }

  CSafeModeState ReadState() const {
    CSafeModeState state;
    std::string why;
    EXPECT_EQ(ovrel::detail::ReadSafeModeFile(SafeFile(), &state, &why), EKeptSettingsState::kValid)
        << why;
    return state;
  }

  // The checksum of the kept table now.
  std::string KeptChecksum() const {
    ovrel::detail::CKeptSettings kept;
    EXPECT_EQ(ovrel::detail::ReadKeptSettingsFile(KeptFile(), &kept, nullptr),
              EKeptSettingsState::kValid);
    return ovrel::detail::TableChecksum(kept.m_entries);
  }

  ScopedLogLevel m_quiet{1};
  ScopedTmpfsRunDir m_runDir;
  ScratchTree m_tree;
};

TEST_F(SafeMode, EachOperationRefusesWhatItCannotDoAndWritesNothing) {
  COnlineClientConf conf;
  std::string why;
  EXPECT_FALSE(conf.EnableSafeMode(3, &why));
  EXPECT_NE(why.find("keeps"), std::string::npos) << why;
  EXPECT_FALSE(conf.ConfirmSettingsSafe(&why));
  EXPECT_NE(why.find("not enabled"), std::string::npos) << why;
  StartKeeping(conf);
  for (const int streak : {0, -1, 1000001}) {
    why.clear();
    EXPECT_FALSE(conf.EnableSafeMode(streak, &why)) << streak;
    EXPECT_NE(why.find("crash streak"), std::string::npos) << why;
  }
  struct stat info {};
  EXPECT_NE(lstat(SafeFile().c_str(), &info), 0) << "a refusal wrote the safe-mode file";
  ASSERT_TRUE(conf.EnableSafeMode(1, &why)) << why;
  EXPECT_FALSE(conf.EnableSafeMode(1, &why));
  EXPECT_NE(why.find("already"), std::string::npos) << why;
  // Without a kept table the restore fails as RestoreKeptSettings does.
  EXPECT_EQ(conf.RestoreKeptSettingsSafely(&why), ovrel::EOnlineRestoreResult::kFailed);
}

// A corrupt or foreign safe-mode file refuses EnableSafeMode with its
// reason, stays as it is, and is never counted as a crash.
TEST_F(SafeMode, AFileThatCannotBeTrustedRefusesSafeModeAndIsNoCrash) {
  {
    COnlineClientConf conf;
    StartKeeping(conf);
    conf.SetOnlineClientConf({{"max_fd", "321"}});
  }
  CSafeModeState running;
  running.m_bRunning = true;
  running.m_candidateChecksum = KeptChecksum();
  running.m_nStreak = 2;
  std::string why;
  ASSERT_TRUE(ovrel::detail::WriteSafeModeFile(SafeFile(), running, &why)) << why;
  std::string text = ovrel::detail::FormatSafeMode(running);
  std::string corrupt = text;
  corrupt[corrupt.find("streak 2") + 7] = '9';
  struct Case {
    const char* label;
    std::string content;
    bool foreign;
  };
  const Case cases[] = {
      {"a changed byte", corrupt, false},
      {"truncated", text.substr(0, text.size() / 2), false},
      {"another user's file", text, true},
  };
  for (const Case& c : cases) {
    if (c.foreign && geteuid() != 0) continue;
    ASSERT_TRUE(zaq::CFileUtil::WriteNewFile(SafeFile(), c.content, false)) << c.label;
    if (c.foreign) {
      ASSERT_EQ(chown(SafeFile().c_str(), 65534, 65534), 0);
    }
    COnlineClientConf conf;
    StartKeeping(conf);
    why.clear();
    EXPECT_FALSE(conf.EnableSafeMode(3, &why)) << c.label;
    EXPECT_NE(why.find(SafeFile()), std::string::npos) << c.label << ": " << why;
    std::string after;
    ASSERT_TRUE(zaq::CFileUtil::ReadFullFile(SafeFile(), after, 65536,
                                             zaq::CFileUtil::ReadRule::kFollowLinks))
        << c.label;
    EXPECT_EQ(after, c.content) << c.label;
    // The table comes back as without safe mode (resumed from the leftover
    // view, which the untrusted file gates in nothing).
    conf.RestoreKeptSettingsSafely(&why);
    EXPECT_EQ(conf.m_maxFd.Get(), 321) << c.label;
  }
}

// A beacon left running by an earlier boot counts as an unclean exit,
// unless the host said a reboot does not; one of this boot always counts.
TEST_F(SafeMode, ABeaconOfAnotherBootCountsAsTheHostSays) {
  {
    COnlineClientConf conf;
    StartKeeping(conf);
    conf.SetOnlineClientConf({{"max_fd", "321"}});
  }
  struct Case {
    const char* label;
    const char* boot;  // null: this boot's (as EnableSafeMode wrote it)
    bool rebootCounts;
    long streakAfter;
  };
  const Case cases[] = {
      {"another boot, reboots count", "00000000-0000-0000-0000-000000000000", true, 2},
      {"another boot, reboots do not count", "00000000-0000-0000-0000-000000000000", false, 1},
      {"this boot, reboots do not count", nullptr, false, 2},
  };
  for (const Case& c : cases) {
    std::string why;
    std::string thisBoot;
    {
      // A start that dies: its beacon stays "running" with this boot's id.
      COnlineClientConf first;
      StartKeeping(first);
      ASSERT_TRUE(first.EnableSafeMode(3, &why)) << why;
      thisBoot = ReadState().m_bootId;
    }
    CSafeModeState state = ReadState();
    state.m_bRunning = true;
    state.m_candidateChecksum = KeptChecksum();
    state.m_nStreak = 1;
    state.m_bootId = c.boot != nullptr ? c.boot : thisBoot;
    ASSERT_TRUE(ovrel::detail::WriteSafeModeFile(SafeFile(), state, &why)) << why;
    COnlineClientConf conf;
    StartKeeping(conf);
    ASSERT_TRUE(conf.EnableSafeMode(3, c.rebootCounts, &why)) << c.label << ": " << why;
    const CSafeModeState after = ReadState();
    EXPECT_EQ(after.m_nStreak, c.streakAfter) << c.label;
    EXPECT_TRUE(after.m_bRunning) << c.label;
    EXPECT_EQ(after.m_bRebootCounts, c.rebootCounts) << c.label;
  }
}

// A confirmed table is the known-good one; the quarantined table can be
// neither confirmed nor applied while it is quarantined.
TEST_F(SafeMode, TheQuarantinedTableIsNeitherAppliedNorConfirmed) {
  std::string why;
  {
    COnlineClientConf conf;
    StartKeeping(conf);
    ASSERT_TRUE(conf.EnableSafeMode(1, &why)) << why;
    conf.SetOnlineClientConf({{"max_fd", "100"}});
    ASSERT_TRUE(conf.ConfirmSettingsSafe(&why)) << why;
    conf.SetOnlineClientConf({{"max_fd", "666"}});
  }
  // A start that died on the table: its beacon stayed "running".
  CSafeModeState state = ReadState();
  state.m_bRunning = true;
  ASSERT_TRUE(ovrel::detail::WriteSafeModeFile(SafeFile(), state, &why));
  COnlineClientConf conf;
  StartKeeping(conf);
  ASSERT_TRUE(conf.EnableSafeMode(1, &why)) << why;
  ovrel::detail::CKeptSettings candidate;
  ASSERT_EQ(ovrel::detail::ReadKeptSettingsFile(KeptFile(), &candidate, nullptr),
            EKeptSettingsState::kValid);
  ScopedLogLevel warnings{3};
  ovrel::test::LogCapture log;
  ASSERT_EQ(conf.RestoreKeptSettingsSafely(&why), ovrel::EOnlineRestoreResult::kKnownGood) << why;
  EXPECT_EQ(conf.m_maxFd.Get(), 100);
  // One warning line, naming the quarantined and the known-good revision.
  ASSERT_EQ(LinesWith(log, "safe mode"), 1u);
  const std::string line = log.Lines().back();
  EXPECT_NE(line.find("(revision " + std::to_string(candidate.m_nRevision) + ")"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("known-good table (revision " + std::to_string(state.m_nKnownGoodRevision)),
            std::string::npos)
      << line;
  const long generation = conf.GetGeneration();
  // One line per table pushed as the crashing one: same values, other
  // texts and keys that the checks make the same table.
  for (const ConfTable& same :
       {ConfTable{{"max_fd", "666"}}, ConfTable{{"max_fd", "0666"}, {"no_such_key", "1"}}}) {
    const ovrel::COnlineApplyReport report = conf.ApplyOnlineClientConf(same);
    EXPECT_EQ(conf.m_maxFd.Get(), 100);
    EXPECT_EQ(conf.GetGeneration(), generation);
    EXPECT_EQ(report.m_nGeneration, generation);
  }
  EXPECT_EQ(LinesWith(log, "quarantined one"), 2u);
  // Another table applies; from it, max_fd 666 makes the quarantined table
  // again (the same thirty values), which stays refused.
  conf.SetOnlineClientConf({{"max_fd", "667"}});
  EXPECT_EQ(conf.m_maxFd.Get(), 667);
  conf.SetOnlineClientConf({{"max_fd", "666"}});
  EXPECT_EQ(conf.m_maxFd.Get(), 667);
  EXPECT_TRUE(conf.ConfirmSettingsSafe(&why)) << why;
  EXPECT_EQ(ReadState().m_nKnownGoodRevision, conf.GetRevision());
}

// The child of a fork() is not the agent: its end writes no clean exit,
// so the parent's death still counts.
TEST_F(SafeMode, AForkedChildWritesNoCleanExit) {
  auto* conf = new COnlineClientConf;
  StartKeeping(*conf);
  std::string why;
  ASSERT_TRUE(conf->EnableSafeMode(3, &why)) << why;
  ASSERT_TRUE(ReadState().m_bRunning);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    delete conf;  // as a child that ends its copy of the record
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ReadState().m_bRunning) << "the child wrote the parent's clean exit";
  delete conf;
  EXPECT_FALSE(ReadState().m_bRunning) << "the agent's own end is its clean exit";
}

}  // namespace
