// SPDX-License-Identifier: Apache-2.0
// Encoding and encryption: Base64, AES-256-GCM, wiping and random bytes.
//
// Unless an operation says otherwise it may be called from any thread, takes
// no lock of its own and throws nothing but std::bad_alloc.

#ifndef ZAQ_ALGORITHM_UTIL_H_
#define ZAQ_ALGORITHM_UTIL_H_

#include <cstddef>
#include <string>

#include "zaq/ZaqExport.h"

namespace zaq {

class ZAQ_API CAlgorithmUtil {
 public:
  // Standard Base64 with padding; line breaks are ignored. Empty bytes for
  // invalid input.
  static std::string fromBase64(const std::string& text);
  static std::string toBase64(const std::string& bytes);

  // AES-256-GCM. keyText is the 32-byte cipher key as it stands. The sealed
  // form is a 12-byte random nonce, the ciphertext, then the 16-byte tag.
  // Encrypt: true with the sealed form in out. Decrypt: true with the
  // plaintext in out; false with out untouched on a key that is not 32
  // bytes, data too short, a wrong key, or any change to the sealed bytes.
  // Keys and plaintext temporaries are wiped; nothing is logged.
  static bool xxAesEncrypt(const std::string& keyText, const std::string& plain, std::string& out);
  static bool xxAesDecrypt(const std::string& keyText, const std::string& data, std::string& out);

  // Overwrites the bytes of text with zeros in a way the compiler keeps.
  static void Wipe(std::string& text);

  // Replaces out with count bytes from a cryptographic random source
  // (OpenSSL's generator, seeded by the kernel); fit for keys and nonces.
  // True on success (count 0 gives an empty out); false with out untouched
  // when the source fails. The caller wipes out after use when it is a
  // secret.
  static bool RandomBytes(size_t count, std::string& out);
};

// Wipes a secret when it goes out of scope, also when an exception passes.
class CWipeOnExit {
 public:
  explicit CWipeOnExit(std::string& secret) : m_secret(secret) {}
  ~CWipeOnExit() { CAlgorithmUtil::Wipe(m_secret); }
  CWipeOnExit(const CWipeOnExit&) = delete;
  CWipeOnExit& operator=(const CWipeOnExit&) = delete;

 private:
  std::string& m_secret;
};

}  // namespace zaq

#endif  // ZAQ_ALGORITHM_UTIL_H_
