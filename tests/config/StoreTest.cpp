// SPDX-License-Identifier: Apache-2.0
// The store's client-version file: where it is, which keys count, and what
// the store holds when the file is missing, empty or unreadable.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace {

using ovrel::test::LogCapture;
using ovrel::test::ScratchTree;
using ovrel::test::WriteFile;

// Captured lines carry the level before the bar, so this is a level-2 line. The table expects it
// only where a regular file exists and its read fails; a missing file, an empty path, a directory
// and a FIFO also make ReadConf answer false, but with no line at all.
constexpr char kReadFailure[] = "2|readConfig ClientVersionFilePath Fail";

enum class FileAtPath {
  kNone,
  kEmptyPath,  // ReadConf is given the empty path
  kDirectory,
  kFifo,
  kContent,
  kUnreadable,  // the content with mode 000, read without DAC override
  kOverLimit,   // a (sparse) file one byte over the 100 MiB read limit
};

// One row: what lies at the path and what the store must answer afterwards. An empty buildTime or
// buildCommit also means that its getter must return false. The version has no such case: its
// getter must always return true, with "ovrel_00_00" when the file gives no value.
struct ClientVersionCase {
  const char* label;
  FileAtPath file;
  std::string content;
  std::string version;
  std::string buildTime;
  std::string buildCommit;
  bool parsed;
  std::vector<std::string> logs;
};

// What a store holds after ReadConf(path), as one text, so that a row
// compares in one go and the outcome of a child comes back whole. Every
// getter starts from an output that holds text.
std::string DescribeReadConf(CConfigPrivate& store, const std::string& path) {
  // The store was built by the caller, so lines its constructor logged stay out of the text; the
  // capture has to start before ReadConf to hold that call's lines.
  LogCapture capture;
  const bool parsed = store.ReadConf(path);
  // A getter that finds nothing must also empty its output. One that left it alone would give "0
  // [stale]" where the row expects "0 []".
  std::string version = "stale";
  std::string buildTime = "stale";
  std::string buildCommit = "stale";
  const bool hasVersion = store.GetClientVersion(version);
  const bool hasBuildTime = store.GetBuildUnixTime(buildTime);
  const bool hasBuildCommit = store.GetBuildGitCommit(buildCommit);
  std::string text = "ReadConf " + std::to_string(parsed) + "\nversion " +
                     std::to_string(hasVersion) + " [" + version + "]\nbuild time " +
                     std::to_string(hasBuildTime) + " [" + buildTime + "]\nbuild commit " +
                     std::to_string(hasBuildCommit) + " [" + buildCommit + "]\n";
  // The log lines go in with the rest, so an unexpected, missing or reordered line fails the row
  // as well.
  for (const std::string& line : capture.Lines()) text += "log " + line + "\n";
  return text;
}

// Must keep the exact layout of DescribeReadConf, since the two texts are compared whole; change
// both together. The "empty file" row gives "ReadConf 1", "version 1 [ovrel_00_00]", "build time 0
// []" and "build commit 0 []", each on its own line, and no log line.
std::string Expected(const ClientVersionCase& row) {
  std::string text = "ReadConf " + std::to_string(row.parsed) + "\nversion 1 [" + row.version +
                     "]\nbuild time " + std::to_string(!row.buildTime.empty()) + " [" +
                     row.buildTime + "]\nbuild commit " + std::to_string(!row.buildCommit.empty()) +
                     " [" + row.buildCommit + "]\n";
  for (const std::string& line : row.logs) text += "log " + line + "\n";
  return text;
}

// Puts the row's file at path; answers the path ReadConf is to be given.
std::string PlaceFile(const ClientVersionCase& row, const std::string& path) {
  switch (row.file) {
    case FileAtPath::kNone:
      break;
    case FileAtPath::kEmptyPath:
      return std::string();
    case FileAtPath::kDirectory:
      ovrel::test::MakeDirs(path);
      break;
    case FileAtPath::kFifo:
      // Opening a FIFO for reading blocks until a writer comes, and none does here. A read that
      // did not check the file type first would hang the test instead of failing it.
      EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
    case FileAtPath::kContent:
      WriteFile(path, row.content);
      break;
    case FileAtPath::kUnreadable:
      WriteFile(path, row.content, 0);
      break;
    case FileAtPath::kOverLimit:
      WriteFile(path, row.content);
      // 100 * 1024 * 1024 is 104857600, and one more byte passes the limit. The valid key stays at
      // the start of the file, so a read that merely stopped at the limit would yield
      // "ovrel_13_11" and be noticed.
      EXPECT_EQ(truncate(path.c_str(), 104857601), 0);
      break;
  }
  return path;
}

