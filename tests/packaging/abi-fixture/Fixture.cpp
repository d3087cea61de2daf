// SPDX-License-Identifier: Apache-2.0
// The fixture library of abi-check-selftest.sh; Fixture.h decides which
// version is built.
#include "Fixture.h"
#include "Private.h"

#ifdef FIXTURE_AREA_LONG
// The product is computed in int and only then widened, so long adds no range.
__attribute__((visibility("default"))) long Area(const Box& box) { return box.width * box.height; }
#else
__attribute__((visibility("default"))) int Area(const Box& box) { return box.width * box.height; }
#endif

// Impl is complete here through Private.h, and the parentheses zero its members. The caller
// receives an owning raw pointer.
__attribute__((visibility("default"))) Impl* MakeImpl() { return new Impl(); }

#ifdef FIXTURE_HAS_PERIMETER
__attribute__((visibility("default"))) int Perimeter(const Box& box) {
  return 2 * (box.width + box.height);
}
#endif

#ifdef FIXTURE_HAS_SCALE
// Changes the caller's box in place.
__attribute__((visibility("default"))) void Scale(Box& box, int factor) {
  box.width *= factor;
  box.height *= factor;
}
#endif
