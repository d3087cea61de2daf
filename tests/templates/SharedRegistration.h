// SPDX-License-Identifier: Apache-2.0
// A registered class shared by the test executable and a plugin that it
// loads: both compile CSingleton<CSharedRegistration> from Singleton.h.

#ifndef OVREL_TESTS_TEMPLATES_SHARED_REGISTRATION_H_
#define OVREL_TESTS_TEMPLATES_SHARED_REGISTRATION_H_

#include "Singleton.h"

// Default visibility, as every registered class of the library has: the
// holder's statics of a hidden class would stay private to each module.
class __attribute__((visibility("default"))) CSharedRegistration
    : public CSingleton<CSharedRegistration> {};

// The plugin's entry points (extern "C", looked up with dlsym).
using PluginGetInstanceFn = CSharedRegistration* (*)();
using PluginNewInstanceFn = CSharedRegistration* (*)();
using PluginRefCountFn = int (*)();

#endif  // OVREL_TESTS_TEMPLATES_SHARED_REGISTRATION_H_
