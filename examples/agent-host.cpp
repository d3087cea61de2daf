// SPDX-License-Identifier: Apache-2.0
// ovrel-agent-example: how an agent process embeds libovrelConfig, through
// its installed headers alone. Installed in the client version directory
// beside the libraries, as every agent executable is.
//
//   ovrel-agent-example publish [--keep] [--restore] [--every MS] TABLE...
//     The process that talks to the management server: publishes its online
//     settings for the tree (and with --keep keeps the last applied table
//     for a restart; a successor on the same boot resumes the last published
//     table by itself), with --restore applies the kept table first, then
//     applies each TABLE in turn, once or, with --every, one every MS
//     milliseconds round and round, until SIGINT or SIGTERM (exit status 0).
//   ovrel-agent-example follow [--count N]
//     Any other agent process: follows the published settings and prints
//     one line per notification of its observer, with the thirty values,
//     until N were printed or SIGINT or SIGTERM.
//
// A TABLE is a file of "key=value" lines ("#" starts a comment), the form
// `ovrel-config apply` reads; `ovrel-config apply` also reads JSON tables,
// which this example leaves out to stay short.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Config.h"
#include "OnlineClientConf.h"
#include "zaq/ToolUtil.h"

namespace {

using Table = std::map<std::string, std::string>;

constexpr int kUsage = 2;

// SIGINT and SIGTERM stay blocked and are taken with sigtimedwait, so that
// waiting for them and sleeping between tables are one call.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Sleeps up to ms milliseconds (ms < 0: without end); true when a stop
// signal came.
bool StopRequestedWithin(long ms) {
  const sigset_t set = StopSignals();
  const timespec timeout = {ms / 1000, (ms % 1000) * 1000000L};
  return sigtimedwait(&set, nullptr, ms < 0 ? nullptr : &timeout) > 0;
}

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  const size_t end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? "" : text.substr(begin, end + 1 - begin);
}

bool ReadTable(const std::string& path, Table& table) {
  std::ifstream in(path);
  std::string line;
  for (int number = 1; in && std::getline(in, line); ++number) {
    line = Trimmed(line.substr(0, line.find('#')));
    const size_t equals = line.find('=');
    const std::string key = Trimmed(line.substr(0, equals));
    if (line.empty()) continue;
    if (equals == std::string::npos || key.empty() ||
        !table.emplace(key, Trimmed(line.substr(equals + 1))).second) {
      std::fprintf(stderr, "%s:%d: not a new key=value\n", path.c_str(), number);
      return false;
    }
  }
  if (!in.eof()) std::fprintf(stderr, "%s: cannot read it\n", path.c_str());
  return in.eof();
}

// The agent's tree: the executable lives in "<root>/<client version dir>",
// two levels below the root, and the global configuration is
// "<root>/globalcfg".
std::string GlobalCfgDir() {
  return zaq::CToolUtil::GetAbsolutePath(zaq::CToolUtil::GetApplicationDirPath() +
                                         "/../../globalcfg");
}

