// SPDX-License-Identifier: Apache-2.0
// Every state that a power cut or kernel crash can leave behind, after every
// step of every persistent write, reads as the old value whole or the new
// value whole, and a later write in that state succeeds and clears what the
// crash left.
//
// How it works: the write runs once for real under a layer that records its
// file-system operations in the file's directory (create, write, chmod,
// fsync of the file, fsync of the directory, rename, link, unlink). For
// every prefix of those operations the test builds each state a crash could
// leave, writes that state into the directory, reads the file the way the
// library does, checks the value, then runs a later write and checks it.
//
// The crash model:
// - What an operation did is durable once a later fsync of the same object
//   completed: a file's fsync makes its data and mode durable, the
//   directory's fsync makes every earlier change of its entries durable.
// - File data not made durable is lost, kept whole, or kept in part (its
//   first half: writeback of a file's tail in pieces), for each file
//   independently.
// - A change of the directory's entries (create, rename, link, unlink) not
//   made durable is lost or kept, each one independently of the others.
//   Changes are applied in their order; one whose source is gone by then
//   does nothing.
// Why this covers ext4 and xfs in their default modes: both journal their
// metadata in order, so after a crash the directory shows a prefix of its
// changes since the last commit, and every prefix is among the independent
// choices above; a directory fsync commits all earlier changes of it.
// Neither journals file data (ext4 data=ordered only writes data before the
// metadata that exposes it, xfs writes it back on its own), so unsynced data
// may be missing whole or from some point on, again among the choices
// above, and a rename or a new entry can survive a crash while the data of
// the file it names does not (delayed allocation). ext4's auto_da_alloc,
// which flushes the data of a file renamed over another, is not relied on:
// it is a heuristic, off with noauto_da_alloc, and absent from xfs.
//
// After the reboot the crashed writer is gone, but its pid, which the names
// of its temporary files hold, may belong to another process: here it is
// the pid of the process that makes the later write, the hardest case. What
// the crash left was last changed before the boot.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "PersistentWrites.h"
#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

// One file of the model: its content and mode, or a symbolic link.
struct Node {
  bool symlink = false;
  std::string target;  // of a symbolic link
  std::string data;
  mode_t mode = 0644;
};

struct FileOp {
  enum Kind { kCreate, kWrite, kChmod, kSyncFile, kSyncDir, kRename, kLink, kUnlink };
  Kind kind;
  int node = -1;     // kCreate, kWrite, kChmod, kSyncFile
  std::string name;  // kCreate, kUnlink; the source of kRename and kLink
  std::string to;    // kRename, kLink
  std::string data;  // kWrite
  mode_t mode = 0;   // kCreate, kChmod

  static FileOp Of(Kind kind, int node = -1, std::string name = "", std::string to = "",
                   std::string data = "", mode_t mode = 0) {
    return FileOp{kind, node, std::move(name), std::move(to), std::move(data), mode};
  }

  bool ChangesEntries() const {
    return kind == kCreate || kind == kRename || kind == kLink || kind == kUnlink;
  }
};

std::string Describe(const FileOp& op) {
  switch (op.kind) {
    case FileOp::kCreate:
      return "create " + op.name;
    case FileOp::kWrite:
      return "write " + std::to_string(op.data.size()) + " bytes to #" + std::to_string(op.node);
    case FileOp::kChmod:
      return "chmod #" + std::to_string(op.node);
    case FileOp::kSyncFile:
      return "fsync #" + std::to_string(op.node);
    case FileOp::kSyncDir:
      return "fsync of the directory";
    case FileOp::kRename:
      return "rename " + op.name + " -> " + op.to;
    case FileOp::kLink:
      return "link " + op.name + " -> " + op.to;
    case FileOp::kUnlink:
      return "unlink " + op.name;
  }
  return "?";
}

// A directory's entries, each naming a node.
struct DirImage {
  std::map<std::string, int> entries;
  std::vector<Node> nodes;
};

