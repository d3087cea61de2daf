// SPDX-License-Identifier: Apache-2.0
// Incompatible: Area's return type changes (its mangled name does not).
#define FIXTURE_HAS_PERIMETER
#define FIXTURE_AREA_LONG
struct Impl;
struct Box {
  int width;
  int height;
};
long Area(const Box& box);
int Perimeter(const Box& box);
Impl* MakeImpl();
