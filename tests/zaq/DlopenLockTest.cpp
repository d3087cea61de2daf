// SPDX-License-Identifier: Apache-2.0
// libzaqUtil loads by dlopen into a process whose static TLS block is full:
// this binary links nothing of the library; it loads modules with
// initial-exec thread-local data until no more fit, then a plugin that
// links the shared libzaqUtil, and uses the plugin's locks.

#include <dlfcn.h>

#include <cstddef>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Paths of the filler modules, largest first (set by the build, separated
// by ';').
std::vector<std::string> FillerPaths() {
  std::vector<std::string> paths;
  std::string all = ZAQ_TEST_STATIC_TLS_FILLERS;
  for (std::size_t start = 0; start <= all.size();) {
    const std::size_t end = std::min(all.find(';', start), all.size());
    if (end > start) paths.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

TEST(DlopenLock, APluginLinkingTheLibraryLoadsAfterTheStaticTlsBlockFilledUp) {
  const std::vector<std::string> fillers = FillerPaths();
  ASSERT_GE(fillers.size(), 2u);
  // Largest first, each taking what still fits; the last, of one byte, is
  // the probe that the block is full.
  for (std::size_t i = 0; i + 1 < fillers.size(); ++i) {
    dlopen(fillers[i].c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ASSERT_EQ(dlopen(fillers.back().c_str(), RTLD_NOW | RTLD_LOCAL), nullptr)
      << "the static TLS block still has room; the test would prove nothing";

  void* plugin = dlopen(ZAQ_TEST_LOCK_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  using UseLocks = long (*)();
  auto useLocks = reinterpret_cast<UseLocks>(dlsym(plugin, "ZaqTestPluginUseLocks"));
  ASSERT_NE(useLocks, nullptr) << dlerror();
  EXPECT_EQ(useLocks(), 0) << "a lock of the plugin let a reader in beside a writer";
}

}  // namespace
