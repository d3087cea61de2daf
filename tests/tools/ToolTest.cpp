// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the installed ovrel-config: each test runs the tool in
// a fresh copy of the installed tree and checks what it prints, its exit
// status and the files it leaves.
#include <arpa/inet.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <json/json.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "OnlineClientConf.h"
#include "TestSupport.h"
#include "ToolRunner.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

// Judges the command-line tool from outside by its output, its files and its exit status: 0 for
// success, 1 for a request that failed or a value that was rejected, 2 for arguments or input it
// cannot use. State passes between runs as files: init-key writes ui_ud.key, seal-uuid needs that
// key to write ui_ud, and show needs both to report the UUID. Many tests therefore run a command
// and then read its effect back through ShowJson. A few go below the command line with strace or
// ptrace and skip when tracing is not possible.
const char kUuid[] = "6B29FC40-CA47-1067-B31D-00DD010662DA";

// Counts line feeds, not lines: "a\nb" gives 1, since each comparison adds 0 or 1.
size_t CountLines(const std::string& text) {
  size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  return lines;
}

// An error is one line on stderr, naming the tool.
void ExpectOneErrorLine(const ToolResult& result) {
  EXPECT_EQ(CountLines(result.err), 1u) << result.err;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(result.err.rfind("ovrel-config: ", 0), 0u) << result.err;
  // With exactly one line feed in the text and a line feed as its last byte, nothing can follow
  // the message.
  EXPECT_EQ(result.err.back(), '\n');
}

// gtest builds a new fixture for each test, so tree starts without key, sealed UUID or caches.
// Tests that need a clean tree per row build further ToolTrees themselves.
class ToolTest : public ::testing::Test {
 protected:
  // Also checks that show succeeds and stays silent on stderr, so each use repeats that check. It
  // returns a value, hence EXPECT.
  Json::Value ShowJson() {
    const ToolResult result = tree.Run({"show", "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return ParseJson(result.out);
  }

  // The key must come first, as seal-uuid encrypts with it. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  void InitKeyAndSeal() {
    const ToolResult key = tree.Run({"init-key"});
    ASSERT_EQ(key.status, 0) << key.err;
    const ToolResult seal = Seal(tree, kUuid, {"42"});
    ASSERT_EQ(seal.status, 0) << seal.err;
    EXPECT_EQ(seal.err, "");
  }

  // seal-uuid with uuid and a line end on standard input, then extra.
  static ToolResult Seal(const ToolTree& in, const std::string& uuid,
                         std::vector<std::string> extra = {}) {
    // Puts the command in front of the caller's arguments: {"42"} becomes seal-uuid - 42.
    extra.insert(extra.begin(), {"seal-uuid", "-"});
    return in.RunWithInput(extra, uuid + "\n");
  }

  std::string KeyPath() const { return tree.GlobalCfgDir() + "/ui_ud.key"; }
  std::string UuidPath() const { return tree.GlobalCfgDir() + "/ui_ud"; }

  ToolTree tree;
};

TEST_F(ToolTest, ShowJsonReportsEveryFact) {
  WriteFile(tree.ConfDir() + "/clientver_config",
            "client_version=ovrel_13_11\nbuild_unix_time=1734825600\nbuild_git_commit=d61f7dd\n");
  WriteFile(tree.UpdateDir() + "/cur_version.txt", "2.4.1\n");

  const Json::Value root = ShowJson();
  ASSERT_TRUE(root.isObject());
  std::vector<std::string> keys = root.getMemberNames();
  // JsonCpp gives member names in sorted order, so the list is alphabetical. Comparing it whole
  // makes both a lost and an added member fail.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "build_git_commit", "build_unix_time", "client_version", "do_execve_symbol",
                      "identity_ip", "local_ips", "machine_name", "machine_uuid", "monitor_name",
                      "online", "sys_info", "update_file_path", "update_name", "update_version"}));
  EXPECT_EQ(root["client_version"], "ovrel_13_11");
  EXPECT_EQ(root["build_unix_time"], "1734825600");
  EXPECT_EQ(root["build_git_commit"], "d61f7dd");
  // This fact depends on the host, so only its type can be checked.
  EXPECT_TRUE(root["sys_info"].isString() || root["sys_info"].isNull());
  char host[256] = {};
  // The last byte is held back and stays 0, since gethostname need not terminate a name that it
  // cuts.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(root["machine_name"], host);
  EXPECT_EQ(root["monitor_name"], "OstrevaneMonitor");
  EXPECT_EQ(root["update_name"], "OstrevaneUpdate");
  EXPECT_EQ(root["update_file_path"], tree.UpdateDir() + "/OstrevaneUpdate");
  // The line feed belongs to the expected value: the file's content is reported as it stands, not
  // trimmed.
  EXPECT_EQ(root["update_version"], "2.4.1\n");
  // Unknown facts are null, never empty strings.
  EXPECT_TRUE(root["machine_uuid"].isNull());
  EXPECT_TRUE(root["identity_ip"].isNull());
  EXPECT_TRUE(root["do_execve_symbol"].isNull());

  ASSERT_TRUE(root["local_ips"].isArray());
  for (const Json::Value& ip : root["local_ips"]) {
    in_addr address;
    // inet_pton answers 1 only for a well-formed address, here IPv4. A host without addresses
    // gives an empty array and passes.
    EXPECT_EQ(inet_pton(AF_INET, ip.asCString(), &address), 1) << ip;
  }

  const Json::Value& online = root["online"];
  ASSERT_TRUE(online.isObject());
  // The count rules out extra members; the loop below then asks for each table key by name, so
  // together they fix the exact set.
  EXPECT_EQ(online.size(), ovrel::kOnlineSettingCount);
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    SCOPED_TRACE(table[i].m_szKey);
    ASSERT_TRUE(online[table[i].m_szKey].isInt64());
    EXPECT_EQ(online[table[i].m_szKey].asInt64(), table[i].m_nDefault);
  }
  // The loop compares the tool with the table the test is built with, so a changed default would
  // pass there. These two are pinned as plain numbers.
  EXPECT_EQ(online["max_fd"], 1024);
  EXPECT_EQ(online["queue_size_ratio"], 100);
}

