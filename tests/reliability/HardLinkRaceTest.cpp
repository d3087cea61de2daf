// SPDX-License-Identifier: Apache-2.0
// The race of a second name: in a directory that every user can write, one
// thread links a file of root in at the name of an agent file and removes
// the name again, over and over, so that a reader which counted the links
// right after opening would count one; another thread reads the name under
// the agent-file rule. No read may answer the linked file's content: a
// count taken after the open alone lets thousands through, and a single
// look at the name after the read still a few dozen (the name of a file
// being removed outlives its link for a moment).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "gtest/gtest.h"
#include "zaq/FileUtil.h"

namespace ovrel::test {
namespace {

constexpr int kReads = 300000;
constexpr size_t kLimit = 4096;

TEST(HardLinkRace, NoAgentFileReadAnswersAFileLinkedInAndOutOfItsDirectory) {
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  // A file only root reads, outside the shared directory.
  const std::string foreign = top.Join("private/secret");
  WriteFile(foreign, "foreign", 0600);
  ASSERT_EQ(chmod(top.Join("private").c_str(), 0700), 0);
  const std::string shared = top.Join("shared");
  MakeDirs(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string name = shared + "/conf";
  const std::string agentAside = shared + "/conf.agent";
  WriteFile(agentAside, "agent", 0644);

  ScopedLogLevel quiet(1);  // the refusals would log a line each
  std::atomic<bool> stop{false};
  // The agent's own file comes and goes as well, and now and then stays in
  // place for a moment, so that reads succeed too (a file whose links
  // changed a moment ago is read only once that moment has passed).
  std::thread tamperer([&] {
    for (int round = 1; !stop.load(std::memory_order_relaxed); ++round) {
      rename(agentAside.c_str(), name.c_str());
      if (round % 2000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      rename(name.c_str(), agentAside.c_str());
      link(foreign.c_str(), name.c_str());
      unlink(name.c_str());
    }
  });
  int agentReads = 0;
  int foreignReads = 0;
  for (int i = 0; i < kReads; ++i) {
    std::string content;
    if (!zaq::CFileUtil::ReadFullFile(name, content, kLimit,
                                      zaq::CFileUtil::ReadRule::kAgentFile)) {
      continue;
    }
    if (content == "agent") {
      ++agentReads;
    } else {
      ++foreignReads;
    }
  }
  stop = true;
  tamperer.join();
  EXPECT_EQ(foreignReads, 0);
  EXPECT_GT(agentReads, 0);
}

}  // namespace
}  // namespace ovrel::test
