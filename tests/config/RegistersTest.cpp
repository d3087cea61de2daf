// SPDX-License-Identifier: Apache-2.0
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
  // A std::function because the table mixes two shapes of getter: member functions that return the
  // text, and the free functions below for getters that write to output parameters. Both are
  // called the same way, as get(store).
  std::function<std::string(CConfigPrivate&)> get;
};

// GetSelfGuardInfo fills three outputs in one call; this keeps the first, so that the version can
// be read like a single register.
std::string SelfGuardVersion(CConfigPrivate& store) {
  std::string version, config1, config2;
  store.GetSelfGuardInfo(version, config1, config2);
  return version;
}

std::string RtapConfigMd5(CConfigPrivate& store) {
  // Starts non-empty so that a getter which returns true without writing its output yields "stale"
  // and fails the caller's comparison.
  std::string md5 = "stale";
  EXPECT_TRUE(store.GetRtapConfigMd5(md5));
  return md5;
}

std::string RtapRuleConfigMd5(CConfigPrivate& store) {
  std::string md5 = "stale";
  EXPECT_TRUE(store.GetRtapRuleConfigMd5(md5));
  return md5;
}

// A row added here is covered by TextSettersStoreExactlyTheLastValue, but not by the isolation
// test, which has its own table and the text built by AllRegisters.
const TextRegister kTextRegisters[] = {
    {"python loader version", &CConfigPrivate::SetPythonLoaderVersion,
     &CConfigPrivate::GetPythonLoaderVersion},
    {"rtap agent name", &CConfigPrivate::SetRtapAgentName, &CConfigPrivate::GetRtapAgentName},
    {"rtap config md5", &CConfigPrivate::SetRtapConfigMd5, RtapConfigMd5},
    {"rtap rule config md5", &CConfigPrivate::SetRtapRuleConfigMd5, RtapRuleConfigMd5},
    {"self-guard version", &CConfigPrivate::SetSelfGuardVersion, SelfGuardVersion},
};

// GoogleTest builds a new fixture for each test, so no register value carries over between them.
// Member order matters: tree is constructed before store and destroyed after it.
class RegistersTest : public ::testing::Test {
 protected:
  ovrel::test::ScratchTree tree;
  CConfigPrivate store;
};

TEST_F(RegistersTest, TextSettersStoreExactlyTheLastValue) {
  // The explicit length keeps all four bytes; without it the string would end at the zero byte and
  // hold only "a".
  const std::string binary("a\0\xFF\n", 4);
  for (const TextRegister& reg : kTextRegisters) {
    SCOPED_TRACE(reg.name);
    // All values go into the same store, and each differs from the one before, so a setter that
    // kept the old text would fail. The empty string comes last to show that it replaces earlier
    // text instead of being ignored.
    for (const std::string& value :
         {std::string("first"), std::string("second"), binary, std::string()}) {
      (store.*reg.set)(value);
      EXPECT_EQ(reg.get(store), value);
    }
  }
}

// Every register of the store, read through the getters as one text; the
// outputs start with text, which the getters must replace.
std::string AllRegisters(CConfigPrivate& store) {
  std::string version = "stale", config1 = "stale", config2 = "stale";
  store.GetSelfGuardInfo(version, config1, config2);
  const std::string md5 = RtapConfigMd5(store);
  const std::string ruleMd5 = RtapRuleConfigMd5(store);
  // std::to_string turns the flags into 1 or 0, the form the expected texts use.
  return "mode=" + std::to_string(store.SelfGuardDriverMode()) +
         " state=" + std::to_string(store.SelfGuardDriverIsEnable()) +
         " port=" + std::to_string(store.GetCurrentTcpSessionPort()) + " version=" + version +
         " config1=" + config1 + " config2=" + config2 + " md5=" + md5 + " rule=" + ruleMd5 +
         " agent=" + store.GetRtapAgentName() + " loader=" + store.GetPythonLoaderVersion();
}