TEST_F(ToolTest, ShowTextEscapesControlCharactersAndMarksUnknownFacts) {
  // A hostile update version file must not drive the terminal.
  WriteFile(tree.UpdateDir() + "/cur_version.txt", "1.0\x1b[2J\n");
  const ToolResult result = tree.Run({"show"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  // The escape byte must appear as the four characters \x1b and the file's line feed as a
  // backslash and n. The last \n is the real line end.
  EXPECT_NE(result.out.find("update version:        1.0\\x1b[2J\\n\n"), std::string::npos)
      << result.out;
  // A fact that is null in JSON is written as (unknown) in the text form.
  EXPECT_NE(result.out.find("machine UUID:          (unknown)\n"), std::string::npos);
  EXPECT_NE(result.out.find("  max_fd                      1024\n"), std::string::npos);
  EXPECT_EQ(result.err, "");
}

TEST_F(ToolTest, LogLinesReachStderrOnlyWithVerbose) {
  // A fresh tree has no cache, which gives show something to log; without the flag that line must
  // not appear.
  EXPECT_EQ(tree.Run({"show"}).err, "");
  const ToolResult verbose = tree.Run({"--verbose", "show"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_NE(verbose.err.find("there is no cache"), std::string::npos) << verbose.err;
}

// One table for apply. Each fragment must occur somewhere in stdout; their order is not checked.
struct ApplyCase {
  const char* label;
  const char* table;
  int status;
  std::vector<std::string> outFragments;
};

TEST_F(ToolTest, ApplyReportsRejectedValuesInItsExitStatus) {
  // The counts are of keys in the table, not of settings changed: cpu=30 also sets uni_cpu but
  // counts once. For queue_size_ratio, 999 is accepted and 1000 refused, and a refused value keeps
  // the default. One rejected key is enough for status 1 even though cpu=5 beside it is applied,
  // while ignored keys leave the status at 0.
  const std::vector<ApplyCase> cases = {
      {"accepted values",
       "cpu=30\nheavy_mode=1\nqueue_size_ratio=999\n",
       0,
       {"3 applied, 0 rejected, 0 ignored",
        "  cpu                         30           (default 10)\n",
        "  uni_cpu                     30           (default 10)\n"}},
      {"comments and blanks",
       "# pushed 2024-12-22\n\n  mem = 512  # MiB\r\n",
       0,
       {"1 applied", "  mem                         512", "  uni_mem                     512"}},
      {"key that is no setting",
       "cpu_limit=5\n",
       0,
       {"0 applied, 0 rejected, 1 ignored", "ignored keys (no such setting):\n  cpu_limit\n"}},
      {"JSON object of strings", "{\"cpu\": \"25\", \"heavy_mode\": \"0\"}", 0, {"2 applied"}},
      {"heavy_mode out of range",
       "heavy_mode=2\n",
       1,
       {"1 rejected", "  heavy_mode = \"2\": out of range, keeps 0\n",
        "  log: invalid heavy_mode: 2\n"}},
      {"text that is no number",
       "hash_mode=fast\n",
       1,
       {"  hash_mode = \"fast\": not a base-10 integer, keeps 0\n",
        "  log: online conf hash_mode to int fail\n"}},
      {"queue_size_ratio out of range",
       "queue_size_ratio=1000\ncpu=5\n",
       1,
       {"1 applied, 1 rejected", "  queue_size_ratio = \"1000\": out of range, keeps 100\n",
        "  log: invalid queue_size_ratio\n"}},
  };
  for (const ApplyCase& row : cases) {
    SCOPED_TRACE(row.label);
    const std::string path = tree.Root() + "/table";
    // All rows use one tree. The first row applies heavy_mode=1, yet a later one reports "keeps
    // 0", so apply must not carry values over to the next run.
    WriteFile(path, row.table);
    const ToolResult result = tree.Run({"apply", path});
    EXPECT_EQ(result.status, row.status) << result.out << result.err;
    for (const std::string& fragment : row.outFragments) {
      EXPECT_NE(result.out.find(fragment), std::string::npos) << fragment << "\n" << result.out;
    }
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ToolTest, ApplyRefusesUnusableTableFiles) {
  // These tables are refused as a whole, with status 2 and no output, unlike a bad value, which
  // gives status 1 and a report. In JSON the values must be strings: {"cpu": 30} fails here, while
  // "25" in quotes is accepted above.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"line without equals sign", "cpu 30\n"}, {"empty key", "=30\n"},
      {"key given twice", "cpu=1\ncpu=2\n"},    {"JSON member that is no string", "{\"cpu\": 30}"},
      {"JSON array", "{\"cpu\": [\"30\"]}"},    {"broken JSON", "{\"cpu\": \"30\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.first);
    const std::string path = tree.Root() + "/table";
    WriteFile(path, row.second);
    const ToolResult result = tree.Run({"apply", path});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    ExpectOneErrorLine(result);
  }
  const ToolResult missing = tree.Run({"apply", tree.Root() + "/no-such-table"});
  EXPECT_EQ(missing.status, 2);
  ExpectOneErrorLine(missing);
}

// "apply -" reads the table from standard input: the same parser, the
// same output but for the name, the same bound as a file.
TEST_F(ToolTest, ApplyTakesATableFromStandardInputUnderTheBoundOfAFile) {
  const std::string table = "cpu=30\nheavy_mode=2\nextra=1\n";
  const std::string path = tree.Root() + "/table";
  WriteFile(path, table);
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> fromFile = {"apply", path};
    std::vector<std::string> fromStdin = {"apply", "-"};
    if (json) {
      fromFile.push_back("--json");
      fromStdin.push_back("--json");
    }
    const ToolResult file = tree.Run(fromFile);
    const ToolResult piped = tree.RunWithInput(fromStdin, table);
    EXPECT_EQ(piped.status, 1) << piped.err;
    EXPECT_EQ(piped.err, file.err);
    std::string expected = file.out;
    const std::string name = json ? "\"" + path + "\"" : path + ":";
    ASSERT_NE(expected.find(name), std::string::npos) << expected;
    expected.replace(expected.find(name), name.size(),
                     json ? std::string("\"-\"") : std::string("standard input:"));
    EXPECT_EQ(piped.out, expected);
  }
  const ToolResult broken = tree.RunWithInput({"apply", "-"}, "cpu 30\n");
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err,
            "ovrel-config: standard input: line 1: expected key=value, found \"cpu 30\"\n");

  // The bound, exactly: a comment line padded to it passes, one more byte
  // does not (a file on standard input, beyond what a pipe holds).
  constexpr size_t kBound = 1024 * 1024;
  for (const size_t size : {kBound, kBound + 1}) {
    SCOPED_TRACE(size);
    const std::string big = tree.Root() + "/big";
    WriteFile(big, "cpu=30\n#" + std::string(size - 9, 'x') + "\n");
    const ToolResult result =
        RunProgram("/bin/sh", {"-c", "exec \"$0\" apply - < \"$1\"", tree.Tool(), big});
    if (size == kBound) {
      EXPECT_EQ(result.status, 0) << result.err;
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err,
                "ovrel-config: standard input holds more than 1048576 bytes, more than a table "
                "may\n");
    }
  }
}

// --strict refuses, before anything is applied, a table whose keys or
// values an apply would not take, naming each; a clean table is applied as
// without it.
TEST_F(ToolTest, ApplyStrictRefusesUnknownKeysAndRejectedValuesNamingEach) {
  const std::string mixed = tree.Root() + "/mixed";
  WriteFile(mixed,
            "cpu=30\nno_such_key=1\nhash_mode=fast\nheavy_mode=2\nqueue_size_ratio=1000\n"
            "mem=-5\n");
  const std::string refusal = "ovrel-config: apply: " + mixed + ": ";
  const std::string expected = refusal + "hash_mode = \"fast\": not a base-10 integer\n" + refusal +
                               "heavy_mode = \"2\": out of range\n" + refusal +
                               "no_such_key is no setting\n" + refusal +
                               "queue_size_ratio = \"1000\": out of range\n" + refusal +
                               "refused under --strict (4 offending keys); nothing applied\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"apply", "--strict", mixed}, {"apply", mixed, "--strict", "--json"}}) {
    SCOPED_TRACE(args.back());
    const ToolResult result = tree.Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected);
  }
  const ToolResult piped =
      tree.RunWithInput({"apply", "--strict", "-"}, "cpu=30\nheavy_mode=1\nqueue_size_ratio=0\n");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err,
            "ovrel-config: apply: standard input: queue_size_ratio = \"0\": out of range\n"
            "ovrel-config: apply: standard input: refused under --strict (1 offending key); "
            "nothing applied\n");

  // Without --strict, today's apply of the same table.
  const ToolResult lenient = tree.Run({"apply", mixed});
  EXPECT_EQ(lenient.status, 1);
  EXPECT_NE(lenient.out.find("3 rejected, 1 ignored"), std::string::npos) << lenient.out;
  // A clean table: the same as without --strict.
  const std::string clean = tree.Root() + "/clean";
  WriteFile(clean, "cpu=30\nheavy_mode=1\nqueue_size_ratio=999\nmem=-5\n");
  const ToolResult strict = tree.Run({"apply", "--strict", clean});
  EXPECT_EQ(strict.status, 0) << strict.err;
  EXPECT_EQ(strict.err, "");
  EXPECT_EQ(strict.out, tree.Run({"apply", clean}).out);
}