// name, kind, mode and content of every entry: equal keys, equal states.
std::string Key(const DirImage& image) {
  std::ostringstream key;
  for (const auto& entry : image.entries) {
    const Node& node = image.nodes[static_cast<size_t>(entry.second)];
    key << entry.first
        << (node.symlink ? " -> " + node.target : " " + std::to_string(node.mode) + " " + node.data)
        << "\n";
  }
  return key.str();
}

DirImage Snapshot(const std::string& dir) {
  DirImage image;
  for (const std::string& name : ListDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    Node node;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      node.symlink = true;
      node.target.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      node.data = ReadFile(path);
      node.mode = st.st_mode & 07777;
    }
    image.entries[name] = static_cast<int>(image.nodes.size());
    image.nodes.push_back(node);
  }
  return image;
}

mode_t CurrentUmask() {
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// Records the operations that change the files of one directory.
class OpRecorder : public SystemCallLayer {
 public:
  OpRecorder(std::string dir, const DirImage& start)
      : m_dir(std::move(dir)),
        m_names(start.entries),
        m_nextNode(static_cast<int>(start.nodes.size())),
        m_umask(CurrentUmask()) {}

  const std::vector<FileOp>& ops() const { return m_ops; }

  int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
    const int fd = SystemCallLayer::OpenAt(dirFd, name, flags, mode);
    if (fd < 0) return fd;
    std::string entry;
    int reopened = -1;
    if (dirFd == AT_FDCWD && name == m_dir) {
      m_dirFds.insert(fd);
    } else if (std::sscanf(name, "/proc/thread-self/fd/%d", &reopened) == 1) {
      // A reopening of a recorded descriptor reaches the same node.
      const auto file = m_fileNodes.find(reopened);
      if (file != m_fileNodes.end()) m_fileNodes[fd] = file->second;
    } else if (EntryName(dirFd, name, &entry)) {
      const auto known = m_names.find(entry);
      if (known != m_names.end()) {
        m_fileNodes[fd] = known->second;
      } else if ((flags & O_CREAT) != 0) {
        const int node = m_nextNode++;
        m_ops.push_back(FileOp::Of(FileOp::kCreate, node, entry, "", "", mode & ~m_umask));
        m_names[entry] = node;
        m_fileNodes[fd] = node;
      }
    }
    return fd;
  }

  ssize_t Write(int fd, const void* data, size_t size) override {
    const ssize_t n = SystemCallLayer::Write(fd, data, size);
    const auto file = m_fileNodes.find(fd);
    if (n > 0 && file != m_fileNodes.end()) {
      m_ops.push_back(
          FileOp::Of(FileOp::kWrite, file->second, "", "",
                     std::string(static_cast<const char*>(data), static_cast<size_t>(n))));
    }
    return n;
  }

  int FChmod(int fd, mode_t mode) override {
    const int r = SystemCallLayer::FChmod(fd, mode);
    const auto file = m_fileNodes.find(fd);
    if (r == 0 && file != m_fileNodes.end()) {
      m_ops.push_back(FileOp::Of(FileOp::kChmod, file->second, "", "", "", mode));
    }
    return r;
  }

  int FSync(int fd) override {
    const int r = SystemCallLayer::FSync(fd);
    if (r != 0) return r;
    const auto file = m_fileNodes.find(fd);
    if (file != m_fileNodes.end()) m_ops.push_back(FileOp::Of(FileOp::kSyncFile, file->second));
    if (m_dirFds.count(fd) != 0) m_ops.push_back(FileOp::Of(FileOp::kSyncDir));
    return r;
  }

  int RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) override {
    const int r = SystemCallLayer::RenameAt(fromDirFd, from, toDirFd, to);
    if (r == 0 && IsOurs(fromDirFd, from) && IsOurs(toDirFd, to)) {
      m_ops.push_back(FileOp::Of(FileOp::kRename, -1, from, to));
      m_names[to] = m_names[from];
      m_names.erase(from);
    }
    return r;
  }

  int LinkAt(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) override {
    const int r = SystemCallLayer::LinkAt(fromDirFd, from, toDirFd, to, flags);
    if (r == 0 && IsOurs(fromDirFd, from) && IsOurs(toDirFd, to)) {
      m_ops.push_back(FileOp::Of(FileOp::kLink, -1, from, to));
      m_names[to] = m_names[from];
    }
    return r;
  }

  int UnlinkAt(int dirFd, const char* name, int flags) override {
    const int r = SystemCallLayer::UnlinkAt(dirFd, name, flags);
    if (r == 0 && IsOurs(dirFd, name)) {
      m_ops.push_back(FileOp::Of(FileOp::kUnlink, -1, name));
      m_names.erase(name);
    }
    return r;
  }

  int Close(int fd) override {
    m_fileNodes.erase(fd);
    m_dirFds.erase(fd);
    return SystemCallLayer::Close(fd);
  }

 private:
  bool IsOurs(int dirFd, const char* name) const {
    std::string entry;
    return EntryName(dirFd, name, &entry) && entry == name;
  }

  // The entry of the recorded directory that dirFd and name designate.
  bool EntryName(int dirFd, const std::string& name, std::string* entry) const {
    if (m_dirFds.count(dirFd) != 0 && name.find('/') == std::string::npos) {
      *entry = name;
      return true;
    }
    const size_t slash = name.rfind('/');
    if (dirFd == AT_FDCWD && slash != std::string::npos && name.compare(0, slash, m_dir) == 0 &&
        slash == m_dir.size()) {
      *entry = name.substr(slash + 1);
      return true;
    }
    return false;
  }

  const std::string m_dir;
  std::set<int> m_dirFds;
  std::map<int, int> m_fileNodes;
  std::map<std::string, int> m_names;
  int m_nextNode;
  const mode_t m_umask;
  std::vector<FileOp> m_ops;
};

