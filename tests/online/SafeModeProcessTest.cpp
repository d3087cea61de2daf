// SPDX-License-Identifier: Apache-2.0
// Safe mode across real process deaths: each start of the host is a child
// process that starts as an agent does (StartPublishing, StartKeeping,
// EnableSafeMode, RestoreKeptSettingsSafely) and dies at start, by abort()
// or by SIGKILL, when it holds max_fd 666, the pushed table that crashes
// it. The run directory is a scratch tmpfs directory of the test's own;
// the kept table and the safe-mode file live in a scratch tree.

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "InstallLayout.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"
#include "SafeModeFile.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

using ovrel::EOnlineRestoreResult;
using ovrel::EOnlineSafeModeRun;

using ConfTable = std::map<std::string, std::string>;

constexpr long kCrashingMaxFd = 666;
constexpr long kConfirmedMaxFd = 100;
constexpr long kOtherMaxFd = 200;

ConfTable TableWithMaxFd(long maxFd) { return {{"max_fd", std::to_string(maxFd)}, {"cpu", "40"}}; }

// How a start of the host dies when it holds the crashing table.
enum class Death { kAbort, kKill };

// What one start does after its restore (when it did not die).
struct Script {
  std::vector<long> pushes;  // max_fd of each table pushed, in order
  bool confirmAfterFirst = false;
  bool safeMode = true;
};

// What a start reports through memory it shares with the test.
struct StartReport {
  bool restored = false;  // the restore returned (before any death)
  int restoreResult = -1;
  long maxFdAfterRestore = -1;
  int viewRun = -1;  // EOnlineSafeModeRun after the restore
  long maxFdAfterPush[4] = {-1, -1, -1, -1};
  long generationAfterPush[4] = {-1, -1, -1, -1};
  int viewRunAfterPushes = -1;
  bool confirmed = false;
  bool done = false;
};

int ViewRun() {
  ovrel::COnlineSettingsView view;
  EOnlineSafeModeRun run = EOnlineSafeModeRun::kNotChosen;
  std::string why;
  return view.Open(&why) && view.ReadSafeModeRun(&run, &why) ? static_cast<int>(run) : -2;
}

// The body of one start in the child: returns from main's scope to exit
// cleanly (the record destroyed), or dies at start on the crashing table.
void StartHost(Death death, const Script& script, StartReport* report) {
  COnlineClientConf conf;
  std::string why;
  for (int tries = 0; !conf.StartPublishing(&why); ++tries) {
    if (tries == 200) _exit(3);
    usleep(1000);
  }
  if (!conf.StartKeeping(&why)) _exit(4);
  if (script.safeMode && !conf.EnableSafeMode(ovrel::kOnlineSafeModeDefaultStreak, &why)) _exit(5);
  report->restoreResult = static_cast<int>(conf.RestoreKeptSettingsSafely(&why));
  report->maxFdAfterRestore = conf.m_maxFd.Get();
  report->viewRun = ViewRun();
  report->restored = true;
  if (conf.m_maxFd.Get() == kCrashingMaxFd) {
    if (death == Death::kAbort) abort();
    raise(SIGKILL);
  }
  for (std::size_t i = 0; i < script.pushes.size(); ++i) {
    conf.SetOnlineClientConf(TableWithMaxFd(script.pushes[i]));
    report->maxFdAfterPush[i] = conf.m_maxFd.Get();
    report->generationAfterPush[i] = conf.GetGeneration();
    if (i == 0 && script.confirmAfterFirst) report->confirmed = conf.ConfirmSettingsSafe(&why);
  }
  report->viewRunAfterPushes = ViewRun();
  report->done = true;
}

struct StartOutcome {
  StartReport report;
  bool exitedCleanly = false;
  int signal = 0;  // the signal that ended it; 0 when it exited
};

class SafeModeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    void* block = mmap(nullptr, sizeof(StartReport), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    m_report = new (block) StartReport();
  }
  void TearDown() override { munmap(m_report, sizeof(StartReport)); }

  StartOutcome Start(Death death, const Script& script) {
    *m_report = StartReport();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // A dying start leaves no core file behind.
      const rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      StartHost(death, script, m_report);
      _exit(0);
    }
    StartOutcome outcome;
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    outcome.report = *m_report;
    outcome.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
  }

  std::string SafeFile() const { return m_tree.ConfDir() + "/" + ovrel::detail::kSafeModeFileName; }

  bool SafeFileExists() const {
    struct stat info {};
    return lstat(SafeFile().c_str(), &info) == 0;
  }

  // The crash loop: start 0 pushes (and maybe confirms) a table, then
  // the crashing one, and exits cleanly; starts 1 to 3 restore the
  // crashing table and die by death.
  void CrashThreeTimes(Death death, bool confirmed, const char* label) {
    Script first;
    first.pushes = confirmed ? std::vector<long>{kConfirmedMaxFd, kCrashingMaxFd}
                             : std::vector<long>{kCrashingMaxFd};
    first.confirmAfterFirst = confirmed;
    const StartOutcome start0 = Start(death, first);
    ASSERT_TRUE(start0.exitedCleanly) << label;
    if (confirmed) {
      EXPECT_TRUE(start0.report.confirmed) << label;
    }
    const int expectedSignal = death == Death::kAbort ? SIGABRT : SIGKILL;
    for (int start = 1; start <= 3; ++start) {
      const StartOutcome crash = Start(death, Script{});
      EXPECT_EQ(crash.signal, expectedSignal) << label << ", start " << start;
      // Start 1 follows a clean exit: it resumes the leftover view's
      // table, the same one, before its restore (which then refuses).
      EXPECT_EQ(crash.report.maxFdAfterRestore, kCrashingMaxFd) << label << ", start " << start;
    }
  }

  ScopedLogLevel m_quiet{1};
  ScopedTmpfsRunDir m_runDir;
  ScratchTree m_tree;
  StartReport* m_report = nullptr;
};

