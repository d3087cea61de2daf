// SPDX-License-Identifier: Apache-2.0
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "zaq/AlgorithmUtil.h"

namespace zaq {
namespace {

// These three sizes fix the sealed layout that xxAesEncrypt writes and xxAesDecrypt reads: nonce,
// ciphertext, tag. Changing one makes data sealed earlier unreadable.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Holds null when the allocation fails, so the callers test ctx first in their chain of calls.
CipherContext NewContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

// Narrows without a check; callers bound n by INT32_MAX first.
int Int(size_t n) { return static_cast<int>(n); }

// The standard Base64 alphabet; '=' is padding, not part of it.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string CAlgorithmUtil::toBase64(const std::string& bytes) {
  // EVP_EncodeBlock counts in int: 4 * ceil(n / 3) must fit.
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX) / 4 * 3) {
    return std::string();
  }
  // Four characters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(Bytes(text), Bytes(bytes), Int(bytes.size()));
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

// An empty result stands for empty input as well as for rejected text.
std::string CAlgorithmUtil::fromBase64(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    // Only line breaks are dropped; a space or tab stays and fails the alphabet check below.
    if (c != '\n' && c != '\r') compact.push_back(c);
  }
  if (compact.empty() || compact.size() % 4 != 0 ||
      compact.size() > static_cast<size_t>(INT32_MAX)) {
    return std::string();
  }
  // Alphabet characters, then at most two '=' at the very end. Checked here
  // because EVP_DecodeBlock itself skips leading blanks and trailing blanks
  // and '-', which are not Base64.
  const size_t firstPad = compact.find_first_not_of(kBase64Alphabet);
  // The size is at least 4 here, so size - 2 cannot wrap. "Q===" fails because its padding starts
  // at 1, before 2; "QQ=A" fails because a letter follows the '='.
  if (firstPad != std::string::npos &&
      (firstPad < compact.size() - 2 ||
       compact.find_first_not_of('=', firstPad) != std::string::npos)) {
    return std::string();
  }
  std::string bytes(compact.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(Bytes(bytes), Bytes(compact), Int(compact.size()));
  if (n < 0) return std::string();
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "QQ==" n is 3 and padding 2, which
  // leaves one byte.
  const size_t padding = firstPad == std::string::npos ? 0 : compact.size() - firstPad;
  bytes.resize(static_cast<size_t>(n) - padding);
  return bytes;
}

bool CAlgorithmUtil::xxAesEncrypt(const std::string& keyText, const std::string& plain,
                                  std::string& out) {
  if (keyText.size() != kKeySize || plain.size() > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(sealed);
  unsigned char* cipher = nonce + kNonceSize;
  // A fresh nonce for each call, written straight into the front of the result: GCM loses its
  // protection when a nonce repeats under one key.
  if (RAND_bytes(nonce, Int(kNonceSize)) != 1) return false;
  CipherContext ctx = NewContext();
  int written = 0;
  int final = 0;
  // The order matters: cipher, nonce length, then key and nonce; the tag exists only after Final.
  // GCM ciphertext is as long as the plaintext, so the tag goes at cipher + plain.size().
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, Int(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(keyText), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &written, Bytes(plain), Int(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + written, &final) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, Int(kTagSize), cipher + plain.size()) ==
          1;
  if (!ok) return false;
  // out changes only on success, so it may be the same string as plain.
  out.swap(sealed);
  return true;
}

bool CAlgorithmUtil::xxAesDecrypt(const std::string& keyText, const std::string& data,
                                  std::string& out) {
  // The lower bound of 28 bytes keeps the subtraction below from wrapping; data of 40 bytes holds
  // 12 of ciphertext.
  if (keyText.size() != kKeySize || data.size() < kNonceSize + kTagSize ||
      data.size() > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  const size_t cipherSize = data.size() - kNonceSize - kTagSize;
  const unsigned char* nonce = Bytes(data);
  const unsigned char* cipher = nonce + kNonceSize;
  // The tag is handed to OpenSSL through a non-const pointer; keep a copy.
  unsigned char tag[kTagSize];
  std::copy(cipher + cipherSize, cipher + cipherSize + kTagSize, tag);

  std::string plain(cipherSize, '\0');
  unsigned char scratch[16];  // output place for an empty plaintext and Final
  unsigned char* plainOut = plain.empty() ? scratch : Bytes(plain);
  CipherContext ctx = NewContext();
  int written = 0;
  int final = 0;
  // Update writes plaintext before anything is verified. Final compares the tag, so the tag must
  // be set before it.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, Int(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(keyText), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plainOut, &written, cipher, Int(cipherSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, Int(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), scratch, &final) == 1;
  if (!ok) {
    // These bytes may be unauthenticated plaintext; they are erased and out keeps its old value.
    Wipe(plain);
    return false;
  }
  out.swap(plain);
  // After the swap this holds the former contents of out, which are erased too.
  Wipe(plain);
  return true;
}

void CAlgorithmUtil::Wipe(std::string& text) {
  // OPENSSL_cleanse is used because a plain memset before a string dies may be optimised away. The
  // length stays the same.
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
}

bool CAlgorithmUtil::RandomBytes(size_t count, std::string& out) {
  std::string bytes(count, '\0');
  // RAND_bytes counts in int: a larger request is filled piece by piece.
  constexpr size_t kMaxPiece = static_cast<size_t>(INT32_MAX);
  // A count of 3000000000 takes two pieces, 2147483647 and then 852516353. A count of 0 skips the
  // loop and yields an empty out and true.
  for (size_t done = 0; done < count;) {
    const size_t piece = std::min(count - done, kMaxPiece);
    if (RAND_bytes(Bytes(bytes) + done, Int(piece)) != 1) {
      Wipe(bytes);
      return false;
    }
    done += piece;
  }
  out.swap(bytes);
  return true;
}

}  // namespace zaq
