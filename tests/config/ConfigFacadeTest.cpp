// SPDX-License-Identifier: Apache-2.0
#include "Config.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CurrentVersionCache.h"
#include "FacadeTestSupport.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "config/StoreForward.h"
#include "gtest/gtest.h"
#include "zaq/ToolUtil.h"

namespace {

using ovrel::test::LogCapture;
using ovrel::test::ReadFile;
using ovrel::test::ScratchTree;
using ovrel::test::WriteFile;

// Each test runs in its own install tree with no version cache registered,
// so that its first facade creates a cache that reads this tree. The cache
// it creates is deleted and the registrations are put back afterwards.
class FacadeTest : public ::testing::Test {
 protected:
  // The initialiser list saves both registrations before the body clears one of them; saved any
  // later, the earlier cache pointer would be lost.
  FacadeTest()
      : m_pConfigBefore(CSingleton<CConfig>::m_pInstance),
        m_pCacheBefore(CSingleton<CCurrentVersionCache>::m_pInstance) {
    // Only the cache slot is cleared. While it is null, the first CConfig of the test has to
    // create a cache, and it creates one from this test's tree.
    CSingleton<CCurrentVersionCache>::m_pInstance = nullptr;
  }
  ~FacadeTest() override {
    // This must come before the saved pointer is put back, or the earlier cache would be deleted
    // instead of the test's own. A test that built no facade leaves null here, and deleting null
    // does nothing.
    delete CSingleton<CCurrentVersionCache>::GetInstance();
    CSingleton<CCurrentVersionCache>::m_pInstance = m_pCacheBefore;
    CSingleton<CConfig>::m_pInstance = m_pConfigBefore;
  }

