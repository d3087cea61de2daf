// SPDX-License-Identifier: Apache-2.0
// Hostile files at every path the library reads: too large, a FIFO, a
// directory, a symbolic link loop, binary garbage, NUL bytes, very long
// lines, deeply nested text. Each reader answers with its false or empty
// result (or takes the bytes as they stand, where any text is a value),
// returns promptly, and the process stays up.

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "ClientVersionDir.h"
#include "config/ConfigPrivate.h"
#include "config/SysInfoProbe.h"
#include "CurrentVersionCache.h"
#include "FaultSupport.h"
#include "InstallLayout.h"
#include "gtest/gtest.h"
#include "TestSupport.h"
#include "zaq/StringUtil.h"

namespace ovrel::test {
namespace {

const size_t kFileLimit = 104857600;
const size_t kCacheLimit = 10240;

// The files the library reads, relative to the tree's root.
std::string Relative(std::initializer_list<const char*> steps) {
  std::string path;
  for (const char* step : steps) path += (path.empty() ? "" : "/") + std::string(step);
  return path;
}
namespace layout = ovrel::detail;
const std::string kClientVersionFile =
    Relative({layout::kClientVersionDir, layout::kConfDirName, layout::kClientVersionFileName});
const std::string kCacheFile =
    Relative({layout::kClientVersionDir, layout::kConfDirName, layout::kVersionCacheFileName});
const std::string kUuidFile = Relative({layout::kGlobalCfgDirName, layout::kUuidFileName});
const std::string kUuidKeyFile = Relative({layout::kGlobalCfgDirName, layout::kUuidKeyFileName});
const std::string kIdentityIpFile =
    Relative({layout::kGlobalCfgDirName, layout::kIdentityIpFileName});
const std::string kUpdateVersionFile =
    Relative({layout::kUpdateDirName, layout::kUpdateVersionFileName});

enum class Hostile {
  kOverLimit,  // a sparse file one byte above the reader's limit
  kFifo,       // must not block the reader
  kDirectory,
  kSymlinkLoop,   // a symbolic link to itself
  kLinkToDevice,  // a symbolic link to a null device node of the test's own
                  // (a FIFO where the run may not make nodes)
  kSocket,
  kContent,  // a regular file (mode 0600) with the row's content
};

struct HostileRow {
  const char* label;
  Hostile kind;
  std::string content;   // for kContent
  std::string expected;  // the reader's answer, as its lambda renders it
};

std::string Garbage() {
  std::string bytes(4096, '\0');
  unsigned state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

// before, two NUL bytes, after.
std::string WithNuls(const std::string& before, const std::string& after) {
  return before + std::string(2, '\0') + after;
}

std::string FirstNonBlankLine(const std::string& text) {
  size_t start = 0;
  for (size_t end = 0; start < text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    const std::string line = zaq::CStringUtil::stringTrimmed(text.substr(start, end - start));
    if (!line.empty()) return line;
  }
  return std::string();
}

const std::string kLongLine(1 << 20, 'v');
const std::string kNested(100000, '[');

// The rows that are no regular file within the limit, then the reader's
// content rows.
std::vector<HostileRow> Rows(const std::string& overLimit, const std::string& notAFile,
                             std::vector<HostileRow> contentRows) {
  std::vector<HostileRow> rows = {
      {"over the size limit", Hostile::kOverLimit, "", overLimit},
      {"FIFO", Hostile::kFifo, "", notAFile},
      {"directory", Hostile::kDirectory, "", notAFile},
      {"symbolic link loop", Hostile::kSymlinkLoop, "", notAFile},
      {"symbolic link to a device node", Hostile::kLinkToDevice, "", notAFile},
      {"socket", Hostile::kSocket, "", notAFile},
  };
  rows.insert(rows.end(), contentRows.begin(), contentRows.end());
  return rows;
}

void MakeHostile(const HostileRow& row, const std::string& path, size_t limit) {
  MakeDirs(path.substr(0, path.rfind('/')));
  switch (row.kind) {
    case Hostile::kOverLimit:
      WriteFile(path, "", 0600);
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(limit) + 1), 0);
      return;
    case Hostile::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      return;
    case Hostile::kDirectory:
      MakeDirs(path);
      return;
    case Hostile::kSymlinkLoop:
      ASSERT_EQ(symlink(path.substr(path.rfind('/') + 1).c_str(), path.c_str()), 0);
      return;
    case Hostile::kLinkToDevice: {
      const std::string node = path + ".device";
      if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
      }
      ASSERT_EQ(symlink(node.c_str(), path.c_str()), 0);
      return;
    }
    case Hostile::kSocket:
      MakeSocketFile(path);
      return;
    case Hostile::kContent:
      WriteFile(path, row.content, 0600);
      return;
  }
}