TEST(RegistersIsolationTest, EachSetterChangesOnlyItsRegister) {
  // Each row spells out the whole state, so a setter that also touched another register would
  // change the text. The values differ from the initial ones: mode starts at 1 and is set to
  // false, state starts at 0 and is set to true.
  const struct {
    const char* label;
    std::function<void(CConfigPrivate&)> set;
    const char* expected;
  } cases[] = {
      {"fresh store: the initial values", [](CConfigPrivate&) {},
       "mode=1 state=0 port=0 version= config1= config2= md5= rule= agent= loader="},
      {"driver mode", [](CConfigPrivate& s) { s.SetSelfGuardDriverMode(false); },
       "mode=0 state=0 port=0 version= config1= config2= md5= rule= agent= loader="},
      {"driver state", [](CConfigPrivate& s) { s.SetSelfGuardDriverState(true); },
       "mode=1 state=1 port=0 version= config1= config2= md5= rule= agent= loader="},
      {"port", [](CConfigPrivate& s) { s.SetCurrentTcpSessionPort(8443); },
       "mode=1 state=0 port=8443 version= config1= config2= md5= rule= agent= loader="},
      {"self-guard version", [](CConfigPrivate& s) { s.SetSelfGuardVersion("V"); },
       "mode=1 state=0 port=0 version=V config1= config2= md5= rule= agent= loader="},
      {"self-guard config", [](CConfigPrivate& s) { s.SetSelfGuardConfig("A", "B"); },
       "mode=1 state=0 port=0 version= config1=A config2=B md5= rule= agent= loader="},
      {"rtap config md5", [](CConfigPrivate& s) { s.SetRtapConfigMd5("M"); },
       "mode=1 state=0 port=0 version= config1= config2= md5=M rule= agent= loader="},
      {"rtap rule config md5", [](CConfigPrivate& s) { s.SetRtapRuleConfigMd5("R"); },
       "mode=1 state=0 port=0 version= config1= config2= md5= rule=R agent= loader="},
      {"rtap agent name", [](CConfigPrivate& s) { s.SetRtapAgentName("N"); },
       "mode=1 state=0 port=0 version= config1= config2= md5= rule= agent=N loader="},
      {"python loader version", [](CConfigPrivate& s) { s.SetPythonLoaderVersion("L"); },
       "mode=1 state=0 port=0 version= config1= config2= md5= rule= agent= loader=L"},
  };
  ovrel::test::ScratchTree tree;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    // A new store for each row, or the changes of earlier rows would show up in later ones.
    CConfigPrivate store;
    row.set(store);
    EXPECT_EQ(AllRegisters(store), row.expected);
  }
}

TEST_F(RegistersTest, SelfGuardInfoReadsVersionAndBothConfigTexts) {
  store.SetSelfGuardConfig("A", "B");
  store.SetSelfGuardVersion("V");
  std::string version, config1, config2;
  store.GetSelfGuardInfo(version, config1, config2);
  EXPECT_EQ(version + "|" + config1 + "|" + config2, "V|A|B");

  // The outputs still hold V, A and B from the first read, so an empty second text that was not
  // written out would give "V|C|B". The version is not set again and must stay V.
  store.SetSelfGuardConfig("C", "");
  store.GetSelfGuardInfo(version, config1, config2);
  EXPECT_EQ(version + "|" + config1 + "|" + config2, "V|C|");
}

TEST_F(RegistersTest, DriverFlagsAreIndependent) {
  // From the initial mode on and state off, the steps reach off/off, off/on and on/on, reading
  // both flags after each write.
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
  // Values outside the 16-bit port range must come back whole: cut to 16 bits, 70000 would read as
  // 4464 and -1 as 65535. The final 0 must replace INT_MAX.
  for (const int port : {443, -1, 70000, INT_MIN, INT_MAX, 0}) {
    store.SetCurrentTcpSessionPort(port);
    EXPECT_EQ(store.GetCurrentTcpSessionPort(), port);
  }
}

}  // namespace