// Under systemd a service's stderr is the journal when JOURNAL_STREAM names
// its device and inode: then every diagnostic line starts with its
// priority; otherwise the lines are as they always were.
TEST_F(ToolTest, DiagnosticsCarryJournalPrioritiesOnlyWhenStderrIsTheJournal) {
  // Sets JOURNAL_STREAM to what stderr is (or to stream when given), then
  // runs the tool with args.
  const auto run = [&](const std::string& stream, std::vector<std::string> args) {
    const std::string script =
        "if [ -n \"$1\" ]; then JOURNAL_STREAM=$1; else "
        "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); fi; export JOURNAL_STREAM; "
        "shift; exec \"$@\"";
    args.insert(args.begin(), {"-c", script, "sh", stream, tree.Tool()});
    return RunProgram("/bin/sh", args);
  };
  const std::string missing = tree.Root() + "/no-such-table";
  ToolResult result = run("", {"apply", missing});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err.rfind("<3>ovrel-config: " + missing + " ", 0), 0u) << result.err;
  EXPECT_EQ(CountLines(result.err), 1u) << result.err;

  // A warning and then an error: the UUID on the command line, no key.
  result = run("", {"--insecure-argv", "seal-uuid", kUuid});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("<4>ovrel-config: warning: a UUID on the command line", 0), 0u)
      << result.err;
  EXPECT_NE(result.err.find("\n<3>ovrel-config: cannot use the key: "), std::string::npos)
      << result.err;

  // The library's lines under --verbose, each with the priority of its level.
  result = run("", {"--verbose", "show"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("<6>ovrel-config: log[4] "), std::string::npos) << result.err;
  std::istringstream lines(result.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, std::regex("<[3467]>ovrel-config: .*"))) << line;
  }

  // Another file in JOURNAL_STREAM (stderr is a pipe to this test): today's
  // lines.
  for (const char* stream : {"1:1", "garbage"}) {
    SCOPED_TRACE(stream);
    result = run(stream, {"apply", missing});
    EXPECT_EQ(result.err.rfind("ovrel-config: " + missing + " ", 0), 0u) << result.err;
  }
}

TEST_F(ToolTest, ApplyJsonGivesSettingsAndRejections) {
  const std::string path = tree.Root() + "/table";
  // One key for each outcome: cpu and uni_mem are applied (2), heavy_mode=7 is rejected and extra
  // is ignored.
  WriteFile(path, "cpu=30\nheavy_mode=7\nuni_mem=300\nextra=1\n");
  const ToolResult result = tree.Run({"apply", path, "--json"});
  EXPECT_EQ(result.status, 1) << result.err;
  const Json::Value root = ParseJson(result.out);
  EXPECT_EQ(root["applied"], 2);
  ASSERT_EQ(root["rejected"].size(), 1u);
  EXPECT_EQ(root["rejected"][0]["key"], "heavy_mode");
  EXPECT_EQ(root["rejected"][0]["value"], "7");
  EXPECT_EQ(root["rejected"][0]["reason"], "out of range");
  EXPECT_EQ(root["rejected"][0]["kept"], 0);
  // Comparing with a parsed array checks length, order and content at once.
  EXPECT_EQ(root["messages"], ParseJson("[\"invalid heavy_mode: 7\"]"));
  EXPECT_EQ(root["ignored_keys"], ParseJson("[\"extra\"]"));
  EXPECT_EQ(root["online"]["cpu"], 30);
  // Set through cpu=30, since the table has no uni_cpu of its own.
  EXPECT_EQ(root["online"]["uni_cpu"], 30);
  EXPECT_EQ(root["online"]["uni_mem"], 300);
  EXPECT_EQ(root["online"]["heavy_mode"], 0);
}

TEST_F(ToolTest, SetIdentityIpPersistsForShow) {
  for (const char* ip : {"10.1.2.3", "2001:db8::7"}) {
    SCOPED_TRACE(ip);
    // A tree for each address, so the second cannot pass on a file left by the first.
    ToolTree fresh;
    const ToolResult set = fresh.Run({"set-identity-ip", ip});
    ASSERT_EQ(set.status, 0) << set.err;
    // The file holds the bare address, without a line end.
    EXPECT_EQ(ReadFile(fresh.GlobalCfgDir() + "/identify_ip"), ip);
    const ToolResult show = fresh.Run({"show", "--json"});
    EXPECT_EQ(ParseJson(show.out)["identity_ip"], ip);
  }

  ASSERT_EQ(tree.Run({"set-identity-ip", "10.1.2.3"}).status, 0);
  const ToolResult bad = tree.Run({"set-identity-ip", "10.1.2"});
  EXPECT_EQ(bad.status, 2);
  ExpectOneErrorLine(bad);
  // A refused address must leave the earlier one in place.
  EXPECT_EQ(ReadFile(tree.GlobalCfgDir() + "/identify_ip"), "10.1.2.3");
}

