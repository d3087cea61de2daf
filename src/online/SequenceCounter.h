// SPDX-License-Identifier: Apache-2.0
// CSequenceCounter: the counter of a sequence lock. Writers, one at a time
// (their callers serialise them, as the record's apply mutex does), make it
// odd before their first store and even after their last; a reader copies
// without a lock and keeps the copy only when the counter was even and
// unchanged around it.
//
// Every access is seq_cst, and so are the loads and stores of the data the
// counter guards (the record's cells): a copy whose two reads of the
// counter are equal and even lies, in the single order of seq_cst
// operations, between one writer's EndWrite and the next one's BeginWrite,
// so each of its loads read what the last complete write stored.

#ifndef OVREL_SRC_ONLINE_SEQUENCE_COUNTER_H_
#define OVREL_SRC_ONLINE_SEQUENCE_COUNTER_H_

#include <atomic>

namespace ovrel::detail {

class CSequenceCounter {
 public:
  // Writer side; callers serialise writers.
  void BeginWrite() { m_nSeq.fetch_add(1); }
  void EndWrite() { m_nSeq.fetch_add(1); }

  // Reader side: the value to hand to ReadValid after the copy; odd means a
  // write is under way and the copy will be refused.
  long ReadBegin() const { return m_nSeq.load(); }
  // True when no write overlapped the copy that began at begin.
  bool ReadValid(long begin) const { return (begin & 1) == 0 && m_nSeq.load() == begin; }

 private:
  std::atomic<long> m_nSeq{0};
};

}  // namespace ovrel::detail

#endif  // OVREL_SRC_ONLINE_SEQUENCE_COUNTER_H_
