// SPDX-License-Identifier: Apache-2.0
// The test fixtures' own guarantees: the clean-up of a scratch directory
// and of a scratch tree removes what it holds and never reaches through a
// link to what lies outside it.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ScratchTree.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The two scratch fixtures, each answering its root and the object whose
// destruction removes it.
struct Scratch {
  const char* label;
  std::shared_ptr<void> (*make)(std::string& root);
};

const Scratch kScratches[] = {
    {"TempDir",
     [](std::string& root) -> std::shared_ptr<void> {
       auto dir = std::make_shared<TempDir>();
       root = dir->path();
       return dir;
     }},
    {"ScratchTree",
     [](std::string& root) -> std::shared_ptr<void> {
       auto tree = std::make_shared<ScratchTree>();
       root = tree->Root();
       return tree;
     }},
};

// A tree holding links to a file and a directory of another scratch
// directory, and directories a test left without any permission: the
// clean-up removes the whole tree and leaves the link targets, their modes
// and their content as they were.
TEST(TempDirCleanUp, RemovesTheTreeAndLeavesWhatItsLinksPointAt) {
  for (const Scratch& scratch : kScratches) {
    SCOPED_TRACE(scratch.label);
    TempDir outside;
    const std::string file = outside.Join("file");
    const std::string dir = outside.Join("dir");
    WriteFile(file, "outside", 0644);
    WriteFile(dir + "/inner", "inner", 0640);
    ASSERT_EQ(chmod(dir.c_str(), 0751), 0);

    std::string root;
    std::shared_ptr<void> tree = scratch.make(root);
    MakeDirs(root + "/closed/deeper");
    WriteFile(root + "/closed/deeper/file", "x", 0600);
    ASSERT_EQ(symlink(file.c_str(), (root + "/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), (root + "/closed/link-to-dir").c_str()), 0);
    ASSERT_EQ(chmod((root + "/closed/deeper").c_str(), 0), 0);
    ASSERT_EQ(chmod((root + "/closed").c_str(), 0), 0);
    tree.reset();

    EXPECT_NE(access(root.c_str(), F_OK), 0) << "the tree was not removed";
    EXPECT_EQ(ModeOf(file), 0644u) << "the mode of a link's target changed";
    EXPECT_EQ(ModeOf(dir), 0751u) << "the mode of a link's target directory changed";
    EXPECT_EQ(ModeOf(dir + "/inner"), 0640u);
    EXPECT_EQ(ReadFile(file), "outside");
    EXPECT_EQ(ReadFile(dir + "/inner"), "inner");
  }
}

}  // namespace
}  // namespace ovrel::test
