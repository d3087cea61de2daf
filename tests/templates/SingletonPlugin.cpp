// SPDX-License-Identifier: Apache-2.0
// A plugin that reaches CSharedRegistration only through its own copy of the
// holder template.

#include "SharedRegistration.h"

#define PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

PLUGIN_ENTRY CSharedRegistration* PluginGetInstance() {
  return CSingleton<CSharedRegistration>::GetInstance();
}

PLUGIN_ENTRY CSharedRegistration* PluginNewInstance() {
  return CSingleton<CSharedRegistration>::NewInstance();
}

PLUGIN_ENTRY int PluginRefCount() { return CSingleton<CSharedRegistration>::m_nRef; }
