// SPDX-License-Identifier: Apache-2.0
// CAtomicInt64<T>: a 64-bit integer cell whose every operation is one
// lock-free atomic instruction (sequentially consistent).
//
// Header-only; every module that includes it compiles the same code. The
// only instance in use is CAtomicInt64<long>.
//
// Thread rule: any thread, at any time while the cell lives.

#ifndef OVREL_ATOMIC_INT64_H_
#define OVREL_ATOMIC_INT64_H_

template <typename T>
class CAtomicInt64 {
  static_assert(sizeof(T) == 8, "CAtomicInt64 holds a 64-bit integer");
  static_assert(__atomic_always_lock_free(sizeof(T), nullptr), "CAtomicInt64 must be lock-free");

 public:
  // A fresh cell holds 0.
  CAtomicInt64() : m_nValue(0) {}

  CAtomicInt64(const CAtomicInt64&) = delete;
  CAtomicInt64& operator=(const CAtomicInt64&) = delete;

  // The value, read with one atomic load.
  T Get() const { return __atomic_load_n(&m_nValue, __ATOMIC_SEQ_CST); }

  // Stores v with one atomic exchange; returns the value it replaced.
  T Set(T v) { return __atomic_exchange_n(&m_nValue, v, __ATOMIC_SEQ_CST); }

  // Writes only when the value differs from v: then returns what Set(v)
  // replaced; otherwise writes nothing and returns the value loaded (== v).
  // Two atomic steps: a store by another thread between them is overwritten.
  T SetIfDiff(T v) {
    const T current = Get();
    return current == v ? current : Set(v);
  }

  // Adds d with one atomic fetch-and-add; returns the value before. Add(0) is
  // a fenced read.
  T Add(T d) { return __atomic_fetch_add(&m_nValue, d, __ATOMIC_SEQ_CST); }

 private:
  alignas(8) T m_nValue;
};

#endif  // OVREL_ATOMIC_INT64_H_
