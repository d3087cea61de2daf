// SPDX-License-Identifier: Apache-2.0
// What a follower costs while it waits for a publisher that does not run:
// the README's loop, WaitForPublishedSettings(1000) over and over, for 10 s
// in a child process with a /run of its own, measured with getrusage. Goal:
// under 0.1% of a core (counter "cpu_percent").

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"

namespace {

constexpr double kWaitSeconds = 10.0;

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What the follower finds in the tree's run directory.
enum class Tree {
  kNoView,         // no publisher ever ran
  kDeadPublisher,  // a publisher's view, its process killed
};

// In a child: a /run of its own, the tree as given, then the follower's
// loop for kWaitSeconds. Writes "<cpu seconds> <wall seconds> <returns>"
// to fd.
[[noreturn]] void RunWaitingFollower(Tree tree, int fd) {
  if (!ovrel::bench::EnterPrivateRun()) _exit(1);
  ovrel::test::ScratchTree scratch;
  if (tree == Tree::kDeadPublisher) {
    const pid_t publisher = fork();
    if (publisher == 0) {
      COnlineClientConf conf;
      if (!conf.StartPublishing(nullptr)) _exit(1);
      for (;;) pause();
    }
    // Killed once its view is there.
    COnlineClientConf probe;
    for (int i = 0; i < 5000 && !probe.StartFollowing(nullptr); ++i) usleep(1000);
    for (int i = 0; i < 5000; ++i) {
      if (access(ovrel::GetOnlineSettingsViewPath().c_str(), F_OK) == 0) break;
      usleep(1000);
    }
    kill(publisher, SIGKILL);
    waitpid(publisher, nullptr, 0);
  }
  COnlineClientConf follower;
  if (!follower.StartFollowing(nullptr)) _exit(2);
  // Settled first: the first look and the death's one report.
  for (int i = 0; i < 2; ++i) follower.WaitForPublishedSettings(200, nullptr);
  const double cpuBefore = CpuSeconds();
  const double start = MonotonicSeconds();
  long returns = 0;
  while (MonotonicSeconds() - start < kWaitSeconds) {
    follower.WaitForPublishedSettings(1000, nullptr);
    ++returns;
  }
  const std::string line = std::to_string(CpuSeconds() - cpuBefore) + " " +
                           std::to_string(MonotonicSeconds() - start) + " " +
                           std::to_string(returns);
  _exit(write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3);
}

void FollowerWaitingCpu(benchmark::State& state, Tree tree) {
  const ovrel::bench::DiscardLogs logs(3);
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      RunWaitingFollower(tree, fds[1]);
    }
    close(fds[1]);
    char buffer[128] = {};
    const ssize_t got = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    double cpu = 0;
    double wall = 0;
    long returns = 0;
    if (got <= 0 || std::sscanf(buffer, "%lf %lf %ld", &cpu, &wall, &returns) != 3 || wall <= 0) {
      state.SkipWithError("the follower failed (needs root for a private /run)");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["cpu_us_per_s"] = 1e6 * cpu / wall;
    state.counters["returns_per_s"] = static_cast<double>(returns) / wall;
  }
}

}  // namespace

BENCHMARK_CAPTURE(FollowerWaitingCpu, no_publisher, Tree::kNoView)
    ->Name("LiveView/follower_waiting_cpu/no_publisher")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(FollowerWaitingCpu, dead_publisher, Tree::kDeadPublisher)
    ->Name("LiveView/follower_waiting_cpu/dead_publisher")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime();
