// SPDX-License-Identifier: Apache-2.0
// Publishing adds no system call to an apply while no follower sleeps on
// the view (the publisher wakes only counted sleepers): the same applies
// are counted under strace with and without a publisher.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"

namespace {

constexpr int kApplies = 50;

struct Counted {
  int calls = 0;
  int futexWakes = 0;
};

// The system calls between the probe's two getppid() markers.
Counted CountBetweenMarkers(const std::string& trace) {
  std::ifstream in(trace);
  Counted counted;
  int markers = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("getppid(", 0) == 0) {
      ++markers;
      continue;
    }
    if (markers == 1 && !line.empty() && line[0] != '+' && line[0] != '-') {
      ++counted.calls;
      counted.futexWakes += line.find("FUTEX_WAKE") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_EQ(markers, 2) << "the probe's markers are missing from " << trace;
  return counted;
}

Counted TraceProbe(const char* mode, const std::string& traceFile) {
  ovrel::test::ScopedTmpfsRunDir runDir;
  // LeakSanitizer cannot run under ptrace; the probe's leaks are not the
  // question here.
  const std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 strace -qq -o ") +
                              traceFile + " " + OVREL_APPLY_SYSCALL_PROBE + " " + mode + " " +
                              std::to_string(kApplies) + " " + runDir.path();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return CountBetweenMarkers(traceFile);
}

TEST(ApplySystemCalls, PublishingAddsNoSystemCallWhileNobodyFollows) {
  if (std::system("strace -qq -o /dev/null true") != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  ovrel::test::TempDir dir;
  const Counted plain = TraceProbe("plain", dir.Join("plain.trace"));
  const Counted published = TraceProbe("publish", dir.Join("publish.trace"));
  EXPECT_EQ(published.calls, plain.calls);
  EXPECT_EQ(published.futexWakes, plain.futexWakes);
}

}  // namespace
