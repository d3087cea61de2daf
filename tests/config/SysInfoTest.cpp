// SPDX-License-Identifier: Apache-2.0
// The system description probe: which release file decides, what it yields,
// and the one level-4 line naming it.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "config/SysInfoProbe.h"
#include "gtest/gtest.h"

namespace {

using ovrel::test::LogCapture;
using ovrel::test::TempDir;
using ovrel::test::WriteFile;

// Two blank lines come first and the wanted line has blanks on both sides, so a probe that falls
// through to this file must skip to the first line with text and trim it. The C++ literal "\\n" is
// a backslash and an n in the file, and the rows expect such sequences back unchanged.
constexpr char kWelcomeIssue[] = "\n   \n  Foo Linux 1.0 \\n \\l  \nKernel \\r\n";
// The quotes belong to the file's value, and the expected descriptions keep them: "Foo Linux 2" is
// reported with its quotes.
constexpr char kNamedOsRelease[] = "NAME=Foo\nPRETTY_NAME=\"Foo Linux 2\"\n";

// Description and log are compared as one value, so a row also fails when the right text comes
// with a wrong, missing or extra log line.
struct Outcome {
  std::string description;
  std::vector<std::string> logs;
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.description == b.description && a.logs == b.logs;
}

// GoogleTest uses this to print both sides of a failed comparison; the brackets make leading and
// trailing blanks visible.
std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
  os << "[" << outcome.description << "]";
  for (const std::string& line : outcome.logs) os << " log{" << line << "}";
  return os;
}

// The capture has to exist before the probe runs, or its log line would be lost. The three paths
// are passed in the order in which the probe tries them.
Outcome Probe(const std::string& dir) {
  LogCapture capture;
  Outcome outcome;
  outcome.description =
      ovrel::detail::ProbeSysInfo(dir + "/redhat-release", dir + "/os-release", dir + "/issue");
  outcome.logs = capture.Lines();
  // Each line is labelled with the unit that wrote it.
  for (const zaq::LogRecord& record : capture.Records()) {
    // An EXPECT, because the fatal ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(record.file, "SysInfoProbe") << record.text;
  }
  return outcome;
}

// A nullopt and an empty string are different inputs: the first leaves the file out, the second
// creates it with no bytes.
struct ProbeCase {
  const char* label;
  // The three files; nullopt: the file does not exist.
  std::optional<std::string> redhatRelease;
  std::optional<std::string> osRelease;
  std::optional<std::string> issue;
  Outcome expected;
};

// The rows fix where the probe stops. A redhat-release of zero bytes passes on to os-release, but
// one of white space alone ends the probe with an empty description and still logs
// "4|redhat-release:". When issue is reached and yields nothing, no line is logged at all.
TEST(SysInfoProbeTest, ReleaseFileTable) {
  const std::optional<std::string> none;
  const ProbeCase cases[] = {
      {"redhat-release decides alone",
       "CentOS Linux release 7.9.2009 (Core)\n",
       kNamedOsRelease,
       kWelcomeIssue,
       {"CentOS Linux release 7.9.2009 (Core)",
        {"4|redhat-release:CentOS Linux release 7.9.2009 (Core)"}}},
      {"inner line breaks of redhat-release stay",
       "\n Line one\nLine two \n\n",
       none,
       none,
       {"Line one\nLine two", {"4|redhat-release:Line one\nLine two"}}},
      {"white-space-only redhat-release ends the probe empty",
       " \n\t \n",
       kNamedOsRelease,
       kWelcomeIssue,
       {"", {"4|redhat-release:"}}},
      {"empty redhat-release hands over",
       "",
       kNamedOsRelease,
       kWelcomeIssue,
       {"\"Foo Linux 2\"", {"4|os-release:\"Foo Linux 2\""}}},
      {"missing redhat-release hands over",
       none,
       kNamedOsRelease,
       none,
       {"\"Foo Linux 2\"", {"4|os-release:\"Foo Linux 2\""}}},
      {"PRETTY_NAME in any case, trimmed",
       none,
       "  pretty_name =  Foo Linux 3  \n",
       none,
       {"Foo Linux 3", {"4|os-release:Foo Linux 3"}}},
      {"os-release without PRETTY_NAME hands over",
       none,
       "NAME=Foo\n",
       kWelcomeIssue,
       {"Foo Linux 1.0 \\n \\l", {"4|issue:Foo Linux 1.0 \\n \\l"}}},
      {"empty PRETTY_NAME hands over",
       none,
       "PRETTY_NAME=\n",
       kWelcomeIssue,
       {"Foo Linux 1.0 \\n \\l", {"4|issue:Foo Linux 1.0 \\n \\l"}}},
      {"quoted blanks are not empty",
       none,
       "PRETTY_NAME=\"  \"\n",
       kWelcomeIssue,
       {"\"  \"", {"4|os-release:\"  \""}}},
      {"PRETTY_NAME below a section header is not seen",
       none,
       "[os]\nPRETTY_NAME=\"Foo Linux 2\"\n",
       "Bar 4\r\n",
       {"Bar 4", {"4|issue:Bar 4"}}},
      {"issue of blank lines only", none, none, "\n \n\t\r\n", {"", {}}},
      {"empty issue", none, none, "", {"", {}}},
      {"no release file", none, none, none, {"", {}}},
  };
  for (const ProbeCase& row : cases) {
    SCOPED_TRACE(row.label);
    // A new directory for each row, so that a file left by one row cannot decide the next.
    TempDir dir;
    if (row.redhatRelease) WriteFile(dir.Join("redhat-release"), *row.redhatRelease);
    if (row.osRelease) WriteFile(dir.Join("os-release"), *row.osRelease);
    if (row.issue) WriteFile(dir.Join("issue"), *row.issue);
    EXPECT_EQ(Probe(dir.path()), row.expected);
  }
}