// For each row: a fresh install tree, the hostile entry at the path
// relative to its root, then read(tree, path) under a watchdog against a
// reader that blocks.
void ForEachRow(const std::vector<HostileRow>& rows, const std::string& relative, size_t limit,
                const std::function<std::string(const ScratchTree&, const std::string&)>& read) {
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.label);
    LogCapture log;
    ScratchTree tree;
    const std::string path = tree.Root() + "/" + relative;
    MakeHostile(row, path, limit);
    Watchdog watchdog(relative + " (" + row.label + ")", std::chrono::seconds(30));
    const std::string answer = read(tree, path);
    EXPECT_TRUE(answer == row.expected)
        << "answer " << answer.substr(0, 60) << " (" << answer.size() << " bytes), expected "
        << row.expected.substr(0, 60) << " (" << row.expected.size() << " bytes)";
  }
}

TEST(HostileFileTest, ClientVersionFileFallsBack) {
  const std::string kFallback = "ovrel_00_00";
  ForEachRow(
      Rows(kFallback, kFallback,
           {{"binary garbage", Hostile::kContent, Garbage(), kFallback},
            {"NUL bytes", Hostile::kContent, WithNuls("client_version=ovrel_13_11\n", "garbage\n"),
             "ovrel_13_11"},
            {"very long line", Hostile::kContent, "client_version=" + kLongLine + "\n", kLongLine},
            {"deep nesting", Hostile::kContent, kNested, kFallback}}),
      kClientVersionFile, kFileLimit, [](const ScratchTree&, const std::string&) {
        CConfigPrivate store;
        std::string version;
        store.GetClientVersion(version);
        return version;
      });
}

TEST(HostileFileTest, ReleaseFileHandsOverOrIsTakenAsItStands) {
  struct Position {
    const char* name;
    // What each content row yields at this position.
    std::string garbage, nul, longLine, nested;
  };
  const std::string garbage = Garbage();
  const std::string nul = WithNuls("PRETTY_NAME=\"Distro 1.0\"\n", "tail\n");
  const std::string longLine = "PRETTY_NAME=" + kLongLine;
  const Position positions[] = {
      {"redhat-release", zaq::CStringUtil::stringTrimmed(garbage),
       zaq::CStringUtil::stringTrimmed(nul), longLine, kNested},
      {"os-release", "", "\"Distro 1.0\"", kLongLine, ""},
      {"issue", FirstNonBlankLine(garbage), "PRETTY_NAME=\"Distro 1.0\"", longLine, kNested},
  };
  for (const Position& position : positions) {
    SCOPED_TRACE(position.name);
    ForEachRow(Rows("", "",
                    {{"binary garbage", Hostile::kContent, garbage, position.garbage},
                     {"NUL bytes", Hostile::kContent, nul, position.nul},
                     {"very long line", Hostile::kContent, longLine + "\n", position.longLine},
                     {"deep nesting", Hostile::kContent, kNested, position.nested}}),
               std::string("etc/") + position.name, kFileLimit,
               [](const ScratchTree& tree, const std::string&) {
                 const std::string etc = tree.Root() + "/etc/";
                 return ovrel::detail::ProbeSysInfo(etc + "redhat-release", etc + "os-release",
                                                    etc + "issue");
               });
  }
}

// True when anything, a dangling symbolic link included, is at path.
bool EntryExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// GetMachineUuidFromFile's result, LoadMachineUuidFromFile's result and
// what became of the caller's string.
std::string ReadUuid(const ScratchTree&, const std::string&) {
  CConfigPrivate store;
  std::string uuid = "kept";
  const bool got = store.GetMachineUuidFromFile(uuid);
  const bool loaded = store.LoadMachineUuidFromFile();
  return std::string("get=") + (got ? "1" : "0") + " load=" + (loaded ? "1" : "0") +
         " uuid=" + uuid;
}

