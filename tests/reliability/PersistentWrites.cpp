// SPDX-License-Identifier: Apache-2.0
#include "PersistentWrites.h"

#include <openssl/evp.h>
#include <unistd.h>

#include "gtest/gtest.h"

#include "FaultSupport.h"
#include "config/ConfigPrivate.h"
#include "InstallLayout.h"
#include "KeptSettingsFile.h"
#include "SafeModeFile.h"
#include "ReadLimit.h"
#include "UuidKeyFile.h"
#include "zaq/ZaqUtil.h"

namespace ovrel::test {
namespace {

// Describes each way of writing a lasting file as a table row, with helpers that set up and judge
// its directory. A row bundles the place, the write under test, a later write, a reader and three
// values, each kept as the text handed to the writer and the text the reader gives back.
// PrepareStart uses the later write to lay down the old value, and TemporariesOf and
// AppendStateAcceptable look at what a write left. Readers answer nullopt for a missing or refused
// file; ReadWhole still gives an empty string for an empty file, so the two stay apart.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::string content;
  if (!zaq::CFileUtil::IsFile(path) ||
      !zaq::CFileUtil::ReadFullFile(path, content, ovrel::detail::kStoreReadLimit)) {
    return std::nullopt;
  }
  return content;
}

// For rows whose reader returns what the writer was given, even if the file itself holds another
// form, as the JSON cache does.
PersistedValue Same(const std::string& text) { return {text, text}; }

std::string Sha256HexOf(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0x0f];
  }
  return hex;
}

// The file gets a trailing newline that the key reader does not return.
PersistedValue Key(const char* text) { return {std::string(text) + "\n", text}; }

// The row reads the raw file back, so no key file is needed. Sealing happens once per value, and
// the comparison does not rely on sealing giving the same text twice.
PersistedValue Sealed(const std::string& uuid) {
  return Same(SealUuidRecord(kTestUuidKey, uuid + "##1700000000"));
}

ovrel::detail::CKeptSettings KeptSettings(long revision, long generation, const char* value) {
  ovrel::detail::CKeptSettings kept;
  kept.m_nRevision = revision;
  kept.m_nGeneration = generation;
  kept.m_nTimeUnixNs = 1700000000000000000 + generation;
  for (const char* key : {"cpu", "mem", "max_fd", "heavy_mode"}) {
    kept.m_entries.emplace_back(key, value);
  }
  return kept;
}

// A safe-mode state: the beacon running or clean, a streak, and, when
// value is not null, a known-good table whose settings hold value and
// a quarantined table.
PersistedValue SafeModeState(bool running, long streak, const char* value) {
  ovrel::detail::CSafeModeState state;
  state.m_bRunning = running;
  state.m_bootId = "0f8e3c1a-7d2b-4e5f-9a6c-1b2d3e4f5a6b";
  state.m_nPid = 4242;
  state.m_nCandidateRevision = 7;
  state.m_candidateChecksum = std::string(64, 'c');
  state.m_nStreak = streak;
  state.m_nCleanExitUnixNs = running ? 0 : 1700000000000000000;
  if (value != nullptr) {
    state.m_nQuarantineRevision = 7;
    state.m_quarantineChecksum = std::string(64, 'c');
    state.m_nQuarantineStreak = streak;
    state.m_nKnownGoodRevision = 5;
    state.m_nKnownGoodUnixNs = 1600000000000000000;
    for (const char* key : {"cpu", "mem", "max_fd", "heavy_mode"}) {
      state.m_knownGood.emplace_back(key, value);
    }
  }
  return Same(ovrel::detail::FormatSafeMode(state));
}

// A kept settings table of revision and generation whose settings all hold
// value.
PersistedValue KeptTable(long revision, long generation, const char* value) {
  return Same(ovrel::detail::FormatKeptSettings(KeptSettings(revision, generation, value)));
}

constexpr char kKeptVersion1Header[] = "ovrel-online-settings 1\n";

// The same table as version 1 (3.0) wrote it: no revision line. It reads
// back as version 2 with revision 0.
PersistedValue Version1KeptTable(long generation, const char* value) {
  const std::string version2 =
      ovrel::detail::FormatKeptSettings(KeptSettings(0, generation, value));
  std::string body = kKeptVersion1Header + version2.substr(version2.find("generation "));
  body.erase(body.rfind("sha256 "));
  return {body + "sha256 " + Sha256HexOf(body) + "\n", version2};
}

// Several pages, so that a torn file differs from a whole one.
PersistedValue Pages(char fill) { return Same(std::string(20000, fill) + "\n"); }

}  // namespace

// Follows the process id in a temporary's name: for "notes" and process 4242 the name is
// ".notes.tmp-4242-00000000deadbeef".
const char kStaleTemporarySuffix[] = "-00000000deadbeef";
const char kLinkTargetContent[] = "the link's target, never written through the link\n";

const char* StartName(Start start) {
  switch (start) {
    case Start::kNoFile:
      return "no file";
    case Start::kOldFile:
      return "an old file";
    case Start::kStaleTemporary:
      return "an old file and a stale temporary";
    case Start::kSymbolicLink:
      return "a symbolic link";
  }
  return "?";
}

