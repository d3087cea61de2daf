// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the live settings: the installed example agent host
// publishes, keeps and follows, and ovrel-config shows and watches, each a
// real process. main() below gives the test process, and with it every
// process it starts, a private mount namespace with a tmpfs on /run, so
// the views live there and the host's /run is never touched; without root
// every test is skipped.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "InstallLayout.h"
#include "OnlineClientConf.h"
#include "OnlineSettingsView.h"
#include "PrometheusCheck.h"
#include "SafeModeFile.h"
#include "TestSupport.h"
#include "ToolRunner.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

namespace fs = std::filesystem;

// Set by main() once /run is a private tmpfs.
bool g_privateRun = false;

// The order of this table is the shared index order: NumberedTable writes the settings in it,
// JsonValues collects them in it and NumberOf checks them in it, so position i means the same
// setting in all three.
const ovrel::COnlineSettingInfo* Table() { return COnlineClientConf::GetSettingTable(); }

// Linear search by content. An unknown key marks the test as failed but still answers 0, a valid
// index, so the caller can go on without reading past the table.
size_t IndexOf(const std::string& key) {
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    if (key == Table()[i].m_szKey) return i;
  }
  ADD_FAILURE() << "no setting " << key;
  return 0;
}

// Table n of the cycling publisher: every setting n, except heavy_mode,
// which accepts only 0 and 1: n % 2. Valid for n from 1 to 999.
long NumberedValue(size_t index, long n) {
  // In table 2 every setting is 2 and heavy_mode is 0; in table 3 they are 3 and 1. Since
  // heavy_mode is the same in tables 1 and 3, it cannot tell which table a value came from.
  return std::string(Table()[index].m_szKey) == "heavy_mode" ? n % 2 : n;
}

// The RFC 3339 text (UTC, nine digits) of a time after the epoch in ns, as
// JSON gives it beside the number.
std::string NanosecondText(std::int64_t unixNs) {
  // The number is split into whole seconds, which go through gmtime_r, and the remainder below one
  // second. For 1500000005 that is 1 s and 500000005 ns, so the text ends in ":01.500000005Z". A
  // negative input would put a minus sign into the fraction, so callers pass times after the
  // epoch.
  const time_t seconds = static_cast<time_t>(unixNs / 1000000000);
  tm parts{};
  char text[64];
  // strftime answers 0 when the text does not fit and leaves the buffer undefined, so the buffer
  // is read only after this check. The replacement text matches no real time, so a comparison with
  // it fails visibly.
  if (gmtime_r(&seconds, &parts) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
    return "(no time)";
  }
  // A dot, nine digits, Z and the closing zero take 12 of the 16 bytes. The padding matters: 5 ns
  // must read ".000000005Z", since ".5Z" would be half a second.
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09lldZ", static_cast<long long>(unixNs % 1000000000));
  return std::string(text) + fraction;
}

// The content of a table file whose values NumberOf can later trace back to n. For n = 2 it holds
// lines such as "cpu=2" and "heavy_mode=0", below a comment line that the reader of the table has
// to skip.
std::string NumberedTable(long n) {
  std::string text = "# every setting " + std::to_string(n) + ", heavy_mode n % 2\n";
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    text += std::string(Table()[i].m_szKey) + "=" + std::to_string(NumberedValue(i, n)) + "\n";
  }
  return text;
}

// The n of a numbered table whose values these are, or 0 when they are
// not all from one.
long NumberOf(const std::vector<long>& values) {
  // A list that is too short or too long is answered before the loop, so the index from IndexOf
  // and each i stay within both the list and the table.
  if (values.size() != ovrel::kOnlineSettingCount) return 0;
  // cpu holds n itself, so it names the table and the other values are held against it. If cpu is
  // 2 and some other setting still has the 3 of another table, the answer is 0. Numbering has to
  // start at 1, because a table 0 could not be told from a mixture.
  const long n = values[IndexOf("cpu")];
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] != NumberedValue(i, n)) return 0;
  }
  return n;
}

// A table that applies some values, repeats one default and has one value
// the record rejects.
const char kMixedTable[] =
    "cpu = 30\n"
    "max_fd = 1024      # the default: ignored\n"
    "hash_mode = sha256 # rejected\n";

// Base of the tests that need real processes. gtest builds a new object for each test, so each has
// its own install tree, while the run directory is shared by the whole test process and has to be
// emptied in between.
class LiveToolTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function at once, before the clean-up, so without the private
  // mount the machine's own run directory is not touched. It returns from this function only: a
  // derived SetUp that calls this one has to ask IsSkipped() before it goes on.
  void SetUp() override {
    if (!g_privateRun) GTEST_SKIP() << "needs root for a private mount namespace";
    // Views of earlier tests of this process are gone with their publishers.
    std::error_code ignored;
    // The overload with an error code does not throw on a failure. An empty run directory is a
    // precondition of several tests: a view left over would change the "no agent" answer and the
    // first revision numbers they expect.
    fs::remove_all(ovrel::detail::RunDir(), ignored);
    // The unprivileged user reaches the tree.
    ASSERT_EQ(chmod(tree.Root().c_str(), 0755), 0);
  }

  std::string WriteTable(const std::string& name, const std::string& text) {
    const std::string path = tree.Root() + "/" + name;
    WriteFile(path, text);
    return path;
  }

  // Starts the example host with args, and waits for its first line (it
  // publishes before it prints).
  std::unique_ptr<BackgroundProgram> StartHost(const std::vector<std::string>& args,
                                               const std::string& firstLinePrefix) {
    // The host is running and has published once this returns, so a tool started next finds a
    // view. The texts after << are evaluated only when a check fails; otherwise Finish(), which
    // waits for the program's end, would block here on a healthy host.
    auto host = std::make_unique<BackgroundProgram>(tree.ExampleHost(), args);
    std::string line;
    EXPECT_TRUE(host->ReadLine(line)) << host->Finish().err;
    // rfind with position 0 can match only at the start of the line, so this is a "starts with"
    // test. The same form is used for the error prefixes further down.
    EXPECT_EQ(line.rfind(firstLinePrefix, 0), 0u) << line;
    return host;
  }

  // A publisher that applied each table once.
  std::unique_ptr<BackgroundProgram> StartPublisher(std::vector<std::string> args, size_t tables) {
    // args is a copy, so the command word can be put in front without changing the caller's list;
    // the tables and options keep their order behind it.
    args.insert(args.begin(), "publish");
    auto host = StartHost(args, "publishing as pid ");
    // Counts down one for each line that reports an applied table and skips other lines. The count
    // is tested before ReadLine: once it reaches 0 no further line is awaited, which a publisher
    // with nothing left to apply might not print. When the host ends early, ReadLine answers false
    // and the loop ends as well.
    for (std::string line; tables > 0 && host->ReadLine(line);) {
      if (line.find(": applied ") != std::string::npos) --tables;
    }
    return host;
  }

  // Ends a host in the orderly way and expects exit status 0. A test that needs a publisher to die
  // uses SIGKILL directly instead, for which Finish answers status -1.
  static void Stop(BackgroundProgram& host) {
    host.Signal(SIGTERM);
    const ToolResult result = host.Finish();
    EXPECT_EQ(result.status, 0) << result.err;
  }

  // Runs the installed tool to its end as the given user. tree.Run takes no user, so the checks
  // that loop over Users() go through here.
  ToolResult RunTool(const ovrel::test::RunAs& user, const std::vector<std::string>& args) {
    BackgroundProgram tool(tree.Tool(), args, user);
    return tool.Finish();
  }

  // A failed run is recorded but its output is still parsed, so a test sees the failure here first
  // and then those of the values it compares.
  Json::Value LiveJson(const ovrel::test::RunAs& user = ovrel::test::RunAs()) {
    const ToolResult result = RunTool(user, {"show", "--live", "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    return ParseJson(result.out);
  }

  // Builds the list NumberOf expects, in table order. A key absent from the JSON gives a null
  // value, which JsonCpp converts to 0, so the list keeps its length and the gap shows up as a
  // wrong value.
  static std::vector<long> JsonValues(const Json::Value& live) {
    std::vector<long> values;
    for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
      values.push_back(live["online"][Table()[i].m_szKey]["value"].asInt64());
    }
    return values;
  }

  // Destroyed after the locals of a test body and after the members of a derived fixture, so
  // publishers and tools held there are gone before their install tree is removed.
  ToolTree tree;
};

