// SPDX-License-Identifier: Apache-2.0
// The UUID-file key: the key that seals the machine UUID file. It is a
// setting, kept in a protected key file beside the sealed file (names in
// InstallLayout.h), and read afresh on every load so that a changed key
// takes effect at once.

#ifndef OVREL_SRC_INTERNAL_UUID_KEY_FILE_H_
#define OVREL_SRC_INTERNAL_UUID_KEY_FILE_H_

#include <string>

namespace ovrel::detail {

// True when text is a key exactly: 32 characters, five groups of 8, 4, 4, 4
// and 8 uppercase hexadecimal digits joined by "-", nothing else.
bool IsUuidKeyText(const std::string& text);

// Reads the key file at path. It is accepted only when it is a regular file
// (not a symbolic link) owned by the effective user or by root, with no
// group or other permission bits, holding a key optionally followed by one
// "\n". True with the key (without the line break) in key; the caller wipes
// it after use. False with key untouched and in problem what is wrong with
// the file (never its content); every rejected text is wiped. Logs nothing.
// Any thread.
bool LoadUuidKeyFile(const std::string& path, std::string& key, std::string& problem);

// A new key from the cryptographic random source; empty when the source
// fails. The caller wipes it after use.
std::string NewUuidKeyText();

}  // namespace ovrel::detail

#endif  // OVREL_SRC_INTERNAL_UUID_KEY_FILE_H_
