// SPDX-License-Identifier: Apache-2.0
// GetMachineName against a stand-in gethostname: the buffer it is given, a
// name that fills it, and a failing call. This test binary defines
// gethostname itself; with no answer staged it passes the call on.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace {

// What the stand-in answers and what it was given.
struct HostNameCall {
  bool staged = false;
  int result = 0;
  std::string name;  // copied into the buffer, at most len bytes, no zero added
  size_t len = 0;
  bool bufferZero = false;  // every one of the len bytes was zero
};

HostNameCall g_call;

}  // namespace

extern "C" int gethostname(char* name, size_t len) noexcept {
  if (!g_call.staged) {
    using Fn = int (*)(char*, size_t);
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gethostname"))(name, len);
  }
  g_call.len = len;
  g_call.bufferZero = true;
  for (size_t i = 0; i < len; ++i) g_call.bufferZero = g_call.bufferZero && name[i] == 0;
  if (g_call.result == -1) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(name, g_call.name.data(), std::min(len, g_call.name.size()));
  return g_call.result;
}

namespace {

TEST(MachineNameTest, BufferAndFailure) {
  const struct {
    const char* label;
    int result;
    std::string name;
    bool answer;
    std::string out;  // the output starts as "stale"
  } cases[] = {
      {"short name", 0, "host-a", true, "host-a"},
      // 255 bytes and no zero byte from the call: the buffer's 256th byte,
      // zero, ends the name.
      {"name filling the length given", 0, std::string(255, 'h'), true,
       std::string(255, 'h')},
      {"empty name", 0, "", true, ""},
      {"failing call", -1, "", false, "stale"},
  };
  ovrel::test::ScratchTree tree;
  CConfigPrivate store;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    g_call = HostNameCall{true, row.result, row.name, 0, false};
    std::string out = "stale";
    const bool answer = store.GetMachineName(out);
    g_call.staged = false;
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(g_call.len, 255u);
    EXPECT_TRUE(g_call.bufferZero);
  }
}

}  // namespace