// The users the read-only commands run as.
struct UserCase {
  const char* label;
  ovrel::test::RunAs user;
};
// The default RunAs keeps the user of the test process, which is root whenever these tests are not
// skipped. The second case is added only where Nobody() reports another user, so elsewhere the
// loops run once, as root.
std::vector<UserCase> Users() {
  std::vector<UserCase> users = {{"root", ovrel::test::RunAs()}};
  if (Nobody().other) users.push_back({"nobody", Nobody()});
  return users;
}

// SetUp has emptied the run directory, so no view exists. The whole sentence is compared, and
// standard output must be empty even with --json, so a script does not receive half a document
// along with exit status 1.
TEST_F(LiveToolTest, WithoutPublisherTheCommandsSaySoAndFail) {
  const std::string sentence = "ovrel-config: no agent publishes settings for this tree (" +
                               ovrel::detail::SettingsViewFile() + ")\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"show", "--live"}, {"show", "--live", "--json"}, {"watch"}}) {
    SCOPED_TRACE(args.back());
    const ToolResult result = tree.Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, sentence);
  }
}

// A view that exists but cannot be used must not be reported as an absent publisher. The checks
// therefore want the path of the view followed by a reason, and reject the "no agent publishes"
// sentence that the previous test expects.
TEST_F(LiveToolTest, AViewTheReaderRefusesGivesItsReason) {
  const std::string view = ovrel::detail::SettingsViewFile();
  struct Case {
    const char* label;
    // Returns void because ASSERT_EQ inside a lambda expands to a plain return. Such a failure
    // leaves only the lambda; the loop below still runs its checks for that case.
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link",
       [&] {
         const std::string target = tree.Root() + "/view-elsewhere";
         WriteFile(target, std::string(4096, '\0'));
         ASSERT_EQ(symlink(target.c_str(), view.c_str()), 0);
       }},
      {"zeros", [&] { WriteFile(view, std::string(4096, '\0')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // symlink does not create parent directories, and SetUp removed the run directory, so the
    // directory of the view has to be made before the case puts its entry there.
    MakeDirs(ovrel::detail::TreeRunDir());
    c.make();
    for (const char* command : {"show", "watch"}) {
      std::vector<std::string> args = {command};
      // Only show needs an option to read the view; watch reads it without one.
      if (args[0] == "show") args.push_back("--live");
      const ToolResult result = tree.Run(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err.rfind("ovrel-config: " + view + ": ", 0), 0u) << result.err;
      EXPECT_EQ(result.err.find("no agent publishes"), std::string::npos) << result.err;
    }
    std::error_code ignored;
    // Removes the link itself and not its target. The next case needs the name free, since it must
    // put a regular file there.
    fs::remove(view, ignored);
  }
}

// kMixedTable brings every outcome into one view: cpu is applied, max_fd repeats its default and
// is ignored, hash_mode is rejected, and mem is not named at all. The text and the JSON form are
// then checked for the same facts, once per user.
TEST_F(LiveToolTest, ShowLiveReportsThePublishedSettingsToEveryUser) {
  const auto publisher = StartPublisher({WriteTable("mixed.conf", kMixedTable)}, 1);
  const std::string pid = std::to_string(publisher->pid());
  for (const UserCase& c : Users()) {
    SCOPED_TRACE(c.label);
    const ToolResult text = RunTool(c.user, {"show", "--live"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    // In these patterns "\n" pins a row to a whole line and " +" accepts any column width. uni_cpu
    // is not in the table but follows cpu to 30; its outcome column is left open with \S+. The
    // last column is the generation of the last change, "-" where there was none.
    for (const std::string& pattern :
         {"\npublisher pid: +" + pid + " \\(running\\)\n", std::string("\ngeneration: +1\n"),
          std::string("\nrevision: +2\n"),
          std::string("\nlast apply: +\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\n"),
          std::string("\napply count: +1\n"), std::string("\n  cpu +30 +10 +applied +1\n"),
          std::string("\n  uni_cpu +30 +10 +\\S+ +1\n"),
          std::string("\n  max_fd +1024 +1024 +ignored +-\n"),
          std::string("\n  hash_mode +0 +0 +rejected +-\n"),
          std::string("\n  mem +200 +200 +- +-\n")}) {
      EXPECT_TRUE(std::regex_search(text.out, std::regex(pattern))) << pattern << "\n" << text.out;
    }

    const Json::Value live = LiveJson(c.user);
    EXPECT_EQ(live["view"], ovrel::detail::SettingsViewFile());
    EXPECT_EQ(live["publisher_pid"].asInt64(), publisher->pid());
    EXPECT_EQ(live["publisher_running"], true);
    EXPECT_EQ(live["generation"].asInt64(), 1);
    // The first table took revision 1, the apply 2.
    EXPECT_EQ(live["revision"].asInt64(), 2);
    EXPECT_EQ(live["apply_count"].asInt64(), 1);
    EXPECT_GT(live["last_apply_unix_ns"].asInt64(), 0);
    EXPECT_TRUE(live["last_apply"].isString());
    // The number and the text must name the same instant, down to the nanosecond. The plain show
    // output checked above has only three digits of the fraction.
    EXPECT_EQ(live["last_apply_rfc3339"], NanosecondText(live["last_apply_unix_ns"].asInt64()));
    ASSERT_EQ(live["online"].size(), ovrel::kOnlineSettingCount);
    const Json::Value& cpu = live["online"]["cpu"];
    EXPECT_EQ(cpu["value"].asInt64(), 30);
    EXPECT_EQ(cpu["default"].asInt64(), 10);
    EXPECT_EQ(cpu["last_outcome"], "applied");
    EXPECT_EQ(cpu["changed_generation"].asInt64(), 1);
    EXPECT_EQ(live["online"]["max_fd"]["last_outcome"], "ignored");
    EXPECT_EQ(live["online"]["hash_mode"]["last_outcome"], "rejected");
    // A rejected value is remembered as the last outcome but changes nothing, so the generation of
    // the last change stays 0, which the text form prints as "-". For mem, which no table named,
    // the outcome is null.
    EXPECT_EQ(live["online"]["hash_mode"]["changed_generation"].asInt64(), 0);
    EXPECT_TRUE(live["online"]["mem"]["last_outcome"].isNull());
    EXPECT_EQ(live["online"]["mem"]["value"].asInt64(), 200);
  }
  Stop(*publisher);
}

// The publisher alternates between cpu=11 and cpu=12, so there is always a next change and watch
// reaches its count without help. Each alternation yields two lines, one for cpu and one for
// uni_cpu.
TEST_F(LiveToolTest, WatchPrintsEachChangeAsItLands) {
  const auto publisher = StartPublisher(
      {"--every", "20", WriteTable("a.conf", "cpu=11\n"), WriteTable("b.conf", "cpu=12\n")}, 1);
  const std::regex change(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z revision (\d+) (\w+) (\d+) -> (\d+))");
  for (const UserCase& c : Users()) {
    SCOPED_TRACE(c.label);
    const ToolResult result = RunTool(c.user, {"watch", "--count", "6"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line;
    // The first line names the publisher and does not count as a change, so it is taken off before
    // the change pattern is applied; --count 6 means six lines after it.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_NE(line.find(" publisher " + std::to_string(publisher->pid()) + " (running)"),
              std::string::npos)
        << line;
    // The comparison below allows equal revisions, because the cpu and uni_cpu lines of one apply
    // carry the same one. Only a smaller number is an error.
    long revision = 0;
    int changes = 0;
    // match refers into line, so its groups have to be read before the next getline overwrites the
    // text.
    for (std::smatch match; std::getline(lines, line); ++changes) {
      ASSERT_TRUE(std::regex_match(line, match, change)) << line;
      EXPECT_GE(std::stol(match[1]), revision) << "a revision went back: " << line;
      revision = std::stol(match[1]);
      // uni_cpu follows cpu.
      EXPECT_TRUE(match[2] == "cpu" || match[2] == "uni_cpu") << line;
      EXPECT_NE(match[3], match[4]) << line;
      EXPECT_TRUE(match[4] == "11" || match[4] == "12") << line;
    }
    EXPECT_EQ(changes, 6) << result.out;
  }
  Stop(*publisher);
}

// The first line must be read before the signal is sent: it shows that watch is up and watching,
// whereas a signal during program start could end the process by its default action. ReadLine has
// consumed that line, so result.out holds only what came later, which must be nothing.
TEST_F(LiveToolTest, WatchEndsWithExitZeroOnSigintAndSigterm) {
  const auto publisher = StartPublisher({WriteTable("a.conf", "cpu=11\n")}, 1);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    BackgroundProgram watch(tree.Tool(), {"watch"});
    std::string line;
    ASSERT_TRUE(watch.ReadLine(line));  // watching
    watch.Signal(signal);
    const ToolResult result = watch.Finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
  }
  Stop(*publisher);
}

// Three tables rotate quickly while two kinds of reader look on: a following host, and the tool
// started anew ten times. A reader that saw one table half replaced by the next would hold values
// of two numbers, for which NumberOf answers 0.
TEST_F(LiveToolTest, FollowerAndReadersOnlySeeWholeTables) {
  std::vector<std::string> args = {"--every", "2"};
  for (long n = 1; n <= 3; ++n) {
    args.push_back(WriteTable("table" + std::to_string(n) + ".conf", NumberedTable(n)));
  }
  const auto publisher = StartPublisher(args, 1);
  BackgroundProgram follower(tree.ExampleHost(), {"follow", "--count", "30"});

  long generation = -1;
  for (int i = 0; i < 10; ++i) {
    const Json::Value live = LiveJson();
    EXPECT_NE(NumberOf(JsonValues(live)), 0) << live;
    // Two runs may fall between the same two applies, so an equal generation is fine here. The
    // follower below is stricter, because each of its lines must announce something new.
    EXPECT_GE(live["generation"].asInt64(), generation) << "the generation went back";
    generation = live["generation"].asInt64();
  }

  // The pattern wants exactly 30 values, and NumberOf wants kOnlineSettingCount of them. Both hold
  // only while the two numbers agree, so the 30 has to change together with the setting table.
  const std::regex notification(R"(generation (\d+):((?: -?\d+){30}))");
  long followed = 0;
  for (std::string line; follower.ReadLine(line);) {
    std::smatch match;
    if (!std::regex_match(line, match, notification)) {
      ADD_FAILURE() << "not a notification: " << line;
      // A line of the wrong form is recorded and passed over, so reading goes on to the end of the
      // follower's output and later lines are checked too.
      continue;
    }
    EXPECT_GT(std::stol(match[1]), followed) << "the follower's generation went back";
    followed = std::stol(match[1]);
    std::istringstream numbers(match[2]);
    std::vector<long> values;
    for (long value; numbers >> value;) values.push_back(value);
    EXPECT_NE(NumberOf(values), 0) << "not one table: " << line;
  }
  const ToolResult result = follower.Finish();
  EXPECT_EQ(result.status, 0) << result.err;
  // The generations rise strictly from above 0, and the follower stops after 30 notifications.
  // Ending at 30 therefore means it counted 1, 2, 3 and so on without a gap.
  EXPECT_EQ(followed, 30);
  Stop(*publisher);
}

// The follower says that its publisher died, and its next notification is
// the successor's table.
TEST_F(LiveToolTest, AFollowerOutlivesItsPublisherAndFollowsTheSuccessor) {
  // The follower is asked for two notifications: one of this publisher and one of its successor.
  // The "not following" lines in between do not count towards them, or it would end before the
  // second table.
  auto publisher = StartPublisher({WriteTable("table1.conf", NumberedTable(1))}, 1);
  BackgroundProgram follower(tree.ExampleHost(), {"follow", "--count", "2"});
  std::string line;
  ASSERT_TRUE(follower.ReadLine(line));
  EXPECT_EQ(line.rfind("generation 1: 1 1 ", 0), 0u) << line;
  // SIGKILL gives the publisher no chance to say goodbye, so the follower has to find out by
  // itself. Finish then waits for the process to be gone before the follower's message is awaited.
  publisher->Signal(SIGKILL);
  publisher->Finish();
  ASSERT_TRUE(follower.ReadLine(line));
  EXPECT_EQ(line.rfind("not following: ", 0), 0u) << line;

  publisher = StartPublisher({WriteTable("table2.conf", NumberedTable(2))}, 1);
  // The message may come more than once before the successor is found. The loop passes over the
  // repeats and leaves the first other line in line for the check below.
  while (follower.ReadLine(line) && line.rfind("not following: ", 0) == 0) {
  }
  EXPECT_EQ(line.rfind("generation 2: 2 2 ", 0), 0u) << line;
  EXPECT_EQ(follower.Finish().status, 0);
  Stop(*publisher);
}

// The publisher is killed in the middle of rapid applies, after at least two of them. What it
// leaves must still be one whole table, marked as belonging to a process that no longer runs, and
// show must still exit with 0.
TEST_F(LiveToolTest, AKilledPublisherLeavesItsLastTableAndASuccessorTakesOver) {
  std::vector<std::string> args = {"--every", "1"};
  for (long n = 1; n <= 3; ++n) {
    args.push_back(WriteTable("table" + std::to_string(n) + ".conf", NumberedTable(n)));
  }
  auto publisher = StartPublisher(args, 2);
  BackgroundProgram watch(tree.Tool(), {"watch"});
  std::string line;
  ASSERT_TRUE(watch.ReadLine(line));  // watching the first publisher
  const pid_t first = publisher->pid();
  publisher->Signal(SIGKILL);
  EXPECT_EQ(publisher->Finish().status, -1);

  const Json::Value stale = LiveJson();
  EXPECT_EQ(stale["publisher_pid"].asInt64(), first);
  EXPECT_EQ(stale["publisher_running"], false);
  EXPECT_NE(NumberOf(JsonValues(stale)), 0) << stale;
  const ToolResult text = tree.Run({"show", "--live"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(std::regex_search(
      text.out, std::regex("\npublisher pid: +" + std::to_string(first) + " \\(not running\\)\n")))
      << text.out;

  // Table 7 is none of the tables 1 to 3 of the first publisher, so a line with " -> 7" can come
  // only from the successor. That makes it a definite end for reading watch's output below.
  publisher = StartPublisher({WriteTable("successor.conf", NumberedTable(7))}, 1);
  const Json::Value live = LiveJson();
  EXPECT_EQ(live["publisher_pid"].asInt64(), publisher->pid());
  EXPECT_EQ(live["publisher_running"], true);
  EXPECT_EQ(NumberOf(JsonValues(live)), 7);

  // watch said the first one went, found the successor and its values.
  std::vector<std::string> seen;
  while (watch.ReadLine(line) && line.find(" -> 7") == std::string::npos) seen.push_back(line);
  // This watch has no --count and would run on, so it is ended by signal once the wanted line has
  // been read.
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Finish().status, 0);
  const std::string gone = " publisher " + std::to_string(first) + " is gone";
  const std::string successor = " publisher " + std::to_string(publisher->pid()) + " (running)";
  bool sawGone = false;
  bool sawSuccessor = false;
  // Order counts: a line naming the successor is accepted only once the "is gone" line has been
  // seen, in the same entry or an earlier one. A successor announced first would leave
  // sawSuccessor false.
  for (const std::string& entry : seen) {
    sawGone = sawGone || entry.find(gone) != std::string::npos;
    sawSuccessor = sawSuccessor || (sawGone && entry.find(successor) != std::string::npos);
  }
  EXPECT_TRUE(sawGone && sawSuccessor) << ::testing::PrintToString(seen);
  // The reading loop also ends when watch's output ends; this check tells the two endings apart.
  EXPECT_NE(line.find(" -> 7"), std::string::npos) << line;
  Stop(*publisher);
}

// One kept file goes through its whole life: absent, written, shown in part and as JSON, restored,
// altered by one byte, and replaced by a link. The steps build on each other, so their order has
// to stay.
TEST_F(LiveToolTest, TheKeptTableIsShownRestoredAndRefusedWhenBroken) {
  const std::string kept = ovrel::detail::KeptSettingsFile(tree.VersionDir());
  // Without a kept table.
  ToolResult result = tree.Run({"show", "--saved"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ovrel-config: no agent kept its settings in this tree (" + kept + ")\n");

  const std::string table = WriteTable("mixed.conf", kMixedTable);
  auto publisher = StartPublisher({"--keep", table}, 1);
  const long keptRevision = LiveJson()["revision"].asInt64();
  // A missing revision in the JSON would read as 0 and could then be compared with another 0
  // further down. This check rules that out.
  EXPECT_GT(keptRevision, 0);
  Stop(*publisher);

  result = tree.Run({"show", "--saved"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The columns of show and show --live: key, then value.
  for (const std::string& pattern :
       {"\nrevision: +" + std::to_string(keptRevision) + "\n", std::string("\ngeneration: +1\n"),
        std::string("\n  cpu +30\n"), std::string("\n  uni_cpu +30\n"),
        std::string("\n  hash_mode +0\n"), std::string("\nchecksum: +ok\n")}) {
    EXPECT_TRUE(std::regex_search(result.out, std::regex(pattern))) << pattern << result.out;
  }
  // Some keys alone: their lines of the whole table, in the order asked.
  const ToolResult some = tree.Run({"show", "--saved", "hash_mode", "cpu"});
  EXPECT_EQ(some.status, 0) << some.err;
  // A match includes the line feed at its end, and the next match needs a line feed at its start.
  // Two keys on neighbouring lines would therefore not both be found; keys chosen for this check
  // must stand apart in the table.
  const std::regex keptLine("\n(  (hash_mode|cpu) +\\S+\n)");
  std::map<std::string, std::string> lines;
  for (auto it = std::sregex_iterator(result.out.begin(), result.out.end(), keptLine);
       it != std::sregex_iterator(); ++it) {
    // Group 2 is the key and group 1 the whole line with its line feed but without the one before
    // it, so lines can be joined directly into the output expected for selected keys.
    lines[(*it)[2]] = (*it)[1];
  }
  EXPECT_EQ(some.out, lines["hash_mode"] + lines["cpu"]) << result.out;
  result = tree.Run({"show", "--saved", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  const Json::Value saved = ParseJson(result.out);
  EXPECT_EQ(saved["file"], kept);
  EXPECT_EQ(saved["generation"].asInt64(), 1);
  EXPECT_EQ(saved["revision"].asInt64(), keptRevision);
  // The kept table gives its values as JSON strings, whereas show --live --json gives numbers
  // inside an object for each setting.
  EXPECT_EQ(saved["online"]["cpu"], "30");
  EXPECT_EQ(saved["online"].size(), ovrel::kOnlineSettingCount);
  EXPECT_EQ(saved["checksum"], "ok");
  EXPECT_EQ(saved["time_rfc3339"], NanosecondText(saved["time_unix_ns"].asInt64()));

  // A restart after a reboot (the run directory empty: no view left to
  // resume from) restores the kept table before any table arrives.
  ASSERT_EQ(unlink(ovrel::detail::SettingsViewFile().c_str()), 0);
  // StartHost and not StartPublisher, because no table is passed and so no "applied" line has to
  // be awaited. The line that reports the restore comes second, after the one with the pid.
  publisher = StartHost({"publish", "--keep", "--restore"}, "publishing as pid ");
  std::string line;
  ASSERT_TRUE(publisher->ReadLine(line));
  EXPECT_EQ(line, "generation 1: restored the kept table");
  const Json::Value live = LiveJson();
  EXPECT_EQ(live["online"]["cpu"]["value"].asInt64(), 30);
  EXPECT_EQ(live["online"]["hash_mode"]["value"].asInt64(), 0);
  Stop(*publisher);

  // One changed byte: shown, with the mismatch, and exit status 1.
  std::string content = ReadFile(kept);
  // The digits of "cpu=30" start at offset 4, so offset 5 is the 0 and the line becomes cpu=31.
  // The text searched for is also the tail of "uni_cpu=30", so this relies on the line of cpu
  // coming first; the check for cpu 31 below would fail otherwise.
  const size_t at = content.find("cpu=30\n");
  ASSERT_NE(at, std::string::npos) << content;
  content[at + 5] = '1';
  WriteFile(kept, content);
  result = tree.Run({"show", "--saved"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::regex_search(result.out, std::regex("\n  cpu +31\n"))) << result.out;
  EXPECT_TRUE(std::regex_search(result.out, std::regex("\nchecksum: +MISMATCH\n"))) << result.out;
  EXPECT_EQ(result.err, "ovrel-config: " + kept + ": the checksum does not match the content\n");
  result = tree.Run({"show", "--saved", "--json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ParseJson(result.out)["checksum"], "mismatch");

  // A link is refused: a reason, nothing shown.
  const std::string elsewhere = tree.Root() + "/elsewhere";
  // The file behind the link is the altered one from the previous step. Had the tool followed the
  // link, it would have printed the table with a mismatch, so the empty output shows that the link
  // itself was refused.
  ASSERT_EQ(rename(kept.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), kept.c_str()), 0);
  result = tree.Run({"show", "--saved"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("ovrel-config: " + kept + ": ", 0), 0u) << result.err;
}

// --- The history and watch from a revision --------------------------------

// A publisher in the test process: its record publishes into the private
// /run, where the tool of the tree finds the view (the view's name is the
// client version directory's, the same for both). Quiet, and gone with it.
class TestPublisher {
 public:
  // A start that fails is recorded with its reason, but the constructor still completes, so the
  // test goes on and its later checks fail as well.
  TestPublisher() {
    std::string why;
    EXPECT_TRUE(m_conf.StartPublishing(&why)) << why;
  }

  // Applies table; the revision it was published with.
  long Apply(const std::map<std::string, std::string>& table) {
    // The number comes from the view and not from the record, so it is what another process would
    // read. The tests count on the apply being visible there as soon as this call returns: the
    // next Apply gives the next revision.
    m_conf.SetOnlineClientConf(table);
    return Revision();
  }

  // The view's current revision, as a reader of it finds it.
  static long Revision() {
    // Opens the view afresh on each call, so it needs no TestPublisher object and finds the
    // current view after a successor took over. Read is tried only when Open succeeded; otherwise
    // the revision stays at its initial 0.
    ovrel::COnlineSettingsView view;
    ovrel::COnlineLiveCopy copy;
    ovrel::COnlineLiveRevision revision{};
    std::string why;
    EXPECT_TRUE(view.Open(&why) && view.Read(&copy, &revision, &why)) << why;
    return revision.m_nRevision;
  }

 private:
  // Declared before m_conf, so it is built first and destroyed last: the record's construction and
  // its end both run at the lowered log level.
  ScopedLogLevel m_quiet{1};
  COnlineClientConf m_conf;
};

const char kTimePattern[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)";

// The lines of text, each with its leading time checked and cut off.
std::vector<std::string> Untimed(const std::string& text) {
  // A line made of a time, a blank and "revision 5 cpu 10 -> 30" is returned as "revision 5 cpu 10
  // -> 30". Times differ from run to run, so only their form is checked. A line without a time is
  // recorded as a failure and kept unchanged, so the list still has one entry per line.
  std::vector<std::string> lines;
  std::istringstream in(text);
  const std::regex timed(std::string("(") + kTimePattern + ") (.*)");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, timed)) {
      ADD_FAILURE() << "no time first: " << line;
      lines.push_back(line);
    } else {
      lines.push_back(match[2]);
    }
  }
  return lines;
}

// Ends in a blank, so the rest of an expected line can be appended directly.
std::string Rev(long revision) { return "revision " + std::to_string(revision) + " "; }

// Three applies: what each changed, rejected or ignored, and the revisions.
class HistoryToolTest : public LiveToolTest {
 protected:
  // The skip in the base class ends only the base's SetUp. Without the IsSkipped() check, the
  // TestPublisher would be created in the test process and publish into the machine's real run
  // directory.
  void SetUp() override {
    LiveToolTest::SetUp();
    if (IsSkipped()) return;
    publisher = std::make_unique<TestPublisher>();
    // Starting to publish takes a revision of its own, before any apply. It is the "publisher
    // started" entry of the history.
    first = TestPublisher::Revision();
    // cpu applied (uni_cpu follows it), max_fd ignored, hash_mode rejected.
    second = publisher->Apply({{"cpu", "30"}, {"max_fd", "1024"}, {"hash_mode", "sha256"}});
    // Only the named settings and their followers change; the rest keep what earlier applies gave
    // them. After the fourth revision cpu is therefore still 40, which later tests rely on.
    third = publisher->Apply({{"cpu", "40"}});
    fourth = publisher->Apply({{"mem", "300"}, {"uni_mem", "250"}});
  }

  std::unique_ptr<TestPublisher> publisher;
  long first = 0;
  long second = 0;
  long third = 0;
  long fourth = 0;
};

// An apply takes one revision however many settings it names. Its lines follow neither the sorted
// order of the std::map passed in, where hash_mode would precede max_fd, nor do they stop at the
// named keys: uni_cpu comes last, as a consequence of cpu.
TEST_F(HistoryToolTest, ShowsEverySettingEachApplyNamedWithOldNewAndOutcome) {
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
  EXPECT_EQ(fourth, first + 3);
  const std::vector<std::string> all = {
      Rev(first) + "publisher started",
      Rev(second) + "cpu 10 -> 30 applied",
      Rev(second) + "max_fd 1024 -> 1024 ignored",
      Rev(second) + "hash_mode 0 -> 0 rejected",
      Rev(second) + "uni_cpu 10 -> 30 applied",
      Rev(third) + "cpu 30 -> 40 applied",
      Rev(third) + "uni_cpu 30 -> 40 applied",
      Rev(fourth) + "mem 200 -> 300 applied",
      Rev(fourth) + "uni_mem 200 -> 250 applied",
  };
  for (const UserCase& c : Users()) {
    SCOPED_TRACE(c.label);
    const ToolResult result = RunTool(c.user, {"history"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Untimed(result.out), all) << result.out;
  }

  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // --since leaves out the revision it names. The start fills all[0] and the first apply all[1] to
  // all[4], so after second the list begins at all[5]. Having nothing to show, even for a revision
  // still to come, is a success with empty output.
  const Case cases[] = {
      {"since the first apply",
       {"history", "--since", std::to_string(second)},
       {all.begin() + 5, all.end()}},
      {"since the newest", {"history", "--since", std::to_string(fourth)}, {}},
      {"since a revision to come", {"history", "--since", std::to_string(fourth + 100)}, {}},
      {"one key", {"history", "cpu"}, {all[1], all[5]}},
      {"one key, named but not changed", {"history", "hash_mode"}, {all[3]}},
      {"one key never named", {"history", "debug"}, {}},
      {"one key since", {"history", "uni_cpu", "--since", std::to_string(second)}, {all[6]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolResult result = tree.Run(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Untimed(result.out), c.lines) << result.out;
  }
}

// The same four revisions as in the text form. A history asked for without key or start gives null
// for the key and 0 for since, and the publisher's start is an entry with an empty list of
// changes.
TEST_F(HistoryToolTest, JsonGivesEveryRevisionWithItsChanges) {
  ToolResult result = tree.Run({"history", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  Json::Value history = ParseJson(result.out);
  EXPECT_EQ(history["view"], ovrel::detail::SettingsViewFile());
  EXPECT_TRUE(history["key"].isNull());
  EXPECT_EQ(history["since"].asInt64(), 0);
  EXPECT_EQ(history["revision"].asInt64(), fourth);
  EXPECT_EQ(history["oldest_revision"].asInt64(), first);
  EXPECT_EQ(history["compacted"], false);
  const Json::Value& revisions = history["revisions"];
  // Has to stop the test on a mismatch: the loop below uses its index into expected, which holds
  // exactly four lists. The size check of each list of changes protects the inner loop in the same
  // way.
  ASSERT_EQ(revisions.size(), 4u) << history;
  struct Change {
    const char* key;
    long old;
    long now;
    const char* outcome;
  };
  const std::vector<std::vector<Change>> expected = {
      {},
      {{"cpu", 10, 30, "applied"},
       {"max_fd", 1024, 1024, "ignored"},
       {"hash_mode", 0, 0, "rejected"},
       {"uni_cpu", 10, 30, "applied"}},
      {{"cpu", 30, 40, "applied"}, {"uni_cpu", 30, 40, "applied"}},
      {{"mem", 200, 300, "applied"}, {"uni_mem", 200, 250, "applied"}},
  };
  std::int64_t previousNs = 0;
  for (Json::ArrayIndex i = 0; i < revisions.size(); ++i) {
    SCOPED_TRACE(i);
    const Json::Value& entry = revisions[i];
    EXPECT_EQ(entry["revision"].asInt64(), first + static_cast<long>(i));
    // The entry of the start comes before any apply, so its count is 0 and equals the index from
    // there on.
    EXPECT_EQ(entry["apply_count"].asInt64(), static_cast<long>(i));
    const std::int64_t unixNs = entry["unix_ns"].asInt64();
    // Two applies may fall on the same clock reading, so equal times pass; only a step backwards
    // is an error.
    EXPECT_GE(unixNs, previousNs);
    EXPECT_GT(unixNs, 0);
    previousNs = unixNs;
    EXPECT_EQ(entry["time_rfc3339"], NanosecondText(unixNs));
    ASSERT_EQ(entry["changes"].size(), expected[i].size()) << entry;
    for (Json::ArrayIndex c = 0; c < entry["changes"].size(); ++c) {
      const Json::Value& change = entry["changes"][c];
      EXPECT_EQ(change["key"], expected[i][c].key) << change;
      EXPECT_EQ(change["old"].asInt64(), expected[i][c].old) << change;
      EXPECT_EQ(change["new"].asInt64(), expected[i][c].now) << change;
      EXPECT_EQ(change["outcome"], expected[i][c].outcome) << change;
    }
  }

  // One key, since the first apply: only the revisions that named it.
  result = tree.Run({"history", "--json", "--since", std::to_string(second), "cpu"});
  ASSERT_EQ(result.status, 0) << result.err;
  history = ParseJson(result.out);
  EXPECT_EQ(history["key"], "cpu");
  EXPECT_EQ(history["since"].asInt64(), second);
  // The third revision changed cpu and uni_cpu, the fourth only mem and uni_mem. With the key cpu
  // the fourth disappears altogether and the third keeps one of its two changes.
  ASSERT_EQ(history["revisions"].size(), 1u) << history;
  EXPECT_EQ(history["revisions"][0]["revision"].asInt64(), third);
  ASSERT_EQ(history["revisions"][0]["changes"].size(), 1u);
  EXPECT_EQ(history["revisions"][0]["changes"][0]["new"].asInt64(), 40);
}

// Six applies more than the history can hold push out the start, the three applies of the fixture
// and the oldest of the new ones. The tool then shows what is left and says on standard error
// which revisions are gone; the exit status stays 0.
TEST_F(HistoryToolTest, AHistoryThatNoLongerReachesBackSaysWhereItStarts) {
  // Apply n sets max_pid_check to 1000 + n, at revision fourth + n.
  const long applies = ovrel::kOnlineHistoryDepth + 6;
  for (long n = 1; n <= applies; ++n) {
    publisher->Apply({{"max_pid_check", std::to_string(1000 + n)}});
  }
  const long newest = TestPublisher::Revision();
  ASSERT_EQ(newest, fourth + applies);
  // With applies = depth + 6, newest is fourth + depth + 6 and oldest is fourth + 7, whatever the
  // depth. oldestApply is then 7, and the first line kept reads "max_pid_check 1006 -> 1007".
  const long oldest = newest - ovrel::kOnlineHistoryDepth + 1;
  const long oldestApply = oldest - fourth;
  const std::string note = "ovrel-config: history starts at revision " + std::to_string(oldest) +
                           "; revisions after " + std::to_string(second) + " up to " +
                           std::to_string(oldest - 1) + " are no longer kept\n";

  ToolResult result = tree.Run({"history", "--since", std::to_string(second)});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, note);
  const std::vector<std::string> lines = Untimed(result.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(ovrel::kOnlineHistoryDepth));
  EXPECT_EQ(lines.front(), Rev(oldest) + "max_pid_check " + std::to_string(999 + oldestApply) +
                               " -> " + std::to_string(1000 + oldestApply) + " applied");
  EXPECT_EQ(lines.back(), Rev(newest) + "max_pid_check " + std::to_string(999 + applies) + " -> " +
                              std::to_string(1000 + applies) + " applied");

  result = tree.Run({"history", "--json", "--since", std::to_string(second)});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, note);
  const Json::Value history = ParseJson(result.out);
  EXPECT_EQ(history["compacted"], true);
  EXPECT_EQ(history["oldest_revision"].asInt64(), oldest);
  EXPECT_EQ(history["revisions"].size(), static_cast<Json::ArrayIndex>(ovrel::kOnlineHistoryDepth));

  // Everything the history holds, asked for without a revision: no note.
  result = tree.Run({"history"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // A revision the history still reaches: none either.
  result = tree.Run({"history", "--since", std::to_string(oldest - 1)});
  // The boundary of the note: asking for what follows oldest - 1 starts exactly at the oldest
  // entry kept, so nothing is lost and nothing is said. One revision earlier there would be a gap.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Untimed(result.out).size(), static_cast<size_t>(ovrel::kOnlineHistoryDepth));
}

// watch --since replays the changes it missed, then goes on with the next.
TEST_F(HistoryToolTest, WatchSincePrintsWhatItMissedThenFollows) {
  // Seven is the six value changes of the three applies plus the one made below. Starting after
  // first leaves out the start entry, which changes no value.
  BackgroundProgram watch(tree.Tool(), {"watch", "--since", std::to_string(first), "--count", "7"});
  std::string line;
  ASSERT_TRUE(watch.ReadLine(line));
  // The publisher lives in the test process, hence getpid(). Three applies make generation 3,
  // while the revision is one further on from the same start because the start took one too.
  EXPECT_NE(line.find(" publisher " + std::to_string(getpid()) +
                      " (running), generation 3, revision " + std::to_string(fourth)),
            std::string::npos)
      << line;
  std::vector<std::string> replayed;
  // Stops after six without asking for a seventh line, which would wait for an apply that is made
  // only after this loop. That order also shows that the last line was followed live and not
  // replayed.
  for (int i = 0; i < 6 && watch.ReadLine(line); ++i) replayed.push_back(line);
  const long fifth = publisher->Apply({{"debug", "1"}});
  ASSERT_TRUE(watch.ReadLine(line));
  replayed.push_back(line);
  const ToolResult result = watch.Finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Only value changes: the ignored and the rejected value are no change.
  const std::vector<std::string> expected = {
      Rev(second) + "cpu 10 -> 30",   Rev(second) + "uni_cpu 10 -> 30",
      Rev(third) + "cpu 30 -> 40",    Rev(third) + "uni_cpu 30 -> 40",
      Rev(fourth) + "mem 200 -> 300", Rev(fourth) + "uni_mem 200 -> 250",
      Rev(fifth) + "debug 0 -> 1",
  };
  std::string joined;
  for (const std::string& entry : replayed) joined += entry + "\n";
  EXPECT_EQ(Untimed(joined), expected) << joined;
}

// Applies that land faster than watch looks are each printed: watch takes
// its lines from the history, not from the difference of two tables.
TEST_F(HistoryToolTest, WatchPrintsEveryChangeOfABurst) {
  // Each apply changes one setting to a new value, so the number of applies equals the number of
  // lines and watch ends by itself after the last. For n = 1 the line reads "100 -> 101": no
  // earlier apply named max_pid_check, so 100 is its default.
  constexpr int kApplies = 40;
  BackgroundProgram watch(tree.Tool(), {"watch", "--count", std::to_string(kApplies)});
  std::string line;
  // Without waiting for this line, part of the burst could land before watch takes its starting
  // point. Those changes would not be printed, and watch would wait for its count without end.
  ASSERT_TRUE(watch.ReadLine(line));  // watching from the fourth revision
  for (int n = 1; n <= kApplies; ++n) {
    publisher->Apply({{"max_pid_check", std::to_string(100 + n)}});
  }
  const ToolResult result = watch.Finish();
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = Untimed(result.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kApplies)) << result.out;
  for (int n = 1; n <= kApplies; ++n) {
    EXPECT_EQ(lines[static_cast<size_t>(n - 1)], Rev(fourth + n) + "max_pid_check " +
                                                     std::to_string(99 + n) + " -> " +
                                                     std::to_string(100 + n));
  }
}

// --- The Prometheus export and single settings ----------------------------

std::int64_t NowNs() {
  // Reads the wall clock, so the result can be compared with the times in the view. The seconds
  // are widened to 64 bits before the multiplication, which would overflow a 32-bit type.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A time window in ns, for a time the view gives in seconds.
struct Window {
  // The exact time of an apply is not known to the test, only readings of the clock before and
  // after it. A value between the two is accepted.
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// What an export of the view must hold, beside every setting's default.
struct ExpectedExport {
  std::map<std::string, long> values;     // the settings that differ from their default
  // A setting absent from this map must have no sample of its last change at all, rather than one
  // with the value 0.
  std::map<std::string, Window> changed;  // the settings with a last change
  long revision = 0;
  long generation = 0;
  long applies = 0;
  // Counts values, not tables: one apply with two bad values adds two. A value ignored because it
  // repeats the default is not among them.
  long rejections = 0;
  bool lastApply = false;
  Window lastApplyWindow;
  bool up = true;
};

// The tree label of every sample: the name of the tree's directory of the
// run directory, as the view's path has it.
std::string TreeLabel() { return fs::path(ovrel::detail::TreeRunDir()).filename(); }

class ExportToolTest : public LiveToolTest {
 protected:
  // Turns the short description into the full list of families and samples the export has to hold.
  // Settings not mentioned are expected at the default from Table(), so a test names only what
  // differs.
  static PrometheusExpectation Expectation(const ExpectedExport& view) {
    using Labels = PrometheusExpectation::Labels;
    const Labels tree = {{"tree", TreeLabel()}};
    // Seconds as the parser reads them: a double has about 0.2 us there.
    const auto seconds = [](std::int64_t ns) { return static_cast<double>(ns) / 1e9; };
    PrometheusExpectation expected;
    expected.Family("ovrel_setting", "gauge");
    expected.Family("ovrel_setting_default", "gauge");
    // The family is expected even when no setting has a sample in it, as in the view of a
    // publisher that has applied nothing.
    expected.Family("ovrel_setting_last_change_timestamp_seconds", "gauge");
    for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
      const std::string key = Table()[i].m_szKey;
      const Labels labels = {{"tree", TreeLabel()}, {"key", key}};
      const auto value = view.values.find(key);
      const long def = Table()[i].m_nDefault;
      expected.Sample("ovrel_setting", labels,
                      static_cast<double>(value == view.values.end() ? def : value->second));
      expected.Sample("ovrel_setting_default", labels, static_cast<double>(def));
      const auto changed = view.changed.find(key);
      // The window is widened by one microsecond on both sides, several times the rounding of a
      // double at this size, so a time right at an edge does not fail by rounding.
      if (changed != view.changed.end()) {
        expected.SampleIn("ovrel_setting_last_change_timestamp_seconds", labels,
                          seconds(changed->second.from) - 1e-6, seconds(changed->second.to) + 1e-6);
      }
    }
    expected.Family("ovrel_revision", "gauge");
    expected.Sample("ovrel_revision", tree, static_cast<double>(view.revision));
    expected.Family("ovrel_generation", "gauge");
    expected.Sample("ovrel_generation", tree, static_cast<double>(view.generation));
    expected.Family("ovrel_applies_total", "counter");
    expected.Sample("ovrel_applies_total", tree, static_cast<double>(view.applies));
    expected.Family("ovrel_rejected_values_total", "counter");
    expected.Sample("ovrel_rejected_values_total", tree, static_cast<double>(view.rejections));
    expected.Family("ovrel_last_apply_timestamp_seconds", "gauge");
    if (view.lastApply) {
      expected.SampleIn("ovrel_last_apply_timestamp_seconds", tree,
                        seconds(view.lastApplyWindow.from) - 1e-6,
                        seconds(view.lastApplyWindow.to) + 1e-6);
    }
    expected.Family("ovrel_publisher_up", "gauge");
    expected.Sample("ovrel_publisher_up", tree, view.up ? 1 : 0);
    expected.Family("ovrel_safe_mode_run", "gauge");
    // The tests of this class do not enable safe mode, so the value is 0 in each of their views.
    expected.Sample("ovrel_safe_mode_run", tree, 0);
    return expected;
  }

  // Exports the view to a file of its own directory and checks it with the
  // parser; show --live --prometheus prints the same.
  void ExportAndCheck(const char* label, const ExpectedExport& view) {
    // The label also names the output directory, so each call has a directory of its own and the
    // listing below can be compared with a single name. The label "dead publisher" makes this a
    // path with a blank in it.
    SCOPED_TRACE(label);
    const std::string dir = tree.Root() + "/textfile-" + label;
    MakeDirs(dir);
    const std::string path = dir + "/ovrel.prom";
    const ToolResult result = tree.Run({"export", "--prometheus", path});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file must be readable by users other than the one who exports, so the exact mode is
    // compared, not just the file's existence.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"ovrel.prom"}) << "a temporary was left";
    const PrometheusCheckResult check = CheckPrometheusFile(path, Expectation(view));
    EXPECT_EQ(check.status, 0) << check.output << ReadFile(path);
    std::printf("%s: %s", label, check.output.c_str());
    const ToolResult shown = tree.Run({"show", "--live", "--prometheus"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The two outputs come from separate runs and must agree byte for byte. Nothing that depends
    // on the moment of the export, such as its own time, can therefore be part of the text.
    EXPECT_EQ(shown.out, ReadFile(path));
  }

  // Waits until the file at path holds every one of lines, at most 20 s.
  static bool WaitForLines(const std::string& path, const std::vector<std::string>& lines) {
    // 2000 tries with a pause of 10 ms make the 20 s. The file is opened anew on each try, so a
    // new file put in its place is seen.
    for (int tries = 0; tries < 2000; ++tries) {
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      // A file that is absent or still empty counts as not ready, even for an empty list of lines.
      // The lines must all be found in one reading, so they describe the same state of the view.
      bool all = !text.empty();
      for (const std::string& line : lines)
        all = all && text.find("\n" + line + "\n") != std::string::npos;
      if (all) return true;
      const timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    return false;
  }

  // For the key cpu and the value 31 this gives name{tree="...",key="cpu"} 31. An empty key leaves
  // the key label out, which is the form of the metrics that exist once per tree.
  static std::string Sample(const std::string& name, const std::string& key, long value) {
    return name + "{tree=\"" + TreeLabel() + "\"" + (key.empty() ? "" : ",key=\"" + key + "\"") +
           "} " + std::to_string(value);
  }
};

// The default view, one after applies (a rejected value among them), and
// the view its publisher left behind.
TEST_F(ExportToolTest, TheExportHoldsEveryMetricOfTheDefaultAChangedAndADeadPublishersView) {
  // A missing parser fails the test instead of skipping it, so a run without this check does not
  // pass unnoticed.
  if (!HavePrometheusParser()) {
    FAIL() << "python3-prometheus-client is missing (scripts/setup installs it)";
  }
  auto publisher = std::make_unique<TestPublisher>();
  ExpectedExport view;
  view.revision = TestPublisher::Revision();
  ExportAndCheck("default", view);

  // The clock is read before each apply and once after the last. cpu thus changed between
  // first.from and second.from, and mem between second.from and end; the to fields of these two
  // windows are not used.
  const Window first{NowNs(), 0};
  publisher->Apply(
      {{"cpu", "30"}, {"max_fd", "1024"}, {"hash_mode", "sha256"}, {"heavy_mode", "5"}});
  const Window second{NowNs(), 0};
  publisher->Apply({{"mem", "300"}, {"uni_mem", "250"}});
  const std::int64_t end = NowNs();
  view.values = {{"cpu", 30}, {"uni_cpu", 30}, {"mem", 300}, {"uni_mem", 250}};
  view.changed = {{"cpu", {first.from, second.from}},
                  {"uni_cpu", {first.from, second.from}},
                  {"mem", {second.from, end}},
                  {"uni_mem", {second.from, end}}};
  // Two applies take two revisions after the start. Four settings changed because uni_cpu follows
  // cpu; max_fd repeats its default, and heavy_mode accepts only 0 and 1, so 5 is rejected
  // together with sha256.
  view.revision += 2;
  view.generation = 2;
  view.applies = 2;
  view.rejections = 2;  // hash_mode and heavy_mode
  view.lastApply = true;
  view.lastApplyWindow = {second.from, end};
  ExportAndCheck("changed", view);

  // The end of the publisher leaves the view in place. Only the up metric is set to another value
  // here, so everything else has to be exported exactly as before.
  publisher.reset();
  view.up = false;
  ExportAndCheck("dead publisher", view);
}

// export --every keeps the file current: a change, the publisher's end and
// a successor each reach it, and SIGTERM ends it with exit status 0.
TEST_F(ExportToolTest, ExportEveryFollowsChangesThePublishersEndAndItsSuccessor) {
  // Each step waits until the file shows the previous one before it goes on. Without that, the
  // publisher could end and be replaced between two exports, and the exporter would miss the gap
  // that its messages are checked for.
  auto publisher = std::make_unique<TestPublisher>();
  const long start = TestPublisher::Revision();
  const std::string dir = tree.Root() + "/textfile";
  MakeDirs(dir);
  const std::string path = dir + "/ovrel.prom";
  BackgroundProgram exporter(tree.Tool(), {"export", "--prometheus", path, "--every", "20"});
  ASSERT_TRUE(WaitForLines(
      path, {Sample("ovrel_revision", "", start), Sample("ovrel_publisher_up", "", 1)}))
      << ReadFile(path);
  const long changed = publisher->Apply({{"cpu", "31"}});
  ASSERT_TRUE(WaitForLines(
      path, {Sample("ovrel_setting", "cpu", 31), Sample("ovrel_revision", "", changed)}))
      << ReadFile(path);
  publisher.reset();
  ASSERT_TRUE(
      WaitForLines(path, {Sample("ovrel_publisher_up", "", 0), Sample("ovrel_setting", "cpu", 31)}))
      << ReadFile(path);
  publisher = std::make_unique<TestPublisher>();
  const long successor = TestPublisher::Revision();
  // A successor continues the numbering of the view it finds instead of starting over, so a reader
  // can compare revisions across publishers.
  EXPECT_GT(successor, changed);
  ASSERT_TRUE(WaitForLines(
      path, {Sample("ovrel_publisher_up", "", 1), Sample("ovrel_revision", "", successor)}))
      << ReadFile(path);
  exporter.Signal(SIGTERM);
  const ToolResult result = exporter.Finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  const std::string pid = std::to_string(getpid());
  // Both publishers live in the test process, so both messages name the same pid. Each change of
  // state is reported once, however many exports fall in between, and the publisher found at the
  // start is not announced.
  EXPECT_EQ(result.err, "ovrel-config: export: publisher " + pid +
                            " is gone; exporting it as down until another one publishes\n"
                            "ovrel-config: export: publisher " +
                            pid + " runs; exporting its settings\n");
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"ovrel.prom"}) << "a temporary was left";
}

TEST_F(HistoryToolTest, ShowLiveWithKeysPrintsOnlyTheirLinesOfTheTable) {
  const ToolResult whole = tree.Run({"show", "--live"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The two blanks before the key and the one after it keep cpu from matching the line of uni_cpu.
  // With the line feed before the line at 10 and the one ending it at 30, substr(11, 20) takes
  // positions 11 to 30, including the closing line feed.
  const auto lineOf = [&](const std::string& key) {
    const size_t at = whole.out.find("\n  " + key + " ");
    EXPECT_NE(at, std::string::npos) << key;
    return whole.out.substr(at + 1, whole.out.find('\n', at + 1) - at);
  };
  ToolResult result = tree.Run({"show", "--live", "mem", "cpu", "hash_mode"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, lineOf("mem") + lineOf("cpu") + lineOf("hash_mode"));

  result = tree.Run({"show", "--live", "--json", "cpu"});
  EXPECT_EQ(result.status, 0) << result.err;
  const Json::Value live = ParseJson(result.out);
  EXPECT_EQ(live["online"].getMemberNames(), std::vector<std::string>{"cpu"});
  EXPECT_EQ(live["online"]["cpu"]["value"].asInt64(), 40);
  EXPECT_EQ(live["revision"].asInt64(), fourth);

  result = tree.Run({"show", "--live", "--prometheus", "cpu"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\novrel_setting{tree=\"" + TreeLabel() + "\",key=\"cpu\"} 40\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("key=\"mem\""), std::string::npos) << result.out;

  // One unknown key refuses the whole command as a usage error: not even the line of the valid cpu
  // is printed.
  result = tree.Run({"show", "--live", "cpu", "no_such_key"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "ovrel-config: show: 'no_such_key' is no online setting (see 'ovrel-config show "
            "--help')\n");
}

// Usage errors need no view, nor root.
TEST(LiveToolUsageTest, ShowRefusesLiveAndSavedTogether) {
  // A plain TEST without the fixture, so it runs also where the live tests are skipped. Status 2
  // stands for wrong usage in these checks, as against 1 for a view that is absent or refused.
  const ToolTree tree;
  const ToolResult result = tree.Run({"show", "--live", "--saved"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
}

TEST(LiveToolUsageTest, WatchCountMustBeAPositiveNumber) {
  const ToolTree tree;
  // Zero and below, a word, and a number beyond 32 bits are refused alike. The missing value after
  // the loop is the remaining case.
  for (const char* count : {"0", "-1", "x", "12345678901"}) {
    SCOPED_TRACE(count);
    const ToolResult result = tree.Run({"watch", "--count", count});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("--count"), std::string::npos) << result.err;
  }
  EXPECT_EQ(tree.Run({"watch", "--count"}).status, 2);
}

TEST(LiveToolUsageTest, HistoryAndWatchSinceTakeARevisionAndHistoryAKey) {
  const ToolTree tree;
  struct Case {
    std::vector<std::string> args;
    const char* named;  // what the error line must name
  };
  // Signs, blanks, fractions, hexadecimal and the empty text are no revisions; 9223372036854775808
  // is one more than a signed 64-bit number holds. Keys are case-sensitive, and history takes just
  // one. The escape byte must come back as the four characters \x1b, so the message does not send
  // a control character to the terminal.
  const Case cases[] = {
      {{"history", "--since", "-1"}, "'-1'"},
      {{"history", "--since", "x"}, "'x'"},
      {{"history", "--since", "1.5"}, "'1.5'"},
      {{"history", "--since", " 1"}, "' 1'"},
      {{"history", "--since", "+1"}, "'+1'"},
      {{"history", "--since", ""}, "''"},
      {{"history", "--since", "9223372036854775808"}, "'9223372036854775808'"},
      {{"history", "--since"}, "--since"},
      {{"watch", "--since", "-5"}, "'-5'"},
      {{"watch", "--since", "0x10"}, "'0x10'"},
      {{"history", "no_such_key"}, "'no_such_key'"},
      {{"history", "CPU"}, "'CPU'"},
      {{"history", "bad\x1bkey"}, "'bad\\x1bkey'"},
      {{"history", "cpu", "mem"}, "'mem'"},
      {{"history", "--count", "1"}, "--count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolResult result = tree.Run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("ovrel-config: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
  }
  // The largest revision is a revision: no usage error (whether or not an
  // earlier test of this process left a view).
  EXPECT_NE(tree.Run({"history", "--since", "9223372036854775807"}).status, 2);
}

// --- Safe mode --------------------------------------------------------------

// An agent that starts on its start values because its kept table is
// quarantined: show --live says so, safe-mode shows the state, and only
// root clears the quarantine.
TEST_F(LiveToolTest, SafeModeShowsTheQuarantineAndOnlyRootLiftsIt) {
  // The test plays two starts of an agent: one that takes a table and seems to die on it, and a
  // second that finds the trace and refuses the table. The tool is then asked about the second,
  // which keeps running in this process.
  const std::string safeFile = ovrel::detail::SafeModeFile(tree.VersionDir());
  ToolResult result = tree.Run({"safe-mode"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ovrel-config: safe mode was never enabled in this tree (" + safeFile + ")\n");
  ScopedLogLevel quiet{1};
  // The records of this test keep their files in the tool's tree.
  const ScopedApplicationDir appDir(tree.VersionDir());
  std::string why;
  long keptRevision = 0;
  {
    // The inner block ends the first record before its state file is read and altered, so the two
    // do not write it at the same time. The revision is taken inside, while the record exists; the
    // quarantine is later compared with it.
    COnlineClientConf conf;
    ASSERT_TRUE(conf.StartPublishing(&why) && conf.StartKeeping(&why)) << why;
    // With a limit of 1 a single unclean end is enough for the quarantine, so one staged death
    // suffices.
    ASSERT_TRUE(conf.EnableSafeMode(1, &why)) << why;
    conf.SetOnlineClientConf({{"max_fd", "666"}});
    keptRevision = conf.GetRevision();
  }
  // The start on that table died: the beacon stayed "running".
  ovrel::detail::CSafeModeState state;
  ASSERT_EQ(ovrel::detail::ReadSafeModeFile(safeFile, &state, &why),
            ovrel::detail::EKeptSettingsState::kValid)
      << why;
  // The record ended in an orderly way, so its death is staged: the state is read, marked as still
  // running and written back through the library's own functions, which keeps the file valid for
  // the next start.
  state.m_bRunning = true;
  ASSERT_TRUE(ovrel::detail::WriteSafeModeFile(safeFile, state, &why)) << why;
  // The second start, in the same order as the first. The restore comes last, since it needs the
  // kept table and the state; kDefaults tells that the table was held back.
  COnlineClientConf conf;
  ASSERT_TRUE(conf.StartPublishing(&why) && conf.StartKeeping(&why)) << why;
  ASSERT_TRUE(conf.EnableSafeMode(1, &why)) << why;
  ASSERT_EQ(conf.RestoreKeptSettingsSafely(&why), ovrel::EOnlineRestoreResult::kDefaults) << why;

  for (const UserCase& user : Users()) {
    SCOPED_TRACE(user.label);
    result = RunTool(user.user, {"show", "--live"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\nsafe mode: +running on the defaults")))
        << result.out;
    EXPECT_EQ(LiveJson(user.user)["safe_mode_run"], "defaults");
  }
  result = tree.Run({"safe-mode"});
  EXPECT_EQ(result.status, 0) << result.err;
  for (const std::string& pattern :
       {std::string("\nbeacon: +running \\(pid [0-9]+, boot [0-9a-f-]+\\)"),
        "\nquarantined: +revision " + std::to_string(keptRevision) +
            ", checksum [0-9a-f]{64}, after 1 unclean exits\n",
        std::string("\nknown good: +\\(none")}) {
    EXPECT_TRUE(std::regex_search(result.out, std::regex(pattern))) << pattern << result.out;
  }
  result = tree.Run({"safe-mode", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  Json::Value json = ParseJson(result.out);
  EXPECT_EQ(json["beacon"], "running");
  EXPECT_EQ(json["quarantine"]["revision"].asInt64(), keptRevision);
  EXPECT_EQ(json["quarantine"]["streak"].asInt64(), 1);
  EXPECT_TRUE(json["known_good"].isNull());
  EXPECT_EQ(json["streak_limit"].asInt64(), 1);

  // The quarantined table pushed again is refused; clear is root's only.
  conf.SetOnlineClientConf({{"max_fd", "666"}});
  // The record still runs on the defaults and knows the quarantined content, so the same table
  // arriving again must leave max_fd at another value.
  EXPECT_NE(conf.m_maxFd.Get(), 666);
  // Kept to show that a refused clear does not alter a single byte of the state, beyond what the
  // exit status says.
  const std::string before = ReadFile(safeFile);
  if (Nobody().other) {
    result = RunTool(Nobody(), {"safe-mode", "clear"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ovrel-config: safe-mode clear: only root may lift a quarantine\n");
    EXPECT_EQ(ReadFile(safeFile), before);
  }
  result = tree.Run({"safe-mode", "clear"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "lifted the quarantine of revision " + std::to_string(keptRevision) + "\n");
  json = ParseJson(tree.Run({"safe-mode", "--json"}).out);
  EXPECT_TRUE(json["quarantine"].isNull());
  // Lifting the quarantine also resets the count of unclean ends. With a limit of 1, a count left
  // at 1 would already have reached it.
  EXPECT_EQ(json["streak"].asInt64(), 0);
  EXPECT_EQ(tree.Run({"safe-mode", "clear"}).out, "no table is quarantined\n");
  EXPECT_EQ(tree.Run({"safe-mode", "sideways"}).status, 2);
}

}  // namespace
}  // namespace ovrel::test

// Before any thread starts: a private mount namespace, a tmpfs on /run, and
// the temporary directories on it, where the unprivileged user reaches them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Root is asked for first, so without it no mount is tried. The size is in KiB, so 1024 * 1024
  // is 1 GiB. When this fails the flag stays false: the live tests skip themselves, and the usage
  // tests still run.
  if (geteuid() == 0 && ovrel::test::MountPrivateTmpfsOn("/run", 1024 * 1024)) {
    // The mode given to mkdir is reduced by the umask, for instance to 01755 with 022, and the
    // unprivileged user could then not write there. chmod sets the full mode afterwards. The flag
    // becomes true only when all three steps succeed.
    ovrel::test::g_privateRun = mkdir("/run/tmp", 01777) == 0 && chmod("/run/tmp", 01777) == 0 &&
                                setenv("TMPDIR", "/run/tmp", 1) == 0;
  }
  return RUN_ALL_TESTS();
}
