// SPDX-License-Identifier: Apache-2.0
// The UUID-file key and the sealed UUID file as the tool reports on them.
//
// Their formats, names and the one reader live in the units the tool shares
// with the library (UuidKeyFile.h, SealedUuidFile.h, InstallLayout.h), so
// the tool accepts and explains exactly the files the library reads.

#ifndef OVREL_TOOLS_OVREL_CONFIG_UUID_KEY_H_
#define OVREL_TOOLS_OVREL_CONFIG_UUID_KEY_H_

#include <string>

namespace ovrel::tool {

// Reads the key file of the global configuration directory dir with the
// library's reader. True with the key text (line break removed) in key; the
// caller wipes it. False with key untouched and in problem one line naming
// the key file and what is wrong with it.
bool ReadUuidKey(const std::string& dir, std::string& key, std::string& problem);

// True when anything, a dangling symbolic link included, is at path.
bool EntryExists(const std::string& path);

// Why the library finds no UUID in the global configuration directory dir,
// as the library's own reader answers; empty when it does find one.
std::string DiagnoseUuidFile(const std::string& dir);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_UUID_KEY_H_