struct CrashState {
  DirImage image;
  std::string how;  // which unsynced changes survived
};

enum class DataFate { kLost, kTorn, kKept };

const char* FateName(DataFate fate) {
  switch (fate) {
    case DataFate::kLost:
      return "lost";
    case DataFate::kTorn:
      return "torn";
    case DataFate::kKept:
      return "kept";
  }
  return "?";
}

// Every state that a crash right after the first prefix ops of ops leaves,
// from the durable state start.
std::vector<CrashState> CrashStates(const DirImage& start, const std::vector<FileOp>& ops,
                                    size_t prefix) {
  std::vector<Node> durable = start.nodes;
  std::vector<std::string> pending(durable.size());
  std::vector<std::optional<mode_t>> pendingMode(durable.size());
  size_t dirSynced = 0;  // ops before this index are durable entry changes
  for (size_t i = 0; i < prefix; ++i) {
    const FileOp& op = ops[i];
    if (op.node >= 0 && static_cast<size_t>(op.node) >= durable.size()) {
      durable.resize(static_cast<size_t>(op.node) + 1);
      pending.resize(durable.size());
      pendingMode.resize(durable.size());
    }
    const size_t node = static_cast<size_t>(op.node);
    switch (op.kind) {
      case FileOp::kCreate:
        durable[node].mode = op.mode;
        break;
      case FileOp::kWrite:
        pending[node] += op.data;
        break;
      case FileOp::kChmod:
        pendingMode[node] = op.mode;
        break;
      case FileOp::kSyncFile:
        durable[node].data += pending[node];
        pending[node].clear();
        if (pendingMode[node]) durable[node].mode = *pendingMode[node];
        pendingMode[node].reset();
        break;
      case FileOp::kSyncDir:
        dirSynced = i;
        break;
      default:
        break;
    }
  }
  std::vector<size_t> unsyncedChanges;
  for (size_t i = dirSynced; i < prefix; ++i) {
    if (ops[i].ChangesEntries()) unsyncedChanges.push_back(i);
  }
  std::vector<size_t> dirtyNodes;
  for (size_t n = 0; n < durable.size(); ++n) {
    if (!pending[n].empty() || pendingMode[n]) dirtyNodes.push_back(n);
  }

  std::vector<CrashState> states;
  size_t fateCombinations = 1;
  for (size_t k = 0; k < dirtyNodes.size(); ++k) fateCombinations *= 3;
  for (size_t kept = 0; kept < (size_t{1} << unsyncedChanges.size()); ++kept) {
    for (size_t fates = 0; fates < fateCombinations; ++fates) {
      CrashState state;
      state.image.entries = start.entries;
      state.image.nodes = durable;
      std::ostringstream how;
      for (size_t i = 0; i < prefix; ++i) {
        if (!ops[i].ChangesEntries()) continue;
        if (i >= dirSynced) {
          const size_t bit =
              static_cast<size_t>(std::find(unsyncedChanges.begin(), unsyncedChanges.end(), i) -
                                  unsyncedChanges.begin());
          const bool survived = ((kept >> bit) & 1) != 0;
          how << "  " << (survived ? "kept" : "lost") << ": " << Describe(ops[i]) << "\n";
          if (!survived) continue;
        }
        auto& entries = state.image.entries;
        const FileOp& op = ops[i];
        const auto source = entries.find(op.name);
        switch (op.kind) {
          case FileOp::kCreate:
            if (source == entries.end()) entries[op.name] = op.node;
            break;
          case FileOp::kRename:
            if (source != entries.end()) {
              const int node = source->second;
              entries.erase(source);
              entries[op.to] = node;
            }
            break;
          case FileOp::kLink:
            if (source != entries.end() && entries.count(op.to) == 0) {
              entries[op.to] = source->second;
            }
            break;
          case FileOp::kUnlink:
            if (source != entries.end()) entries.erase(source);
            break;
          default:
            break;
        }
      }
      size_t rest = fates;
      for (const size_t n : dirtyNodes) {
        const DataFate fate = static_cast<DataFate>(rest % 3);
        rest /= 3;
        Node& node = state.image.nodes[n];
        how << "  data of #" << n << " " << FateName(fate) << "\n";
        if (fate == DataFate::kLost) continue;
        node.data +=
            fate == DataFate::kKept ? pending[n] : pending[n].substr(0, pending[n].size() / 2);
        if (pendingMode[n]) node.mode = *pendingMode[n];
      }
      state.how = how.str();
      states.push_back(state);
    }
  }
  return states;
}

