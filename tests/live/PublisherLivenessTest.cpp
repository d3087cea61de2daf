// SPDX-License-Identifier: Apache-2.0
// Whether the publisher of a view still runs, as readers and successors
// judge it: a publisher that /proc hides from the reader, one whose main
// thread ended while another runs on, one that replaced itself with
// execve, several successors of a gone publisher starting at once, and
// another user holding a lock on the readable view.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LiveTestSupport.h"
#include "OnlineSettingsView.h"
#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "live/SettingsPublisher.h"

namespace ovrel::test {
namespace {

using detail::CSettingsPublisher;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kNobody = 65534;
// Exit code of a child that found no namespaces to work in.
constexpr int kNoNamespaces = 77;

// Blocks until a byte arrives on fd or its writers are gone.
void AwaitByte(int fd) {
  char byte = 0;
  while (read(fd, &byte, 1) == -1 && errno == EINTR) {
  }
}

// Field 3 of /proc/<pid>/stat, or 0 when it cannot be read.
char ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Polls condition every millisecond for up to 20 s; true once it held.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What a fresh reader sees of the publisher: 1 alive, 0 gone, -1 when the
// view could not be opened or read (why says then).
int FreshReaderSeesAlive(std::string* why) {
  ovrel::COnlineSettingsView view;
  COnlineLiveCopy live{};
  if (!view.Open(why) || !view.Read(&live, why)) return -1;
  return live.m_bPublisherAlive ? 1 : 0;
}

class PublisherLivenessTest : public ::testing::Test {
 protected:
  ScopedTmpfsRunDir m_runDir;
};

// The reader runs as another user on a /proc mounted with hidepid=2, where
// the root publisher's /proc/<pid> does not exist for it.
TEST_F(PublisherLivenessTest, ReaderOfAnotherUserUnderHidepidSeesThePublisherRunAndEnd) {
  const ForkedRun run = RunForked([](std::string& report) {
    // A pid namespace of its own gives the hidepid mount its own /proc
    // instance, whatever the kernel; the mount namespace keeps it private.
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report = std::string("no private namespaces: ") + std::strerror(errno);
      return kNoNamespaces;
    }
    const ForkedRun inNamespace = RunForked([](std::string& nsReport) {
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) {
        nsReport = std::string("cannot mount proc with hidepid=2: ") + std::strerror(errno);
        return kNoNamespaces;
      }
      int stop[2];
      int named[2];
      if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(named, O_CLOEXEC) != 0) return 2;
      // The publisher's parent reaps it the moment it ends, as a service
      // manager does: a zombie, which kill(pid, 0) still finds, reads as
      // running to a reader of another user that /proc hides it from (the
      // tree's lock file is not theirs to open) until it is reaped.
      std::fflush(nullptr);
      const pid_t parent = fork();
      if (parent == 0) {
        const pid_t child = ForkPublisher([&] { AwaitByte(stop[0]); });
        if (write(named[1], &child, sizeof child) != sizeof child) _exit(1);
        if (child > 0) waitpid(child, nullptr, 0);
        _exit(0);
      }
      pid_t publisher = -1;
      if (parent < 0 || read(named[0], &publisher, sizeof publisher) != sizeof publisher) {
        publisher = -1;
      }
      if (publisher <= 0) {
        nsReport = "the publisher did not start";
        return 2;
      }
      // Drops to another user and reads the view the root publisher keeps.
      const auto asNobody = [&](const std::function<int(std::string&)>& body) {
        return RunForked([&](std::string& userReport) {
          if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
              setresuid(kNobody, kNobody, kNobody) != 0) {
            userReport = "cannot become another user";
            return 2;
          }
          if (access(("/proc/" + std::to_string(publisher)).c_str(), F_OK) == 0) {
            userReport = "/proc shows the publisher to another user: hidepid is not in effect";
            return 2;
          }
          return body(userReport);
        });
      };
      const ForkedRun whileRunning = asNobody([&](std::string& out) {
        ovrel::COnlineSettingsView view;
        COnlineLiveCopy live{};
        if (!view.Open(&out) || !view.Read(&live, &out)) return 1;
        if (!live.m_bPublisherAlive || live.m_nPublisherPid != publisher) {
          out = "a running publisher hidden by /proc reads as gone";
          return 1;
        }
        // The publisher ends and is reaped: the follower sees it gone.
        if (write(stop[1], "x", 1) != 1) return 2;
        const EOnlineFollowResult waited = view.WaitForChange(6, 20000, &out);
        if (waited != EOnlineFollowResult::kPublisherGone) {
          out = "the ended publisher was not seen gone (" + out + ")";
          return 1;
        }
        return 0;
      });
      // Ended already unless the reader failed before it stopped it.
      kill(publisher, SIGKILL);
      waitpid(parent, nullptr, 0);
      const ForkedRun afterEnd = asNobody([](std::string& out) {
        const int alive = FreshReaderSeesAlive(&out);
        if (alive != 0) out = alive < 0 ? out : "a reaped publisher reads as running";
        return alive == 0 ? 0 : 1;
      });
      nsReport = "while running: " + whileRunning.report + "; after its end: " + afterEnd.report;
      return whileRunning.code != 0 ? whileRunning.code : afterEnd.code;
    });
    report = inNamespace.report;
    return inNamespace.code;
  });
  if (run.code == kNoNamespaces) GTEST_SKIP() << run.report;
  EXPECT_EQ(run.code, 0) << run.report;
}

