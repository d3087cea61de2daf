// SPDX-License-Identifier: Apache-2.0
// Reading an online settings table from a file, as an operator writes it
// before the management server pushes it.
//
// Two forms, told apart by the first character that is not white space:
// - "{": a JSON object whose members are all strings: {"cpu": "30"}.
// - otherwise: one "key=value" per line. "#" starts a comment that runs to
//   the end of the line; white space around keys and values is dropped;
//   blank lines are skipped. The value may be empty; the key may not.
// A key given twice is an error in both forms: a pushed table holds each key
// once, and a table file that repeats one is a mistake to point out, not to
// resolve silently.

#ifndef OVREL_TOOLS_OVREL_CONFIG_ONLINE_TABLE_H_
#define OVREL_TOOLS_OVREL_CONFIG_ONLINE_TABLE_H_

#include <cstddef>
#include <map>
#include <string>

namespace ovrel::tool {

using OnlineTable = std::map<std::string, std::string>;

// The largest table file the tool reads.
constexpr size_t kMaxOnlineTableBytes = 1024 * 1024;

// Parses text in either form. True with the table; false with a one-line
// description of the first problem (line number for the line form) in
// error and table untouched.
bool ParseOnlineTable(const std::string& text, OnlineTable& table, std::string& error);

// Reads and parses the file at path: a regular file of root or of the real
// user, never through a symbolic link, of at most kMaxOnlineTableBytes
// (zaq::CFileUtil::ReadRule::kCallerFile). False with a one-line error that
// names the file and quotes at most a short excerpt of it (Excerpt).
bool ReadOnlineTableFile(const std::string& path, OnlineTable& table, std::string& error);

// Reads and parses the table on descriptor fd (standard input for "apply
// -") up to its end, under the bound and the parser of a file: more than
// kMaxOnlineTableBytes is refused. False with a one-line error that names
// the input as "standard input" (a failed read with the system's reason).
bool ReadOnlineTableFrom(int fd, OnlineTable& table, std::string& error);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_ONLINE_TABLE_H_
