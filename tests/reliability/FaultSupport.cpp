// SPDX-License-Identifier: Apache-2.0
#include "FaultSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "gtest/gtest.h"
#include "zaq/AlgorithmUtil.h"

namespace ovrel::test {

// Helpers that set up failing conditions for the reliability tests and observe the result. The
// file size limit and the stderr redirection act on the whole process. The limit outlasts its
// call, while the watchdog and the capture end with their objects.
const char kTestUuidKey[] = "5E1F0A2B-7C3D-4E8F-9A6B-1C2D3E4F";

std::string SealUuidRecord(const std::string& key, const std::string& plain) {
  std::string sealed;
  EXPECT_TRUE(zaq::CAlgorithmUtil::xxAesEncrypt(key, plain, sealed));
  return zaq::CAlgorithmUtil::toBase64(sealed);
}

bool FillFileSystem(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno == ENOSPC;
  const std::string block(4096, 'f');
  // A write that fails or comes up short halves the chunk, from 4096 down to 1, so the last gap is
  // filled to the byte.
  for (size_t chunk = block.size(); chunk > 0; chunk /= 2) {
    while (write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
    }
  }
  // Read before close, which may change errno.
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

bool LimitFileSize(rlim_t bytes) {
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;
  // The hard limit drops too, so an unprivileged process cannot raise it again.
  const rlimit limit{bytes, bytes};
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

Watchdog::Watchdog(std::string what, std::chrono::seconds timeout)
    : m_thread([this, what = std::move(what), timeout] {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers spurious wakeups and a destructor that sets the flag before this
        // wait begins.
        if (!m_done.wait_for(lock, timeout, [this] { return m_finished; })) {
          std::fprintf(stderr, "blocked: %s did not return within %lld s\n", what.c_str(),
                       static_cast<long long>(timeout.count()));
          std::abort();
        }
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = true;
  }
  m_done.notify_one();
  // The thread uses the members above, so it must end before they are destroyed.
  m_thread.join();
}

StderrCapture::StderrCapture() {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base ? base : "/tmp") + "/ovrel-stderr-XXXXXX";
  m_captureFd = mkostemp(&path[0], O_CLOEXEC);
  if (m_captureFd < 0) return;
  // The open descriptor keeps the nameless file alive until it is closed.
  unlink(path.c_str());
  // Text buffered earlier still goes to the old stderr.
  std::fflush(stderr);
  m_savedFd = fcntl(2, F_DUPFD_CLOEXEC, 0);
  dup2(m_captureFd, 2);
}

StderrCapture::~StderrCapture() {
  if (m_savedFd >= 0) {
    std::fflush(stderr);
    dup2(m_savedFd, 2);
    close(m_savedFd);
  }
  if (m_captureFd >= 0) close(m_captureFd);
}

std::string StderrCapture::Text() {
  std::fflush(stderr);
  std::string text;
  char buffer[4096];
  for (off_t offset = 0; m_captureFd >= 0;) {
    // Reads by explicit offset, because descriptor 2 shares this one's file position and moving it
    // would misplace later writes.
    const ssize_t n = pread(m_captureFd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace ovrel::test
