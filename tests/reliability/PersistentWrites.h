// SPDX-License-Identifier: Apache-2.0
// Every write by which the library and its tool persist a file, as the
// crash-state and fault tests drive them: the identity-IP file, the JSON
// cache, the UUID key file (created, or replaced with --force), the sealed
// UUID file, the kept settings table (also over a version-1 table), the
// safe-mode file (its beacon, its quarantine and known-good table), and
// WriteNewFile replacing and appending.

#ifndef OVREL_TESTS_RELIABILITY_PERSISTENT_WRITES_H_
#define OVREL_TESTS_RELIABILITY_PERSISTENT_WRITES_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CurrentVersionCache.h"
#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {

// A value as it is written and as the file's reader gives it back.
struct PersistedValue {
  std::string written;
  std::string read;
};

struct PersistentWrite {
  std::string label;
  std::string dir;   // the directory that holds the file
  std::string name;  // the file's name in dir
  // The write under test; true when it reports success.
  std::function<bool(const std::string& text)> write;
  // The write that a later run makes in whatever a crash left: the same
  // write, except that a created key file is replaced (init-key --force).
  std::function<bool(const std::string& text)> laterWrite;
  // Reads the file the way the library (or the tool) does; nullopt when
  // the reader finds no value.
  std::function<std::optional<std::string>()> read;
  // The value a file holds before the write, the one written, and the one a
  // later write puts there.
  PersistedValue oldValue, newValue, laterValue;
  // Appends instead of replacing: not atomic, and uses no temporary file.
  bool append = false;
  // Refuses to replace an existing entry (the key file without --force).
  bool createOnly = false;
};

// The writes, with their files in tree; cache is the JSON cache's object.
std::vector<PersistentWrite> PersistentWrites(const ScratchTree& tree, CCurrentVersionCache& cache);

// What the directory holds before the write.
enum class Start { kNoFile, kOldFile, kStaleTemporary, kSymbolicLink };

const char* StartName(Start start);

// How the name of kStaleTemporary's temporary file ends.
extern const char kStaleTemporarySuffix[];

// The content of the file that the symbolic link of kSymbolicLink names.
extern const char kLinkTargetContent[];

// Empties write's directory and lays out start there: the old value written
// by write itself, a stale temporary of a writer deadPid with half the new
// value, or a symbolic link to linkTarget (created with kLinkTargetContent).
void PrepareStart(const PersistentWrite& write, Start start, pid_t deadPid,
                  const std::string& linkTarget);

// What a crash or a failure may leave of an append of text to old: old
// followed by a prefix of text, possibly none of it; no file only where
// there was none; once the append returned true (complete), old followed by
// all of text.
bool AppendStateAcceptable(const std::optional<std::string>& old, const std::string& text,
                           const std::optional<std::string>& got, bool complete);

// True when entry is the name of a temporary file of a replacement of name.
bool IsTemporaryOf(const std::string& entry, const std::string& name);

// The temporary files of write's file now in its directory.
std::vector<std::string> TemporariesOf(const PersistentWrite& write);

// What the tests of the persistent writes share: an install tree, the JSON
// cache's object, a pid of no process, the target of kSymbolicLink's link.
class PersistentWriteTest : public ::testing::Test {
 protected:
  std::vector<PersistentWrite> Writes() { return PersistentWrites(m_tree, m_cache); }

  LogCapture m_log;
  ScratchTree m_tree;
  CCurrentVersionCache m_cache;
  const pid_t m_deadPid = DeadPid();
  const std::string m_linkTarget = m_tree.Root() + "/elsewhere/target";
};

}  // namespace ovrel::test

#endif  // OVREL_TESTS_RELIABILITY_PERSISTENT_WRITES_H_