// The rows fix the format: key names match in any case, only keys before the first section header
// count, blanks around a value go but quotation marks stay, and a byte order mark or a carriage
// return does no harm. An empty file differs from a missing one only in ReadConf's answer, true
// against false. The byte order mark is a literal of its own because the "c" after it is a hex
// digit and would be taken into the last escape.
const ClientVersionCase kClientVersionCases[] = {
    {"no file", FileAtPath::kNone, "", "ovrel_00_00", "", "", false, {}},
    {"empty path", FileAtPath::kEmptyPath, "", "ovrel_00_00", "", "", false, {}},
    {"a directory at the path", FileAtPath::kDirectory, "", "ovrel_00_00", "", "", false, {}},
    {"a FIFO at the path", FileAtPath::kFifo, "", "ovrel_00_00", "", "", false, {}},
    {"all three keys",
     FileAtPath::kContent,
     "client_version=ovrel_13_11\nbuild_unix_time=1700000000\nbuild_git_commit=9f3c2a1\n",
     "ovrel_13_11",
     "1700000000",
     "9f3c2a1",
     true,
     {}},
    {"empty file", FileAtPath::kContent, "", "ovrel_00_00", "", "", true, {}},
    {"empty client_version value",
     FileAtPath::kContent,
     "client_version=\nbuild_unix_time=1700000000\n",
     "ovrel_00_00",
     "1700000000",
     "",
     true,
     {}},
    {"keys in capitals",
     FileAtPath::kContent,
     "CLIENT_VERSION=ovrel_13_11\nBuild_Git_Commit=9f3c2a1\n",
     "ovrel_13_11",
     "",
     "9f3c2a1",
     true,
     {}},
    {"keys only below a section header",
     FileAtPath::kContent,
     "[version]\nclient_version=ovrel_13_11\nbuild_unix_time=1700000000\n"
     "build_git_commit=9f3c2a1\n",
     "ovrel_00_00",
     "",
     "",
     true,
     {}},
    {"keys before the first section header only",
     FileAtPath::kContent,
     "client_version=ovrel_13_11\n[build]\nbuild_unix_time=1700000000\n",
     "ovrel_13_11",
     "",
     "",
     true,
     {}},
    {"comments, blanks and quotation marks",
     FileAtPath::kContent,
     "; written by the installer\n\n  client_version =  \"ovrel_13_11\"  \n"
     "# build_unix_time=1700000000\n",
     "\"ovrel_13_11\"",
     "",
     "",
     true,
     {}},
    {"UTF-8 byte order mark",
     FileAtPath::kContent,
     "\xEF\xBB\xBF"
     "client_version=ovrel_13_11\r\n",
     "ovrel_13_11",
     "",
     "",
     true,
     {}},
    {"exists but cannot be read",
     FileAtPath::kUnreadable,
     "client_version=ovrel_13_11\n",
     "ovrel_00_00",
     "",
     "",
     false,
     {kReadFailure}},
    {"larger than the read limit",
     FileAtPath::kOverLimit,
     "client_version=ovrel_13_11\n",
     "ovrel_00_00",
     "",
     "",
     false,
     {kReadFailure}},
};

TEST(ClientVersionFileTest, ReadConfTable) {
  for (const ClientVersionCase& row : kClientVersionCases) {
    SCOPED_TRACE(row.label);
    ScratchTree tree;  // no client-version file: the store starts at the defaults
    CConfigPrivate store;
    // The file lies in the tree's root and not in its conf directory, so the constructor has not
    // read it and the values can come only from the ReadConf call under test.
    const std::string path = PlaceFile(row, tree.Root() + "/clientver_config");
    if (row.file != FileAtPath::kUnreadable) {
      EXPECT_EQ(DescribeReadConf(store, path), Expected(row));
      continue;
    }
    // Root reads any file; the child gives up the capabilities that allow it.
    const ovrel::test::ForkedRun run = ovrel::test::RunForked([&](std::string& report) {
      if (!ovrel::test::DropFileAccessCapabilities()) return 1;
      report = DescribeReadConf(store, path);
      return 0;
    });
    // Checked first, so that a child that could not drop its capabilities (code 1) is not mistaken
    // for a wrong ReadConf result.
    ASSERT_EQ(run.code, 0) << run.report;
    EXPECT_EQ(run.report, Expected(row));
  }
}

// The constructor reads "<application dir>/conf/clientver_config", once.
TEST(ClientVersionFileTest, StoreReadsTheFileOnceWhenBuilt) {
  ScratchTree tree;
  const std::string path = tree.ConfDir() + "/clientver_config";
  WriteFile(path, "client_version=ovrel_13_11\nbuild_unix_time=1700000000\n");
  CConfigPrivate store;
  // The new content changes the version and lacks the build time, so a store that read the file
  // again would fail both checks below.
  WriteFile(path, "client_version=ovrel_14_00\n");
  std::string version;
  std::string buildTime;
  EXPECT_TRUE(store.GetClientVersion(version));
  EXPECT_EQ(version, "ovrel_13_11");
  EXPECT_TRUE(store.GetBuildUnixTime(buildTime));
  EXPECT_EQ(buildTime, "1700000000");

  CConfigPrivate rebuilt;
  EXPECT_TRUE(rebuilt.GetClientVersion(version));
  EXPECT_EQ(version, "ovrel_14_00");
  EXPECT_FALSE(rebuilt.GetBuildUnixTime(buildTime));
  // buildTime still held "1700000000" from the first store, so this also shows that the failing
  // getter empties its output.
  EXPECT_EQ(buildTime, "");
}

// A failed read leaves what an earlier read stored.
TEST(ClientVersionFileTest, FailedReadKeepsTheValuesItHad) {
  ScratchTree tree;
  WriteFile(tree.ConfDir() + "/clientver_config",
            "client_version=ovrel_13_11\nbuild_git_commit=9f3c2a1\n");
  CConfigPrivate store;
  const std::string tooLarge = tree.Root() + "/large";
  // The file is created empty and then extended past the limit; it only has to make the read fail
  // after the constructor has stored good values.
  WriteFile(tooLarge, "");
  ASSERT_EQ(truncate(tooLarge.c_str(), 104857601), 0);
  EXPECT_FALSE(store.ReadConf(tooLarge));
  std::string version;
  std::string buildCommit;
  store.GetClientVersion(version);
  store.GetBuildGitCommit(buildCommit);
  EXPECT_EQ(version, "ovrel_13_11");
  EXPECT_EQ(buildCommit, "9f3c2a1");
}

}  // namespace