// A release file that cannot be read hands over like a missing one.
TEST(SysInfoProbeTest, UnreadableOrNonRegularFilesHandOver) {
  // Here redhat-release is a directory, os-release has mode 0 and issue alone is readable, so "Bar
  // 4" can come out only if both earlier files were passed over.
  TempDir dir;
  ovrel::test::MakeDirs(dir.Join("redhat-release"));
  WriteFile(dir.Join("os-release"), kNamedOsRelease, 0);
  WriteFile(dir.Join("issue"), "Bar 4\n");
  // Dropping the capabilities affects the whole process, so it is done in a child. The child's
  // code tells the failures apart: 1 when the capabilities could not be dropped, 2 when the probe
  // gave another outcome.
  const ovrel::test::ForkedRun run = ovrel::test::RunForked([&](std::string& report) {
    if (!ovrel::test::DropFileAccessCapabilities()) return 1;
    const Outcome outcome = Probe(dir.path());
    report = outcome.description;
    return outcome == Outcome{"Bar 4", {"4|issue:Bar 4"}} ? 0 : 2;
  });
  EXPECT_EQ(run.code, 0) << run.report;
}

// The names of the files in dir that were opened while an Opens lived.
class Opens {
 public:
  // IN_NONBLOCK is what ends the loop in Names(): once the queue is empty, read returns -1 instead
  // of waiting for another event.
  explicit Opens(const std::string& dir) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(m_fd, 0);
    // The watch is on the directory, not on the files, so that the events carry the name of the
    // entry that was opened.
    EXPECT_GE(inotify_add_watch(m_fd, dir.c_str(), IN_OPEN), 0);
  }
  ~Opens() { close(m_fd); }
  Opens(const Opens&) = delete;
  Opens& operator=(const Opens&) = delete;

  // Reading takes the events out of the kernel's queue, so a second call would return just what
  // was opened since the first.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // The buffer is read through inotify_event pointers and therefore needs that type's alignment,
    // which a plain char array does not promise.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // An event about the watched directory itself has no name and a len of 0.
        if (event->len > 0) names.emplace_back(event->name);
        // Records vary in size: len counts the name with its padding of NUL bytes, so the step
        // must use len and not the length of the name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  const int m_fd;
};