// The ASSERT macros leave only this function, so a caller has to check for a fatal failure before
// going on.
void PrepareStart(const PersistentWrite& write, Start start, pid_t deadPid,
                  const std::string& linkTarget) {
  // Several rows share globalcfg, and some even the same file, so everything in the directory
  // goes, not just this row's file. A subdirectory would make unlink fail.
  for (const std::string& entry : ListDir(write.dir)) {
    ASSERT_EQ(unlink((write.dir + "/" + entry).c_str()), 0) << entry;
  }
  if (start == Start::kOldFile || start == Start::kStaleTemporary) {
    ASSERT_TRUE(write.laterWrite(write.oldValue.written));
  }
  if (start == Start::kStaleTemporary) {
    // Holds the first half of the new text, 10000 of 20001 bytes for the page rows, so it matches
    // neither the old nor the new value if it ever ends up as the file.
    WriteFile(
        write.dir + "/." + write.name + ".tmp-" + std::to_string(deadPid) + kStaleTemporarySuffix,
        write.newValue.written.substr(0, write.newValue.written.size() / 2), 0600);
  }
  if (start == Start::kSymbolicLink) {
    WriteFile(linkTarget, kLinkTargetContent);
    const std::string path = write.dir + "/" + write.name;
    ASSERT_EQ(symlink(linkTarget.c_str(), path.c_str()), 0) << path;
  }
}

// Returns bare entry names, whichever process id they carry, so a planted stale temporary is
// listed along with one left by a write.
std::vector<std::string> TemporariesOf(const PersistentWrite& write) {
  std::vector<std::string> found;
  for (const std::string& entry : ListDir(write.dir)) {
    if (IsTemporaryOf(entry, write.name)) found.push_back(entry);
  }
  return found;
}

// An append may stop part way but must keep the old content. With old "ab" and text "cd", "abc"
// passes unless complete is set, "abcd" passes either way, and "a" or "abd" fails. No file at all
// is fine only if there was none before and the write did not report completion.
bool AppendStateAcceptable(const std::optional<std::string>& old, const std::string& text,
                           const std::optional<std::string>& got, bool complete) {
  if (!got) return !old && !complete;
  const std::string base = old.value_or("");
  // Content shorter than the old text already fails the compare, so the substr below cannot throw.
  if (got->compare(0, base.size(), base) != 0 || got->size() > base.size() + text.size()) {
    return false;
  }
  const std::string added = got->substr(base.size());
  return text.compare(0, added.size(), added) == 0 && (!complete || added == text);
}

// The ".tmp-" right after the name keeps similar names apart: ".ui_ud.key.tmp-1" is no temporary
// of "ui_ud".
bool IsTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + ".tmp-";
  return entry.compare(0, prefix.size(), prefix) == 0;
}

