// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the fuzz targets: invariant checks that libFuzzer
// reports as crashes, a scratch install tree that lives for the whole run,
// files written from fuzz input, checksummed inputs for the sealed files,
// and a logger that formats every message but prints none.

#ifndef OVREL_FUZZ_FUZZ_SUPPORT_H_
#define OVREL_FUZZ_FUZZ_SUPPORT_H_

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ClientVersionDir.h"
#include "ScratchTree.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace ovrel::fuzz {

[[noreturn]] inline void Fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::ovrel::fuzz::Fail(#condition, __FILE__, __LINE__))

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// A directory below $TMPDIR (else /dev/shm, else /tmp), created on first
// use and removed when the process exits normally.
class ScratchDir {
 public:
  static const std::string& Path() {
    static ScratchDir dir;
    return dir.m_path;
  }

 private:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/dev/shm";
    struct stat st;
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) base = "/tmp";
    std::string pattern = base + "/ovrel-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) Fail("mkdtemp", __FILE__, __LINE__);
    m_path = pattern;
  }
  ~ScratchDir() { nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  std::string m_path;
};

inline void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    Fail("mkdir", __FILE__, __LINE__);
  }
}

// Replaces the file at path with content (a plain truncating write: the
// input must reach the reader exactly, without the library's writer).
inline void PutFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Fail("open for writing", __FILE__, __LINE__);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) Fail("write", __FILE__, __LINE__);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// The SHA-256 of bytes in lower-case hex, as a sealed file's checksum line
// carries it.
inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  FUZZ_CHECK(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) == 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0x0f];
  }
  return hex;
}

// The text of a sealed file from fuzz input (size > 0): the bytes after
// the first, followed by their right "sha256 <hex>" line when bit 0 of the
// first byte is set, so that well-formed files are reached too.
inline std::string SealableText(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) text += "sha256 " + Sha256Hex(text) + "\n";
  return text;
}

// The scratch install tree, made on first use below ScratchDir and kept
// for the whole run.
inline const ovrel::test::ScratchTree& Tree() {
  static const ovrel::test::ScratchTree* const s_tree =
      new ovrel::test::ScratchTree(ScratchDir::Path());
  return *s_tree;
}

// Every message is still formatted (so formatting of hostile values runs)
// and handed to sink; nothing reaches stderr.
inline void RouteLog(zaq::LogSink sink) {
  zaq::CLogMessage::SetLevel(zaq::ZAQ_LOG_DEBUG);
  zaq::CLogMessage::SetSink(std::move(sink));
}

inline void QuietLog() {
  RouteLog([](const zaq::LogRecord&) {});
}

}  // namespace ovrel::fuzz

#endif  // OVREL_FUZZ_FUZZ_SUPPORT_H_
