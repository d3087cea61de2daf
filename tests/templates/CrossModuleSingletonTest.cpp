// SPDX-License-Identifier: Apache-2.0
// One registration per class in the whole process: a plugin loaded with
// RTLD_LOCAL sees what the executable registered, and the other way round.

#include <dlfcn.h>

#include "SharedRegistration.h"
#include "gtest/gtest.h"

namespace {

class PluginTest : public testing::Test {
 protected:
  void SetUp() override {
    m_handle = dlopen(OVREL_SINGLETON_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << dlerror();
    m_getInstance = Entry<PluginGetInstanceFn>("PluginGetInstance");
    m_newInstance = Entry<PluginNewInstanceFn>("PluginNewInstance");
    m_refCount = Entry<PluginRefCountFn>("PluginRefCount");
  }
  void TearDown() override {
    if (m_handle != nullptr) dlclose(m_handle);
  }

  template <typename Fn>
  Fn Entry(const char* name) {
    void* symbol = dlsym(m_handle, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
  }

  void* m_handle = nullptr;
  PluginGetInstanceFn m_getInstance = nullptr;
  PluginNewInstanceFn m_newInstance = nullptr;
  PluginRefCountFn m_refCount = nullptr;
};

TEST_F(PluginTest, ThePluginSeesTheExecutablesRegistration) {
  ASSERT_EQ(m_getInstance(), nullptr);
  {
    CSharedRegistration registered;
    EXPECT_EQ(m_getInstance(), &registered);

    // The plugin's NewInstance adopts it and counts in the same m_nRef.
    const int refBefore = CSingleton<CSharedRegistration>::m_nRef;
    EXPECT_EQ(m_newInstance(), &registered);
    EXPECT_EQ(CSingleton<CSharedRegistration>::m_nRef, refBefore + 1);
    EXPECT_EQ(m_refCount(), refBefore + 1);
  }
  EXPECT_EQ(m_getInstance(), nullptr);
}

TEST_F(PluginTest, TheExecutableSeesWhatThePluginCreated) {
  CSharedRegistration* created = m_newInstance();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(CSingleton<CSharedRegistration>::GetInstance(), created);
  delete created;
  EXPECT_EQ(m_getInstance(), nullptr);
}

}  // namespace
