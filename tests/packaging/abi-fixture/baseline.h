// SPDX-License-Identifier: Apache-2.0
// Baseline of the fixture: a box with Area and Perimeter.
#define FIXTURE_HAS_PERIMETER
struct Impl;
struct Box {
  int width;
  int height;
};
int Area(const Box& box);
int Perimeter(const Box& box);
Impl* MakeImpl();
