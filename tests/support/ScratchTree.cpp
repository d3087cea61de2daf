// SPDX-License-Identifier: Apache-2.0
#include "ScratchTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ovrel::test {
namespace {

// Removes the entry name of the directory dirFd and, for a directory, all
// it holds, without following a link: only the directory itself, opened
// with O_NOFOLLOW, gets 0700.
void RemoveEntry(int dirFd, const char* name) {
  struct stat st {};
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(dirFd, name, 0);
    return;
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dirFd, name, flags);
  if (fd < 0 && errno == EACCES) {
    // Not readable by a non-root owner: set the directory's mode by name,
    // still without following a link.
    fchmodat(dirFd, name, 0700, AT_SYMLINK_NOFOLLOW);
    fd = openat(dirFd, name, flags);
  }
  if (fd < 0) return;
  fchmod(fd, 0700);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry != "." && entry != "..") names.push_back(entry);
  }
  for (const std::string& entry : names) RemoveEntry(dirfd(dir), entry.c_str());
  closedir(dir);
  unlinkat(dirFd, name, AT_REMOVEDIR);
}

}  // namespace

std::string MakeScratchDir(const std::string& parent, const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = !parent.empty() ? parent : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  pattern += std::string("/") + prefix + "XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) return std::string();
  return pattern;
}

void RemoveScratch(const std::string& path) { RemoveEntry(AT_FDCWD, path.c_str()); }

std::string ScratchTree::MakeTree(const std::string& base) {
  const std::string root = MakeScratchDir(base, "ovrel-tree-");
  if (root.empty()) {
    std::fprintf(stderr, "cannot create a scratch tree below %s: %s\n",
                 base.empty() ? "the temporary directory" : base.c_str(), std::strerror(errno));
    std::abort();
  }
  // Each directory and every one on its way down, mode 0755 (less the
  // umask).
  const std::string versionDir = In(root, ovrel::detail::kClientVersionDir);
  for (const std::string& dir :
       {In(root, ovrel::detail::kGlobalCfgDirName), In(root, ovrel::detail::kUpdateDirName),
        In(versionDir, ovrel::detail::kConfDirName)}) {
    for (size_t slash = root.size();; slash = dir.find('/', slash + 1)) {
      const std::string step = dir.substr(0, slash);
      if (slash > root.size() && mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "cannot create %s: %s\n", step.c_str(), std::strerror(errno));
        std::abort();
      }
      if (slash == std::string::npos) break;
    }
  }
  return root;
}

ScratchTree::ScratchTree(const std::string& base, Bind bind)
    : m_strRoot(MakeTree(base)), m_bind(bind) {
  if (m_bind != Bind::kNothing) zaq::CToolUtil::SetApplicationDirPath(VersionDir());
  if (m_bind == Bind::kAppDirAndPathInfo) m_pathInfo.emplace(GlobalCfgDir());
}

ScratchTree::~ScratchTree() {
  m_pathInfo.reset();
  if (m_bind != Bind::kNothing) zaq::CToolUtil::SetApplicationDirPath(std::string());
  RemoveScratch(m_strRoot);
}

}  // namespace ovrel::test
