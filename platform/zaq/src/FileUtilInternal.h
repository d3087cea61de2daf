// SPDX-License-Identifier: Apache-2.0
// Internal: what tests of CFileUtil reach beyond its public operations.

#ifndef ZAQ_SRC_FILE_UTIL_INTERNAL_H_
#define ZAQ_SRC_FILE_UTIL_INTERNAL_H_

#include <cstdint>
#include <string>

namespace zaq {
namespace detail {

// The file system type of mount mountId in table, the text of a
// /proc/<pid>/mountinfo (the type field after the "-" that ends the
// optional fields, its octal escapes undone); empty when table has no
// such mount or its line is malformed.
std::string MountFileSystemType(const std::string& table, std::uint64_t mountId);

// True for a type that no read takes: a FUSE type ("fuse", "fuse.<subtype>",
// "fuseblk", "fusectl") or a pseudo file system of the kernel's ("proc",
// "sysfs", ...).
bool IsPseudoFileSystemType(const std::string& type);

// Lets the next read that finds no /proc log its level-2 line again, as the
// first one of a process does. For tests, which share one process.
void ForgetMissingProcReport();

}  // namespace detail
}  // namespace zaq

#endif  // ZAQ_SRC_FILE_UTIL_INTERNAL_H_
