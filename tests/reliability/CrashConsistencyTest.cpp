// SPDX-License-Identifier: Apache-2.0
// A process killed with SIGKILL while it rewrites the identity-IP file and
// the JSON cache leaves each file holding one complete value, and the
// temporary files of killed writers do not pile up.
//
// The suite kills 40 writers; OVREL_SOAK_KILLS sets another number (the soak
// run of scripts/soak), and the run ends with one line of figures: kills,
// torn files, temporary files left.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CurrentVersionCache.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

const long kDefaultKills = 40;

long KillCount() {
  const char* text = std::getenv("OVREL_SOAK_KILLS");
  if (text == nullptr || *text == '\0') return kDefaultKills;
  char* end = nullptr;
  const long kills = std::strtol(text, &end, 10);
  return *end == '\0' && kills > 0 ? kills : kDefaultKills;
}
// Values written by the child of run r start at r * kValuesPerRun.
const long kValuesPerRun = 1000000;

// Value number n; lengths vary from a few bytes to several pages, so that
// a torn or truncated file can never pass for a complete value.
std::string ValueText(const char* kind, long n) {
  // An identity IP is at most 256 bytes; the symbol's values span more.
  static const size_t kIpPadding[] = {0, 17, 120, 230};
  static const size_t kSymbolPadding[] = {0, 17, 900, 7000};
  const size_t* const kPadding = std::string(kind) == "ip" ? kIpPadding : kSymbolPadding;
  return std::string(kind) + "-" + std::to_string(n) + ":" +
         std::string(kPadding[n % 4], static_cast<char>('a' + n % 26)) + ";";
}

// The number of the complete value text holds, or -1.
long ValueNumber(const char* kind, const std::string& text) {
  const std::string prefix = std::string(kind) + "-";
  if (text.compare(0, prefix.size(), prefix) != 0) return -1;
  const long n = std::strtol(text.c_str() + prefix.size(), nullptr, 10);
  return n >= 0 && ValueText(kind, n) == text ? n : -1;
}

// Rewrites both files from value first on, forever; writes one byte to
// readyFd once both files hold a value of this process.
[[noreturn]] void RewriteForever(long first, int readyFd) {
  CCurrentVersionCache cache;
  for (long n = first;; ++n) {
    if (!WriteIpToIpConfig(ValueText("ip", n)) ||
        cache.CacheDoExecveSymbol(ValueText("symbol", n)) != 1) {
      _exit(3);
    }
    if (n == first && write(readyFd, "r", 1) != 1) _exit(4);
  }
}

// Entries of dir other than name: what killed writers left behind.
std::vector<std::string> Leftovers(const std::string& dir, const std::string& name) {
  std::vector<std::string> rest;
  for (const std::string& entry : ListDir(dir)) {
    if (entry != name) rest.push_back(entry);
  }
  return rest;
}

class CrashConsistencyTest : public ::testing::Test {
 protected:
  // The numbers of the values the two files hold now; -1 for a torn file.
  long IpNumber() const { return ValueNumber("ip", ReadIpFromIpConfig()); }
  long SymbolNumber() {
    if (m_reader.ReadCache() != 1) return -1;
    return ValueNumber("symbol", m_reader.GetDoExecveSymbol());
  }

  LogCapture m_log;
  ScratchTree m_tree;
  CCurrentVersionCache m_reader;
};

TEST_F(CrashConsistencyTest, KilledWriterLeavesOneCompleteValue) {
  ASSERT_TRUE(WriteIpToIpConfig(ValueText("ip", 0)));
  ASSERT_EQ(m_reader.CacheDoExecveSymbol(ValueText("symbol", 0)), 1);

  const long kills = KillCount();
  long tornFiles = 0;
  size_t mostLeftovers = 0;
  for (long run = 1; run <= kills; ++run) {
    SCOPED_TRACE("kill " + std::to_string(run));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      RewriteForever(run * kValuesPerRun, ready[1]);
    }
    close(ready[1]);
    pollfd readyPoll{ready[0], POLLIN, 0};
    const bool started = poll(&readyPoll, 1, 10000) == 1;
    close(ready[0]);
    // Kill moments spread over the first few milliseconds of rewriting,
    // with and without a pause, so that they land in every step of a write.
    std::this_thread::sleep_for(std::chrono::microseconds((run * 577) % 4000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "the writer failed before its first value (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own, status " << status;

    // The killed writer had completed a value, so the files hold one of its
    // values: complete, and newer than any of the earlier runs.
    const bool ipWhole = IpNumber() >= run * kValuesPerRun;
    const bool symbolWhole = SymbolNumber() >= run * kValuesPerRun;
    tornFiles += !ipWhole + !symbolWhole;
    EXPECT_TRUE(ipWhole) << "identify_ip: " << ReadIpFromIpConfig().substr(0, 80);
    EXPECT_TRUE(symbolWhole) << "info_cache.json: "
                             << ReadFile(m_tree.ConfDir() + "/info_cache.json").substr(0, 80);
    // Each writer clears what dead writers left on its first write, so at
    // most the killed writer's own temporary file remains.
    const size_t leftovers = std::max(Leftovers(m_tree.GlobalCfgDir(), "identify_ip").size(),
                                      Leftovers(m_tree.ConfDir(), "info_cache.json").size());
    mostLeftovers = std::max(mostLeftovers, leftovers);
    EXPECT_LE(leftovers, 1u);
    if (HasFailure() && kills > kDefaultKills) break;
  }

  ASSERT_TRUE(WriteIpToIpConfig(ValueText("ip", 7)));
  ASSERT_EQ(m_reader.CacheDoExecveSymbol(ValueText("symbol", 7)), 1);
  EXPECT_EQ(Leftovers(m_tree.GlobalCfgDir(), "identify_ip"), std::vector<std::string>());
  EXPECT_EQ(Leftovers(m_tree.ConfDir(), "info_cache.json"), std::vector<std::string>());
  EXPECT_EQ(IpNumber(), 7);
  EXPECT_EQ(SymbolNumber(), 7);
  const size_t leftAtEnd = Leftovers(m_tree.GlobalCfgDir(), "identify_ip").size() +
                           Leftovers(m_tree.ConfDir(), "info_cache.json").size();
  std::printf(
      "kills: %ld, torn files: %ld, temporary files left: at most %zu per directory "
      "after a kill, %zu after the final write\n",
      kills, tornFiles, mostLeftovers, leftAtEnd);
}

}  // namespace
}  // namespace ovrel::test
