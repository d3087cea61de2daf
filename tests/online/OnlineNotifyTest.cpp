// SPDX-License-Identifier: Apache-2.0
// Observers: registration order, duplicates, removal, a throwing observer,
// and a record destroyed with observers still registered.

#include <stdexcept>
#include <string>

#include "OnlineClientConf.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

// Appends its name to a shared call log; can be armed to throw once.
class Named : public IOnlineClientConfNotify {
 public:
  Named(char name, std::string* calls) : m_cName(name), m_pCalls(calls) {}
  void OnConfUpdate() override {
    m_pCalls->push_back(m_cName);
    if (m_bThrowOnce) {
      m_bThrowOnce = false;
      throw std::runtime_error("observer fails");
    }
  }
  bool m_bThrowOnce = false;

 private:
  const char m_cName;
  std::string* const m_pCalls;
};

class OnlineNotifyTest : public ::testing::Test {
 protected:
  // The names of the observers one notification calls, in order.
  std::string Notify() {
    m_calls.clear();
    m_conf.NotifyUpdate();
    return m_calls;
  }

  LogCapture m_log;
  std::string m_calls;
  Named m_x{'X', &m_calls};
  Named m_y{'Y', &m_calls};
  Named m_z{'Z', &m_calls};
  COnlineClientConf m_conf;  // destroyed before the observers it lists
};

TEST_F(OnlineNotifyTest, CallsInRegistrationOrderAfterRemovalAndReAdding) {
  EXPECT_EQ(Notify(), "");
  m_conf.AddNotify(&m_x);
  m_conf.AddNotify(&m_y);
  m_conf.AddNotify(&m_z);
  EXPECT_EQ(Notify(), "XYZ");
  m_conf.RemoveNotify(&m_y);
  EXPECT_EQ(Notify(), "XZ");
  m_conf.AddNotify(&m_y);
  EXPECT_EQ(Notify(), "XZY");

  m_calls.clear();
  m_conf.SetOnlineClientConf({});
  EXPECT_EQ(m_calls, "XZY");
}

TEST_F(OnlineNotifyTest, DuplicatesAreCalledEachTimeAndRemovedTogether) {
  m_conf.AddNotify(&m_x);
  m_conf.AddNotify(&m_y);
  m_conf.AddNotify(&m_x);
  EXPECT_EQ(Notify(), "XYX");
  m_conf.RemoveNotify(&m_z);  // never added
  EXPECT_EQ(Notify(), "XYX");
  m_conf.RemoveNotify(&m_x);
  EXPECT_EQ(Notify(), "Y");
}

TEST_F(OnlineNotifyTest, NullIsNeverRegistered) {
  m_conf.AddNotify(nullptr);
  m_conf.AddNotify(&m_x);
  m_conf.AddNotify(nullptr);
  EXPECT_EQ(Notify(), "X");
}

TEST_F(OnlineNotifyTest, ThrowingObserverEndsThatNotificationOnly) {
  m_conf.AddNotify(&m_x);
  m_conf.AddNotify(&m_y);
  m_conf.AddNotify(&m_z);
  m_y.m_bThrowOnce = true;
  EXPECT_THROW(m_conf.SetOnlineClientConf({{"cpu", "30"}, {"queue_size_ratio", "5"}}),
               std::runtime_error);
  EXPECT_EQ(m_calls, "XY");
  // Every setting, the last step's included, was applied before the throw.
  EXPECT_EQ(m_conf.m_cpu.Get(), 30);
  EXPECT_EQ(m_conf.m_uniCpu.Get(), 30);
  EXPECT_EQ(m_conf.m_queueSizeRatio.Get(), 5);
  EXPECT_EQ(m_conf.GetGeneration(), 1);

  // The lock was released: registration changes and notifications go on.
  m_conf.RemoveNotify(&m_z);
  m_conf.AddNotify(&m_z);
  EXPECT_EQ(Notify(), "XYZ");
}

TEST_F(OnlineNotifyTest, DestroyedRecordCallsNoRegisteredObserver) {
  std::string calls;
  Named survivor('S', &calls);
  {
    COnlineClientConf other;
    other.AddNotify(&survivor);
  }
  EXPECT_EQ(calls, "");
  survivor.OnConfUpdate();  // still a live object
  EXPECT_EQ(calls, "S");
}

}  // namespace
}  // namespace ovrel::test
