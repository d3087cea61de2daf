// SPDX-License-Identifier: Apache-2.0
// Compatible: the baseline, with the private state (Private.h, not a public
// header; hosts only hold pointers to it) grown by a member.
#define FIXTURE_HAS_PERIMETER
#define FIXTURE_IMPL_GROWN
struct Impl;
struct Box {
  int width;
  int height;
};
int Area(const Box& box);
int Perimeter(const Box& box);
Impl* MakeImpl();
