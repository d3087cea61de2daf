/*
 * Writes a text to a file so that its path never shows a half-written state. WriteSecretFile has
 * WriteTemporary fill and sync a new file beside the target, then gives it the final name by
 * rename when replacing or by link when the file must be new, and last syncs the directory. The
 * temporary file sits in the same directory because neither call works across file systems.
 */
#include "SecretFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ovrel_tool {
namespace {

// Reads errno, so it must run right after the failing call, before another call can change it.
std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from done; a call interrupted by a
  // signal is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// "key" gives ".", "/key" gives "/" and "/a/key" gives "/a".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the new directory entry durable; failure only loses durability, the
// file is in place either way.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Creates the temporary file (mkostemp: exclusive, mode 0600) and fills it.
bool WriteTemporary(const std::string& path, const std::string& text, std::string& temp,
                    std::string& problem) {
  // mkostemp overwrites the six X's in place, so it needs a writable buffer ending in a zero byte,
  // not a std::string's c_str().
  std::vector<char> name(path.begin(), path.end());
  const std::string suffix = ".tmp.XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    problem = ErrnoText("cannot create a temporary file");
    return false;
  }
  // Set as soon as the file exists, so the caller can remove it if a later step fails; an empty
  // temp means nothing was created.
  temp = name.data();
  // Synced before the file gets its final name; otherwise a crash could leave that name on a file
  // without its content.
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  if (!ok) {
    problem = ErrnoText("cannot write the temporary file");
  }
  // close comes first in the condition so that it runs after a failed write too; testing ok keeps
  // the first problem from being overwritten.
  if (::close(fd) != 0 && ok) {
    problem = ErrnoText("cannot write the temporary file");
    ok = false;
  }
  return ok;
}

}  // namespace

bool WriteSecretFile(const std::string& path, const std::string& text, bool replace,
                     std::string& problem) {
  std::string temp;
  if (!WriteTemporary(path, text, temp, problem)) {
    if (!temp.empty()) {
      ::unlink(temp.c_str());
    }
    return false;
  }
  bool placed;
  if (replace) {
    placed = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!placed) {
      problem = ErrnoText("cannot replace the file");
    }
  } else {
    // link() fails with EEXIST when anything is at path, a dangling
    // symbolic link included: no existing file is ever overwritten.
    placed = ::link(temp.c_str(), path.c_str()) == 0;
    if (!placed) {
      problem = errno == EEXIST ? "the file exists" : ErrnoText("cannot create the file");
    }
  }
  // A successful rename has used up the temporary name. After link it is a second name for the
  // same file, and after a failure a leftover, so both are removed.
  if (!replace || !placed) {
    ::unlink(temp.c_str());
  }
  if (placed) {
    SyncDirectory(DirectoryOf(path));
  }
  return placed;
}

}  // namespace ovrel_tool