  // The tree is a member, so its directories still exist while the destructor body above deletes
  // the cache.
  ScratchTree m_tree;
  CConfig* const m_pConfigBefore;
  CCurrentVersionCache* const m_pCacheBefore;
};

// Compiles only when the facade's operation and the store's have one
// signature: the same result and the same parameters, passed the same way.
template <typename R, typename... Params>
constexpr bool SameSignature(R (CConfig::*)(Params...), R (CConfigPrivate::*)(Params...)) {
  // The check lies in the deduction, not in the result: R and Params must come out the same from
  // both pointers, or the call does not compile. A const std::string& on one side and a
  // std::string on the other conflict, and a const member function does not match at all.
  return true;
}

// One token names both members, so an operation can only be compared with its namesake in the
// store.
#define OVREL_EXPECT_FORWARDED_AS_IS(operation) \
  static_assert(SameSignature(&CConfig::operation, &CConfigPrivate::operation), #operation)

// The 32 operations, each with the store member it forwards to. The identity
// IP is taken by value on both sides.
OVREL_EXPECT_FORWARDED_AS_IS(SetSelfGuardDriverMode);
OVREL_EXPECT_FORWARDED_AS_IS(SelfGuardDriverMode);
OVREL_EXPECT_FORWARDED_AS_IS(SetSelfGuardDriverState);
OVREL_EXPECT_FORWARDED_AS_IS(SelfGuardDriverIsEnable);
OVREL_EXPECT_FORWARDED_AS_IS(SetSelfGuardConfig);
OVREL_EXPECT_FORWARDED_AS_IS(SetSelfGuardVersion);
OVREL_EXPECT_FORWARDED_AS_IS(GetSelfGuardInfo);
OVREL_EXPECT_FORWARDED_AS_IS(SetRtapRuleConfigMd5);
OVREL_EXPECT_FORWARDED_AS_IS(GetRtapRuleConfigMd5);
OVREL_EXPECT_FORWARDED_AS_IS(SetRtapConfigMd5);
OVREL_EXPECT_FORWARDED_AS_IS(GetRtapConfigMd5);
OVREL_EXPECT_FORWARDED_AS_IS(SetRtapAgentName);
OVREL_EXPECT_FORWARDED_AS_IS(GetRtapAgentName);
OVREL_EXPECT_FORWARDED_AS_IS(SetPythonLoaderVersion);
OVREL_EXPECT_FORWARDED_AS_IS(GetPythonLoaderVersion);
OVREL_EXPECT_FORWARDED_AS_IS(LoadMachineUuidFromFile);
OVREL_EXPECT_FORWARDED_AS_IS(GetMachineUuid);
OVREL_EXPECT_FORWARDED_AS_IS(SetMachineUuid);
OVREL_EXPECT_FORWARDED_AS_IS(GetCurrentTcpSessionPort);
OVREL_EXPECT_FORWARDED_AS_IS(SetCurrentTcpSessionPort);
OVREL_EXPECT_FORWARDED_AS_IS(GetIdentityIp);
OVREL_EXPECT_FORWARDED_AS_IS(SetIdentityIp);
OVREL_EXPECT_FORWARDED_AS_IS(GetLocalIpList);
OVREL_EXPECT_FORWARDED_AS_IS(GetMachineName);
OVREL_EXPECT_FORWARDED_AS_IS(GetSysInfo);
OVREL_EXPECT_FORWARDED_AS_IS(GetMonitorName);
OVREL_EXPECT_FORWARDED_AS_IS(GetUpdateName);
OVREL_EXPECT_FORWARDED_AS_IS(GetUpdateFilePath);
OVREL_EXPECT_FORWARDED_AS_IS(GetUpdateVersion);
OVREL_EXPECT_FORWARDED_AS_IS(GetBuildGitCommit);
OVREL_EXPECT_FORWARDED_AS_IS(GetBuildUnixTime);
OVREL_EXPECT_FORWARDED_AS_IS(GetClientVersion);
// The macro would also accept both sides changing together to const std::string&. Spelling out the
// types here pins the result to bool and the parameter to a plain std::string.
static_assert(SameSignature<bool, std::string>(&CConfig::SetIdentityIp,
                                               &CConfigPrivate::SetIdentityIp),
              "SetIdentityIp takes its text by value");

// Counts whole lines only: a line that merely contains the text does not count.
long CountLines(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

TEST_F(FacadeTest, RegistersItselfAndTakesOneCacheReferenceEach) {
  // The capture has to exist before the first facade, because the line counted below is logged
  // while that facade builds the cache.
  LogCapture log;
  // The fixture does not reset the count, so the test compares differences: starting from 3, two
  // facades must bring it to 5.
  const int refBefore = CSingleton<CCurrentVersionCache>::m_nRef;

  auto first = std::make_unique<CConfig>();
  EXPECT_EQ(CSingleton<CConfig>::GetInstance(), first.get());
  CCurrentVersionCache* const cache = CSingleton<CCurrentVersionCache>::GetInstance();
  ASSERT_NE(cache, nullptr);

  // A second facade takes over the CConfig slot while the first is still alive, but it shares the
  // existing cache and adds one reference.
  auto second = std::make_unique<CConfig>();
  EXPECT_EQ(CSingleton<CConfig>::GetInstance(), second.get());
  EXPECT_EQ(CSingleton<CCurrentVersionCache>::GetInstance(), cache);
  EXPECT_EQ(CSingleton<CCurrentVersionCache>::m_nRef, refBefore + 2);
  // The cache was built, and read its file, once.
  EXPECT_EQ(CountLines(log.Lines(), "4|there is no cache"), 1);

  // Destroying the facades in the order they were built covers both cases: one that no longer
  // holds the slot and one that still does. Clearing the slot unconditionally would fail the next
  // check.
  first.reset();  // an older facade leaves the newer one registered
  EXPECT_EQ(CSingleton<CConfig>::GetInstance(), second.get());
  second.reset();  // the registered one withdraws its registration
  EXPECT_EQ(CSingleton<CConfig>::GetInstance(), nullptr);

  // The cache outlives every facade and stays usable.
  EXPECT_EQ(CSingleton<CCurrentVersionCache>::GetInstance(), cache);
  // 1 is the answer for a symbol that was saved, here with no facade left.
  EXPECT_EQ(cache->CacheDoExecveSymbol("after"), 1);
  // Destroying a facade does not give its reference back, so the count tells how many were taken
  // and not how many facades are alive.
  EXPECT_EQ(CSingleton<CCurrentVersionCache>::m_nRef, refBefore + 2);
}

TEST_F(FacadeTest, FirstFacadeLoadsTheCacheOfItsApplicationDirectory) {
  // The file must be in place before the facade is built, since the cache is loaded during that
  // construction.
  WriteFile(m_tree.ConfDir() + "/info_cache.json", "{\"do_execve_symbol\": \"loaded\"}");
  CConfig config;
  CCurrentVersionCache* const cache = CSingleton<CCurrentVersionCache>::GetInstance();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->GetDoExecveSymbol(), "loaded");
}

TEST_F(FacadeTest, ForwardsTheClientVersionFile) {
  WriteFile(m_tree.ConfDir() + "/clientver_config",
            "client_version=ovrel_13_11\n"
            "build_unix_time=1700000000\n"
            "build_git_commit=4f2a9c1\n");
  CConfig config;
  // The outputs start with a wrong text, so a getter that answers true without writing its string
  // is caught.
  std::string version = "stale", unixTime = "stale", commit = "stale";
  EXPECT_TRUE(config.GetClientVersion(version));
  EXPECT_TRUE(config.GetBuildUnixTime(unixTime));
  EXPECT_TRUE(config.GetBuildGitCommit(commit));
  // The line break that ends each line of the file is not part of the value.
  EXPECT_EQ(version, "ovrel_13_11");
  EXPECT_EQ(unixTime, "1700000000");
  EXPECT_EQ(commit, "4f2a9c1");
}

TEST_F(FacadeTest, WithoutClientVersionFileTheVersionIsStillKnown) {
  CConfig config;
  // Without the file the two getters differ: the version answers true with a default text, while
  // the build time answers false and empties the caller's string.
  std::string version, unixTime = "stale";
  EXPECT_TRUE(config.GetClientVersion(version));
  EXPECT_EQ(version, "ovrel_00_00");
  EXPECT_FALSE(config.GetBuildUnixTime(unixTime));
  EXPECT_EQ(unixTime, "");
}

// The system facts have no fixed value; the facade must answer exactly what
// a store built in the same place answers.
TEST_F(FacadeTest, ForwardsTheSystemFacts) {
  CConfig config;
  CConfigPrivate store;

  std::string viaFacade = "stale", viaStore = "stale";
  // Result and text are both compared, so the test also holds on a machine where the fact cannot
  // be obtained: both sides must then fail alike.
  EXPECT_EQ(config.GetSysInfo(viaFacade), store.GetSysInfo(viaStore));
  EXPECT_EQ(viaFacade, viaStore);

  viaFacade = viaStore = "stale";
  EXPECT_EQ(config.GetMachineName(viaFacade), store.GetMachineName(viaStore));
  EXPECT_EQ(viaFacade, viaStore);

  // Both lists start with the same entry, so the facade must match the store in what it does with
  // earlier content as well as in what it finds.
  std::vector<std::string> ipsViaFacade = {"kept"}, ipsViaStore = {"kept"};
  EXPECT_EQ(config.GetLocalIpList(ipsViaFacade, 64), store.GetLocalIpList(ipsViaStore, 64));
  EXPECT_EQ(ipsViaFacade, ipsViaStore);
}

TEST_F(FacadeTest, ForwardsTheUpdateLocations) {
  CConfig config;
  std::string text;
  EXPECT_TRUE(config.GetMonitorName(text));
  EXPECT_EQ(text, "OstrevaneMonitor");
  EXPECT_TRUE(config.GetUpdateName(text));
  EXPECT_EQ(text, "OstrevaneUpdate");
  EXPECT_TRUE(config.GetUpdateFilePath(text));
  // The facade answers with an absolute path, so the expected directory is made absolute too.
  EXPECT_EQ(text, zaq::CToolUtil::GetAbsolutePath(m_tree.UpdateDir()) + "/OstrevaneUpdate");

  text = "caller";
  // Unlike the build time, a missing update version leaves the caller's string as it was.
  EXPECT_FALSE(config.GetUpdateVersion(text));  // no version file
  EXPECT_EQ(text, "caller");
  // The same facade finds a file written after it was built, so the earlier failure is not
  // remembered. The text comes back whole, with its line break.
  WriteFile(m_tree.UpdateDir() + "/cur_version.txt", "5.2.0\n");
  EXPECT_TRUE(config.GetUpdateVersion(text));
  EXPECT_EQ(text, "5.2.0\n");
}

TEST_F(FacadeTest, ForwardsTheRuntimeRegisters) {
  CConfig config;
  // These are the values of a new store. The driver mode starts as true, so the setters below use
  // false for it and true for the driver state to make both changes visible.
  EXPECT_TRUE(config.SelfGuardDriverMode());
  EXPECT_FALSE(config.SelfGuardDriverIsEnable());
  EXPECT_EQ(config.GetCurrentTcpSessionPort(), 0);
  std::string version = "stale", config1 = "stale", config2 = "stale", md5 = "stale";
  config.GetSelfGuardInfo(version, config1, config2);
  EXPECT_EQ(version + config1 + config2, "");
  // The answer is true even though no MD5 was set, so callers must look at the text to tell
  // whether there is one.
  EXPECT_TRUE(config.GetRtapConfigMd5(md5));
  EXPECT_EQ(md5, "");

  config.SetSelfGuardDriverMode(false);
  config.SetSelfGuardDriverState(true);
  config.SetSelfGuardConfig("A", "B");
  config.SetSelfGuardVersion("V");
  // The two MD5 registers get different texts, so a call forwarded to the wrong one shows up.
  config.SetRtapRuleConfigMd5("rule-md5");
  config.SetRtapConfigMd5("conf-md5");
  config.SetRtapAgentName("agent");
  config.SetPythonLoaderVersion("3.11");
  // A negative port is stored and returned unchanged: no range is enforced.
  config.SetCurrentTcpSessionPort(-5);

  EXPECT_FALSE(config.SelfGuardDriverMode());
  EXPECT_TRUE(config.SelfGuardDriverIsEnable());
  config.GetSelfGuardInfo(version, config1, config2);
  EXPECT_EQ(version, "V");
  EXPECT_EQ(config1, "A");
  EXPECT_EQ(config2, "B");
  EXPECT_TRUE(config.GetRtapRuleConfigMd5(md5));
  EXPECT_EQ(md5, "rule-md5");
  EXPECT_TRUE(config.GetRtapConfigMd5(md5));
  EXPECT_EQ(md5, "conf-md5");
  EXPECT_EQ(config.GetRtapAgentName(), "agent");
  EXPECT_EQ(config.GetPythonLoaderVersion(), "3.11");
  EXPECT_EQ(config.GetCurrentTcpSessionPort(), -5);
}

TEST_F(FacadeTest, ForwardsTheMachineIdentity) {
  ovrel::test::WriteMachineUuidFile(m_tree.GlobalCfgDir(), "uuid-from-file");
  CConfig config;
  std::string uuid = "caller";
  EXPECT_FALSE(config.GetMachineUuid(uuid));  // nothing loaded by itself
  EXPECT_EQ(uuid, "caller");

  EXPECT_TRUE(config.LoadMachineUuidFromFile());
  EXPECT_TRUE(config.GetMachineUuid(uuid));
  EXPECT_EQ(uuid, "uuid-from-file");

  // A value that is set replaces the one loaded from the file.
  EXPECT_TRUE(config.SetMachineUuid("uuid-set"));
  EXPECT_TRUE(config.GetMachineUuid(uuid));
  EXPECT_EQ(uuid, "uuid-set");
  // Setting an empty UUID succeeds and amounts to having none: the getter then answers false. The
  // identity IP differs, as it refuses an empty value.
  EXPECT_TRUE(config.SetMachineUuid(""));
  EXPECT_FALSE(config.GetMachineUuid(uuid));
}

TEST_F(FacadeTest, ForwardsTheIdentityIp) {
  const std::string ipFile = m_tree.GlobalCfgDir() + "/identify_ip";
  WriteFile(ipFile, "10.1.2.3");
  CConfig config;
  std::string ip;
  // No load step is needed here, unlike for the machine UUID: the getter itself reads the file.
  EXPECT_TRUE(config.GetIdentityIp(ip));
  EXPECT_EQ(ip, "10.1.2.3");

  std::string value = "10.9.8.7";
  EXPECT_TRUE(config.SetIdentityIp(value));
  EXPECT_EQ(value, "10.9.8.7");  // the facade works on its own copy
  // The new value is already in the file when the setter returns.
  EXPECT_EQ(ReadFile(ipFile), "10.9.8.7");
  EXPECT_TRUE(config.GetIdentityIp(ip));
  EXPECT_EQ(ip, "10.9.8.7");

  // A refused value must not touch the file, which still holds the last accepted address.
  EXPECT_FALSE(config.SetIdentityIp(""));
  EXPECT_EQ(ReadFile(ipFile), "10.9.8.7");
}

// Without a store (a facade being destroyed) the facade calls nothing and
// answers its fallback. The rule is the one every operation goes through.
TEST(StoreForward, WithoutStoreAnswersTheFallbackAndTouchesNoOutput) {
  using ovrel::detail::ForwardToStore;
  CConfigPrivate* const none = nullptr;

  // One string goes through three getters and is checked once afterwards, so a write by any of
  // them would show.
  std::string held = "held";
  EXPECT_FALSE(ForwardToStore(none, &CConfigPrivate::GetSysInfo, held));
  EXPECT_FALSE(ForwardToStore(none, &CConfigPrivate::GetMachineUuid, held));
  EXPECT_FALSE(ForwardToStore(none, &CConfigPrivate::GetRtapConfigMd5, held));
  EXPECT_EQ(held, "held");
  EXPECT_FALSE(ForwardToStore(none, &CConfigPrivate::SetIdentityIp, std::string("10.0.0.1")));
  // The fallback is not the store's default: a new store answers true for the driver mode, but
  // without a store the answer is false.
  EXPECT_FALSE(ForwardToStore(none, &CConfigPrivate::SelfGuardDriverMode));
  EXPECT_EQ(ForwardToStore(none, &CConfigPrivate::GetRtapAgentName), "");
  EXPECT_EQ(ForwardToStore(none, &CConfigPrivate::GetCurrentTcpSessionPort), 0);
  // This operation returns nothing, so the line checks that a void result compiles and that the
  // call returns without a store.
  ForwardToStore(none, &CConfigPrivate::SetCurrentTcpSessionPort, 5);

  std::string version = "v", config1 = "c1", config2 = "c2";
  ForwardToStore(none, &CConfigPrivate::GetSelfGuardInfo, version, config1, config2);
  // Joining the three distinct texts checks them at once: a cleared, changed or swapped output
  // would give something other than "vc1c2".
  EXPECT_EQ(version + config1 + config2, "vc1c2");
  std::vector<std::string> ips = {"kept"};
  EXPECT_FALSE(ForwardToStore(none, &CConfigPrivate::GetLocalIpList, ips, 8));
  EXPECT_EQ(ips, std::vector<std::string>{"kept"});
}

}  // namespace
