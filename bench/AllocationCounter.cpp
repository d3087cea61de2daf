// SPDX-License-Identifier: Apache-2.0
// The replaced global allocation functions. Each counts one allocation for
// the calling thread and takes its memory from malloc; the matching delete
// functions return it with free. They are exported explicitly: the project
// builds with hidden visibility, and a hidden definition would not take the
// place of libstdc++'s for the shared libraries.

#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace ovrel::bench {
namespace {

// Initial-exec TLS of the executable: reading or bumping it never allocates.
thread_local uint64_t t_allocations = 0;

void* Allocate(std::size_t size) {
  ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  ++t_allocations;
  const std::size_t alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t align) {
  void* p = AllocateAligned(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

uint64_t ThreadAllocations() { return t_allocations; }

}  // namespace ovrel::bench

#define OVREL_BENCH_EXPORT __attribute__((visibility("default")))

using ovrel::bench::Allocate;
using ovrel::bench::AllocateAligned;
using ovrel::bench::AllocateAlignedOrThrow;
using ovrel::bench::AllocateOrThrow;

OVREL_BENCH_EXPORT void* operator new(std::size_t n) { return AllocateOrThrow(n); }
OVREL_BENCH_EXPORT void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
OVREL_BENCH_EXPORT void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
OVREL_BENCH_EXPORT void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
OVREL_BENCH_EXPORT void* operator new(std::size_t n, std::align_val_t a) {
  return AllocateAlignedOrThrow(n, a);
}
OVREL_BENCH_EXPORT void* operator new[](std::size_t n, std::align_val_t a) {
  return AllocateAlignedOrThrow(n, a);
}
OVREL_BENCH_EXPORT void* operator new(std::size_t n, std::align_val_t a,
                                      const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
OVREL_BENCH_EXPORT void* operator new[](std::size_t n, std::align_val_t a,
                                        const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}

OVREL_BENCH_EXPORT void operator delete(void* p) noexcept { std::free(p); }
OVREL_BENCH_EXPORT void operator delete[](void* p) noexcept { std::free(p); }
OVREL_BENCH_EXPORT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
OVREL_BENCH_EXPORT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
OVREL_BENCH_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
OVREL_BENCH_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
OVREL_BENCH_EXPORT void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
OVREL_BENCH_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
OVREL_BENCH_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
OVREL_BENCH_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
OVREL_BENCH_EXPORT void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
OVREL_BENCH_EXPORT void operator delete[](void* p, std::align_val_t,
                                          const std::nothrow_t&) noexcept {
  std::free(p);
}