TEST_F(ToolTest, InitKeyCreatesAnOwnerOnlyKeyAndKeepsAnExistingOne) {
  const ToolResult first = tree.Run({"init-key"});
  ASSERT_EQ(first.status, 0) << first.err;
  struct stat st;
  // lstat does not follow links, so a symbolic link in the key's place would fail the regular file
  // check.
  ASSERT_EQ(lstat(KeyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string key = ReadFile(KeyPath());
  // The groups add up to 8 + 3 * 5 + 9 = 32 characters, followed by one line feed.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{8}\n")))
      << key;
  // The key must be the only entry, so no temporary file may be left beside it.
  EXPECT_EQ(ListDir(tree.GlobalCfgDir()), std::vector<std::string>{"ui_ud.key"});

  const ToolResult again = tree.Run({"init-key"});
  // Status 1 and not 2: the arguments are right, but the existing key stands in the way.
  EXPECT_EQ(again.status, 1);
  ExpectOneErrorLine(again);
  EXPECT_EQ(ReadFile(KeyPath()), key);

  const ToolResult forced = tree.Run({"init-key", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(ReadFile(KeyPath()), key);
  // Looked up again, because the forced key may be a new file with a mode of its own.
  ASSERT_EQ(lstat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ToolTest, InitKeyNeverWritesThroughALink) {
  const std::string target = tree.Root() + "/elsewhere";
  // The link points to nothing, so a write through it would create target. The last check expects
  // that target was never made.
  ASSERT_EQ(symlink(target.c_str(), KeyPath().c_str()), 0);
  const ToolResult result = tree.Run({"init-key"});
  EXPECT_EQ(result.status, 1);
  ExpectOneErrorLine(result);
  EXPECT_EQ(ReadFile(target), "<missing>");
}

TEST_F(ToolTest, SealedUuidIsWhatShowReports) {
  InitKeyAndSeal();
  EXPECT_EQ(ShowJson()["machine_uuid"], kUuid);
  // The number defaults to the current time; only one closing line end is
  // not part of the UUID.
  const ToolResult reseal = tree.RunWithInput({"seal-uuid", "-"}, "host-7");
  ASSERT_EQ(reseal.status, 0) << reseal.err;
  EXPECT_EQ(reseal.out, "sealed the UUID into " + UuidPath() + "\n");
  EXPECT_EQ(ShowJson()["machine_uuid"], "host-7");
  // A sealed UUID is 1 to 64 ASCII letters, digits or "-": anything else is
  // refused before the sealed file is touched, and never quoted.
  const struct {
    const char* label;
    std::string uuid;
    bool sealed;
  } rows[] = {
      {"64 bytes", std::string(64, 'u'), true},
      {"65 bytes", std::string(65, 'v'), false},
      {"4096 bytes", std::string(4096, 'w'), false},
      {"a space", "host 8", false},
      {"two lines", "two\nlines", false},
      {"ends in # (would read back shorter)", "host#", false},
      {"a separator", "a##b", false},
      {"a control character", "host\x1b", false},
  };
  // The UUID that show must report. It moves on only when a row is sealed, so a refused row has to
  // leave the previous one readable.
  std::string current = "host-7";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ToolResult result = Seal(tree, row.uuid, {"1"});
    if (row.sealed) {
      EXPECT_EQ(result.status, 0) << result.err;
      current = row.uuid;
    } else {
      EXPECT_EQ(result.status, 2);
      ExpectOneErrorLine(result);
      // The message must not contain the refused input, which may be a secret typed into the wrong
      // place.
      EXPECT_EQ(result.err.find(row.uuid), std::string::npos) << result.err;
    }
    EXPECT_EQ(ShowJson()["machine_uuid"], current);
  }
}

TEST_F(ToolTest, SealUuidTakesTheUuidFromAFileAndFromArgvOnlyWhenToldItIsInsecure) {
  ASSERT_EQ(tree.Run({"init-key"}).status, 0);
  const std::string file = tree.Root() + "/uuid.txt";
  WriteFile(file, "from-file\n", 0600);
  const ToolResult fromFile = tree.Run({"seal-uuid", "--from-file", file, "7"});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.err, "");
  // The number 7 follows the file name, so --from-file takes exactly one argument and leaves the
  // number to the command.
  EXPECT_EQ(ShowJson()["machine_uuid"], "from-file");

  // The argument form is refused, since every user could read it...
  const ToolResult refused = tree.Run({"seal-uuid", kUuid});
  EXPECT_EQ(refused.status, 2);
  ExpectOneErrorLine(refused);
  EXPECT_NE(refused.err.find("--insecure-argv"), std::string::npos) << refused.err;
  EXPECT_EQ(ShowJson()["machine_uuid"], "from-file");
  // ...unless asked for, and then it says so.
  const ToolResult onCommandLine = tree.Run({"--insecure-argv", "seal-uuid", kUuid});
  ASSERT_EQ(onCommandLine.status, 0);
  // The warning has the form of an error line, so the same helper checks it, although the command
  // succeeded.
  ExpectOneErrorLine(onCommandLine);
  EXPECT_NE(onCommandLine.err.find("warning: a UUID on the command line is visible"),
            std::string::npos)
      << onCommandLine.err;
  EXPECT_EQ(ShowJson()["machine_uuid"], kUuid);
}

TEST_F(ToolTest, SealUuidTakesOneLineEndOfEitherFormOffItsInput) {
  ASSERT_EQ(tree.Run({"init-key"}).status, 0);
  const std::string file = tree.Root() + "/uuid.txt";
  const struct {
    const char* label;
    std::string input;
    std::string uuid;
  } rows[] = {
      {"\\n", "host-1\n", "host-1"},
      {"\\r\\n", "host-2\r\n", "host-2"},
      {"no line end", "host-3", "host-3"},
  };
  // Each row has a UUID of its own, so a value sealed by the row before cannot satisfy the check.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The same bytes go in through standard input and then through a file, as both routes must
    // strip the line end alike.
    const ToolResult fromInput = tree.RunWithInput({"seal-uuid", "-", "1"}, row.input);
    ASSERT_EQ(fromInput.status, 0) << fromInput.err;
    EXPECT_EQ(ShowJson()["machine_uuid"], row.uuid);
    WriteFile(file, row.input, 0600);
    const ToolResult fromFile = tree.Run({"seal-uuid", "--from-file", file, "2"});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(ShowJson()["machine_uuid"], row.uuid);
  }
}

// Runs the tool of in under strace, every fsync of the directory dir failing
// with EIO; false when strace is missing or may not trace here.
bool RunWithFailingDirectorySync(const ToolTree& in, const std::string& dir,
                                 const std::vector<std::string>& args, const std::string& input,
                                 ToolResult* result) {
  const char* const strace = "/usr/bin/strace";
  // The strace program may be present while tracing is forbidden, for example in a container.
  // Tracing the harmless command "true" finds that out first.
  if (access(strace, X_OK) != 0 ||
      RunProgram(strace, {"-qq", "-o", "/dev/null", "true"}).status != 0) {
    return false;
  }
  char real[PATH_MAX];
  // strace matches -P against the real path, and the temporary directory may be reached through a
  // link.
  if (realpath(dir.c_str(), real) == nullptr) return false;
  // A traced process cannot run ASan's leak check.
  std::vector<std::string> traced = {
      "-f",     "-qq", "-o", "/dev/null",   "-E", "ASAN_OPTIONS=detect_leaks=0",
      "-P",     real,  "-e", "trace=fsync", "-e", "inject=fsync:error=EIO",
      in.Tool()};
  // The tool's path ends the strace options; what follows it are the tool's own arguments.
  traced.insert(traced.end(), args.begin(), args.end());
  *result = RunProgram(strace, traced, nullptr, &input);
  return true;
}

// Only the sync of the directory failed: the new file is in place, and the
// tool says so instead of reporting a write that did not happen.
TEST_F(ToolTest, AFailedDirectorySyncIsReportedAsNewContentNotYetDurable) {
  ToolResult key;
  if (!RunWithFailingDirectorySync(tree, tree.GlobalCfgDir(), {"init-key"}, "", &key)) {
    GTEST_SKIP() << "strace is missing or may not trace here";
  }
  // Status 1 although the key exists: the file was written, but it may not outlast a crash.
  EXPECT_EQ(key.status, 1);
  ExpectOneErrorLine(key);
  EXPECT_NE(key.err.find("wrote the new key to " + KeyPath() +
                         ", but syncing its directory failed: it is in place now"),
            std::string::npos)
      << key.err;
  EXPECT_TRUE(std::regex_match(ReadFile(KeyPath()),
                               std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{8}\n")));

  ToolResult seal;
  // ASSERT and not a skip, since the run above has shown that tracing works here.
  ASSERT_TRUE(RunWithFailingDirectorySync(tree, tree.GlobalCfgDir(), {"seal-uuid", "-", "42"},
                                          std::string(kUuid) + "\n", &seal));
  EXPECT_EQ(seal.status, 1);
  ExpectOneErrorLine(seal);
  EXPECT_NE(seal.err.find("wrote the sealed UUID to " + UuidPath() +
                          ", but syncing its directory failed: it is in place now"),
            std::string::npos)
      << seal.err;
  // The sealed UUID can be read back, which proves that the content in place is complete.
  EXPECT_EQ(ShowJson()["machine_uuid"], kUuid);
}

TEST_F(ToolTest, ForcedNewKeyAsksToSealAgain) {
  InitKeyAndSeal();
  const ToolResult forced = tree.Run({"init-key", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("seal the UUID again"), std::string::npos) << forced.out;
  // ui_ud still holds the UUID encrypted with the old key, so show cannot decrypt it until it is
  // sealed again.
  EXPECT_TRUE(ShowJson()["machine_uuid"].isNull());
  ASSERT_EQ(Seal(tree, kUuid).status, 0);
  EXPECT_EQ(ShowJson()["machine_uuid"], kUuid);
}

TEST_F(ToolTest, UnusableUuidFilesGiveNoUuidAndSayWhyUnderVerbose) {
  struct Case {
    const char* label;
    // A plain function pointer is enough: the lambdas capture nothing and get both paths as
    // arguments.
    void (*spoil)(const std::string& uuidPath, const std::string& keyPath);
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"tampered ui_ud",
       [](const std::string& uuidPath, const std::string&) {
         std::string sealed = ReadFile(uuidPath);
         // The middle character becomes 'A', or 'B' if it was 'A' already, so the file is sure to
         // differ.
         sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == 'A' ? 'B' : 'A';
         WriteFile(uuidPath, sealed);
       },
       "does not decrypt"},
      {"key file readable by others",
       [](const std::string&, const std::string& keyPath) { chmod(keyPath.c_str(), 0644); },
       "ui_ud.key"},
      {"key file replaced by another key",
       [](const std::string&, const std::string& keyPath) {
         // The text has the layout that init-key writes and the mode is 0600, so the reason is the
         // failed decryption and not a malformed or loose key file.
         WriteFile(keyPath, "00000000-0000-0000-0000-00000000\n", 0600);
       },
       "does not decrypt"},
      // The reader's own reason for a sealed file it refuses.
      {"ui_ud replaced by a symbolic link to it",
       [](const std::string& uuidPath, const std::string&) {
         // The content stays the same behind the link, so the refusal can only be about the link.
         ASSERT_EQ(rename(uuidPath.c_str(), (uuidPath + ".real").c_str()), 0);
         ASSERT_EQ(symlink((uuidPath + ".real").c_str(), uuidPath.c_str()), 0);
       },
       "ui_ud is a symbolic link"},
      {"ui_ud with a second name in a directory others can write",
       [](const std::string& uuidPath, const std::string&) {
         // The expected reason names two conditions, a second hard link and a directory open to
         // others, so the row sets up both.
         ASSERT_EQ(link(uuidPath.c_str(), (uuidPath + ".bak").c_str()), 0);
         ASSERT_EQ(chmod(uuidPath.substr(0, uuidPath.rfind('/')).c_str(), 01777), 0);
       },
       "ui_ud has more than one hard link in a directory that others can write"},
      {"ui_ud above the read limit",
       [](const std::string& uuidPath, const std::string&) {
         // One byte more than 100 MiB (104857600). truncate extends the file with a hole, which
         // takes up hardly any disk space.
         ASSERT_EQ(truncate(uuidPath.c_str(), 104857601), 0);
       },
       "ui_ud is too large (larger than the read limit)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // Every row damages its tree, so each one starts from a new key and a newly sealed UUID.
    ToolTree fresh;
    ASSERT_EQ(fresh.Run({"init-key"}).status, 0);
    ASSERT_EQ(Seal(fresh, kUuid).status, 0);
    row.spoil(fresh.GlobalCfgDir() + "/ui_ud", fresh.GlobalCfgDir() + "/ui_ud.key");

    const ToolResult quiet = fresh.Run({"show", "--json"});
    // An unusable UUID is no failure of show: it gives null, status 0 and an empty stderr, and the
    // reason appears only with --verbose.
    EXPECT_EQ(quiet.status, 0);
    EXPECT_TRUE(ParseJson(quiet.out)["machine_uuid"].isNull());
    EXPECT_EQ(quiet.err, "");

    const ToolResult verbose = fresh.Run({"show", "--json", "--verbose"});
    const size_t diagnosis = verbose.err.find("ovrel-config: no machine UUID: ");
    ASSERT_NE(diagnosis, std::string::npos) << verbose.err;
    // Cuts out the diagnosis line alone, so that a matching word in another log line cannot pass
    // for the reason.
    const std::string line =
        verbose.err.substr(diagnosis, verbose.err.find('\n', diagnosis) - diagnosis);
    EXPECT_NE(line.find(row.reason), std::string::npos) << verbose.err;
  }
}

TEST_F(ToolTest, SealUuidRefusesALooseKeyFile) {
  ASSERT_EQ(tree.Run({"init-key"}).status, 0);
  // Read permission for the group is already too much, and nothing may then be sealed.
  ASSERT_EQ(chmod(KeyPath().c_str(), 0640), 0);
  const ToolResult result = Seal(tree, kUuid);
  EXPECT_EQ(result.status, 1);
  ExpectOneErrorLine(result);
  EXPECT_EQ(ReadFile(UuidPath()), "<missing>");
}

TEST_F(ToolTest, CachedExecveSymbolIsWhatShowReports) {
  const ToolResult result = tree.Run({"cache-execve-symbol", "do_execveat_common.isra.0"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ShowJson()["do_execve_symbol"], "do_execveat_common.isra.0");
  // Reads the cache file directly as well, so the value is known to be stored under this key and
  // not merely echoed.
  EXPECT_EQ(ParseJson(ReadFile(tree.ConfDir() + "/info_cache.json"))["do_execve_symbol"],
            "do_execveat_common.isra.0");
}

TEST_F(ToolTest, ExecveSymbolThatWouldNotReadBackIsRefused) {
  // Stores a good symbol first, so that the refusal can be seen to leave it alone.
  ASSERT_EQ(tree.Run({"cache-execve-symbol", "kept"}).status, 0);
  const std::string cacheFile = tree.ConfDir() + "/info_cache.json";
  const std::string before = ReadFile(cacheFile);
  // The byte 0xff never occurs in UTF-8, so a JSON file could not give the name back unchanged.
  const ToolResult result = tree.Run({"--verbose", "cache-execve-symbol", "do_execve\xff"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("do_execve symbol not saved"), std::string::npos) << result.err;
  EXPECT_EQ(ReadFile(cacheFile), before);
  EXPECT_EQ(ShowJson()["do_execve_symbol"], "kept");
}

TEST_F(ToolTest, BadArgumentsExitTwoWithOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"show", "extra"},
      {"show", "--force"},
      {"--json"},
      {"apply"},
      {"apply", "a", "b"},
      {"set-identity-ip"},
      {"seal-uuid"},
      {"seal-uuid", "--from-file", "missing-file"},
      {"cache-execve-symbol"},
      {"show", "--live", "no_such_key"},
      {"show", "--saved", "cpu", "no_such_key"},
      {"show", "--prometheus"},
      {"show", "--live", "--json", "--prometheus"},
      {"export"},
      {"export", "--prometheus"},
      {"export", "--prometheus", "out.prom", "extra"},
      {"export", "--prometheus", "out.prom", "--every", "0"},
      {"export", "--prometheus", "out.prom", "--every", "x"},
      {"export", "--prometheus", "out.prom", "--every", "86400001"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string label;
    for (const std::string& arg : args) label += "[" + arg + "]";
    SCOPED_TRACE(label);
    const ToolResult result = tree.Run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    ExpectOneErrorLine(result);
  }
  // UUIDs on standard input that cannot be sealed.
  const struct {
    const char* label;
    std::string input;
    std::vector<std::string> number;
  } inputs[] = {
      {"separator inside", "a##b\n", {}}, {"empty", "", {"1"}},
      {"only a line end", "\n", {"1"}},   {"bad number", "U\n", {"12x"}},
      {"ends in #", "U#\n", {"1"}},       {"larger than 4096 bytes", std::string(4097, 'u'), {}},
  };
  for (const auto& row : inputs) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> args = {"seal-uuid", "-"};
    args.insert(args.end(), row.number.begin(), row.number.end());
    const ToolResult result = tree.RunWithInput(args, row.input);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    ExpectOneErrorLine(result);
  }
}

TEST_F(ToolTest, LostOutputFailsEveryCommand) {
  // Each command with standard output on a full device: the output is lost,
  // so none may claim success.
  WriteFile(tree.Root() + "/table", "cpu=30\n");
  WriteFile(tree.Root() + "/uuid", std::string(kUuid) + "\n");
  const struct {
    const char* label;
    std::vector<std::string> args;
  } rows[] = {
      {"version", {"--version"}},
      {"help", {"--help"}},
      {"command help", {"show", "--help"}},
      {"show", {"show"}},
      {"show --json", {"show", "--json"}},
      {"apply", {"apply", tree.Root() + "/table"}},
      {"apply --json", {"apply", "--json", tree.Root() + "/table"}},
      {"set-identity-ip", {"set-identity-ip", "10.0.0.9"}},
      {"init-key", {"init-key"}},
      {"seal-uuid", {"seal-uuid", "--from-file", tree.Root() + "/uuid", "42"}},
      {"cache-execve-symbol", {"cache-execve-symbol", "__x64_sys_execve"}},
      // Output past the stdio buffer: flushed (and lost) before the end,
      // with nothing left for the last flush to fail on.
      {"apply of a large table", {"apply", tree.Root() + "/large-table"}},
  };
  std::string largeTable;
  for (int i = 0; i < 2000; ++i) largeTable += "not_a_setting_" + std::to_string(i) + "=1\n";
  WriteFile(tree.Root() + "/large-table", largeTable);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ToolResult result = tree.Run(row.args, "/dev/full");
    EXPECT_EQ(result.status, 1);
    // The system's reason: /dev/full answers ENOSPC.
    EXPECT_EQ(result.err, "ovrel-config: cannot write the output: No space left on device\n");
  }
}

TEST_F(ToolTest, SealUuidWithoutAGlobalCfgDirectoryFailsWithOne) {
  // Not a usage error (exit 2): the arguments are right, the tree is not.
  ASSERT_EQ(std::system(("rm -rf '" + tree.GlobalCfgDir() + "'").c_str()), 0);
  const ToolResult result = tree.RunWithInput({"seal-uuid", "-"}, std::string(kUuid) + "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  ExpectOneErrorLine(result);
}

TEST_F(ToolTest, DoubleDashEndsTheOptions) {
  // A table file whose name starts with "-", in the current directory.
  WriteFile(tree.Root() + "/-x", "cpu=30\n");
  // The tool inherits the working directory, and -x can be named without a directory only from the
  // root of the tree. The directory belongs to the whole test process, so it is restored before
  // any check.
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(tree.Root());
  const ToolResult result = tree.Run({"apply", "--", "-x"});
  const ToolResult withoutDashes = tree.Run({"apply", "-x"});
  std::filesystem::current_path(previous);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("cpu"), std::string::npos) << result.out;
  EXPECT_EQ(withoutDashes.status, 2) << "without --, -x is an unknown option";
}

TEST_F(ToolTest, HelpAndVersion) {
  const ToolResult help = tree.Run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* command :
       {"show", "apply", "set-identity-ip", "init-key", "seal-uuid", "cache-execve-symbol"}) {
    // The spaces around the name keep it from matching inside a longer word or in the usage line.
    EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    const ToolResult commandHelp = tree.Run({command, "--help"});
    EXPECT_EQ(commandHelp.status, 0);
    EXPECT_EQ(commandHelp.out.rfind(std::string("Usage: ovrel-config ") + command, 0), 0u)
        << commandHelp.out;
  }
  // The short forms answer exactly what the long ones do.
  EXPECT_EQ(tree.Run({"-h"}).out, help.out);
  EXPECT_EQ(tree.Run({"show", "-h"}).out, tree.Run({"show", "--help"}).out);
  const ToolResult version = tree.Run({"--version"});
  EXPECT_EQ(version.status, 0);
  // regex_match must cover the whole output, so text before or after the version line fails.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("ovrel-config [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  EXPECT_EQ(tree.Run({"-V"}).out, version.out);
}

// The tool runs as root for whoever names a file to it: a file argument is
// read only when it is a regular file of root or of the caller, reached
// without a link, within the command's size bound; an error names the
// reason and quotes nothing of a file it refused.
TEST_F(ToolTest, FileArgumentsAreReadOnlyWhenTheCallerCouldHaveReadThem) {
  ASSERT_EQ(tree.Run({"init-key"}).status, 0);
  const std::string secret = tree.Root() + "/root-only";
  // The text "secret-hash" is the marker: the loop below checks that no error message contains it.
  WriteFile(secret, "root:$6$secret-hash:19000:0:99999:7:::\n", 0600);
  const std::string link = tree.Root() + "/link";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  const std::string large = tree.Root() + "/large";
  WriteFile(large, "");
  // 2 << 20 is 2 MiB, as a hole without data, so the size alone causes the refusal.
  ASSERT_EQ(truncate(large.c_str(), 2 << 20), 0);
  const std::string fifo = tree.Root() + "/fifo";
  // Nobody writes to this FIFO, so a tool that opened it in the ordinary way would wait for ever
  // instead of reporting an error.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    const char* label;
    std::string path;
    const char* reason;
  };
  std::vector<Row> rows = {
      {"symbolic link to a root-only file", link, "is a symbolic link"},
      {"larger than the bound", large, "too large"},
      {"FIFO", fifo, "not a readable regular file"},
  };
  const RunAs nobody = Nobody();
  const std::string othersFile = tree.Root() + "/others";
  // Only root may give a file to another user, so the row is added only when the test runs as root
  // and the system has a user "nobody".
  if (geteuid() == 0 && nobody.other) {
    WriteFile(othersFile, "root:$6$secret-hash\n", 0600);
    ASSERT_EQ(chown(othersFile.c_str(), nobody.uid, nobody.gid), 0);
    rows.push_back({"file of another user", othersFile, "owned by another user"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Both commands that read a named file must refuse it in the same way.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"seal-uuid", "--from-file", row.path, "1"},
          std::vector<std::string>{"apply", row.path}}) {
      SCOPED_TRACE(args[0]);
      const ToolResult result = tree.Run(args);
      EXPECT_EQ(result.status, 2);
      ExpectOneErrorLine(result);
      EXPECT_NE(result.err.find(row.reason), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("secret-hash"), std::string::npos) << result.err;
    }
  }
  // None of the refused runs may have sealed anything.
  EXPECT_EQ(ReadFile(UuidPath()), "<missing>");
  // A readable table that is no table is quoted by a short excerpt at most.
  const std::string table = tree.Root() + "/table";
  // "no-equals-sign" has 14 bytes, and with 5000 more that makes the 5014 named in the message.
  // The line feed is not counted.
  WriteFile(table, "no-equals-sign" + std::string(5000, 'x') + "\n");
  const ToolResult bad = tree.Run({"apply", table});
  EXPECT_EQ(bad.status, 2);
  ExpectOneErrorLine(bad);
  EXPECT_LT(bad.err.size(), 400u) << bad.err;
  EXPECT_NE(bad.err.find("(cut from 5014 bytes)"), std::string::npos) << bad.err;
}

// Run with the real id of a user and the effective id of root (a setuid or
// capability install, a wrapper that sets only the real id), the tool reads
// a file argument only when that user could have read it, and quotes
// nothing of one the user could not: not the key, not the sealed UUID, not
// a root-only file. The run goes through the dynamic loader with the
// library path given: an execution whose real and effective ids differ
// ignores the tool's $ORIGIN run path.
TEST_F(ToolTest, FileArgumentsAreReadWithTheRightsOfTheRealUser) {
  const char kSetpriv[] = "/usr/bin/setpriv";
  const char kLoader[] = "/lib64/ld-linux-x86-64.so.2";
  const RunAs nobody = Nobody();
  if (geteuid() != 0 || !nobody.other || access(kSetpriv, X_OK) != 0 ||
      access(kLoader, X_OK) != 0) {
    GTEST_SKIP() << "needs root, a user nobody, setpriv and the x86-64 loader";
  }
  InitKeyAndSeal();
  const std::string rootOnly = tree.Root() + "/root-only";
  WriteFile(rootOnly, "root:$6$secret-hash:19000:0:99999:7:::\n", 0600);
  // The tree's root may be searched by all, its globalcfg only by root.
  ASSERT_EQ(chmod(tree.Root().c_str(), 0711), 0);
  ASSERT_EQ(chmod(tree.GlobalCfgDir().c_str(), 0700), 0);
  const std::string callers = tree.Root() + "/callers-table";
  WriteFile(callers, "cpu=15\n", 0600);
  ASSERT_EQ(chown(callers.c_str(), nobody.uid, nobody.gid), 0);
  const auto asNobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--ruid", std::to_string(nobody.uid), kLoader, "--library-path",
                               tree.VersionDir(), tree.Tool()});
    return RunProgram(kSetpriv, args);
  };
  const std::string key = ReadFile(KeyPath()).substr(0, 32);
  const std::string sealed = ReadFile(UuidPath());
  ASSERT_FALSE(sealed.empty());
  const struct {
    const char* label;
    std::string path;
  } rows[] = {
      {"the UUID key", KeyPath()},
      {"the sealed UUID (0644, in a directory the user may not search)", UuidPath()},
      {"a root-only file (0600, in a directory the user may search)", rootOnly},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"seal-uuid", "--from-file", row.path, "1"},
          std::vector<std::string>{"apply", row.path}}) {
      SCOPED_TRACE(args[0]);
      const ToolResult result = asNobody(args);
      EXPECT_EQ(result.status, 2) << result.out << result.err;
      ExpectOneErrorLine(result);
      EXPECT_NE(result.err.find("is not readable by the user who ran this"), std::string::npos)
          << result.err;
      for (const std::string& secret : {key, sealed.substr(0, 20), std::string("secret-hash")}) {
        EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
      }
    }
  }
  EXPECT_EQ(ShowJson()["machine_uuid"], kUuid);
  // The caller's own file is read.
  const ToolResult applied = asNobody({"apply", "--json", callers});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(ParseJson(applied.out)["online"]["cpu"], 15) << applied.out;
}

