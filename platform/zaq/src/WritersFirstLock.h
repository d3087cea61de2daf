// SPDX-License-Identifier: Apache-2.0
// Internal: the writers-first algorithm of zaq::CReadWriteLockUtil, a
// big-reader lock, and the process's reader slots that every lock of this
// kind shares. doc/design.md#writers-first-lock says why it is correct.

#ifndef ZAQ_SRC_WRITERS_FIRST_LOCK_H_
#define ZAQ_SRC_WRITERS_FIRST_LOCK_H_

#include <atomic>
#include <cstdint>

#include "zaq/ReadWriteLockUtil.h"

namespace zaq {
namespace detail {

// The slot of every thread without one of its own; a thread's own slots
// are 0 to kSharedReaderSlot - 1.
constexpr unsigned kSharedReaderSlot = CReadWriteLockUtil::kReaderSlots;

// The calling thread's slot + 1; 0 before its first lock. Plain data with
// no destructor, valid until the thread ends, in the dynamic TLS model, so
// the library loads into any process (see the CMake flags for the dialect).
extern __thread unsigned t_nReaderSlotPlusOne __attribute__((tls_model("global-dynamic")));

// Gives the calling thread a slot of its own, or the shared one when none
// is free. Runs once per thread; never allocates.
unsigned ClaimReaderSlot();

// The calling thread's reader slot, claimed at its first call.
inline unsigned ReaderSlotOfThisThread() {
  const unsigned slotPlusOne = t_nReaderSlotPlusOne;
  return __builtin_expect(slotPlusOne != 0, 1) ? slotPlusOne - 1 : ClaimReaderSlot();
}

// In a fork() child: every slot is free again but the forking thread's.
void ResetReaderSlotsInChild();

// One lock; allocated by CReadWriteLockUtil (about 4 KiB). Never allocates
// or fails after construction. Misuse is undefined as for the public class.
class alignas(64) CWritersFirstLock {
 public:
  // ReadLock answers the calling thread's reader slot, which ReadUnlockSlot
  // takes back instead of looking it up again.
  unsigned ReadLock();
  void ReadUnlock() { LeaveSlot(ReaderSlotOfThisThread()); }
  void ReadUnlockSlot(unsigned index) { LeaveSlot(index); }
  void WriteLock();
  void WriteUnlock();

  // fork() support. TryClaimForFork takes the writer word without waiting
  // for readers (they may stay inside; new readers and writers wait): true
  // when taken, false when a writer held or drained it for all of a short
  // spin.
  bool TryClaimForFork();
  // Gives back a claim (in the parent after the fork, or to back off).
  void ReleaseForkClaim() { WriteUnlock(); }
  // In the child, whose only thread held no lock: no reader, no writer.
  void ResetInChild();

 private:
  struct alignas(64) CReaderSlot {
    std::atomic<std::uint64_t> m_nInside{0};
  };

  static constexpr std::uint32_t kWriter = 1;        // a writer holds or drains it
  static constexpr std::uint32_t kSleepers = 2;      // threads sleep on m_nState
  static constexpr std::uint32_t kDrainSleeper = 4;  // the writer sleeps on m_nDrainSeq

  // Counts the calling thread out of slot index.
  void LeaveSlot(unsigned index);
  // The rest of ReadLock when it found a writer: backs out of slot index,
  // waits for the writer to leave and enters again.
  void ReadLockBehindWriter(unsigned index);
  void WaitWhileWriter();
  // Sleeps while m_nState still holds state, which has kWriter set.
  void SleepWhileWriterInside(std::uint32_t state);
  void WaitUntilEmpty(CReaderSlot& slot);
  void WakeDrainingWriter();

  // Readers inside, one counter per slot and the last for every thread
  // without a slot of its own.
  CReaderSlot m_slots[kSharedReaderSlot + 1];
  // kWriter, kSleepers and kDrainSleeper; the futex word of threads that
  // wait for the writer to leave.
  alignas(64) std::atomic<std::uint32_t> m_nState{0};
  // Bumped by a leaving reader when the writer sleeps until the readers
  // have left; the writer's futex word.
  std::atomic<std::uint32_t> m_nDrainSeq{0};
};

inline unsigned CWritersFirstLock::ReadLock() {
  const unsigned index = ReaderSlotOfThisThread();
  m_slots[index].m_nInside.fetch_add(1, std::memory_order_seq_cst);
  if (__builtin_expect((m_nState.load(std::memory_order_seq_cst) & kWriter) != 0, 0)) {
    ReadLockBehindWriter(index);
  }
  return index;
}

inline void CWritersFirstLock::LeaveSlot(unsigned index) {
  std::atomic<std::uint64_t>& inside = m_slots[index].m_nInside;
  if (__builtin_expect(index != kSharedReaderSlot, 1)) {
    inside.store(inside.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  } else {
    inside.fetch_sub(1, std::memory_order_seq_cst);
  }
  if (__builtin_expect((m_nState.load(std::memory_order_seq_cst) & kDrainSleeper) != 0, 0)) {
    WakeDrainingWriter();
  }
}

}  // namespace detail
}  // namespace zaq

#endif  // ZAQ_SRC_WRITERS_FIRST_LOCK_H_