int Publish(bool keep, bool restore, long everyMs, const std::vector<std::string>& paths) {
  std::vector<Table> tables(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!ReadTable(paths[i], tables[i])) return kUsage;
  }
  // The path object first: the facade and the record find the tree through it.
  zaq::COvrelPathInfo pathInfo(GlobalCfgDir());
  CConfig config;
  COnlineClientConf online;
  std::string why;
  if (!online.StartPublishing(&why) || (keep && !online.StartKeeping(&why))) {
    std::fprintf(stderr, "ovrel-agent-example: cannot publish: %s\n", why.c_str());
    return 1;
  }
  std::printf("publishing as pid %d\n", static_cast<int>(getpid()));
  // A predecessor that died on this boot left its last table in its view:
  // StartPublishing resumed it (a restore is then refused as older).
  if (online.GetGeneration() != 0) {
    std::printf("revision %ld: resumed the last published table\n", online.GetRevision());
  }
  if (restore) {
    // A host that cannot restore starts on the defaults, as it would without.
    if (online.RestoreKeptSettings(&why)) {
      std::printf("generation %ld: restored the kept table\n", online.GetGeneration());
    } else {
      std::printf("nothing restored: %s\n", why.c_str());
    }
  }
  std::fflush(stdout);
  // Cycling, only the first round is told.
  for (size_t applied = 0; applied < tables.size() || everyMs > 0; ++applied) {
    const size_t i = applied % tables.size();
    online.SetOnlineClientConf(tables[i]);
    if (applied < tables.size()) {
      std::printf("generation %ld: applied %s\n", online.GetGeneration(), paths[i].c_str());
      std::fflush(stdout);
    }
    if (everyMs > 0 && StopRequestedWithin(everyMs)) return 0;
  }
  StopRequestedWithin(-1);
  return 0;
}

// An agent module: reads the settings it cares about when told.
class CPrintingObserver : public IOnlineClientConfNotify {
 public:
  explicit CPrintingObserver(const COnlineClientConf& online) : m_online(online) {}

  long Count() const { return m_nCount; }

  void OnConfUpdate() override {
    const ovrel::COnlineSettings settings = m_online.GetSettings();
    std::printf("generation %ld:", settings.m_nGeneration);
    const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
    for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
      std::printf(" %ld", settings.*table[i].m_pField);
    }
    std::printf("\n");
    std::fflush(stdout);
    ++m_nCount;
  }

 private:
  const COnlineClientConf& m_online;
  long m_nCount = 0;
};

int Follow(long count) {
  zaq::COvrelPathInfo pathInfo(GlobalCfgDir());
  CConfig config;
  COnlineClientConf online;
  CPrintingObserver observer(online);
  online.AddNotify(&observer);
  std::string why;
  // Succeeds whether or not a publisher runs yet.
  if (!online.StartFollowing(&why)) {
    std::printf("cannot follow: %s\n", why.c_str());
    return 1;
  }
  // The library starts no thread: this loop is the host's own, and needs no
  // retry of its own: the wait finds the first publisher and every
  // successor by itself, and returns at most once per second without news.
  while (count == 0 || observer.Count() < count) {
    const ovrel::EOnlineFollowResult result = online.WaitForPublishedSettings(1000, &why);
    if (result == ovrel::EOnlineFollowResult::kPublisherGone) {
      std::printf("not following: %s\n", why.c_str());
      std::fflush(stdout);
    }
    if (StopRequestedWithin(0)) break;
  }
  online.RemoveNotify(&observer);
  return 0;
}

int Usage() {
  std::fputs(
      "usage: ovrel-agent-example publish [--keep] [--restore] [--every MS] TABLE...\n"
      "       ovrel-agent-example follow [--count N]\n",
      stderr);
  return kUsage;
}

// A whole number from 1 to 10^9 in text, or 0.
long Positive(const char* text) {
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && number > 0 && number <= 1000000000 ? number : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop = StopSignals();
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const std::string command = argc > 1 ? argv[1] : "";
  bool keep = false;
  bool restore = false;
  long number = 0;  // --every MS or --count N
  std::vector<std::string> tables;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (command == "publish" && arg == "--keep") {
      keep = true;
    } else if (command == "publish" && arg == "--restore") {
      restore = true;
    } else if ((arg == "--every" && command == "publish") ||
               (arg == "--count" && command == "follow")) {
      if (i + 1 == argc || (number = Positive(argv[++i])) == 0) return Usage();
    } else if (command == "publish" && arg[0] != '-') {
      tables.push_back(arg);
    } else {
      return Usage();
    }
  }
  if (command == "publish" && (number == 0 || !tables.empty())) {
    return Publish(keep, restore, number, tables);
  }
  if (command == "follow") return Follow(number);
  return Usage();
}
