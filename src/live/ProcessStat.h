// SPDX-License-Identifier: Apache-2.0
// The parser of /proc/<pid>/stat: what the live view needs of a process
// (its state, its thread count, its start time). Pure: the text in, the
// fields out, no system call and no allocation, so that a table test and
// a fuzzer can give it any text.

#ifndef OVREL_SRC_LIVE_PROCESS_STAT_H_
#define OVREL_SRC_LIVE_PROCESS_STAT_H_

#include <cstdint>
#include <string_view>

namespace ovrel::detail {

// What /proc/<pid>/stat says of a process.
struct CProcessStat {
  char m_cState;               // field 3 (of the thread-group leader): 'R', 'S', ..., 'Z', 'X'
  std::int64_t m_nThreads;     // field 20: threads of the process, a zombie leader included
  std::uint64_t m_nStartTime;  // field 22: clock ticks after boot
};

// Parses text, "pid (comm) state f4 ... f52\n" with comm holding any bytes
// (spaces and parentheses included; the fields start after its last ")").
// True with out filled when field 3 is one character and fields 20 and 22
// are decimal numbers that fit (field 20 an int64_t, field 22 a uint64_t),
// each followed by a space or a newline; false, with out unspecified, for
// any other text: one cut short before the end of field 22 included.
bool ParseProcessStat(std::string_view text, CProcessStat* out);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_LIVE_PROCESS_STAT_H_
