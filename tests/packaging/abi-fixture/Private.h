// SPDX-License-Identifier: Apache-2.0
// The fixture's private state: defined outside the public headers, so no
// host allocates one or depends on its size.
struct Impl {
  int count;
#ifdef FIXTURE_IMPL_GROWN
  int extra;
#endif
};
