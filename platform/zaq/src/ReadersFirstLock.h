// SPDX-License-Identifier: Apache-2.0
// Internal: the readers-first algorithm of zaq::CReadWriteLockUtil, one
// futex word (reader count, writer bit, sleepers bit, fork-claim bit).
// Readers join whenever no writer holds the lock, even while a writer
// waits; a writer waits until no reader is inside. Each thread keeps a
// small table of the readers-first locks it holds, so that a fork() child
// can keep exactly its forking thread's holds.

#ifndef ZAQ_SRC_READERS_FIRST_LOCK_H_
#define ZAQ_SRC_READERS_FIRST_LOCK_H_

#include <atomic>
#include <cstdint>

namespace zaq {
namespace detail {

// One lock; allocated by CReadWriteLockUtil. Never allocates or fails after
// construction. Misuse is undefined as for the public class.
class alignas(64) CReadersFirstLock {
 public:
  // Distinct readers-first locks a thread's table follows at once; see
  // ResetInChild for a thread that holds more.
  static constexpr unsigned kTrackedLocks = 16;

  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

  // fork() support. TryClaimForFork keeps writers out without waiting for
  // readers (readers still join): true when claimed, false when a writer
  // held the lock for all of a short spin.
  bool TryClaimForFork();
  // Gives back a claim (in the parent after the fork, or to back off).
  void ReleaseForkClaim();
  // In the child, run by its only thread: the reader count becomes that
  // thread's own shared holds of this lock, as its table has them; no
  // writer, no claim. When the thread has holds its table could not follow
  // (it held more than kTrackedLocks of these locks at once, and still
  // holds one it took then), the count stays the parent's: the child's
  // writers may then wait for ever, but no reader is ever let in beside one.
  void ResetInChild();

 private:
  static constexpr std::uint32_t kWriter = 1;     // a writer holds the lock
  static constexpr std::uint32_t kSleepers = 2;   // threads sleep on m_nState
  static constexpr std::uint32_t kForkClaim = 4;  // a fork() keeps writers out
  static constexpr std::uint32_t kOneReader = 8;  // the count's unit

  // The calling thread's shared holds of this lock, as its table has them.
  unsigned HoldsOfThisThread() const;
  // Sleeps while m_nState still holds state, after marking kSleepers.
  void Sleep(std::uint32_t state);
  // Spins, then sleeps, until none of mustBeClear's bits is set in the
  // state, then adds add to it (acquire).
  void Enter(std::uint32_t mustBeClear, std::uint32_t add);
  void WakeAll();

  std::atomic<std::uint32_t> m_nState{0};
};

}  // namespace detail
}  // namespace zaq

#endif  // ZAQ_SRC_READERS_FIRST_LOCK_H_
