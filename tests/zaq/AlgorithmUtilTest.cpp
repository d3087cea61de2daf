// SPDX-License-Identifier: Apache-2.0
// Base64, the AES-256-GCM sealed form and the random source.

// The test replaces OpenSSL's random method, a hook OpenSSL 3 deprecates
// but still honours, to make the source fail.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <string>

#include "gtest/gtest.h"
#include "zaq/AlgorithmUtil.h"

namespace {

using zaq::CAlgorithmUtil;

// Takes two digits at a time, so "cea7" gives the bytes 0xCE and 0xA7. The bound i + 1 < size
// drops an odd last digit, and std::stoi throws on a pair that holds no hex digit.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The byte at index i has the value i, so NUL comes first and 0xFF last. The string is built byte
// by byte because a literal would end at the NUL.
std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// Tests cut this key at 31 bytes and change its last character at index 31, so its length must
// stay exactly 32.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes

// ---------------------------------------------------------------------------
// Base64

TEST(Base64, EncodesAndDecodesTheStandardForm) {
  // The vectors of RFC 4648, section 10.
  const struct {
    // One to six bytes cover each padding case: a remainder of one byte ends in "==", of two in
    // "=", of none in no padding. The bytes 0xFB 0xFF split into 62, 63 and 60, which reach the
    // two characters that differ from the URL-safe alphabet: "+/8=".
    std::string bytes;
    std::string text;
  } rows[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(CAlgorithmUtil::toBase64(row.bytes), row.text);
    EXPECT_EQ(CAlgorithmUtil::fromBase64(row.text), row.bytes);
  }
  EXPECT_EQ(CAlgorithmUtil::toBase64(""), "");
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  const std::string all = AllByteValues();
  // 37 leaves a remainder of 1 when divided by 3, so the lengths 0, 37, 74, 111 and so on up to
  // 222 pass through the three padding cases in turn.
  for (size_t length = 0; length <= all.size(); length += 37) {
    SCOPED_TRACE(length);
    // Takes the tail of the table, so length 37 covers 0xDB to 0xFF. These bytes are negative
    // where char is signed, which would break a table lookup without a cast.
    const std::string bytes = all.substr(all.size() - length);
    EXPECT_EQ(CAlgorithmUtil::fromBase64(CAlgorithmUtil::toBase64(bytes)), bytes);
  }
}

// The rule that the length is a multiple of four must count data characters only: the last row has
// 11 characters, of which 8 are data, and its break falls inside the second group.
TEST(Base64, IgnoresLineBreaksWhenDecoding) {
  const struct {
    const char* label;
    std::string text;
  } rows[] = {
      {"trailing newline", "Zm9vYmFy\n"},
      {"trailing CRLF", "Zm9vYmFy\r\n"},
      {"wrapped", "Zm9v\nYmFy"},
      {"wrapped inside a group", "Zm9vY\r\nmFy\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CAlgorithmUtil::fromBase64(row.text), "foobar");
  }
}

TEST(Base64, InvalidInputDecodesToEmptyBytes) {
  const struct {
    const char* label;
    // A std::string and not a const char*, so that the NUL row keeps its fourth character and
    // passes a length check. Likewise the rows with four extra spaces, tabs or dashes stay a
    // multiple of four long, so that it is the alphabet check that must refuse them.
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"length not a multiple of four", "Zm9"},
      {"missing padding", "Zg"},
      {"short padding", "Zg="},
      {"three padding characters", "Z==="},
      {"padding in the middle", "Zg==Zm9v"},
      {"character after padding", "Zm8=A"},
      {"data character after padding in the last group", "Zm=v"},
      {"character outside the alphabet", "Zm9!"},
      {"URL-safe alphabet", "-_8="},
      {"inner space", "Zm 9v"},
      {"leading spaces", "    Zm9v"},
      {"trailing tabs", "Zm9v\t\t\t\t"},
      {"trailing dashes", "Zm9v----"},
      {"NUL byte", std::string("Zm9\0", 4)},
      {"only padding", "===="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A refusal has no signal of its own: it looks the same as the decoding of an empty text.
    EXPECT_EQ(CAlgorithmUtil::fromBase64(row.text), "");
  }
}

// ---------------------------------------------------------------------------
// AES-256-GCM

TEST(Aes, DecryptsTheStandardSealedLayout) {
  // Test case 14 of McGrew and Viega's GCM paper: zero key,
  // zero nonce, one zero block. The sealed form is nonce, cipher, tag.
  const std::string key(32, '\0');
  // 12 + 16 + 16 = 44 bytes. A known vector fixes the layout from outside; a round trip alone
  // would also succeed if both directions agreed on a different order.
  const std::string sealed = std::string(12, '\0') + FromHex("cea7403d4d606b6e074ec5d3baf39d18") +
                             FromHex("d0d1c8a799996bf0265b98b5d48ab919");
  std::string plain;
  ASSERT_TRUE(CAlgorithmUtil::xxAesDecrypt(key, sealed, plain));
  EXPECT_EQ(plain, std::string(16, '\0'));
}

TEST(Aes, RoundTripsPlaintextsOfEveryShape) {
  const struct {
    const char* label;
    std::string plain;
  } rows[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"one block less one", std::string(15, 'a')},
      {"one block", std::string(16, 'b')},
      {"one block and one", std::string(17, 'c')},
      {"every byte value", AllByteValues()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string sealed;
    ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, row.plain, sealed));
    // GCM adds no padding, so the cipher text is as long as the plain text: 0 bytes seal to 28 and
    // 17 bytes to 45.
    EXPECT_EQ(sealed.size(), 12 + row.plain.size() + 16);
    // The old text shows that decryption replaces the output and does not append; in the empty row
    // it must be cleared.
    std::string plain = "stale";
    ASSERT_TRUE(CAlgorithmUtil::xxAesDecrypt(kKey, sealed, plain));
    EXPECT_EQ(plain, row.plain);
  }
}