// A moment long before the system booted.
constexpr time_t kBeforeBoot = 1000000;

// Empties dir and lays out image in it, every file last changed before the
// boot, as after a reboot.
void Materialize(const std::string& dir, const DirImage& image) {
  for (const std::string& entry : ListDir(dir)) {
    ASSERT_EQ(unlink((dir + "/" + entry).c_str()), 0) << entry;
  }
  std::map<int, std::string> placed;
  for (const auto& entry : image.entries) {
    const std::string path = dir + "/" + entry.first;
    const Node& node = image.nodes[static_cast<size_t>(entry.second)];
    if (node.symlink) {
      ASSERT_EQ(symlink(node.target.c_str(), path.c_str()), 0) << path;
    } else if (placed.count(entry.second) != 0) {
      ASSERT_EQ(link(placed[entry.second].c_str(), path.c_str()), 0) << path;
    } else {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << path;
      const bool written =
          write(fd, node.data.data(), node.data.size()) == static_cast<ssize_t>(node.data.size());
      const timespec beforeBoot[2] = {{kBeforeBoot, 0}, {kBeforeBoot, 0}};
      ASSERT_EQ(fchmod(fd, node.mode), 0);
      ASSERT_EQ(futimens(fd, beforeBoot), 0);
      close(fd);
      ASSERT_TRUE(written) << path;
      placed[entry.second] = path;
    }
  }
}

std::string Show(const std::optional<std::string>& value) {
  if (!value) return "<nothing>";
  if (value->size() > 60) {
    return "\"" + value->substr(0, 40) + "...\" (" + std::to_string(value->size()) + " bytes)";
  }
  return "\"" + *value + "\"";
}

