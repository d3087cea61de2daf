// SPDX-License-Identifier: Apache-2.0
// Compatible: the baseline plus a new function.
#define FIXTURE_HAS_PERIMETER
#define FIXTURE_HAS_SCALE
struct Impl;
struct Box {
  int width;
  int height;
};
int Area(const Box& box);
int Perimeter(const Box& box);
void Scale(Box& box, int factor);
Impl* MakeImpl();