TEST(Aes, EveryEncryptionUsesAFreshNonce) {
  std::string first;
  std::string second;
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, "same text", first));
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, "same text", second));
  // A nonce used twice under one key breaks GCM: the two cipher texts then reveal the XOR of the
  // plain texts, and tags can be forged.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
}

TEST(Aes, AnyChangedByteOfTheSealedFormIsRefused) {
  std::string sealed;
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, "machine-uuid", sealed));
  // The 12-byte text seals to 40 bytes, so the loop changes the nonce (0 to 11), the cipher text
  // (12 to 23) and the tag (24 to 39).
  for (size_t i = 0; i < sealed.size(); ++i) {
    for (int flip : {0x01, 0x80}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " ^ " << flip);
      std::string changed = sealed;
      changed[i] = static_cast<char>(changed[i] ^ flip);
      std::string out = "untouched";
      EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey, changed, out));
      // The tag can be checked only after all the data has been processed, so text decrypted
      // before that must not reach the caller's string.
      EXPECT_EQ(out, "untouched");
    }
  }
}

TEST(Aes, WrongKeysAndShortDataAreRefusedWithOutputUntouched) {
  std::string sealed;
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, "machine-uuid", sealed));
  std::string otherKey = kKey;
  // Turns 'F' (0x46) into 'G' (0x47), a change of one bit in the last byte, so a key that is not
  // used to its end would show.
  otherKey[31] = 'G';
  const struct {
    const char* label;
    std::string key;
    // 28 bytes, an empty text with its nonce and tag, is the shortest sealed form; 27 must be
    // refused before a tag is looked for.
    std::string data;
  } rows[] = {
      {"other key", otherKey, sealed},
      {"key of 31 bytes", kKey.substr(0, 31), sealed},
      {"key of 33 bytes", kKey + "x", sealed},
      {"empty key", "", sealed},
      {"empty data", kKey, ""},
      {"nonce and tag less one byte", kKey, sealed.substr(0, 27)},
      {"truncated by one byte", kKey, sealed.substr(0, sealed.size() - 1)},
      {"one byte appended", kKey, sealed + "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string out = "untouched";
    EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(row.key, row.data, out));
    EXPECT_EQ(out, "untouched");
  }
}

TEST(Aes, EncryptionRefusesAKeyThatIsNot32Bytes) {
  // 16 bytes would be a valid AES-128 key, but the sealed form uses AES-256, so it is refused like
  // the lengths 0 and 33.
  for (const std::string& key : {std::string(), kKey.substr(0, 16), kKey + "x"}) {
    SCOPED_TRACE(key.size());
    std::string out = "untouched";
    EXPECT_FALSE(CAlgorithmUtil::xxAesEncrypt(key, "text", out));
    EXPECT_EQ(out, "untouched");
  }
}

// ---------------------------------------------------------------------------
// RandomBytes

// Makes OpenSSL's random generator fail while alive, then puts the previous
// method back.
class FailingRandomSource {
 public:
  // The member is initialised before the body runs, so it holds the earlier method and not
  // kFailing. The method belongs to the whole process, so draws in other threads fail too while
  // the object lives.
  FailingRandomSource() : m_previous(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }
  ~FailingRandomSource() { RAND_set_rand_method(m_previous); }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  // OpenSSL's byte functions report success as 1, so 0 is a failure; the buffer stays unwritten.
  static int Fail(unsigned char*, int) { return 0; }
  // The two filled slots are those for random and pseudo-random bytes. OpenSSL keeps the pointer
  // and not a copy, so the table has static storage.
  static constexpr RAND_METHOD kFailing = {nullptr, Fail, nullptr, nullptr, Fail, nullptr};
  const RAND_METHOD* const m_previous;
};

TEST(RandomBytes, ReplacesOutWithCountFreshBytes) {
  // A count of 0 must still clear the old text. A single byte repeats by chance in 1 of 256 draws,
  // so the two draws are compared only for the larger counts.
  for (const size_t count : {size_t{0}, size_t{1}, size_t{28}, size_t{1} << 20}) {
    SCOPED_TRACE(count);
    std::string first = "stale";
    std::string second = "stale";
    ASSERT_TRUE(CAlgorithmUtil::RandomBytes(count, first));
    ASSERT_TRUE(CAlgorithmUtil::RandomBytes(count, second));
    EXPECT_EQ(first.size(), count);
    EXPECT_EQ(second.size(), count);
    // Two draws of 28 bytes or more that agree mean the source is broken.
    if (count >= 28) {
      EXPECT_NE(first, second);
    }
  }
}

TEST(RandomBytes, LeavesOutUntouchedWhenTheSourceFails) {
  const FailingRandomSource failing;
  for (const size_t count : {size_t{1}, size_t{32}}) {
    SCOPED_TRACE(count);
    std::string out = "untouched";
    EXPECT_FALSE(CAlgorithmUtil::RandomBytes(count, out));
    EXPECT_EQ(out, "untouched");
  }
}

}  // namespace