class CrashStateTest : public PersistentWriteTest {
 protected:
  // Checks every crash state of write from start; answers the number of
  // distinct states checked.
  size_t CheckCrashStates(const PersistentWrite& write, Start start) {
    PrepareStart(write, start, m_deadPid, m_linkTarget);
    const std::optional<std::string> oldRead = write.read();
    const DirImage before = Snapshot(write.dir);
    bool written = false;
    std::vector<FileOp> ops;
    {
      OpRecorder recorder(write.dir, before);
      written = write.write(write.newValue.written);
      ops = recorder.ops();
    }
    // The model replays what really happened.
    const std::vector<CrashState> all = CrashStates(before, ops, ops.size());
    EXPECT_EQ(Key(Snapshot(write.dir)), Key(all.back().image)) << "the recorder missed a step";

    std::ostringstream listing;
    for (size_t i = 0; i < ops.size(); ++i)
      listing << "  " << i + 1 << ". " << Describe(ops[i]) << "\n";
    std::set<std::string> seen;
    int failures = 0;
    for (size_t prefix = 0; prefix <= ops.size(); ++prefix) {
      const bool complete = written && prefix == ops.size();
      for (const CrashState& state : CrashStates(before, ops, prefix)) {
        if (!seen.insert(std::to_string(complete) + Key(state.image)).second) continue;
        const std::string problem = CheckState(write, state.image, oldRead, written, complete);
        if (!problem.empty() && failures++ < 3) {
          ADD_FAILURE() << write.label << ", starting from " << StartName(start) << ": " << problem
                        << "\n crash after " << prefix << " of " << ops.size() << " operations:\n"
                        << listing.str() << " with\n"
                        << state.how;
        }
      }
    }
    return seen.size();
  }

  // Lays out one crash state and checks what the reader and a later write
  // make of it; empty when all is well, else what is wrong.
  std::string CheckState(const PersistentWrite& write, const DirImage& image,
                         const std::optional<std::string>& oldRead, bool written, bool complete) {
    Materialize(write.dir, image);
    if (::testing::Test::HasFatalFailure()) return "the state could not be laid out";
    const std::optional<std::string> got = write.read();
    const std::optional<std::string> newRead = write.newValue.read;
    std::ostringstream problem;
    if (write.append) {
      if (!AppendStateAcceptable(oldRead, write.newValue.written, got, complete)) {
        problem << "reads " << Show(got) << ", not the old content followed by part of the text";
      }
    } else if (complete ? got != newRead : !(got == oldRead || (written && got == newRead))) {
      problem << "reads " << Show(got) << "; old " << Show(oldRead) << ", new " << Show(newRead);
    }
    if (ReadFile(m_linkTarget) != "<missing>" && ReadFile(m_linkTarget) != kLinkTargetContent) {
      problem << "; the symbolic link's target was written";
    }
    if (!problem.str().empty()) return problem.str();

    SkipSyncLayer noSync;
    if (!write.laterWrite(write.laterValue.written)) return "a later write fails";
    const std::optional<std::string> later = write.read();
    const std::optional<std::string> laterExpected =
        write.append ? got.value_or("") + write.laterValue.written : write.laterValue.read;
    if (later != laterExpected) return "after a later write it reads " + Show(later);
    if (!write.append && !TemporariesOf(write).empty()) {
      return "a later write leaves " + TemporariesOf(write).front();
    }
    return std::string();
  }
};

TEST_F(CrashStateTest, EveryCrashStateOfEveryPersistentWriteIsOldOrNewWhole) {
  for (const PersistentWrite& write : Writes()) {
    // An append uses no temporary file and refuses a symbolic link, so only
    // the starts that it can meet are checked.
    const std::vector<Start> starts =
        write.append ? std::vector<Start>{Start::kNoFile, Start::kOldFile}
                     : std::vector<Start>{Start::kNoFile, Start::kOldFile, Start::kStaleTemporary,
                                          Start::kSymbolicLink};
    for (const Start start : starts) {
      SCOPED_TRACE(write.label + ", starting from " + StartName(start));
      EXPECT_GT(CheckCrashStates(write, start), 1u);
      unlink(m_linkTarget.c_str());
    }
  }
}

}  // namespace
}  // namespace ovrel::test
