// The UUID-file key and the sealed UUID file "globalcfg/ui_ud".
//
// The key is a text of 32 characters: five groups of 8, 4, 4, 4 and 8
// uppercase hexadecimal digits joined by hyphens. It lives in
// "globalcfg/ui_ud.key", optionally followed by one line break; the file must
// be a regular file (not a symbolic link) owned by the effective user or by
// root, with no group or other permission bits, or the library ignores it.
//
// "ui_ud" holds the Base64 text of the AES ciphertext (zaq::CAlgorithmUtil::
// xxAesEncrypt with the key text) of "UUID##NUMBER".

#ifndef OVREL_TOOLS_OVREL_CONFIG_UUID_KEY_H_
#define OVREL_TOOLS_OVREL_CONFIG_UUID_KEY_H_

#include <string>

namespace ovrel_tool {

// True when text has the key's form exactly (no line break).
bool IsUuidKeyText(const std::string& text);

// A new key from the cryptographic random source; empty when the source
// fails.
std::string NewUuidKeyText();

// Reads the key file at path under the rules above. True with the key text
// (line break removed) in key; false with key untouched and a short reason
// in problem.
bool ReadUuidKeyFile(const std::string& path, std::string& key, std::string& problem);

// Why the library finds no UUID in the directory dir ("globalcfg"): its
// "ui_ud" and "ui_ud.key" checked step by step as the library reads them.
// Empty when they do yield a UUID.
std::string DiagnoseUuidFile(const std::string& dir);

// The content of "ui_ud" for uuid and number sealed with key; empty when the
// encryption fails.
std::string SealUuidRecord(const std::string& key, const std::string& uuid,
                           const std::string& number);

}  // namespace ovrel_tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_UUID_KEY_H_
