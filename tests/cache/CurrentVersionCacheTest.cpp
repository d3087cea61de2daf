// SPDX-License-Identifier: Apache-2.0
#include "CurrentVersionCache.h"

#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"

namespace {

using ovrel::test::ListDir;
using ovrel::test::LogCapture;
using ovrel::test::MakeDirs;
using ovrel::test::ReadFile;
using ovrel::test::ScopedApplicationDir;
using ovrel::test::ScratchTree;
using ovrel::test::WriteFile;

// Compared whole with what LogCapture::Lines() returns, after construction and after ReadCache
// alike, so changing any character of the logged line fails both tests.
const char kNoCacheLine[] = "4|there is no cache";
// No row of ReadCacheTable holds this text, so finding it after a read shows that the read left
// the symbol in memory alone.
const char kPrevious[] = "previous-symbol";

// The file that SaveCache is to write for symbol.
std::string StyledCache(const std::string& symbol) {
  Json::Value root(Json::objectValue);
  root["do_execve_symbol"] = symbol;
  // The layout comes from jsoncpp's own styled writer, and the object has this one member, so an
  // extra member in the saved file breaks the comparison.
  return root.toStyledString();
}

// A valid cache object holding symbol, padded with a member so that the
// whole text is exactly size bytes.
std::string PaddedCache(const std::string& symbol, size_t size) {
  // The symbol goes in unescaped, so it must need no JSON escapes, and size must be at least head
  // plus tail or the unsigned subtraction wraps. For "padded" and 10240, head is 39 bytes and tail
  // 2, which leaves 10199 bytes of padding.
  const std::string head = "{\"do_execve_symbol\": \"" + symbol + "\", \"pad\": \"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Arrays nested depth levels deep inside an object that holds symbol.
std::string NestedCache(const std::string& symbol, size_t depth) {
  // The enclosing object is a level of its own: depth 1000 gives 1001 levels in all, and depth 500
  // gives 501.
  return "{\"do_execve_symbol\": \"" + symbol + "\", \"nested\": " + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

// Each test gets a fresh install tree, the application directory pointed
// at it, and the process's registration of the cache is put back afterwards.
class CacheTest : public ::testing::Test {
 protected:
  CacheTest() : m_pRegistered(CSingleton<CCurrentVersionCache>::m_pInstance) {}
  ~CacheTest() override { CSingleton<CCurrentVersionCache>::m_pInstance = m_pRegistered; }

  std::string CachePath() const { return m_tree.VersionCacheFile(); }

  // A cache object whose symbol is kPrevious, with the file then removed.
  void PrimeWithPrevious(CCurrentVersionCache& cache) {
    // The save puts the symbol both in memory and in the file; the unlink then leaves it in memory
    // only, so a later read depends on nothing but what the test places at the path. A successful
    // unlink also proves that the save had created the file.
    ASSERT_EQ(cache.CacheDoExecveSymbol(kPrevious), 1);
    ASSERT_EQ(unlink(CachePath().c_str()), 0);
  }

  ScratchTree m_tree;
  CCurrentVersionCache* const m_pRegistered;
};

TEST_F(CacheTest, ConstructionWithoutFileLogsAndStartsEmpty) {
  // The capture starts before the cache is built because the line under test is logged by the
  // constructor.
  LogCapture log;
  CCurrentVersionCache cache;
  EXPECT_EQ(cache.GetDoExecveSymbol(), "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{kNoCacheLine});
  EXPECT_EQ(CSingleton<CCurrentVersionCache>::GetInstance(), &cache);
}

TEST_F(CacheTest, ConstructionLoadsTheSymbol) {
  WriteFile(CachePath(), "{\"do_execve_symbol\": \"__x64_sys_execve\"}");
  LogCapture log;
  CCurrentVersionCache cache;
  EXPECT_EQ(cache.GetDoExecveSymbol(), "__x64_sys_execve");
  EXPECT_TRUE(log.Lines().empty());
}

enum class Entry { kAbsent, kFile, kDirectory };

// One state of the cache path and the outcome of ReadCache on it; content is used only when entry
// is kFile.
struct ReadRow {
  const char* label;
  Entry entry;
  std::string content;
  int result;
  std::string symbol;  // expected afterwards
};

TEST_F(CacheTest, ReadCacheTable) {
  const std::string unchanged = kPrevious;
  // A text that parses to an object returns 1 and replaces the symbol, with empty text when the
  // member is missing or not a string: 59 gives 1 and "". Another kind of root, broken JSON,
  // nesting that is too deep or a file above 10240 bytes returns 0 and keeps the earlier symbol.
  const std::vector<ReadRow> rows = {
      {"absent", Entry::kAbsent, "", 0, unchanged},
      {"directory at the path", Entry::kDirectory, "", 0, unchanged},
      {"string member", Entry::kFile, "{\"do_execve_symbol\": \"do_execve\"}", 1, "do_execve"},
      {"number member", Entry::kFile, "{\"do_execve_symbol\": 59}", 1, ""},
      {"null member", Entry::kFile, "{\"do_execve_symbol\": null}", 1, ""},
      {"object member", Entry::kFile, "{\"do_execve_symbol\": {\"a\": \"b\"}}", 1, ""},
      {"member missing", Entry::kFile, "{\"symbol\": \"do_execve\"}", 1, ""},
      {"array", Entry::kFile, "[{\"do_execve_symbol\": \"do_execve\"}]", 0, unchanged},
      {"bare string", Entry::kFile, "\"do_execve\"", 0, unchanged},
      {"broken JSON", Entry::kFile, "{\"do_execve_symbol\": \"do_execve\",", 0, unchanged},
      {"nesting deeper than 1000", Entry::kFile, NestedCache("deep", 1000), 0, unchanged},
      {"nesting of 500 levels", Entry::kFile, NestedCache("deep", 500), 1, "deep"},
      {"empty", Entry::kFile, "", 0, unchanged},
      {"comments and extra members", Entry::kFile,
       "// written by the installer\n"
       "{\n"
       "  /* the symbol */ \"do_execve_symbol\": \"do_execve\", // kept\n"
       "  \"extra\": [1, 2.5, {\"a\": null}], \"more\": \"x\"\n"
       "}\n",
       1, "do_execve"},
      {"bytes that are not UTF-8 kept as they stand", Entry::kFile,
       "{\"do_execve_symbol\": \"\xff\xfe sym\"}", 1, "\xff\xfe sym"},
      {"exactly 10240 bytes", Entry::kFile, PaddedCache("padded", 10240), 1, "padded"},
      {"padded past 10240 bytes", Entry::kFile, PaddedCache("padded", 10241), 0, unchanged},
  };
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.label);
    CCurrentVersionCache cache;
    PrimeWithPrevious(cache);
    if (row.entry == Entry::kFile) WriteFile(CachePath(), row.content);
    if (row.entry == Entry::kDirectory) MakeDirs(CachePath());

    // Started only after priming, since building the cache may itself log that there is no file.
    LogCapture log;
    EXPECT_EQ(cache.ReadCache(), row.result);
    EXPECT_EQ(cache.GetDoExecveSymbol(), row.symbol);
    const bool noFile = row.entry != Entry::kFile;
    // Only an absent file or a directory is logged; a file whose content is refused returns 0
    // without a line.
    EXPECT_EQ(log.Lines(),
              noFile ? std::vector<std::string>{kNoCacheLine} : std::vector<std::string>{});
    // Clears the directory of the kDirectory row, which would otherwise stand in the way of the
    // next row's save. On a regular file rmdir fails and changes nothing; the next priming
    // overwrites and unlinks that file.
    rmdir(CachePath().c_str());
  }
}

struct SuiteRow {
  const char* file;
  int result;  // 1: an object, whose symbol is then empty; 0: unchanged
};

// Hostile texts of the public JSON parsing suite, each through ReadCache.
TEST_F(CacheTest, HostileSuiteFiles) {
  const std::vector<SuiteRow> rows = {
      {"i_number_huge_exp.json", 0},
      {"i_number_too_big_pos_int.json", 0},
      {"i_object_key_lone_2nd_surrogate.json", 1},
      {"i_string_UTF-8_invalid_sequence.json", 0},
      {"i_string_invalid_utf-8.json", 0},
      {"i_structure_500_nested_arrays.json", 0},
      {"n_object_non_string_key_but_huge_number_instead.json", 0},
      {"n_structure_100000_opening_arrays.json", 0},  // above the read limit
      {"n_structure_lone-invalid-utf-8.json", 0},
      {"n_structure_no_data.json", 0},
      {"n_structure_object_with_comment.json", 1},
      {"y_object_escaped_null_in_key.json", 1},
      {"y_object_extreme_numbers.json", 1},
  };
  std::vector<std::string> tabled;
  for (const SuiteRow& row : rows) {
    SCOPED_TRACE(row.file);
    tabled.push_back(row.file);
    const std::string content = ReadFile(std::string(OVREL_CACHE_TEST_DATA) + "/" + row.file);
    // ReadFile gives this text for a file it cannot find. Passed on to ReadCache it would look
    // like one more refused document, and rows that expect 0 would pass without their data.
    ASSERT_NE(content, "<missing>");
    CCurrentVersionCache cache;
    PrimeWithPrevious(cache);
    WriteFile(CachePath(), content);
    EXPECT_EQ(cache.ReadCache(), row.result);
    EXPECT_EQ(cache.GetDoExecveSymbol(), row.result == 1 ? "" : kPrevious);
  }
  std::vector<std::string> files = ListDir(OVREL_CACHE_TEST_DATA);
  files.erase(std::remove(files.begin(), files.end(), "README.md"), files.end());
  // Only the row names are sorted here, so the comparison relies on ListDir returning byte order,
  // where "i_string_UTF-8" comes before "i_string_invalid". It fails for a file without a row and
  // for a row without a file.
  std::sort(tabled.begin(), tabled.end());
  EXPECT_EQ(files, tabled) << "every data file needs a row";
}

TEST_F(CacheTest, SavedFileIsStyledAndReadBackByANewObject) {
  {
    // The inner scope ends this object before the second one is built, which can therefore get the
    // symbol only from the file.
    CCurrentVersionCache cache;
    EXPECT_EQ(cache.CacheDoExecveSymbol("__x64_sys_execve"), 1);
    EXPECT_EQ(cache.GetDoExecveSymbol(), "__x64_sys_execve");
  }
  const std::string saved = ReadFile(CachePath());
  EXPECT_EQ(saved, StyledCache("__x64_sys_execve"));
  EXPECT_EQ(saved.back(), '\n');

  LogCapture log;
  CCurrentVersionCache restarted;
  EXPECT_EQ(restarted.GetDoExecveSymbol(), "__x64_sys_execve");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CacheTest, EverySaveRewritesOnlyTheSymbol) {
  WriteFile(CachePath(), "/* old */ {\"do_execve_symbol\": \"a\", \"extra\": 1}");
  CCurrentVersionCache cache;
  ASSERT_EQ(cache.GetDoExecveSymbol(), "a");

  EXPECT_EQ(cache.CacheDoExecveSymbol("a"), 1);
  EXPECT_EQ(ReadFile(CachePath()), StyledCache("a"));  // extra member gone

  WriteFile(CachePath(), "overwritten from outside");
  EXPECT_EQ(cache.CacheDoExecveSymbol("a"), 1);  // unchanged value, saved again
  EXPECT_EQ(ReadFile(CachePath()), StyledCache("a"));

  EXPECT_EQ(cache.CacheDoExecveSymbol(""), 1);
  EXPECT_EQ(ReadFile(CachePath()), StyledCache(""));
  EXPECT_EQ(cache.ReadCache(), 1);
  EXPECT_EQ(cache.GetDoExecveSymbol(), "");

  EXPECT_EQ(ListDir(m_tree.ConfDir()), std::vector<std::string>{"info_cache.json"});
}

TEST_F(CacheTest, FailedWriteKeepsTheNewSymbol) {
  ASSERT_EQ(rmdir(m_tree.ConfDir().c_str()), 0);
  CCurrentVersionCache cache;
  LogCapture log;
  EXPECT_EQ(cache.CacheDoExecveSymbol("kept"), 0);
  EXPECT_EQ(cache.SaveCache(), 0);
  EXPECT_EQ(cache.GetDoExecveSymbol(), "kept");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(ReadFile(CachePath()), "<missing>");
}

// A symbol is saved only when the next read gives it back byte for byte:
// jsoncpp writes bytes that are not valid UTF-8 as U+FFFD, and the reader
// refuses a file above its limit. A refused symbol leaves the file as it
// was, is kept in memory like one whose write failed, and is logged.
TEST_F(CacheTest, SymbolThatWouldNotReadBackIsNotSaved) {
  // The written form of a symbol of n letters is n + overhead bytes.
  const size_t overhead = StyledCache("").size();
  struct Row {
    const char* label;
    std::string symbol;
    bool saved;
  };
  const Row rows[] = {
      {"ASCII", "__x64_sys_execve", true},
      {"valid multibyte text", "do_execve_\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"NUL bytes", std::string("do\0execve\0", 10), true},
      {"invalid byte", "do_execve\xFF", false},
      {"lone continuation byte",
       "do_\x80"
       "execve",
       false},
      {"truncated sequence", "do_execve\xE2\x82", false},
      {"overlong two-byte form",
       "do\xC0\xAF"
       "execve",
       false},
      {"overlong three-byte form",
       "do\xE0\x80\xAF"
       "execve",
       false},
      {"lone surrogate",
       "do\xED\xA0\x80"
       "execve",
       false},
      {"beyond U+10FFFF", "do\xF4\x90\x80\x80", false},
      {"file exactly at the read limit", std::string(10240 - overhead, 'a'), true},
      {"file one byte above the read limit", std::string(10241 - overhead, 'a'), false},
      {"file far above the read limit", std::string(10240, 'a'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    WriteFile(CachePath(), StyledCache(kPrevious));
    CCurrentVersionCache cache;
    LogCapture log;
    EXPECT_EQ(cache.CacheDoExecveSymbol(row.symbol), row.saved ? 1 : 0);
    EXPECT_EQ(cache.GetDoExecveSymbol(), row.symbol);
    const std::vector<zaq::LogRecord> records = log.Records();
    if (row.saved) {
      EXPECT_EQ(ReadFile(CachePath()), StyledCache(row.symbol));
      EXPECT_TRUE(records.empty());
      CCurrentVersionCache restarted;
      EXPECT_EQ(restarted.GetDoExecveSymbol(), row.symbol);
    } else {
      EXPECT_EQ(ReadFile(CachePath()), StyledCache(kPrevious));
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, zaq::ZAQ_LOG_ERROR);
      EXPECT_EQ(records[0].file, "CurrentVersionCache");
      EXPECT_EQ(records[0].text.rfind("do_execve symbol not saved: ", 0), 0u) << records[0].text;
    }
  }
  EXPECT_EQ(ListDir(m_tree.ConfDir()), std::vector<std::string>{"info_cache.json"});
}

TEST_F(CacheTest, PathFollowsTheApplicationDirectory) {
  EXPECT_EQ(GetCurrentVersionCachePath(), m_tree.VersionCacheFile());
  {
    ScopedApplicationDir other("/opt/elsewhere");
    EXPECT_EQ(GetCurrentVersionCachePath(), "/opt/elsewhere/conf/info_cache.json");
  }
}

// The text is a std::string so that an expected NUL survives; the document can stay a C string
// because it spells the NUL as an escape.
struct JsonStringRow {
  const char* label;
  const char* document;
  std::string text;
};

TEST(GetJsonString, OnlyAStringMemberHasText) {
  // jsoncpp's own conversion would turn 1 into "1" and true into "true", and its lookup by name
  // rejects a root that is an array or a string. The function has to check types first to give
  // empty text for these.
  const std::vector<JsonStringRow> rows = {
      {"string", "{\"m\": \"text\"}", "text"},
      {"empty string", "{\"m\": \"\"}", ""},
      {"string with a NUL", "{\"m\": \"a\\u0000b\"}", std::string("a\0b", 3)},
      {"number", "{\"m\": 1}", ""},
      {"boolean", "{\"m\": true}", ""},
      {"null", "{\"m\": null}", ""},
      {"array", "{\"m\": [\"text\"]}", ""},
      {"object", "{\"m\": {\"m\": \"text\"}}", ""},
      {"missing", "{\"other\": \"text\"}", ""},
      {"root null", "null", ""},
      {"root array", "[\"m\"]", ""},
      {"root string", "\"m\"", ""},
  };
  for (const JsonStringRow& row : rows) {
    SCOPED_TRACE(row.label);
    Json::Value value;
    // A default Json::Reader also accepts a root that is neither object nor array, which the "root
    // null" and "root string" rows need.
    ASSERT_TRUE(Json::Reader().parse(row.document, value));
    EXPECT_EQ(GetJsonString(value, "m"), row.text);
  }
}

}  // namespace
