// The runtime registers: their initial values, and that each setter changes
// its own register, and only that one, to exactly the value given.
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace {

// Every text register, read through its own getter.
struct TextRegister {
  const char* name;
  void (CConfigPrivate::*set)(const std::string&);
  std::function<std::string(CConfigPrivate&)> get;
};

std::string SelfGuardVersion(CConfigPrivate& store) {
  std::string version, config1, config2;
  store.GetSelfGuardInfo(version, config1, config2);
  return version;
}

std::string RtapConfigMd5(CConfigPrivate& store) {
  std::string md5 = "stale";
  EXPECT_TRUE(store.GetRtapConfigMd5(md5));
  return md5;
}

std::string RtapRuleConfigMd5(CConfigPrivate& store) {
  std::string md5 = "stale";
  EXPECT_TRUE(store.GetRtapRuleConfigMd5(md5));
  return md5;
}

const TextRegister kTextRegisters[] = {
    {"python loader version", &CConfigPrivate::SetPythonLoaderVersion,
     &CConfigPrivate::GetPythonLoaderVersion},
    {"rtap agent name", &CConfigPrivate::SetRtapAgentName,
     &CConfigPrivate::GetRtapAgentName},
    {"rtap config md5", &CConfigPrivate::SetRtapConfigMd5, RtapConfigMd5},
    {"rtap rule config md5", &CConfigPrivate::SetRtapRuleConfigMd5, RtapRuleConfigMd5},
    {"self-guard version", &CConfigPrivate::SetSelfGuardVersion, SelfGuardVersion},
};

class RegistersTest : public ::testing::Test {
 protected:
  ovrel_test::InstallTree tree;
  CConfigPrivate store;
};

TEST_F(RegistersTest, FreshStoreHoldsTheInitialValues) {
  EXPECT_TRUE(store.SelfGuardDriverMode());
  EXPECT_FALSE(store.SelfGuardDriverIsEnable());
  EXPECT_EQ(store.GetCurrentTcpSessionPort(), 0);
  for (const TextRegister& reg : kTextRegisters) {
    EXPECT_EQ(reg.get(store), "") << reg.name;
  }
  std::string version = "stale", config1 = "stale", config2 = "stale";
  store.GetSelfGuardInfo(version, config1, config2);
  EXPECT_EQ(version + "|" + config1 + "|" + config2, "||");
}

TEST_F(RegistersTest, EachTextSetterChangesOnlyItsRegisterLastWriteWins) {
  const std::string binary("a\0\xFF\n", 4);
  for (const TextRegister& reg : kTextRegisters) {
    SCOPED_TRACE(reg.name);
    for (const std::string& value : {std::string("first"), std::string("second"), binary}) {
      (store.*reg.set)(value);
      EXPECT_EQ(reg.get(store), value);
    }
    (store.*reg.set)("");
    EXPECT_EQ(reg.get(store), "");
    (store.*reg.set)("kept");
    for (const TextRegister& other : kTextRegisters) {
      if (&other == &reg) continue;
      EXPECT_EQ(other.get(store), "") << other.name;
    }
    (store.*reg.set)("");
  }
}

TEST_F(RegistersTest, SelfGuardInfoReadsVersionAndBothConfigTexts) {
  store.SetSelfGuardConfig("A", "B");
  store.SetSelfGuardVersion("V");
  std::string version, config1, config2;
  store.GetSelfGuardInfo(version, config1, config2);
  EXPECT_EQ(version + "|" + config1 + "|" + config2, "V|A|B");

  store.SetSelfGuardConfig("C", "");
  store.GetSelfGuardInfo(version, config1, config2);
  EXPECT_EQ(version + "|" + config1 + "|" + config2, "V|C|");
}

TEST_F(RegistersTest, DriverFlagsAreIndependent) {
  store.SetSelfGuardDriverMode(false);
  EXPECT_FALSE(store.SelfGuardDriverMode());
  EXPECT_FALSE(store.SelfGuardDriverIsEnable());
  store.SetSelfGuardDriverState(true);
  EXPECT_TRUE(store.SelfGuardDriverIsEnable());
  EXPECT_FALSE(store.SelfGuardDriverMode());
  store.SetSelfGuardDriverMode(true);
  EXPECT_TRUE(store.SelfGuardDriverMode());
  EXPECT_TRUE(store.SelfGuardDriverIsEnable());
}

TEST_F(RegistersTest, PortIsStoredUnchecked) {
  for (const int port : {443, -1, 70000, INT_MIN, INT_MAX, 0}) {
    store.SetCurrentTcpSessionPort(port);
    EXPECT_EQ(store.GetCurrentTcpSessionPort(), port);
  }
}

}  // namespace