TEST(HostileFileTest, UuidFileYieldsNoUuid) {
  const std::string kRefused = "get=0 load=0 uuid=kept";
  std::string base64Line;
  while (base64Line.size() < kLongLine.size()) base64Line += "QUFB";
  ForEachRow(
      // A file that cannot be read counts as an empty one.
      Rows("get=1 load=0 uuid=kept", kRefused,
           {{"binary garbage", Hostile::kContent, Garbage(), kRefused},
            {"NUL bytes", Hostile::kContent,
             std::string("\0", 1) + SealUuidRecord(kTestUuidKey, "UUID-1##1"), kRefused},
            {"very long line", Hostile::kContent, base64Line, kRefused},
            {"deep nesting", Hostile::kContent, kNested, kRefused}}),
      kUuidFile, kFileLimit, [](const ScratchTree& tree, const std::string& path) {
        WriteFile(tree.GlobalCfgDir() + "/ui_ud.key", kTestUuidKey, 0600);
        return ReadUuid(tree, path);
      });
}

TEST(HostileFileTest, UuidKeyFileYieldsNoUuid) {
  const std::string kRefused = "get=0 load=0 uuid=kept";
  ForEachRow(Rows(kRefused, kRefused,
                  {{"binary garbage", Hostile::kContent, Garbage(), kRefused},
                   {"NUL bytes", Hostile::kContent,
                    std::string(kTestUuidKey) + std::string("\0", 1), kRefused},
                   {"very long line", Hostile::kContent, kTestUuidKey + kLongLine, kRefused},
                   {"second line", Hostile::kContent,
                    std::string(kTestUuidKey) + "\n" + kTestUuidKey + "\n", kRefused},
                   {"deep nesting", Hostile::kContent, kNested, kRefused}}),
             kUuidKeyFile, kFileLimit, [](const ScratchTree& tree, const std::string& path) {
               WriteFile(tree.GlobalCfgDir() + "/ui_ud", SealUuidRecord(kTestUuidKey, "UUID-1##1"),
                         0600);
               return ReadUuid(tree, path);
             });
}

TEST(HostileFileTest, IdentityIpFileIsRefusedOrTakenAsItStands) {
  // What fits the file's bound (256 bytes) is taken as it stands.
  const std::string garbage = Garbage().substr(0, 256);
  const std::string withNul = WithNuls("10.0.0.1", "x");
  ForEachRow(Rows("0:", "0:",
                  {{"binary garbage", Hostile::kContent, garbage, "1:" + garbage},
                   {"NUL bytes", Hostile::kContent, withNul, "1:" + withNul},
                   {"very long line", Hostile::kContent, kLongLine, "0:"},
                   {"deep nesting", Hostile::kContent, kNested, "0:"}}),
             kIdentityIpFile, 256, [](const ScratchTree&, const std::string&) {
               const std::string direct = ReadIpFromIpConfig();
               CConfigPrivate store;
               std::string ip = "stale";
               const bool found = store.GetIdentityIp(ip);
               EXPECT_EQ(direct, ip);
               return (found ? "1:" : "0:") + ip;
             });
}

TEST(HostileFileTest, UpdateVersionFileIsRefusedOrTakenAsItStands) {
  const std::string garbage = Garbage();
  const std::string withNul = WithNuls("1.2.3", "x");
  ForEachRow(
      // Not a file: the output is untouched; a failed read empties it.
      Rows("0:", "0:kept",
           {{"binary garbage", Hostile::kContent, garbage, "1:" + garbage},
            {"NUL bytes", Hostile::kContent, withNul, "1:" + withNul},
            {"very long line", Hostile::kContent, kLongLine, "1:" + kLongLine},
            {"deep nesting", Hostile::kContent, kNested, "1:" + kNested}}),
      kUpdateVersionFile, kFileLimit, [](const ScratchTree&, const std::string&) {
        CConfigPrivate store;
        std::string version = "kept";
        const bool found = store.GetUpdateVersion(version);
        return (found ? "1:" : "0:") + version;
      });
}

// The symbol a cache built on the hostile file holds, then ReadCache's
// result and symbol for a cache that held "previous" before the file
// turned hostile.
std::string ReadHostileCache(const ScratchTree& tree, const std::string& path) {
  std::string answer;
  {
    CCurrentVersionCache builtOnHostile;
    answer = builtOnHostile.GetDoExecveSymbol() + "|";
  }
  const std::string aside = tree.Root() + "/hostile-aside";
  EXPECT_EQ(rename(path.c_str(), aside.c_str()), 0);
  WriteFile(path, "{\"do_execve_symbol\": \"previous\"}");
  CCurrentVersionCache cache;
  EXPECT_EQ(cache.GetDoExecveSymbol(), "previous");
  EXPECT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(rename(aside.c_str(), path.c_str()), 0);
  const int result = cache.ReadCache();
  return answer + std::to_string(result) + ":" + cache.GetDoExecveSymbol();
}