std::vector<PersistentWrite> PersistentWrites(const ScratchTree& tree,
                                              CCurrentVersionCache& cache) {
  const std::string globalCfg = tree.GlobalCfgDir();
  const std::string ipPath = globalCfg + "/identify_ip";
  const std::string keyPath = globalCfg + "/ui_ud.key";
  const std::string uuidPath = globalCfg + "/ui_ud";
  const std::string notesPath = globalCfg + "/notes";
  const std::string keptPath = ovrel::detail::KeptSettingsFile(tree.VersionDir());

  const auto writeIp = [](const std::string& text) { return WriteIpToIpConfig(text); };
  const auto writeCache = [&cache](const std::string& text) {
    return cache.CacheDoExecveSymbol(text) == 1;
  };
  const auto createKey = [keyPath](const std::string& text) {
    return zaq::CFileUtil::WriteOwnerOnlyFile(keyPath, text, false);
  };
  const auto replaceKey = [keyPath](const std::string& text) {
    return zaq::CFileUtil::WriteOwnerOnlyFile(keyPath, text, true);
  };
  const auto readKey = [keyPath]() -> std::optional<std::string> {
    std::string key;
    std::string problem;
    if (!ovrel::detail::LoadUuidKeyFile(keyPath, key, problem)) return std::nullopt;
    return key;
  };
  const auto replaceFile = [](const std::string& path) {
    return
        [path](const std::string& text) { return zaq::CFileUtil::WriteNewFile(path, text, false); };
  };
  // The kept table's writer takes the table that text holds.
  const auto writeKept = [keptPath](const std::string& text) {
    ovrel::detail::CKeptSettings kept;
    return ovrel::detail::ParseKeptSettings(text, &kept, nullptr) ==
               ovrel::detail::EKeptSettingsState::kValid &&
           ovrel::detail::WriteKeptSettingsFile(keptPath, kept);
  };
  // A version-1 table as 3.0 left it (written whole, as the writer's
  // primitive does), anything else as the library writes it now.
  const auto writeKeptOf3_0 = [keptPath, writeKept](const std::string& text) {
    return text.rfind(kKeptVersion1Header, 0) == 0
               ? zaq::CFileUtil::WriteNewFile(keptPath, text, false)
               : writeKept(text);
  };
  const auto readKept = [keptPath]() -> std::optional<std::string> {
    ovrel::detail::CKeptSettings kept;
    if (ovrel::detail::ReadKeptSettingsFile(keptPath, &kept, nullptr) !=
        ovrel::detail::EKeptSettingsState::kValid) {
      return std::nullopt;
    }
    return ovrel::detail::FormatKeptSettings(kept);
  };
  const std::string safePath = ovrel::detail::SafeModeFile(tree.VersionDir());
  // The safe-mode file's writer takes the state that text holds.
  const auto writeSafe = [safePath](const std::string& text) {
    ovrel::detail::CSafeModeState state;
    return ovrel::detail::ParseSafeMode(text, &state, nullptr) ==
               ovrel::detail::EKeptSettingsState::kValid &&
           ovrel::detail::WriteSafeModeFile(safePath, state);
  };
  const auto readSafe = [safePath]() -> std::optional<std::string> {
    ovrel::detail::CSafeModeState state;
    if (ovrel::detail::ReadSafeModeFile(safePath, &state, nullptr) !=
        ovrel::detail::EKeptSettingsState::kValid) {
      return std::nullopt;
    }
    return ovrel::detail::FormatSafeMode(state);
  };
  const auto appendFile = [notesPath](const std::string& text) {
    return zaq::CFileUtil::WriteNewFile(notesPath, text, true);
  };

  std::vector<PersistentWrite> writes;
  writes.push_back({"identity IP", globalCfg, "identify_ip", writeIp, writeIp,
                    [] {
                      const std::string ip = ReadIpFromIpConfig();
                      return ip.empty() ? std::nullopt : std::optional<std::string>(ip);
                    },
                    Same("10.0.0.1"), Same("192.168.100.200"), Same("10.0.0.3")});
  writes.push_back({"JSON cache", tree.ConfDir(), "info_cache.json", writeCache, writeCache,
                    [&cache]() -> std::optional<std::string> {
                      if (cache.ReadCache() != 1) return std::nullopt;
                      return cache.GetDoExecveSymbol();
                    },
                    Same("old_execve"), Same("__x64_sys_execve"), Same("later_execve")});
  writes.push_back({"UUID key file, created", globalCfg, "ui_ud.key", createKey, replaceKey,
                    readKey, Key("11111111-2222-3333-4444-55555555"),
                    Key("ABCDEF01-2345-6789-ABCD-EF012345"),
                    Key("99999999-8888-7777-6666-55555555")});
  writes.back().createOnly = true;
  writes.push_back({"UUID key file, replaced", globalCfg, "ui_ud.key", replaceKey, replaceKey,
                    readKey, Key("11111111-2222-3333-4444-55555555"),
                    Key("ABCDEF01-2345-6789-ABCD-EF012345"),
                    Key("99999999-8888-7777-6666-55555555")});
  writes.push_back({"sealed UUID file", globalCfg, "ui_ud", replaceFile(uuidPath),
                    replaceFile(uuidPath), [uuidPath] { return ReadWhole(uuidPath); },
                    Sealed("old-uuid"), Sealed("4c4c4544-0042-3510-8052-b4c04f4b4e32"),
                    Sealed("later-uuid")});
  writes.push_back({"kept settings table", tree.ConfDir(), ovrel::detail::kKeptSettingsFileName,
                    writeKept, writeKept, readKept, KeptTable(4, 11, "11"),
                    KeptTable(5, 12, "1200"), KeptTable(9223372036854775807, 13, "-13")});
  writes.push_back({"kept settings table over a version-1 table", tree.ConfDir(),
                    ovrel::detail::kKeptSettingsFileName, writeKept, writeKeptOf3_0, readKept,
                    Version1KeptTable(11, "11"), KeptTable(1, 12, "1200"),
                    KeptTable(2, 13, "-13")});
  writes.push_back({"safe-mode file, beacon", tree.ConfDir(), ovrel::detail::kSafeModeFileName,
                    writeSafe, writeSafe, readSafe, SafeModeState(true, 2, nullptr),
                    SafeModeState(false, 0, nullptr), SafeModeState(true, 1, nullptr)});
  writes.push_back({"safe-mode file, quarantine and known-good table", tree.ConfDir(),
                    ovrel::detail::kSafeModeFileName, writeSafe, writeSafe, readSafe,
                    SafeModeState(true, 3, nullptr), SafeModeState(true, 3, "1200"),
                    SafeModeState(false, 0, "-13")});
  writes.push_back({"WriteNewFile, replace", globalCfg, "notes", replaceFile(notesPath),
                    replaceFile(notesPath), [notesPath] { return ReadWhole(notesPath); },
                    Pages('o'), Pages('n'), Pages('l')});
  writes.push_back({"WriteNewFile, append", globalCfg, "notes", appendFile, appendFile,
                    [notesPath] { return ReadWhole(notesPath); }, Pages('o'), Pages('n'),
                    Pages('l')});
  writes.back().append = true;
  return writes;
}

}  // namespace ovrel::test
