// SPDX-License-Identifier: Apache-2.0
// The system description probe: one short text naming the operating system,
// taken from the first of three release files that yields one.

#ifndef OVREL_SRC_CONFIG_SYS_INFO_PROBE_H_
#define OVREL_SRC_CONFIG_SYS_INFO_PROBE_H_

#include <string>

namespace ovrel::detail {

// Tries, in this order:
//   redhatReleasePath: the whole content, trimmed. A non-empty file decides
//     the description even when it holds only white space (which then ends
//     the probe with an empty description).
//   osReleasePath: the INI value of "PRETTY_NAME" (any case) in the unnamed
//     section, trimmed; quotation marks stay.
//   issuePath: the first line that is not empty after trimming, trimmed.
// A missing file or one that is not a regular file (never opened), an
// unreadable or empty file, or one that yields an empty text (but for the
// rule above), hands over to the next; the files after the one that decides
// are not opened. Answers the description, empty when no file yields one.
// Logs "<file>:<description>" at level 4 for the file that decided
// ("redhat-release:", "os-release:", "issue:"), nothing else. Takes no lock
// and writes no file. Any thread.
std::string ProbeSysInfo(const std::string& redhatReleasePath, const std::string& osReleasePath,
                         const std::string& issuePath);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_CONFIG_SYS_INFO_PROBE_H_