TEST(HostileFileTest, CacheFileIsRefused) {
  const std::string kRefused = "|0:previous";
  const std::string object = "{\"do_execve_symbol\": \"sym\"}";
  ForEachRow(Rows(kRefused, kRefused,
                  {{"valid object padded past the limit", Hostile::kContent,
                    object + std::string(kCacheLimit, ' '), kRefused},
                   {"binary garbage", Hostile::kContent, Garbage(), kRefused},
                   {"NUL bytes", Hostile::kContent, std::string("\0", 1) + object, kRefused},
                   {"long line within the limit", Hostile::kContent,
                    std::string(kCacheLimit - 100, ' ') + object, "sym|1:sym"},
                   // Deeper than the JSON parser's own nesting limit, within the
                   // size limit.
                   {"deeply nested arrays", Hostile::kContent, std::string(2000, '['), kRefused},
                   {"deeply nested objects", Hostile::kContent,
                    [] {
                      std::string text;
                      while (text.size() < kCacheLimit - 10) text += "{\"a\":";
                      return text;
                    }(),
                    kRefused}}),
             kCacheFile, kCacheLimit, ReadHostileCache);
}

// ---------------------------------------------------------------------------
// Files the agent writes, replaced by another user with content of that
// user's choice: each is refused, with a log line naming the reason, where
// the same content in the agent's own file is read.

enum class Tamper {
  kLinkToFile,  // a symbolic link to a file holding the content
  kSecondName,  // a second hard link of such a file, in a directory that
                // every user can write
  kOtherOwner,  // a file of user nobody
};

void PlantTampered(Tamper tamper, const std::string& path, const std::string& content) {
  MakeDirs(path.substr(0, path.rfind('/')));
  const std::string planted = path + ".planted";
  switch (tamper) {
    case Tamper::kLinkToFile:
      WriteFile(planted, content, 0600);
      ASSERT_EQ(symlink(planted.c_str(), path.c_str()), 0);
      return;
    case Tamper::kSecondName:
      WriteFile(planted, content, 0600);
      ASSERT_EQ(link(planted.c_str(), path.c_str()), 0);
      ASSERT_EQ(chmod(path.substr(0, path.rfind('/')).c_str(), 01777), 0);
      return;
    case Tamper::kOtherOwner: {
      WriteFile(path, content, 0600);
      const passwd* nobody = getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      return;
    }
  }
}

std::string ReadClientVersion(const ScratchTree&) {
  CConfigPrivate store;
  std::string version;
  store.GetClientVersion(version);
  return version;
}

std::string ReadIdentityIp(const ScratchTree&) {
  CConfigPrivate store;
  std::string ip;
  return (store.GetIdentityIp(ip) ? "1:" : "0:") + ip;
}

std::string ReadUpdateVersion(const ScratchTree&) {
  CConfigPrivate store;
  std::string version;
  return (store.GetUpdateVersion(version) ? "1:" : "0:") + version;
}

std::string ReadCacheSymbol(const ScratchTree&) {
  return CCurrentVersionCache().GetDoExecveSymbol();
}

// ReadUuid, with a valid UUID file and key file wherever the row placed
// none.
std::string ReadUuidWithKey(const ScratchTree& tree) {
  const std::string dir = tree.GlobalCfgDir();
  if (!EntryExists(dir + "/ui_ud")) {
    WriteFile(dir + "/ui_ud", SealUuidRecord(kTestUuidKey, "UUID-1##1"), 0600);
  }
  if (!EntryExists(dir + "/ui_ud.key")) WriteFile(dir + "/ui_ud.key", kTestUuidKey, 0600);
  return ReadUuid(tree, "");
}