// The file that decides ends the probe: the files after it are not opened.
// Nor is a release file that is not a regular file.
TEST(SysInfoProbeTest, OnlyRegularFilesUpToTheDecidingOneAreOpened) {
  const struct {
    const char* label;
    const char* redhatRelease;  // nullptr: a FIFO
    const char* osRelease;
    // In the order of opening; the comparison below depends on it.
    std::vector<std::string> opened;
  } cases[] = {
      {"redhat-release with content",
       "CentOS release 5.11 (Final)\n",
       kNamedOsRelease,
       {"redhat-release"}},
      {"white-space-only redhat-release", " \n", kNamedOsRelease, {"redhat-release"}},
      {"empty redhat-release", "", kNamedOsRelease, {"redhat-release", "os-release"}},
      {"redhat-release a FIFO", nullptr, kNamedOsRelease, {"os-release"}},
      {"os-release without PRETTY_NAME",
       "",
       "NAME=Foo\n",
       {"redhat-release", "os-release", "issue"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    if (row.redhatRelease != nullptr) {
      WriteFile(dir.Join("redhat-release"), row.redhatRelease);
    } else {
      // Opening a FIFO for reading can block until a writer comes, so the probe has to tell the
      // type without an open.
      ASSERT_EQ(mkfifo(dir.Join("redhat-release").c_str(), 0644), 0);
    }
    WriteFile(dir.Join("os-release"), row.osRelease);
    WriteFile(dir.Join("issue"), kWelcomeIssue);
    // Created after the files are written, since writing them opens them too and would add their
    // names to the result.
    const Opens opens(dir.path());
    Probe(dir.path());
    EXPECT_EQ(opens.Names(), row.opened);
  }
}

struct DistributionCase {
  const char* name;
  const char* logged;  // "<file>:<description>"
  const char* description;
};

// Release files of real distributions, kept in tests/config/data.
TEST(SysInfoProbeTest, RealDistributions) {
  // The Fedora name is split into two literals because a hex escape takes in all hex digits that
  // follow: without the split, the d of "dinger" would become part of \xB6.
  const DistributionCase cases[] = {
      {"alpine", "os-release:", "\"Alpine Linux v3.23\""},
      {"centos5", "redhat-release:", "CentOS release 5.11 (Final)"},
      {"centos7", "redhat-release:", "CentOS Linux release 7.1.1503 (Core)"},
      {"fedora19", "redhat-release:",
       "Fedora release 19 (Schr\xC3\xB6"
       "dinger\xE2\x80\x99s Cat)"},
      {"openelec6", "os-release:", "\"OpenELEC (official) - Version: 6.0.3\""},
      {"rhel9", "os-release:", "\"Red Hat Enterprise Linux 9.6 (Plow)\""},
      {"ubuntu24", "os-release:", "\"Ubuntu 24.04.3 LTS\""},
  };
  for (const DistributionCase& row : cases) {
    SCOPED_TRACE(row.name);
    // The row's logged field holds just the prefix, and the description is appended here. For
    // alpine the line becomes 4|os-release:"Alpine Linux v3.23".
    const Outcome expected{row.description, {std::string("4|") + row.logged + row.description}};
    EXPECT_EQ(Probe(std::string(OVREL_RELEASE_FILES_DIR) + "/" + row.name), expected);
  }
}

// A real store describes the host from the real "/etc" files, once: run in
// a private mount namespace with a tmpfs over "/etc" holding chosen files.
TEST(SysInfoStoreTest, StoreProbesTheRealReleaseFilesOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  // An empty tree without a path object: the store starts at the defaults.
  ovrel::test::ScratchTree tree(ovrel::test::ScratchTree::Bind::kAppDir);
  // A code of its own lets the parent tell "not possible here", which skips the test, from a
  // failure in the child.
  constexpr int kNoNamespace = 77;
  const ovrel::test::ForkedRun run = ovrel::test::RunForked([](std::string& report) {
    // Must come before the first WriteFile below: without the private mount those calls would
    // write to the host's own "/etc".
    if (!ovrel::test::MountPrivateTmpfsOn("/etc", 1024)) return kNoNamespace;
    // Each step answers "<result> [<description>]" from a store.
    const auto describe = [](CConfigPrivate& store) {
      // The preset text shows that GetSysInfo empties its output even when it returns false: the
      // first report line is "0 []".
      std::string description = "stale";
      const bool described = store.GetSysInfo(description);
      return std::to_string(described) + " [" + description + "]";
    };
    {
      CConfigPrivate undescribed;  // no release file at all
      report += describe(undescribed) + "\n";
    }
    WriteFile("/etc/redhat-release", "");
    WriteFile("/etc/os-release", "ID=foo\nPRETTY_NAME=\"Foo Linux 2\"\n");
    WriteFile("/etc/issue", "Bar 4\n");
    CConfigPrivate store;
    report += describe(store) + "\n";
    // The store has already answered, so its next answer must stay "Foo Linux 2" although
    // redhat-release would now decide.
    WriteFile("/etc/redhat-release", "Foo Linux release 3\n");
    report += describe(store) + "\n";
    // A new store sees the changed file, so the description is kept per store and not for the
    // whole process.
    CConfigPrivate rebuilt;
    report += describe(rebuilt) + "\n";
    return 0;
  });
  if (run.code == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(run.code, 0) << run.report;
  EXPECT_EQ(run.report,
            "0 []\n"
            "1 [\"Foo Linux 2\"]\n"
            "1 [\"Foo Linux 2\"]\n"
            "1 [Foo Linux release 3]\n");
}

TEST(SysInfoStoreTest, MachineNameIsTheHostName) {
  CConfigPrivate store;
  // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts it
  // off without a NUL.
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  std::string name = "stale";
  EXPECT_TRUE(store.GetMachineName(name));
  EXPECT_EQ(name, expected);
}

}  // namespace
