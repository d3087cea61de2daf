// SPDX-License-Identifier: Apache-2.0
// Seams for the reliability tests, beside those of TestSupport.h (forked
// children, dropped capabilities, a private tmpfs): a full file system, a
// file size limit, a watchdog against blocking calls, a capture of what the
// default log sink writes to stderr, and sealed UUID records.

#ifndef OVREL_TESTS_RELIABILITY_FAULT_SUPPORT_H_
#define OVREL_TESTS_RELIABILITY_FAULT_SUPPORT_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ovrel::test {

// A valid UUID-file key ("globalcfg/ui_ud.key") for the tests' install trees.
extern const char kTestUuidKey[];

// The content of a "ui_ud" file: plain sealed with key, Base64-encoded.
std::string SealUuidRecord(const std::string& key, const std::string& plain);

// Fills the file system holding dir with the file dir/name until it
// reports no space. True when the file system ended full.
bool FillFileSystem(const std::string& dir, const std::string& name);

// Limits the size of files the process writes to bytes; SIGXFSZ is
// ignored, so an oversized write fails with EFBIG instead of killing it.
bool LimitFileSize(rlim_t bytes);

// Aborts the process with what when it is still alive after timeout: a call
// that blocks ends the test with a clear message instead of hanging it.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds timeout);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;  // guarded by m_mutex
  std::thread m_thread;
};

// Sends what the process writes to stderr (file descriptor 2) into a
// temporary file while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string Text();

 private:
  int m_savedFd = -1;
  int m_captureFd = -1;
};

}  // namespace ovrel::test

#endif  // OVREL_TESTS_RELIABILITY_FAULT_SUPPORT_H_