TEST_F(PublisherLivenessTest, PublisherWhoseMainThreadEndedRunsWhileAnotherThreadDoes) {
  int go[2];
  int stop[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  const pid_t publisher = ForkPublisher([&] {
    AwaitByte(go[0]);
    // The thread ends the whole process once told; the leader leaves
    // first and stays a zombie until then. It leaves as pthread_exit ends
    // a thread, by the exit system call of that thread alone, but without
    // unwinding the stack through the test framework's frames (which would
    // catch the unwinding and destroy the publisher).
    pthread_t thread;
    if (pthread_create(
            &thread, nullptr,
            [](void* fd) -> void* {
              AwaitByte(*static_cast<int*>(fd));
              _exit(0);
            },
            &stop[0]) != 0) {
      _exit(1);
    }
    syscall(SYS_exit, 0);
  });
  ASSERT_GT(publisher, 0);
  ovrel::COnlineSettingsView follower;
  std::string why;
  ASSERT_TRUE(follower.Open(&why)) << why;
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_TRUE(Eventually([&] { return ProcessState(publisher) == 'Z'; }))
      << "the publisher's main thread did not end";

  EXPECT_EQ(FreshReaderSeesAlive(&why), 1) << why;
  EXPECT_EQ(follower.WaitForChange(6, 200, &why), EOnlineFollowResult::kTimedOut) << why;
  std::string refused;
  EXPECT_EQ(CSettingsPublisher::Start(NumberedTable(1, false), &refused), nullptr);
  EXPECT_EQ(refused, "settings of this tree are published by process " + std::to_string(publisher));

  // Every thread ended: a zombie, not yet reaped, is gone.
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  EXPECT_EQ(follower.WaitForChange(6, 20000, &why), EOnlineFollowResult::kPublisherGone) << why;
  EXPECT_EQ(FreshReaderSeesAlive(&why), 0) << why;
  int status = -1;
  ASSERT_EQ(waitpid(publisher, &status, 0), publisher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {go[0], go[1], stop[0], stop[1]}) close(fd);
}

TEST_F(PublisherLivenessTest, PublisherThatReplacedItselfWithExecveIsGoneAndTakenOver) {
  const char* const sleeper = "/bin/sleep";
  if (access(sleeper, X_OK) != 0) GTEST_SKIP() << "no " << sleeper;
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  // Same pid, same start time; the view's descriptor is close-on-exec.
  const pid_t publisher = ForkPublisher([&] {
    AwaitByte(go[0]);
    execl(sleeper, "sleep", "600", static_cast<char*>(nullptr));
    _exit(1);
  });
  ASSERT_GT(publisher, 0);
  ovrel::COnlineSettingsView follower;
  std::string why;
  ASSERT_TRUE(follower.Open(&why)) << why;
  EXPECT_EQ(FreshReaderSeesAlive(&why), 1) << why;
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_TRUE(Eventually([&] {
    return ReadFile("/proc/" + std::to_string(publisher) + "/comm") == "sleep\n";
  })) << "the publisher did not exec";

  EXPECT_EQ(follower.WaitForChange(6, 20000, &why), EOnlineFollowResult::kPublisherGone) << why;
  EXPECT_EQ(FreshReaderSeesAlive(&why), 0) << why;
  std::unique_ptr<CSettingsPublisher> successor =
      CSettingsPublisher::Start(NumberedTable(7, false), &why);
  EXPECT_NE(successor, nullptr) << why;
  ovrel::COnlineSettingsView fresh;
  COnlineLiveCopy live{};
  ASSERT_TRUE(fresh.Open(&why) && fresh.Read(&live, &why)) << why;
  EXPECT_TRUE(live.m_bPublisherAlive);
  EXPECT_EQ(live.m_nPublisherPid, getpid());
  EXPECT_EQ(live.m_nGeneration, 7);

  ASSERT_EQ(kill(publisher, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(publisher, &status, 0), publisher);
  for (int fd : {go[0], go[1]}) close(fd);
}

// A child of another user (65534) that holds flock(operation) on the view
// until the test ends it; -1 when it could not take the lock.
pid_t ForkViewLockHolder(int operation) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    char answer = 'n';
    if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
        setresuid(kNobody, kNobody, kNobody) == 0) {
      const int fd = open(detail::SettingsViewFile().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && flock(fd, operation | LOCK_NB) == 0) answer = 'y';
    }
    if (write(ready[1], &answer, 1) != 1 || answer != 'y') _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 'n';
  const bool holding = child > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
  close(ready[0]);
  if (!holding && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return holding ? child : -1;
}

// The view is readable by every user, who may flock it: a lock of theirs
// on a stopped or killed publisher's view changes nothing. The successor
// publishes, the predecessor's follower sees it gone, and a reader that
// opens the view again (as the tool's watch does) follows the successor.
TEST_F(PublisherLivenessTest, AnotherUsersLockOnTheViewBlocksNoSuccessor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  struct Case {
    const char* label;
    bool killed;    // else the publisher stops publishing and runs on
    int operation;  // the other user's lock
  };
  const Case cases[] = {
      {"stopped, shared lock", false, LOCK_SH},
      {"stopped, exclusive lock", false, LOCK_EX},
      {"killed, shared lock", true, LOCK_SH},
      {"killed, exclusive lock", true, LOCK_EX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTmpfsRunDir run;
    int stop[2];
    int stopped[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(stopped, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t publisher = fork();
    ASSERT_GE(publisher, 0);
    if (publisher == 0) {
      std::unique_ptr<CSettingsPublisher> own =
          CSettingsPublisher::Start(NumberedTable(5, false), nullptr);
      if (own == nullptr) _exit(1);
      own->Publish(NumberedTable(6, true));
      if (write(stopped[1], "p", 1) != 1) _exit(1);
      AwaitByte(stop[0]);
      own.reset();
      if (write(stopped[1], "s", 1) != 1) _exit(1);
      for (;;) pause();
    }
    AwaitByte(stopped[0]);
    ovrel::COnlineSettingsView follower;
    std::string why;
    ASSERT_TRUE(follower.Open(&why)) << why;
    if (c.killed) {
      ASSERT_EQ(kill(publisher, SIGKILL), 0);
      ASSERT_EQ(waitpid(publisher, nullptr, 0), publisher);
    } else {
      ASSERT_EQ(write(stop[1], "x", 1), 1);
      AwaitByte(stopped[0]);
    }
    const pid_t holder = ForkViewLockHolder(c.operation);
    ASSERT_GT(holder, 0) << "the other user could not lock the view";

    std::unique_ptr<CSettingsPublisher> successor =
        CSettingsPublisher::Start(NumberedTable(7, false), &why);
    EXPECT_NE(successor, nullptr) << why;
    EXPECT_EQ(follower.WaitForChange(6, 20000, &why), EOnlineFollowResult::kPublisherGone) << why;
    if (successor != nullptr) {
      ovrel::COnlineSettingsView fresh;
      COnlineLiveCopy live{};
      ASSERT_TRUE(fresh.Open(&why) && fresh.Read(&live, &why)) << why;
      EXPECT_TRUE(live.m_bPublisherAlive);
      EXPECT_EQ(live.m_nPublisherPid, getpid());
      EXPECT_EQ(live.m_nGeneration, 7);
      successor->Publish(NumberedTable(8, true));
      EXPECT_EQ(fresh.WaitForRevision(7, 20000, nullptr, &why), EOnlineFollowResult::kUpdated)
          << why;
    }
    successor.reset();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    if (!c.killed) {
      kill(publisher, SIGKILL);
      waitpid(publisher, nullptr, 0);
    }
    for (int fd : {stop[0], stop[1], stopped[0], stopped[1]}) close(fd);
    detail::SetRunDirForTesting(m_runDir.path());
  }
}

// Holds the caller's rename of its new view over the old one until a byte
// arrives on releaseFd: the process that got the old view's lock keeps it
// while the others try.
class HeldRenameLayer : public SystemCallLayer {
 public:
  explicit HeldRenameLayer(int releaseFd) : m_nReleaseFd(releaseFd) {}
  int RenameAt2(int fromDirFd, const char* from, int toDirFd, const char* to,
                unsigned flags) override {
    AwaitByte(m_nReleaseFd);
    return SystemCallLayer::RenameAt2(fromDirFd, from, toDirFd, to, flags);
  }

 private:
  const int m_nReleaseFd;
};

TEST_F(PublisherLivenessTest, SuccessorsOfAGonePublisherLetOneTakeOverAndTellTheOthersSo) {
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  const pid_t dead = ForkPublisher([&] { AwaitByte(stop[0]); });
  ASSERT_GT(dead, 0);
  ASSERT_EQ(kill(dead, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(dead, &status, 0), dead);

  constexpr int kSuccessors = 6;
  int go[2];
  int release[2];
  int answers[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(answers, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  std::fflush(nullptr);
  for (int i = 0; i < kSuccessors; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HeldRenameLayer layer(release[0]);
      AwaitByte(go[0]);
      std::string why;
      std::unique_ptr<CSettingsPublisher> publisher =
          CSettingsPublisher::Start(NumberedTable(10 + i, false), &why);
      // One write of less than PIPE_BUF: answers never interleave.
      const std::string answer = (publisher != nullptr ? "won " : "lost ") + why + "\n";
      _exit(write(answers[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())
                ? 0
                : 1);
    }
    children.push_back(child);
  }
  close(answers[1]);
  // Every successor starts at once; the winner's rename waits until every
  // other one answered.
  ASSERT_EQ(write(go[1], std::string(kSuccessors, 'x').data(), kSuccessors), kSuccessors);
  std::string text;
  const auto lines = [&] { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
  while (lines() < kSuccessors) {
    if (lines() == kSuccessors - 1) {
      ASSERT_EQ(write(release[1], "x", 1), 1);
    }
    pollfd readable{answers[0], POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 20000), 1) << "answers so far: " << text;
    char buffer[512];
    const ssize_t got = read(answers[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0) << "answers so far: " << text;
    text.append(buffer, static_cast<size_t>(got));
  }
  for (pid_t child : children) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int winners = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.rfind("won ", 0) == 0) {
      ++winners;
      continue;
    }
    EXPECT_THAT(line, HasSubstr("another process is taking over"));
    EXPECT_THAT(line, Not(HasSubstr(std::to_string(dead))));
  }
  EXPECT_EQ(winners, 1) << text;
  for (int fd : {stop[0], stop[1], go[0], go[1], release[0], release[1], answers[0]}) close(fd);
}

}  // namespace
}  // namespace ovrel::test
