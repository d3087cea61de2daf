// SPDX-License-Identifier: Apache-2.0
#include "BenchSupport.h"

#include "ClientVersionDir.h"
#include "CrossModuleObserver.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ovrel::bench {

// Implements the fixtures that the benchmarks build before timing and the plain helpers their
// baselines call. Two of them tie an effect to a lifetime: a log sink that is swapped back and a
// vector of observers deleted on destruction. The file helpers differ on failure: writing a
// fixture aborts the process, while reading reports false and leaves the decision to the caller.
DiscardLogs::DiscardLogs(int maxLevel) {
  zaq::CLogMessage::SetSink([](const zaq::LogRecord&) {});
  zaq::CLogMessage::SetLevel(maxLevel);
}

DiscardLogs::~DiscardLogs() {
  zaq::CLogMessage::SetSink(zaq::LogSink());
  zaq::CLogMessage::SetLevel(zaq::ZAQ_LOG_INFO);
}

void WriteFileOrDie(const std::string& path, const std::string& content, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  if (!file || chmod(path.c_str(), mode) != 0) {
    // The stream is closed before it is tested, so a failed flush is caught here as well as a
    // failed open or write.
    std::fprintf(stderr, "ovrel-bench: cannot write %s\n", path.c_str());
    std::abort();
  }
}

bool EnterPrivateRun() {
  // The remount as private must come before the tmpfs mount; with shared propagation the new /run
  // would also appear in the host's namespace.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

CountingObservers::CountingObservers(int count, ObserverModule module) {
  for (int i = 0; i < count; ++i) {
    m_observers.push_back(module == ObserverModule::kThisBinary ? new CCountingObserver()
                                                                : NewCrossModuleObserver());
  }
}

CountingObservers::~CountingObservers() {
  for (IOnlineClientConfNotify* observer : m_observers) delete observer;
}

bool RawReadFile(const char* path, std::string& out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // A file of size 0 skips the loop and succeeds with out empty. A read that returns 0 before
    // the size from fstat is reached counts as failure.
    while (ok && done < out.size()) {
      const ssize_t n = read(fd, &out[done], out.size() - done);
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
  // The rank is 1-based: 10 samples at p = 50 give rank 5 and index 4.
  const size_t index = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

}  // namespace ovrel::bench
