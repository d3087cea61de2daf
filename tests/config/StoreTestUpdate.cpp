// SPDX-License-Identifier: Apache-2.0
// The update locations: the fixed names, the update program's path and the
// installed update version, all found from the application directory.
#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"

namespace {

using ovrel::test::ScratchTree;
using ovrel::test::WriteFile;

TEST(UpdateLocationsTest, FixedNames) {
  ScratchTree tree;
  CConfigPrivate store;
  std::string name;
  EXPECT_TRUE(store.GetMonitorName(name));
  EXPECT_EQ(name, "OstrevaneMonitor");
  EXPECT_TRUE(store.GetUpdateName(name));
  EXPECT_EQ(name, "OstrevaneUpdate");
}

TEST(UpdateLocationsTest, UpdateFilePathIsTwoLevelsAboveTheApplicationDirectory) {
  ScratchTree tree;
  CConfigPrivate store;
  std::string path;
  EXPECT_TRUE(store.GetUpdateFilePath(path));
  EXPECT_EQ(path, tree.UpdateDir() + "/OstrevaneUpdate");

  // Nothing checks that the directory exists.
  ovrel::test::ScopedApplicationDir elsewhere(tree.Root() + "/no/such/dir");
  EXPECT_TRUE(store.GetUpdateFilePath(path));
  EXPECT_EQ(path, tree.Root() + "/no/ovrel_update/OstrevaneUpdate");
}

enum class VersionFile { kNone, kContent, kDirectory, kOverLimit };

struct UpdateVersionCase {
  const char* label;
  VersionFile file;
  std::string content;
  bool result;
  std::string out;  // the output starts as "stale"
};

TEST(UpdateLocationsTest, UpdateVersionTable) {
  const UpdateVersionCase cases[] = {
      {"version with a line break", VersionFile::kContent, "13.11.2.0\n", true, "13.11.2.0\n"},
      {"version without a line break", VersionFile::kContent, "13.11.2.0", true, "13.11.2.0"},
      {"surrounding blanks are kept", VersionFile::kContent, " 13.11.2.0 \r\n", true,
       " 13.11.2.0 \r\n"},
      {"empty file", VersionFile::kContent, "", false, ""},
      // The file exists, so the output is emptied before the read that fails.
      {"a file over the read limit", VersionFile::kOverLimit, "13.11.2.0\n", false, ""},
      {"no file", VersionFile::kNone, "", false, "stale"},
      {"a directory at the path", VersionFile::kDirectory, "", false, "stale"},
  };
  for (const UpdateVersionCase& row : cases) {
    SCOPED_TRACE(row.label);
    ScratchTree tree;
    const std::string path = tree.UpdateDir() + "/cur_version.txt";
    switch (row.file) {
      case VersionFile::kNone:
        break;
      case VersionFile::kContent:
        WriteFile(path, row.content);
        break;
      case VersionFile::kDirectory:
        ovrel::test::MakeDirs(path);
        break;
      case VersionFile::kOverLimit:
        WriteFile(path, row.content);
        ASSERT_EQ(truncate(path.c_str(), 104857601), 0);
        break;
    }
    CConfigPrivate store;
    std::string out = "stale";
    EXPECT_EQ(store.GetUpdateVersion(out), row.result);
    EXPECT_EQ(out, row.out);
  }
}

// Every call reads the file again: an update installed later is seen.
TEST(UpdateLocationsTest, UpdateVersionIsReadOnEveryCall) {
  ScratchTree tree;
  CConfigPrivate store;
  std::string out;
  EXPECT_FALSE(store.GetUpdateVersion(out));
  WriteFile(tree.UpdateDir() + "/cur_version.txt", "13.11.3.0\n");
  EXPECT_TRUE(store.GetUpdateVersion(out));
  EXPECT_EQ(out, "13.11.3.0\n");
}

}  // namespace
