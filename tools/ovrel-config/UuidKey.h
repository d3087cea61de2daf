// The UUID-file key and the sealed UUID file "globalcfg/ui_ud", as the tool
// writes and checks them.
//
// The key's form and the rules for its file "globalcfg/ui_ud.key" are the
// library's (config/UuidKeyFile.h); the tool reads the key through the same
// reader as the library, so it accepts exactly the files the library does.
//
// "ui_ud" holds the Base64 text of the AES ciphertext (zaq::CAlgorithmUtil::
// xxAesEncrypt with the key text) of "UUID##NUMBER".

#ifndef OVREL_TOOLS_OVREL_CONFIG_UUID_KEY_H_
#define OVREL_TOOLS_OVREL_CONFIG_UUID_KEY_H_

#include <string>

namespace ovrel::tool {

// The names of the sealed file and of the key file, appended to the
// "globalcfg" directory.
extern const char kUuidFileName[];
extern const char kUuidKeyFileName[];

// A new key from the cryptographic random source; empty when the source
// fails. The caller wipes it after use.
std::string NewUuidKeyText();

// Reads the key file of the directory dir ("globalcfg") with the library's
// reader. True with the key text (line break removed) in key; the caller
// wipes it. False with key untouched and in problem one line naming the key
// file and what is wrong with it.
bool ReadUuidKey(const std::string& dir, std::string& key, std::string& problem);

// Why the library finds no UUID in the directory dir ("globalcfg"): its
// "ui_ud" and "ui_ud.key" checked step by step as the library reads them.
// Empty when they do yield a UUID.
std::string DiagnoseUuidFile(const std::string& dir);

// True when the library reads uuid back from a record sealed with any
// decimal number: uuid is not empty, holds no "##" and does not end in "#"
// (the split of "UUID##NUMBER" would then end the UUID early).
bool ReadsBackAsSealed(const std::string& uuid);

// The content of "ui_ud" for uuid and number (decimal) sealed with key;
// empty when the encryption fails.
std::string SealUuidRecord(const std::string& key, const std::string& uuid,
                           const std::string& number);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_UUID_KEY_H_
