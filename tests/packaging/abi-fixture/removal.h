// SPDX-License-Identifier: Apache-2.0
// Incompatible: Perimeter is gone.
struct Impl;
struct Box {
  int width;
  int height;
};
int Area(const Box& box);
Impl* MakeImpl();
