// SPDX-License-Identifier: Apache-2.0
// What the reader and the publisher of the live view must not let through:
// a publisher that is no longer the process the view names (another start
// time, another boot), a verdict on the publisher that stays stale, a
// follower's wait that oversleeps a death or ignores a successor's lower
// generation, a futex word that a publication leaves as it was, and two
// publishers that replace each other's views.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "InstallLayout.h"
#include "LiveTestSupport.h"
#include "OnlineSettingsView.h"
#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "live/SettingsPublisher.h"
#include "live/SettingsViewFormat.h"

namespace ovrel::test {
namespace {

using detail::CSettingsPublisher;
using detail::CViewFile;
using ::testing::HasSubstr;

using Clock = std::chrono::steady_clock;

// The view of this tree mapped read-write: what its owner could write.
class WritableView {
 public:
  WritableView() {
    const int fd = open(detail::SettingsViewFile().c_str(), O_RDWR | O_CLOEXEC);
    void* address =
        fd < 0 ? MAP_FAILED
               : mmap(nullptr, sizeof(CViewFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0) close(fd);
    m_pView = address == MAP_FAILED ? nullptr : static_cast<CViewFile*>(address);
  }
  ~WritableView() {
    if (m_pView != nullptr) munmap(m_pView, sizeof(CViewFile));
  }
  WritableView(const WritableView&) = delete;
  WritableView& operator=(const WritableView&) = delete;
  CViewFile* get() const { return m_pView; }

 private:
  CViewFile* m_pView;
};

void KillAndReap(pid_t child) {
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

class LiveFaultTest : public ::testing::Test {
 protected:
  ScopedTmpfsRunDir m_runDir;
};

// The publisher's process runs and holds its lock, but the view's header
// names another process: another start time (its pid reused) or another
// boot. Readers take the header at Open, so it is changed before.
TEST_F(LiveFaultTest, AViewNamingAnotherStartTimeOrBootIsOfAGonePublisher) {
  const struct {
    const char* label;
    std::function<void(detail::CViewHeader&)> change;
  } rows[] = {
      {"another start time (the pid reused)",
       [](detail::CViewHeader& header) { header.m_nPublisherStartTime += 1; }},
      {"another boot",
       [](detail::CViewHeader& header) {
         std::memset(header.m_szBootId, 0, sizeof header.m_szBootId);
         std::strcpy(header.m_szBootId, "00000000-0000-4000-8000-000000000000");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ScopedTmpfsRunDir run;
    std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(3);
    ASSERT_NE(publisher, nullptr);
    {
      WritableView writable;
      ASSERT_NE(writable.get(), nullptr);
      row.change(writable.get()->m_header);
    }
    COnlineSettingsView view;
    std::string why;
    COnlineLiveCopy live{};
    ASSERT_TRUE(view.Open(&why) && view.Read(&live, &why)) << why;
    EXPECT_EQ(live.m_nGeneration, 3);
    EXPECT_FALSE(live.m_bPublisherAlive);
    EXPECT_EQ(view.WaitForChange(3, 20000, &why), EOnlineFollowResult::kPublisherGone);
    publisher.reset();
    detail::SetRunDirForTesting(m_runDir.path());
  }
}

// Read trusts a verdict on the publisher for a short while only: a
// publisher killed after the reader saw it alive reads as gone soon after,
// without any other call on the view. The bound is generous: the verdict
// is looked at again every 100 milliseconds.
TEST_F(LiveFaultTest, ReadSeesAKilledPublisherGoneSoonAfter) {
  const pid_t child = ForkPublisher();
  ASSERT_GT(child, 0);
  COnlineSettingsView view;
  std::string why;
  COnlineLiveCopy live{};
  ASSERT_TRUE(view.Open(&why) && view.Read(&live, &why)) << why;
  ASSERT_TRUE(live.m_bPublisherAlive);
  KillAndReap(child);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  bool gone = false;
  while (!gone && Clock::now() < deadline) {
    ASSERT_TRUE(view.Read(&live, &why)) << why;
    gone = !live.m_bPublisherAlive;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "a killed publisher still reads as alive after 5 s";
}

// A wait sleeps in slices and looks at the publisher between them: a
// publisher killed while the follower sleeps (no publication wakes it) is
// noticed long before the wait's timeout.
TEST_F(LiveFaultTest, AWaitNoticesAPublisherKilledWhileItSleeps) {
  const pid_t child = ForkPublisher();
  ASSERT_GT(child, 0);
  COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  std::thread killer([child] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    KillAndReap(child);
  });
  const auto start = Clock::now();
  const EOnlineFollowResult waited = view.WaitForChange(6, 30000, &why);
  const auto took = Clock::now() - start;
  killer.join();
  EXPECT_EQ(waited, EOnlineFollowResult::kPublisherGone) << why;
  EXPECT_LT(took, std::chrono::seconds(10)) << "the wait slept on to its timeout";
}

// Any generation but the one seen is news: a successor's view may start
// below the generation its predecessor reached.
TEST_F(LiveFaultTest, AGenerationBelowTheOneSeenIsNews) {
  std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(3);
  COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  EXPECT_EQ(view.WaitForChange(9, 0, &why), EOnlineFollowResult::kUpdated);
  EXPECT_EQ(view.WaitForChange(9, 1000, &why), EOnlineFollowResult::kUpdated);
}

// The futex word at offset 2176 grows by one with every publication: a
// follower that read the word before the publication and sleeps on it
// after is then not put to sleep (a wake that came before its sleep would
// be lost otherwise).
TEST_F(LiveFaultTest, EveryPublicationGrowsTheFutexWord) {
  std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(1);
  WritableView mapped;
  ASSERT_NE(mapped.get(), nullptr);
  const auto word = [&] {
    std::uint32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const char*>(mapped.get()) + 2176, sizeof value);
    return value;
  };
  const std::uint32_t before = word();
  publisher->Publish(NumberedTable(2, true));
  EXPECT_EQ(word(), before + 1);
  publisher->Publish(NumberedTable(3, false));
  EXPECT_EQ(word(), before + 2);
}

// Runs then() once, at the first call of kind that reaches the layer, and
// lets every call through (then's own as well).
class OnceBeforeLayer : public SystemCallLayer {
 public:
  OnceBeforeLayer(CallKind kind, std::function<void()> then)
      : m_eKind(kind), m_then(std::move(then)) {}
  int Before(CallKind kind, int fd) override {
    if (kind == m_eKind && !m_bDone) {
      m_bDone = true;
      m_then();
    }
    return SystemCallLayer::Before(kind, fd);
  }

 private:
  const CallKind m_eKind;
  const std::function<void()> m_then;
  bool m_bDone = false;
};

// Two publishers of one process race; the other one starts while this
// one's start runs: just before this one puts its first view in place (no
// view was there before), or at this one's first lock (a stopped
// publisher's view in place). The one that took the tree's lock first
// keeps the tree; the other is refused.
TEST_F(LiveFaultTest, APublisherNeverReplacesAViewThatAppearedDuringItsStart) {
  const struct {
    const char* label;
    bool goneViewBefore;  // a stopped publisher's view is in place first
    CallKind raceAt;
    bool otherWins;       // the one started during the other's start
    const char* refusal;  // of the one that loses
  } rows[] = {
      {"another start while the first view is placed", false, CallKind::kRenameAt2, false,
       "settings of this tree are published by another process"},
      {"a gone view replaced by another before the tree was locked", true, CallKind::kFlock, true,
       "settings of this tree are published by process "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ScopedTmpfsRunDir run;
    if (row.goneViewBefore) StartNumbered(1).reset();
    std::unique_ptr<CSettingsPublisher> other;
    std::unique_ptr<CSettingsPublisher> late;
    std::string otherWhy;
    std::string why;
    {
      OnceBeforeLayer layer(row.raceAt, [&] {
        other = CSettingsPublisher::Start(NumberedTable(9, false), &otherWhy);
      });
      late = CSettingsPublisher::Start(NumberedTable(4, false), &why);
    }
    EXPECT_EQ(other != nullptr, row.otherWins) << otherWhy;
    EXPECT_EQ(late != nullptr, !row.otherWins) << why;
    const std::string refusal = row.otherWins ? why : otherWhy;
    EXPECT_EQ(refusal.rfind(row.refusal, 0), 0u) << refusal;
    COnlineSettingsView view;
    COnlineLiveCopy live{};
    ASSERT_TRUE(view.Open(&why) && view.Read(&live, &why)) << why;
    EXPECT_EQ(live.m_nGeneration, row.otherWins ? 9 : 4);
    EXPECT_TRUE(live.m_bPublisherAlive);
    late.reset();
    other.reset();
    detail::SetRunDirForTesting(m_runDir.path());
  }
}

}  // namespace
}  // namespace ovrel::test
