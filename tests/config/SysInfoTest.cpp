// The system description probe: which release file decides, what it yields,
// and the one level-4 line naming it.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "config/SysInfoProbe.h"
#include "gtest/gtest.h"

namespace {

using ovrel_test::LogCapture;
using ovrel_test::TempDir;
using ovrel_test::WriteFile;

constexpr char kWelcomeIssue[] = "\n   \n  Foo Linux 1.0 \\n \\l  \nKernel \\r\n";
constexpr char kNamedOsRelease[] = "NAME=Foo\nPRETTY_NAME=\"Foo Linux 2\"\n";

struct Outcome {
  std::string description;
  std::vector<std::string> logs;
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.description == b.description && a.logs == b.logs;
}

std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
  os << "[" << outcome.description << "]";
  for (const std::string& line : outcome.logs) os << " log{" << line << "}";
  return os;
}

Outcome Probe(const std::string& dir) {
  LogCapture capture;
  Outcome outcome;
  outcome.description = ovrel_config::ProbeSysInfo(
      dir + "/redhat-release", dir + "/os-release", dir + "/issue");
  outcome.logs = capture.Lines();
  return outcome;
}

struct ProbeCase {
  const char* label;
  // The three files; nullopt: the file does not exist.
  std::optional<std::string> redhatRelease;
  std::optional<std::string> osRelease;
  std::optional<std::string> issue;
  Outcome expected;
};

TEST(SysInfoProbeTest, ReleaseFileTable) {
  const std::optional<std::string> none;
  const ProbeCase cases[] = {
      {"redhat-release decides alone", "CentOS Linux release 7.9.2009 (Core)\n",
       kNamedOsRelease, kWelcomeIssue,
       {"CentOS Linux release 7.9.2009 (Core)",
        {"4|redhat-release:CentOS Linux release 7.9.2009 (Core)"}}},
      {"inner line breaks of redhat-release stay", "\n Line one\nLine two \n\n", none,
       none, {"Line one\nLine two", {"4|redhat-release:Line one\nLine two"}}},
      {"white-space-only redhat-release ends the probe empty", " \n\t \n",
       kNamedOsRelease, kWelcomeIssue, {"", {"4|redhat-release:"}}},
      {"empty redhat-release hands over", "", kNamedOsRelease, kWelcomeIssue,
       {"\"Foo Linux 2\"", {"4|os-release:\"Foo Linux 2\""}}},
      {"missing redhat-release hands over", none, kNamedOsRelease, none,
       {"\"Foo Linux 2\"", {"4|os-release:\"Foo Linux 2\""}}},
      {"PRETTY_NAME in any case, trimmed", none, "  pretty_name =  Foo Linux 3  \n",
       none, {"Foo Linux 3", {"4|os-release:Foo Linux 3"}}},
      {"os-release without PRETTY_NAME hands over", none, "NAME=Foo\n", kWelcomeIssue,
       {"Foo Linux 1.0 \\n \\l", {"4|issue:Foo Linux 1.0 \\n \\l"}}},
      {"empty PRETTY_NAME hands over", none, "PRETTY_NAME=\n", kWelcomeIssue,
       {"Foo Linux 1.0 \\n \\l", {"4|issue:Foo Linux 1.0 \\n \\l"}}},
      {"quoted blanks are not empty", none, "PRETTY_NAME=\"  \"\n", kWelcomeIssue,
       {"\"  \"", {"4|os-release:\"  \""}}},
      {"PRETTY_NAME below a section header is not seen", none,
       "[os]\nPRETTY_NAME=\"Foo Linux 2\"\n", "Bar 4\r\n",
       {"Bar 4", {"4|issue:Bar 4"}}},
      {"issue of blank lines only", none, none, "\n \n\t\r\n", {"", {}}},
      {"empty issue", none, none, "", {"", {}}},
      {"no release file", none, none, none, {"", {}}},
  };
  for (const ProbeCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    if (row.redhatRelease) WriteFile(dir.Join("redhat-release"), *row.redhatRelease);
    if (row.osRelease) WriteFile(dir.Join("os-release"), *row.osRelease);
    if (row.issue) WriteFile(dir.Join("issue"), *row.issue);
    EXPECT_EQ(Probe(dir.path()), row.expected);
  }
}

// A release file that cannot be read hands over like a missing one.
TEST(SysInfoProbeTest, UnreadableOrNonRegularFilesHandOver) {
  TempDir dir;
  ovrel_test::MakeDirs(dir.Join("redhat-release"));
  WriteFile(dir.Join("os-release"), kNamedOsRelease, 0);
  WriteFile(dir.Join("issue"), "Bar 4\n");
  const ovrel_test::ForkedRun run = ovrel_test::RunForked([&](std::string& report) {
    if (!ovrel_test::DropDacCapabilities()) return 1;
    const Outcome outcome = Probe(dir.path());
    report = outcome.description;
    return outcome == Outcome{"Bar 4", {"4|issue:Bar 4"}} ? 0 : 2;
  });
  EXPECT_EQ(run.code, 0) << run.report;
}

struct DistributionCase {
  const char* name;
  const char* logged;  // "<file>:<description>"
  const char* description;
};

// Release files of real distributions, kept in tests/config/data.
TEST(SysInfoProbeTest, RealDistributions) {
  const DistributionCase cases[] = {
      {"alpine", "os-release:", "\"Alpine Linux v3.23\""},
      {"centos5", "redhat-release:", "CentOS release 5.11 (Final)"},
      {"centos7", "redhat-release:", "CentOS Linux release 7.1.1503 (Core)"},
      {"fedora19", "redhat-release:",
       "Fedora release 19 (Schr\xC3\xB6" "dinger\xE2\x80\x99s Cat)"},
      {"openelec6", "os-release:", "\"OpenELEC (official) - Version: 6.0.3\""},
      {"rhel9", "os-release:", "\"Red Hat Enterprise Linux 9.6 (Plow)\""},
      {"ubuntu24", "os-release:", "\"Ubuntu 24.04.3 LTS\""},
  };
  for (const DistributionCase& row : cases) {
    SCOPED_TRACE(row.name);
    const Outcome expected{row.description,
                           {std::string("4|") + row.logged + row.description}};
    EXPECT_EQ(Probe(std::string(OVREL_RELEASE_FILES_DIR) + "/" + row.name), expected);
  }
}

// A real store describes the host from the real "/etc" files: run in a
// private mount namespace with a tmpfs over "/etc" holding chosen files.
TEST(SysInfoStoreTest, StoreProbesTheRealReleaseFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  TempDir appDir;
  ovrel_test::ScopedApplicationDir scoped(appDir.path());
  constexpr int kNoNamespace = 77;
  const ovrel_test::ForkedRun run = ovrel_test::RunForked([](std::string& report) {
    if (!ovrel_test::MountPrivateTmpfsOn("/etc")) return kNoNamespace;
    WriteFile("/etc/redhat-release", "");
    WriteFile("/etc/os-release", "ID=foo\nPRETTY_NAME=\"Foo Linux 2\"\n");
    WriteFile("/etc/issue", "Bar 4\n");
    CConfigPrivate store;
    report = "stale";
    const bool described = store.GetSysInfo(report);
    return described && report == "\"Foo Linux 2\"" ? 0 : 1;
  });
  if (run.code == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(run.code, 0) << "description: " << run.report;
}

TEST(SysInfoStoreTest, MachineNameIsTheHostName) {
  CConfigPrivate store;
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  std::string name = "stale";
  EXPECT_TRUE(store.GetMachineName(name));
  EXPECT_EQ(name, expected);
}

}  // namespace
