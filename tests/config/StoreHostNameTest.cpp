// SPDX-License-Identifier: Apache-2.0
// GetMachineName against a stand-in gethostname, answered through the call
// table: the buffer it is given, a name that fills it, and a failing call.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace {

// Answers gethostname with result and name (copied into the buffer, at most
// the length given, no zero byte added) and notes what it was given.
class HostNameLayer : public ovrel::test::SystemCallLayer {
 public:
  HostNameLayer(int result, std::string name) : m_result(result), m_name(std::move(name)) {}

  int GetHostName(char* name, size_t len) override {
    length = len;
    bufferZero = std::all_of(name, name + len, [](char c) { return c == 0; });
    if (m_result == -1) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(name, m_name.data(), std::min(len, m_name.size()));
    return m_result;
  }

  size_t length = 0;
  bool bufferZero = false;  // every one of the length bytes was zero

 private:
  const int m_result;
  const std::string m_name;
};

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
      {"name filling the length given", 0, std::string(255, 'h'), true, std::string(255, 'h')},
      {"empty name", 0, "", true, ""},
      {"failing call", -1, "", false, "stale"},
  };
  ovrel::test::ScratchTree tree;
  CConfigPrivate store;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    HostNameLayer layer(row.result, row.name);
    std::string out = "stale";
    EXPECT_EQ(store.GetMachineName(out), row.answer);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(layer.length, 255u);
    EXPECT_TRUE(layer.bufferZero);
  }
}

}  // namespace