// The human output cuts a long value with the marker, --json keeps it
// whole; a sparse 100 MiB identify_ip is no address and is not read.
TEST_F(ToolTest, LongValuesAreCutForPeopleAndWholeInJson) {
  const std::string version(10000, '7');
  WriteFile(tree.UpdateDir() + "/cur_version.txt", version);
  WriteFile(tree.GlobalCfgDir() + "/identify_ip", "");
  ASSERT_EQ(truncate((tree.GlobalCfgDir() + "/identify_ip").c_str(), 104857600), 0);
  const ToolResult text = tree.Run({"show"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Less than the 10000 bytes of the value, so it cannot have been printed whole.
  EXPECT_LT(text.out.size(), 8000u);
  // The first 256 bytes are kept, and the marker gives the full length of 10000.
  EXPECT_NE(text.out.find("update version:        " + std::string(256, '7') +
                          "...(cut from 10000 bytes)\n"),
            std::string::npos)
      << text.out.substr(0, 2000);
  EXPECT_NE(text.out.find("identity IP:           (unknown)\n"), std::string::npos);
  const Json::Value json = ShowJson();
  EXPECT_EQ(json["update_version"], version);
  EXPECT_TRUE(json["identity_ip"].isNull());

  const std::string table = tree.Root() + "/table";
  const std::string rejected(3000, 'r');
  WriteFile(table, "cpu=" + rejected + "\n");
  const ToolResult applied = tree.Run({"apply", table});
  EXPECT_EQ(applied.status, 1);
  EXPECT_NE(applied.out.find(std::string(256, 'r') + "...(cut from 3000 bytes)"), std::string::npos)
      << applied.out.substr(0, 1000);
  // A run of 257 would mean that some place in the report printed more than the cut allows.
  EXPECT_EQ(applied.out.find(std::string(257, 'r')), std::string::npos);
  const ToolResult appliedJson = tree.Run({"apply", "--json", table});
  EXPECT_EQ(ParseJson(appliedJson.out)["rejected"][0]["value"], rejected);
}

// What the tool shows tells every value apart and cannot drive the
// terminal: a backslash is escaped too, bytes that are no UTF-8 and the C1
// and bidirectional controls are escaped, in the text and in JSON.
TEST_F(ToolTest, EscapingIsUnambiguousAndCoversC1AndBidirectionalControls) {
  const struct {
    const char* label;
    std::string value;
    std::string shown;  // in the human output
    std::string json;   // in the JSON text, quotes included
  } rows[] = {
      {"a backslash and n", "a\\nb", "a\\\\nb", "\"a\\\\nb\""},
      {"a line feed", "a\nb", "a\\nb", "\"a\\nb\""},
      {"a raw C1 byte",
       "a\x9b"
       "2Jb",
       "a\\x9b2Jb", "\"a\\ufffd2Jb\""},
      {"a stray byte before ASCII", "\x85z", "\\x85z", "\"\\ufffdz\""},
      {"C1 as UTF-8",
       "a\xc2\x9b"
       "b",
       "a\\u009bb", "\"a\\u009bb\""},
      {"right-to-left override",
       "a\xe2\x80\xae"
       "b",
       "a\\u202eb", "\"a\\u202eb\""},
      {"first strong isolate",
       "a\xe2\x81\xa8"
       "b",
       "a\\u2068b", "\"a\\u2068b\""},
      {"left-to-right mark",
       "a\xe2\x80\x8e"
       "b",
       "a\\u200eb", "\"a\\u200eb\""},
      {"Arabic letter mark",
       "a\xd8\x9c"
       "b",
       "a\\u061cb", "\"a\\u061cb\""},
      {"plain UTF-8 stays", "caf\xc3\xa9", "caf\xc3\xa9", "\"caf\\u00e9\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Written without a line end, so the shown value is followed directly by the end of its output
    // line.
    WriteFile(tree.UpdateDir() + "/cur_version.txt", row.value);
    const ToolResult text = tree.Run({"show"});
    EXPECT_NE(text.out.find("update version:        " + row.shown + "\n"), std::string::npos)
        << text.out.substr(0, 800);
    const ToolResult json = tree.Run({"show", "--json"});
    // Searches the raw JSON text, because parsing it would undo the escapes under test.
    EXPECT_NE(json.out.find("\"update_version\" : " + row.json), std::string::npos)
        << json.out.substr(0, 800);
  }
}

// The bytes of every writable mapping of the tool as it exits; false when
// it cannot be traced here.
struct ExitMemory {
  int status = -1;
  // One string for each mapping, cut to the bytes that could be read, so it may be shorter than
  // the mapping or empty.
  std::vector<std::string> mappings;
};

// Runs tool with args and input on standard input under ptrace and stops it
// as it exits (PTRACE_O_TRACEEXIT: exit handlers and static destructors have
// run, its memory is still mapped), then reads each writable mapping through
// /proc/<pid>/mem. Mappings above 256 MiB are the shadow that
// AddressSanitizer reserves, which holds no data.
bool RunToExit(const std::string& tool, const std::vector<std::string>& args,
               const std::string& input, ExitMemory* memory) {
  int in[2];
  if (pipe(in) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    // pipe sets no close-on-exec, so the child closes both originals itself. If it kept the write
    // end, the tool would never see the end of its input.
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // LeakSanitizer cannot run under a tracer.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // With this set, a successful execv stops the child with SIGTRAP before the tool runs any
    // code. The parent's first waitpid collects that stop.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  int status = 0;
  // Options can be set only while the child is stopped. PTRACE_O_EXITKILL makes the kernel kill
  // the tool if the test process dies first.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) {
    close(in[1]);
    if (pid > 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    return false;
  }
  // The tool is still stopped, so the pipe has to take the whole input without a reader.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  bool stoppedAtExit = false;
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  // Each round handles one stop and lets the tool go on; the loop ends when waitpid reports its
  // end.
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    int signal = WSTOPSIG(status);
    // A ptrace event stop carries the event number above SIGTRAP in the status, which tells the
    // exit event from an ordinary trap.
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      stoppedAtExit = true;
      signal = 0;
      std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
      const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
      std::string line;
      while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        // Takes only mappings that are both readable and writable: "rw-p" passes, "r--p" does not.
        // 256ul << 20 is 268435456 bytes.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' ||
            perms[1] != 'w' || end - start > (256ul << 20)) {
          continue;
        }
        std::string bytes(end - start, '\0');
        // In /proc/<pid>/mem the file position is the address in the process, so start serves as
        // the offset.
        const ssize_t got = pread(mem, &bytes[0], bytes.size(), static_cast<off_t>(start));
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        memory->mappings.push_back(std::move(bytes));
      }
      close(mem);
    } else if (signal == SIGTRAP) {
      // A SIGTRAP comes from the tracing; passed on, it would kill the tool. Other signals are
      // delivered unchanged by the PTRACE_CONT below.
      signal = 0;
    }
    ptrace(PTRACE_CONT, pid, nullptr, signal);
  }
  memory->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return stoppedAtExit;
}