TEST(HostileFileTest, FilesTheAgentWritesAreRefusedWhenAnotherUserCouldHavePlacedThem) {
  const struct {
    std::string relative;
    std::string content;
    std::string accepted;  // the answer for the agent's own file
    std::string refused;
    std::string (*read)(const ScratchTree& tree);
    // The key file's writer gives it a second name for a moment (see
    // CFileUtil::ReadOwnerOnlyFile), so a second name is allowed there.
    bool secondNameAllowed = false;
  } files[] = {
      {kClientVersionFile, "client_version=ovrel_13_11\n", "ovrel_13_11", "ovrel_00_00",
       ReadClientVersion},
      {kCacheFile, "{\"do_execve_symbol\": \"sym\"}", "sym", "", ReadCacheSymbol},
      {kIdentityIpFile, "10.0.0.9", "1:10.0.0.9", "0:", ReadIdentityIp},
      {kUpdateVersionFile, "2.4.1\n", "1:2.4.1\n", "0:", ReadUpdateVersion},
      // A refused read of the UUID file counts as an empty file.
      {kUuidFile, SealUuidRecord(kTestUuidKey, "UUID-1##1"), "get=1 load=1 uuid=UUID-1",
       "get=1 load=0 uuid=kept", ReadUuidWithKey},
      {kUuidKeyFile, kTestUuidKey, "get=1 load=1 uuid=UUID-1", "get=0 load=0 uuid=kept",
       ReadUuidWithKey, true},
  };
  const struct {
    const char* label;
    Tamper tamper;
    const char* reason;
  } tampers[] = {
      {"symbolic link to a file", Tamper::kLinkToFile, "is a symbolic link"},
      {"second hard link", Tamper::kSecondName, "has more than one hard link"},
      {"file of another user", Tamper::kOtherOwner, "is owned by another user"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.relative);
    {
      ScratchTree tree;
      WriteFile(tree.Root() + "/" + file.relative, file.content, 0600);
      EXPECT_EQ(file.read(tree), file.accepted);
    }
    {
      // An administrator's backup where only root and the agent's user add
      // names is no tampering.
      SCOPED_TRACE("second hard link in a directory of root and the agent only");
      ScratchTree tree;
      const std::string path = tree.Root() + "/" + file.relative;
      WriteFile(path, file.content, 0600);
      ASSERT_EQ(link(path.c_str(), (path + ".bak").c_str()), 0);
      EXPECT_EQ(file.read(tree), file.accepted);
    }
    for (const auto& tamper : tampers) {
      SCOPED_TRACE(tamper.label);
      if (tamper.tamper == Tamper::kOtherOwner && geteuid() != 0) continue;
      LogCapture log;
      ScratchTree tree;
      const std::string path = tree.Root() + "/" + file.relative;
      PlantTampered(tamper.tamper, path, file.content);
      if (tamper.tamper == Tamper::kSecondName && file.secondNameAllowed) {
        EXPECT_EQ(file.read(tree), file.accepted);
        continue;
      }
      EXPECT_EQ(file.read(tree), file.refused);
      const std::vector<std::string> lines = log.Lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("2|", 0) == 0 && line.find(path) != std::string::npos &&
               line.find(tamper.reason) != std::string::npos;
      })) << testing::PrintToString(lines);
    }
  }
  if (geteuid() != 0) GTEST_SKIP() << "the other-user rows need root to give a file away";
}

// A file of procfs bound over each file the library reads, agent files and
// system release files alike: /proc/self/environ would hand root's
// environment to show as a value, /proc/kmsg would block the reader for
// good. Each reader refuses it before opening it.
TEST(HostileFileTest, PseudoFilesBoundOverAnyReadFileAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const struct {
    std::string relative;
    std::string refused;
    std::string (*read)(const ScratchTree& tree);
  } files[] = {
      {kUpdateVersionFile, "0:", ReadUpdateVersion},
      {kIdentityIpFile, "0:", ReadIdentityIp},
      {kClientVersionFile, "ovrel_00_00", ReadClientVersion},
      {kCacheFile, "", ReadCacheSymbol},
      {kUuidFile, "get=1 load=0 uuid=kept", ReadUuidWithKey},
      {kUuidKeyFile, "get=0 load=0 uuid=kept", ReadUuidWithKey},
      {"etc/os-release", "",
       [](const ScratchTree& tree) {
         const std::string etc = tree.Root() + "/etc/";
         return ovrel::detail::ProbeSysInfo(etc + "redhat-release", etc + "os-release",
                                            etc + "issue");
       }},
  };
  for (const char* procFile : {"self/environ", "kmsg"}) {
    for (const auto& file : files) {
      SCOPED_TRACE(file.relative + " bound to /proc/" + procFile);
      ScratchTree tree;
      const std::string path = tree.Root() + "/" + file.relative;
      WriteFile(path, "", 0600);
      const std::string proc = tree.Root() + "/proc";
      MakeDirs(proc);
      const ForkedRun run = RunForked([&](std::string& report) {
        alarm(20);  // a reader that blocks fails the row rather than hang
        if (!EnterPrivateMountNamespace() || mount("proc", proc.c_str(), "proc", 0, nullptr) != 0 ||
            !BindMount(proc + "/" + procFile, path)) {
          return 77;
        }
        report = file.read(tree);
        return 0;
      });
      if (run.code == 77) GTEST_SKIP() << "no private mount namespace here";
      ASSERT_EQ(run.code, 0) << run.report;
      EXPECT_EQ(run.report, file.refused);
    }
  }
}

}  // namespace
}  // namespace ovrel::test
