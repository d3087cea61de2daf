// SPDX-License-Identifier: Apache-2.0
// Every read operation of the library on a thread with a 32 KiB stack, as
// hosts give their many worker threads: no frame of the read path may hold
// a large buffer.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "CurrentVersionCache.h"
#include "FaultSupport.h"
#include "KeptSettingsFile.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "config/SysInfoProbe.h"
#include "gtest/gtest.h"
#include "zaq/FileUtil.h"

namespace ovrel::test {
namespace {

// 32768 bytes. RunOnStack hands this to pthread_attr_setstacksize, which refuses a size below
// PTHREAD_STACK_MIN; RunOnStack then returns false without starting a thread.
constexpr size_t kSmallStack = 32 * 1024;

// Runs body on a new thread whose stack is stackSize bytes; false when the
// thread cannot be made. A frame that overflows the stack ends the process
// (the caller runs this in a forked child).
bool RunOnStack(size_t stackSize, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // The result is kept instead of returned at once, so that attr is destroyed on the failing path
  // too.
  const bool sized = pthread_attr_setstacksize(&attr, stackSize) == 0;
  pthread_t thread;
  // Captures nothing, so it converts to the plain function pointer pthread_create takes; body
  // travels through the void* argument instead.
  auto call = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // The const_cast only fits body's address into a void*; call casts it back to const. The thread
  // uses the caller's own object, which stays alive because the join below comes before the
  // return.
  const bool started =
      sized && pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attr);
  // thread is set only if pthread_create succeeded, hence the check before the join. Once joined,
  // the caller may read what body wrote without a lock.
  return started && pthread_join(thread, nullptr) == 0;
}

TEST(SmallStackTest, EveryReadRunsOnAThirtyTwoKiBStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's red zones and fake stack make every frame several times "
                  "larger; the plain builds check the 32 KiB bound";
#endif
  ScratchTree tree;
  // About six times the small stack, yet below the 1 << 20 (1048576) limit passed to the reads, so
  // a full read reports 200000.
  const std::string payload(200000, 'p');  // more than any one read asks for
  WriteFile(tree.ConfDir() + "/clientver_config", "client_version=ovrel_13_11\n", 0600);
  WriteFile(tree.ConfDir() + "/info_cache.json", "{\"do_execve_symbol\": \"sym\"}", 0600);
  WriteFile(tree.UpdateDir() + "/cur_version.txt", "2.4.1\n", 0600);
  WriteFile(tree.GlobalCfgDir() + "/identify_ip", "10.0.0.9", 0600);
  WriteFile(tree.GlobalCfgDir() + "/ui_ud", SealUuidRecord(kTestUuidKey, "UUID-1##1"), 0600);
  WriteFile(tree.GlobalCfgDir() + "/ui_ud.key", kTestUuidKey, 0600);
  // The payload follows the newline and has none of its own, so the file counts as 2 lines.
  WriteFile(tree.Root() + "/etc/os-release", "PRETTY_NAME=\"Distro 1.0\"\n" + payload, 0644);
  WriteFile(tree.Root() + "/large", payload, 0600);
  const std::string etc = tree.Root() + "/etc/";

  const ForkedRun run = RunForked([&](std::string& report) {
    ScopedLogLevel quiet(1);
    // Lives outside the small stack; the thread fills it by reference.
    std::vector<std::string> answers;
    const bool ran = RunOnStack(kSmallStack, [&] {
      std::string text;
      zaq::CFileUtil::ReadFullFile(tree.Root() + "/large", text, 1 << 20);
      answers.push_back(std::to_string(text.size()));
      for (const auto rule :
           {zaq::CFileUtil::ReadRule::kAgentFile, zaq::CFileUtil::ReadRule::kCallerFile}) {
        // Cleared so that a read that stores nothing shows as 0, not as the previous read's
        // 200000.
        text.clear();
        zaq::CFileUtil::ReadFullFile(tree.Root() + "/large", text, 1 << 20, rule);
        answers.push_back(std::to_string(text.size()));
      }
      std::vector<std::string> lines;
      zaq::CFileUtil::ReadFileLineToList(etc + "os-release", lines, 1 << 20);
      answers.push_back(std::to_string(lines.size()));
      text.clear();
      zaq::CFileUtil::ReadOwnerOnlyFile(tree.Root() + "/large", text, 1 << 20, nullptr);
      answers.push_back(std::to_string(text.size()));
      text.clear();
      const int fd = open((tree.Root() + "/large").c_str(), O_RDONLY | O_CLOEXEC);
      zaq::CFileUtil::ReadSecretFromDescriptor(fd, text, 1 << 20);
      close(fd);
      answers.push_back(std::to_string(text.size()));
      answers.push_back(
          ovrel::detail::ProbeSysInfo(etc + "redhat-release", etc + "os-release", etc + "issue"));
      CConfigPrivate store;
      store.GetClientVersion(text);
      answers.push_back(text);
      store.GetUpdateVersion(text);
      answers.push_back(text);
      answers.push_back(ReadIpFromIpConfig());
      store.GetIdentityIp(text);
      answers.push_back(text);
      // Loaded first, so that the getter answers from the sealed file: the record UUID-1##1 gives
      // UUID-1.
      store.LoadMachineUuidFromFile();
      store.GetMachineUuid(text);
      answers.push_back(text);
      std::vector<std::string> ips;
      // The addresses depend on the machine, so only the call's result is recorded.
      answers.push_back(store.GetLocalIpList(ips, 64) ? "ips" : "no ips");
      answers.push_back(CCurrentVersionCache().GetDoExecveSymbol());
      ovrel::detail::CKeptSettings kept;
      std::string reason;
      // The test writes no online_settings.last, so this read takes the path that fills in reason.
      ovrel::detail::ReadKeptSettingsFile(tree.ConfDir() + "/online_settings.last", &kept, &reason);
      answers.push_back(reason.empty() ? "kept" : "no kept table");
    });
    // Joined on the child's main thread, after RunOnStack has returned.
    for (const std::string& answer : answers) report += answer + "|";
    return ran ? 0 : 1;
  });
  ASSERT_EQ(run.code, 0) << "the reads overflowed a " << kSmallStack
                         << "-byte stack: " << run.report;
  // One field per answer, in the order of the pushes above; a read added there needs its field at
  // the same place here. The version keeps its newline and the distribution name its quotes.
  EXPECT_EQ(run.report,
            "200000|200000|200000|2|200000|200000|\"Distro "
            "1.0\"|ovrel_13_11|2.4.1\n|10.0.0.9|10.0.0.9|UUID-1|"
            "ips|sym|no kept table|");
}

}  // namespace
}  // namespace ovrel::test