// Pieces of secret that survive the allocator's reuse of a freed block (it
// writes its own pointers over the first bytes): three windows of 20 bytes.
bool Holds(const ExitMemory& memory, const std::string& secret) {
  // A secret of 64 bytes is sampled at 0, 22 and 44, one of 32 bytes at 0, 6 and 12. It must have
  // at least 20 bytes, or the unsigned subtraction wraps.
  for (const size_t at : {size_t{0}, secret.size() / 2 - 10, secret.size() - 20}) {
    const std::string window = secret.substr(at, 20);
    for (const std::string& bytes : memory.mappings) {
      // One window in one mapping is enough to count as a copy left behind.
      if (bytes.find(window) != std::string::npos) return true;
    }
  }
  return false;
}

// seal-uuid holds the key and the UUID; once it has ended, no copy of
// either may be left in its memory (freed blocks, its stack, the logger's
// record of "get uuid from file").
TEST_F(ToolTest, SealUuidLeavesNeitherKeyNorUuidInItsMemory) {
  ASSERT_EQ(tree.Run({"init-key"}).status, 0);
  // Takes the 32 characters of the key without the line feed, which need not be beside a copy in
  // memory.
  const std::string key = ReadFile(KeyPath()).substr(0, 32);
  // As long as a UUID may be and without a repeating pattern, so a 20 byte window is most unlikely
  // to turn up by chance.
  const std::string uuid = "Zq7Kx2Vw9Lm4Np8Rt3Ys6Bd1Fg5Hj0Qc-Ue7Wa2Xo4Ti9Pk3Mn6Lb8Vr1Sd5Gf0H";
  ASSERT_EQ(uuid.size(), 64u);
  ExitMemory memory;
  if (!RunToExit(tree.Tool(), {"seal-uuid", "-", "42"}, uuid + "\n", &memory)) {
    GTEST_SKIP() << "the tool cannot be traced here";
  }
  ASSERT_EQ(memory.status, 0);
  // Without any mapping the two searches below would find nothing and pass for no reason.
  ASSERT_FALSE(memory.mappings.empty());
  EXPECT_FALSE(Holds(memory, uuid)) << "a copy of the UUID was left";
  EXPECT_FALSE(Holds(memory, key)) << "a copy of the key was left";
  // The UUID was sealed, so the tool really did hold both the key and the UUID during the traced
  // run.
  EXPECT_EQ(ShowJson()["machine_uuid"], uuid);
}

