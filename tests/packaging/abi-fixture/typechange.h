// SPDX-License-Identifier: Apache-2.0
// Incompatible: Box grows a member, so every caller's Box is too small.
#define FIXTURE_HAS_PERIMETER
struct Impl;
struct Box {
  int width;
  int height;
  int depth;
};
int Area(const Box& box);
int Perimeter(const Box& box);
Impl* MakeImpl();