struct CrashCase {
  const char* label;
  Death death;
  bool confirmed;
};

std::string CaseName(const ::testing::TestParamInfo<CrashCase>& param) { return param.param.label; }

class SafeModeCrashLoop : public SafeModeProcess,
                          public ::testing::WithParamInterface<CrashCase> {};

// The fourth start after three deaths on one pushed table runs on the
// confirmed table (or, with none confirmed, the start values), says so in
// its restore and its view, refuses the crashing table when it is pushed
// again and takes another; a lifted quarantine lets the table in again.
TEST_P(SafeModeCrashLoop, TheFourthStartAfterThreeCrashesRunsOnTheKnownGoodTable) {
  const CrashCase& c = GetParam();
  const long defaultMaxFd = COnlineClientConf().m_maxFd.Get();
  {
    CrashThreeTimes(c.death, c.confirmed, c.label);
    Script fourth;
    fourth.pushes = {kCrashingMaxFd, kOtherMaxFd};
    const StartOutcome start4 = Start(c.death, fourth);
    ASSERT_TRUE(start4.exitedCleanly) << c.label << ": signal " << start4.signal;
    const StartReport& r = start4.report;
    EXPECT_EQ(r.restoreResult, static_cast<int>(c.confirmed ? EOnlineRestoreResult::kKnownGood
                                                            : EOnlineRestoreResult::kDefaults))
        << c.label;
    EXPECT_EQ(r.maxFdAfterRestore, c.confirmed ? kConfirmedMaxFd : defaultMaxFd) << c.label;
    EXPECT_EQ(r.viewRun, static_cast<int>(c.confirmed ? EOnlineSafeModeRun::kKnownGood
                                                      : EOnlineSafeModeRun::kDefaults))
        << c.label;
    // The crashing table pushed again: refused, nothing stored, no
    // generation; another table applies and ends the safe-mode run.
    EXPECT_EQ(r.maxFdAfterPush[0], r.maxFdAfterRestore) << c.label;
    const long generationAfterRestore = c.confirmed ? 1 : 0;
    EXPECT_EQ(r.generationAfterPush[0], generationAfterRestore) << c.label;
    EXPECT_EQ(r.maxFdAfterPush[1], kOtherMaxFd) << c.label;
    EXPECT_EQ(r.viewRunAfterPushes, static_cast<int>(EOnlineSafeModeRun::kNotChosen)) << c.label;

    ovrel::detail::CSafeModeState state;
    std::string why;
    ASSERT_EQ(ovrel::detail::ReadSafeModeFile(SafeFile(), &state, &why),
              ovrel::detail::EKeptSettingsState::kValid)
        << c.label << ": " << why;
    EXPECT_TRUE(state.HasQuarantine()) << c.label;
    EXPECT_EQ(state.m_nQuarantineStreak, 3) << c.label;
    EXPECT_FALSE(state.m_bRunning) << c.label << ": the fourth start exited cleanly";
    EXPECT_NE(state.m_nCleanExitUnixNs, 0) << c.label;

    // The next start takes the other table as its candidate and still
    // refuses the crashing one; once the quarantine is lifted (what
    // "ovrel-config safe-mode clear" writes), the crashing table applies.
    Script fifth;
    fifth.pushes = {kCrashingMaxFd};
    const StartOutcome start5 = Start(c.death, fifth);
    ASSERT_TRUE(start5.exitedCleanly) << c.label;
    // (after a clean exit: resumed from the leftover view, not quarantined)
    EXPECT_EQ(start5.report.maxFdAfterRestore, kOtherMaxFd) << c.label;
    EXPECT_EQ(start5.report.maxFdAfterPush[0], kOtherMaxFd) << c.label;
    ASSERT_EQ(ovrel::detail::ReadSafeModeFile(SafeFile(), &state, &why),
              ovrel::detail::EKeptSettingsState::kValid);
    ovrel::detail::LiftQuarantine(&state);
    ASSERT_TRUE(ovrel::detail::WriteSafeModeFile(SafeFile(), state, &why)) << why;
    const StartOutcome start6 = Start(c.death, fifth);
    ASSERT_TRUE(start6.exitedCleanly) << c.label;
    EXPECT_EQ(start6.report.maxFdAfterPush[0], kCrashingMaxFd) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(Deaths, SafeModeCrashLoop,
                         ::testing::Values(CrashCase{"AbortConfirmed", Death::kAbort, true},
                                           CrashCase{"KillConfirmed", Death::kKill, true},
                                           CrashCase{"AbortNothingConfirmed", Death::kAbort,
                                                     false}),
                         CaseName);

// A host that never enables safe mode keeps today's behaviour: every start
// restores the crashing table and dies, and no safe-mode file appears.
TEST_F(SafeModeProcess, AHostWithoutSafeModeRestoresAsBeforeAndWritesNoFile) {
  Script first;
  first.safeMode = false;
  first.pushes = {kConfirmedMaxFd, kCrashingMaxFd};
  ASSERT_TRUE(Start(Death::kAbort, first).exitedCleanly);
  Script plain;
  plain.safeMode = false;
  for (int start = 1; start <= 4; ++start) {
    const StartOutcome crash = Start(Death::kAbort, plain);
    EXPECT_EQ(crash.signal, SIGABRT) << "start " << start;
    EXPECT_EQ(crash.report.maxFdAfterRestore, kCrashingMaxFd) << "start " << start;
  }
  EXPECT_FALSE(SafeFileExists());
}

}  // namespace
}  // namespace ovrel::test