// show reports the machine UUID; once it has ended, no copy of the UUID may
// be left in its memory (freed blocks of the report, the JSON document, the
// output buffer).
TEST_F(ToolTest, ShowLeavesNoCopyOfTheUuidInItsMemory) {
  ASSERT_EQ(tree.Run({"init-key"}).status, 0);
  const std::string uuid = "Pq7Kx2Vw9Lm4Np8Rt3Ys6Bd1Fg5Hj0Qc-Ue7Wa2Xo4Ti9Pk3Mn6Lb8Vr1Sd5Gf0Z";
  ASSERT_EQ(Seal(tree, uuid, {"42"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show"}, std::vector<std::string>{"show", "--json"}}) {
    SCOPED_TRACE(args.back());
    ExitMemory memory;
    if (!RunToExit(tree.Tool(), args, "", &memory)) {
      GTEST_SKIP() << "the tool cannot be traced here";
    }
    ASSERT_EQ(memory.status, 0);
    ASSERT_FALSE(memory.mappings.empty());
    EXPECT_FALSE(Holds(memory, uuid)) << "a copy of the UUID was left";
  }
}

// OpenSSL starts without reading a configuration: OPENSSL_CONF in root's
// environment, naming a provider that does not exist or a missing include,
// changes nothing.
TEST_F(ToolTest, OpensslConfigurationInTheEnvironmentIsNotRead) {
  InitKeyAndSeal();
  const struct {
    const char* label;
    const char* text;
  } rows[] = {
      {"a provider that does not exist",
       "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
       "no_such_provider = no_such\n[no_such]\nactivate = 1\n"},
      {"a missing include", ".include /nonexistent/openssl.cnf\nopenssl_conf = init\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string config = tree.Root() + "/openssl.cnf";
    WriteFile(config, row.text);
    setenv("OPENSSL_CONF", config.c_str(), 1);
    const ToolResult shown = tree.Run({"show", "--json"});
    const ToolResult sealed = Seal(tree, kUuid, {"43"});
    unsetenv("OPENSSL_CONF");
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(ParseJson(shown.out)["machine_uuid"], kUuid);
    EXPECT_EQ(sealed.status, 0) << sealed.err;
  }
}

// Under RLIMIT_FSIZE 0 a write fails instead of killing the tool: exit 1,
// one line naming the file, no temporary left, the old file whole. Under a
// 64 KiB stack limit the tool writes its whole output and exits 0.
TEST_F(ToolTest, ResourceLimitsFailWritesCleanlyAndKeepTheOutput) {
  const char kPrlimit[] = "/usr/bin/prlimit";
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "prlimit is missing";
  InitKeyAndSeal();
  const std::string oldKey = ReadFile(KeyPath());
  const std::string oldUuid = ReadFile(UuidPath());
  const auto limited = [&](const char* limit, std::vector<std::string> args,
                           const std::string* input = nullptr) {
    args.insert(args.begin(), {limit, tree.Tool()});
    return RunProgram(kPrlimit, args, nullptr, input);
  };
  const std::string uuidLine = "other-uuid\n";
  const struct {
    const char* label;
    std::vector<std::string> args;
    const std::string* input;
    const char* file;  // in globalcfg
  } rows[] = {
      {"init-key --force", {"init-key", "--force"}, nullptr, "ui_ud.key"},
      {"seal-uuid", {"seal-uuid", "-", "7"}, &uuidLine, "ui_ud"},
      {"set-identity-ip", {"set-identity-ip", "10.1.2.3"}, nullptr, "identify_ip"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ToolResult result = limited("--fsize=0", row.args, row.input);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    ExpectOneErrorLine(result);
    EXPECT_NE(result.err.find(row.file), std::string::npos) << result.err;
    // With the system's reason for the failed write.
    EXPECT_NE(result.err.find(std::strerror(EFBIG)), std::string::npos) << result.err;
    for (const std::string& name : ListDir(tree.GlobalCfgDir())) {
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(ReadFile(KeyPath()), oldKey);
  EXPECT_EQ(ReadFile(UuidPath()), oldUuid);

  const ToolResult full = tree.Run({"show"});
  ASSERT_EQ(full.status, 0);
  const ToolResult small = limited("--stack=65536", {"show"});
  EXPECT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(small.out, full.out);
}

// The update version file is read under the agent's rule first: a link
// there is refused with its log line, not passed over in silence.
TEST_F(ToolTest, ALinkAtTheUpdateVersionFileIsRefusedWithItsLogLine) {
  const std::string version = tree.UpdateDir() + "/cur_version.txt";
  ASSERT_EQ(symlink("/dev/kmsg", version.c_str()), 0);
  const ToolResult result = tree.Run({"--verbose", "show", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(ParseJson(result.out)["update_version"].isNull());
  EXPECT_NE(result.err.find("not reading " + version + ": it is a symbolic link"),
            std::string::npos)
      << result.err;
}

// A seal-uuid waiting for its UUID holds the key path and soon the secret:
// no signal may write its memory to a core file, whatever limit it was
// started with.
TEST_F(ToolTest, ASignalledToolWritesNoCoreFile) {
  ASSERT_EQ(tree.Run({"init-key"}).status, 0);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    // Asks for the highest core limit, so that a missing core file is not put down to a small
    // limit inherited from the test.
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    // A core file with a relative name would land in the working directory, which is the one
    // listed at the end.
    if (chdir(tree.Root().c_str()) != 0) _exit(126);
    execl(tree.Tool().c_str(), tree.Tool().c_str(), "seal-uuid", "-", nullptr);
    _exit(127);
  }
  close(in[0]);
  // Waits, with a guard against a hang, until the tool reads standard input.
  const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
  bool reading = false;
  // At most 2000 rounds of 10 ms, about 20 s.
  for (int i = 0; i < 2000 && !reading; ++i) {
    // The file starts with the number of the system call the process is blocked in and its
    // arguments. On x86-64 "0 0x0 " is read on descriptor 0.
    reading = ReadFile(syscall).rfind("0 0x0 ", 0) == 0;
    if (!reading) usleep(10000);
  }
  // EXPECT, so that the tool is still signalled and reaped below when this fails.
  EXPECT_TRUE(reading) << ReadFile(syscall);
  // SIGQUIT by default ends a process with a core dump, so it puts the tool to the test.
  EXPECT_EQ(kill(pid, SIGQUIT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The write end stays open until the tool is gone; closing it earlier would end the read and let
  // the tool exit by itself.
  close(in[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  // The kernel's own word on whether it dumped core; the listing below looks for a file as well.
  EXPECT_FALSE(WCOREDUMP(status));
  for (const std::string& name : ListDir(tree.Root())) {
    EXPECT_NE(name.rfind("core", 0), 0u) << name;
  }
}

}  // namespace
}  // namespace ovrel::test
