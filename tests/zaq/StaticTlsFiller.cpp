// SPDX-License-Identifier: Apache-2.0
// A module with ZAQ_TEST_FILLER_BYTES bytes of initial-exec thread-local
// data: loaded by dlopen, it takes that much of the static TLS block's
// surplus, as a module of a host might.

#include <cstddef>

__thread char g_staticTlsFiller[ZAQ_TEST_FILLER_BYTES] __attribute__((tls_model("initial-exec")));

extern "C" __attribute__((visibility("default"))) std::size_t ZaqTestFillerBytes() {
  g_staticTlsFiller[0] = 1;
  return sizeof g_staticTlsFiller;
}
