#include "PersistentWrites.h"

#include "FaultSupport.h"
#include "config/ConfigPrivate.h"
#include "config/ReadLimit.h"
#include "config/UuidKeyFile.h"
#include "zaq/ZaqUtil.h"

namespace ovrel_test {
namespace {

std::optional<std::string> ReadWhole(const std::string& path) {
  std::string content;
  if (!zaq::CFileUtil::IsFile(path) ||
      !zaq::CFileUtil::ReadFullFile(path, content, ovrel_config::kStoreReadLimit)) {
    return std::nullopt;
  }
  return content;
}

PersistedValue Same(const std::string& text) { return {text, text}; }

PersistedValue Key(const char* text) { return {std::string(text) + "\n", text}; }

PersistedValue Sealed(const std::string& uuid) {
  return Same(SealUuidRecord(kTestUuidKey, uuid + "##1700000000"));
}

// Several pages, so that a torn file differs from a whole one.
PersistedValue Pages(char fill) { return Same(std::string(20000, fill) + "\n"); }

}  // namespace

bool IsTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + ".tmp-";
  return entry.compare(0, prefix.size(), prefix) == 0;
}

std::vector<PersistentWrite> PersistentWrites(const InstallTree& tree,
                                              CCurrentVersionCache& cache) {
  const std::string globalCfg = tree.GlobalCfgDir();
  const std::string ipPath = globalCfg + "/identify_ip";
  const std::string keyPath = globalCfg + "/ui_ud.key";
  const std::string uuidPath = globalCfg + "/ui_ud";
  const std::string notesPath = globalCfg + "/notes";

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
    if (!ovrel_config::LoadUuidKeyFile(keyPath, key, problem)) return std::nullopt;
    return key;
  };
  const auto replaceFile = [](const std::string& path) {
    return [path](const std::string& text) {
      return zaq::CFileUtil::WriteNewFile(path, text, false);
    };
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
  writes.push_back({"WriteNewFile, replace", globalCfg, "notes", replaceFile(notesPath),
                    replaceFile(notesPath), [notesPath] { return ReadWhole(notesPath); },
                    Pages('o'), Pages('n'), Pages('l')});
  writes.push_back({"WriteNewFile, append", globalCfg, "notes", appendFile, appendFile,
                    [notesPath] { return ReadWhole(notesPath); }, Pages('o'), Pages('n'),
                    Pages('l')});
  writes.back().append = true;
  return writes;
}

}  // namespace ovrel_test
