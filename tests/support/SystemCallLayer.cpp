// SPDX-License-Identifier: Apache-2.0
#include "SystemCallLayer.h"

#include <netdb.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

namespace ovrel::test {
namespace {

// Puts one live layer object between the library and its system calls. Building the layer copies
// the current call table and installs captureless entries that find the layer through g_layer. An
// entry asks Before first and, on 0, calls the layer's virtual function, whose default runs the
// copied table's call. g_layer must therefore be set for as long as the layered table is
// installed.
SystemCallLayer* g_layer = nullptr;

// Each entry of the table asks the layer first; an errno from Before fails
// the call as the system would.
const zaq::posix::CSystemCalls kLayered = {
#define ZAQ_SYSTEM_CALL(kind, name, result, parameters, arguments, fd, failure) \
  [] parameters -> result {                                                     \
    if (const int error = g_layer->Before(CallKind::k##kind, fd)) {             \
      errno = error;                                                            \
      return failure;                                                           \
    }                                                                           \
    return g_layer->kind arguments;                                             \
  },
#include "SystemCalls.def"
#undef ZAQ_SYSTEM_CALL
};

}  // namespace

const char* CallKindName(CallKind kind) {
  switch (kind) {
#define ZAQ_SYSTEM_CALL(kind, name, result, parameters, arguments, fd, failure) \
  case CallKind::k##kind:                                                       \
    return #name;
#include "SystemCalls.def"
#undef ZAQ_SYSTEM_CALL
  }
  return "?";
}

SystemCallLayer::SystemCallLayer() : m_system(zaq::posix::g_systemCalls) {
  if (g_layer != nullptr) std::abort();  // one layer at a time
  // Set before the table is swapped, since its entries use g_layer without a null check.
  g_layer = this;
  zaq::posix::g_systemCalls = kLayered;
}

SystemCallLayer::~SystemCallLayer() {
  // The saved table goes back first, so that no layered entry is left to find a null g_layer.
  zaq::posix::g_systemCalls = m_system;
  g_layer = nullptr;
}

int SystemCallLayer::Before(CallKind, int) { return 0; }

// Calls the saved copy, not g_systemCalls, whose entries now lead back to these functions.
#define ZAQ_SYSTEM_CALL(kind, name, result, parameters, arguments, fd, failure) \
  result SystemCallLayer::kind parameters { return m_system.name arguments; }
#include "SystemCalls.def"
#undef ZAQ_SYSTEM_CALL

}  // namespace ovrel::test
