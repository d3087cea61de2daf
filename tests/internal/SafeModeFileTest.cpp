// SPDX-License-Identifier: Apache-2.0
// The safe-mode file "conf/online_settings.safe": a state formats and
// parses back exactly, every malformed, truncated or changed text is
// refused with a short reason (never a state), and the read follows the
// agent-file rule (no link, no file of another user).

#include "SafeModeFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

using ovrel::detail::CSafeModeState;
using ovrel::detail::EKeptSettingsState;
using ovrel::detail::FormatSafeMode;
using ovrel::detail::ParseSafeMode;
using ovrel::detail::ReadSafeModeFile;
using ovrel::detail::WriteSafeModeFile;

// Checks the safe-mode state's text form in both directions, and then its storage on disk.
// FullState supplies a populated state that the tests format, edit and parse again. Refusals are
// provoked by editing a good text with Replaced; Resealed then renews the checksum, so that the
// edited line itself has to be refused. The file test writes through WriteSafeModeFile and reads
// back, then swaps what stands at the path while the contents stay the same.
CSafeModeState FullState() {
  CSafeModeState state;
  state.m_nLimit = 3;
  state.m_bRebootCounts = false;
  state.m_bRunning = true;
  state.m_bootId = "0f8e3c1a-7d2b-4e5f-9a6c-1b2d3e4f5a6b";
  // The largest pid the parser takes: the malformed texts include 4194305, one more, so the round
  // trip tests the bound from its allowed side.
  state.m_nPid = 4194304;
  state.m_nCandidateRevision = 9;
  // 64 hex digits, the length of a SHA-256. The quarantine's checksum uses another letter, so a
  // search for 64 times 'a' can only hit the candidate's.
  state.m_candidateChecksum = std::string(64, 'a');
  state.m_nStreak = 2;
  state.m_nCleanExitUnixNs = 1700000000123456789;
  state.m_nQuarantineRevision = 8;
  state.m_quarantineChecksum = std::string(64, 'b');
  state.m_nQuarantineStreak = 3;
  state.m_nKnownGoodRevision = 5;
  state.m_nKnownGoodUnixNs = 1600000000000000000;
  // Formatted as the lines cpu=30 and max_fd=100. The malformed cases search for these exact
  // spellings, so a change here has to be made there too.
  state.m_knownGood = {{"cpu", "30"}, {"max_fd", "100"}};
  return state;
}

// text with its checksum line made again, so that only the body's rule
// can refuse it.
std::string Resealed(const std::string& text) {
  // The checksum line is the last one, hence rfind: everything before it is the body, and the new
  // checksum is made over the edited body.
  const std::string body = text.substr(0, text.rfind("sha256 "));
  return ovrel::detail::SealWithChecksum(body);
}

// Works on its own copy of text and changes the first occurrence only. When from does not occur,
// the result is an empty string, not the unchanged text.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
}

TEST(SafeModeFile, AStateFormatsAndParsesBackExactly) {
  // The two ends of the range: a state with its fields filled in, and a default one with no boot,
  // candidate or table.
  for (CSafeModeState state : {FullState(), CSafeModeState{}}) {
    const std::string text = FormatSafeMode(state);
    ASSERT_FALSE(text.empty());
    CSafeModeState parsed;
    std::string why;
    ASSERT_EQ(ParseSafeMode(text, &parsed, &why), EKeptSettingsState::kValid) << why;
    // Compares all that the format writes in one go. A field that formatting dropped would give
    // the same text twice, so the next two checks compare fields directly.
    EXPECT_EQ(FormatSafeMode(parsed), text);
    EXPECT_EQ(parsed.m_knownGood, state.m_knownGood);
    EXPECT_EQ(parsed.m_quarantineChecksum, state.m_quarantineChecksum);
  }
  // A fresh state says: no boot, no checksum, no known-good table.
  const std::string fresh = FormatSafeMode(CSafeModeState{});
  // The newlines on both sides pin the whole line, not just a part of a longer one.
  EXPECT_NE(fresh.find("\nboot -\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("\nknown-good none\nsha256 "), std::string::npos) << fresh;
}

TEST(SafeModeFile, StatesThatNoWriteMakesAreNotFormatted) {
  // Applies one change to a new FullState each time, so an empty result can only come from that
  // change. An empty string is how FormatSafeMode refuses a state.
  const auto with = [](auto change) {
    CSafeModeState state = FullState();
    change(state);
    return FormatSafeMode(state);
  };
  EXPECT_EQ(with([](CSafeModeState& s) { s.m_nLimit = 0; }), "");
  EXPECT_EQ(with([](CSafeModeState& s) { s.m_nStreak = -1; }), "");
  EXPECT_EQ(with([](CSafeModeState& s) { s.m_candidateChecksum = "abc"; }), "");
  EXPECT_EQ(with([](CSafeModeState& s) { s.m_bootId = "a b"; }), "");
  // FullState's table has a "cpu" already, so this makes a duplicate key.
  EXPECT_EQ(with([](CSafeModeState& s) { s.m_knownGood.push_back({"cpu", "1"}); }), "");
  // A newline inside a value would spill into a further line of the text, which is made of lines.
  EXPECT_EQ(with([](CSafeModeState& s) { s.m_knownGood.push_back({"x", "\n"}); }), "");
}

TEST(SafeModeFile, EveryMalformedOrChangedTextIsRefusedWithAReason) {
  const std::string good = FormatSafeMode(FullState());
  struct Case {
    const char* label;
    std::string text;
    EKeptSettingsState expected;
  };
  // The changed byte keeps its old checksum: "streak 3" is well formed, so only the checksum can
  // refuse it. The rows after it are resealed and get past that check, so the expected result is
  // kMalformed. The truncated row lacks a single character and still counts as malformed, not as a
  // bad checksum.
  const Case cases[] = {
      {"empty", "", EKeptSettingsState::kMalformed},
      {"truncated", good.substr(0, good.size() - 1), EKeptSettingsState::kMalformed},
      {"cut before the checksum", good.substr(0, good.find("sha256 ")),
       EKeptSettingsState::kMalformed},
      {"a changed byte", Replaced(good, "streak 2", "streak 3"), EKeptSettingsState::kBadChecksum},
      {"a kept table", Resealed(Replaced(good, "ovrel-safe-mode 1", "ovrel-online-settings 2")),
       EKeptSettingsState::kMalformed},
      {"another version", Resealed(Replaced(good, "ovrel-safe-mode 1", "ovrel-safe-mode 2")),
       EKeptSettingsState::kMalformed},
      {"limit 0", Resealed(Replaced(good, "limit 3", "limit 0")), EKeptSettingsState::kMalformed},
      {"limit with a sign", Resealed(Replaced(good, "limit 3", "limit +3")),
       EKeptSettingsState::kMalformed},
      {"beacon unknown", Resealed(Replaced(good, "beacon running", "beacon maybe")),
       EKeptSettingsState::kMalformed},
      {"a negative streak", Resealed(Replaced(good, "streak 2", "streak -2")),
       EKeptSettingsState::kMalformed},
      {"a short checksum", Resealed(Replaced(good, std::string(64, 'a'), "aaaa")),
       EKeptSettingsState::kMalformed},
      {"a doubled space", Resealed(Replaced(good, "pid 4194304", "pid  4194304")),
       EKeptSettingsState::kMalformed},
      {"a pid beyond Linux's", Resealed(Replaced(good, "pid 4194304", "pid 4194305")),
       EKeptSettingsState::kMalformed},
      {"a key twice", Resealed(Replaced(good, "max_fd=100", "cpu=100")),
       EKeptSettingsState::kMalformed},
      {"a table after none",
       Resealed(Replaced(good, "known-good 5 1600000000000000000\n", "known-good none\n")),
       EKeptSettingsState::kMalformed},
      {"a known-good line without a table",
       Resealed(Replaced(Replaced(good, "cpu=30\n", ""), "max_fd=100\n", "")),
       EKeptSettingsState::kMalformed},
      {"a line missing", Resealed(Replaced(good, "clean-exit 1700000000123456789\n", "")),
       EKeptSettingsState::kMalformed},
  };
  for (const Case& c : cases) {
    CSafeModeState out;
    // A value that none of the texts holds (they say 3 or 0), so a parser that filled in the state
    // before refusing would show.
    out.m_nLimit = 77;
    std::string why;
    EXPECT_EQ(ParseSafeMode(c.text, &out, &why), c.expected) << c.label;
    EXPECT_FALSE(why.empty()) << c.label;
    // The good text alone is longer than this, with three checksums of 64 digits, so a reason that
    // quoted the whole text would fail.
    EXPECT_LT(why.size(), 200u) << c.label << ": " << why;
    EXPECT_EQ(out.m_nLimit, 77) << c.label << ": a refused text leaves the state untouched";
  }
}

TEST(SafeModeFile, TheReadFollowsTheAgentFileRule) {
  ScratchTree tree;
  const std::string path = tree.ConfDir() + "/online_settings.safe";
  CSafeModeState state;
  std::string why;
  EXPECT_EQ(ReadSafeModeFile(path, &state, &why), EKeptSettingsState::kMissing);
  ASSERT_TRUE(WriteSafeModeFile(path, FullState(), &why)) << why;
  ASSERT_EQ(ReadSafeModeFile(path, &state, &why), EKeptSettingsState::kValid) << why;
  EXPECT_EQ(FormatSafeMode(state), FormatSafeMode(FullState()));
  // A symbolic link is never read, whatever it names.
  const std::string real = tree.ConfDir() + "/elsewhere.safe";
  // The link will lead to the very file that was just read as valid, so only the link itself can
  // be the cause of the refusal.
  ASSERT_EQ(rename(path.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
  EXPECT_NE(ReadSafeModeFile(path, &state, &why), EKeptSettingsState::kValid);
  // A file of another user (foreign) is refused.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Puts the same file back under its name, which leaves the owner as the only difference in the
  // next check.
  ASSERT_EQ(rename(real.c_str(), path.c_str()), 0);
  // Giving a file to another user needs root; for other users this part is skipped.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ReadSafeModeFile(path, &state, &why), EKeptSettingsState::kRefused);
    EXPECT_FALSE(why.empty());
  }
}

TEST(SafeModeFile, LiftingAQuarantineKeepsTheBeaconAndTheKnownGoodTable) {
  CSafeModeState state = FullState();
  ovrel::detail::LiftQuarantine(&state);
  EXPECT_FALSE(state.HasQuarantine());
  EXPECT_EQ(state.m_nStreak, 0);
  EXPECT_EQ(state.m_nQuarantineStreak, 0);
  EXPECT_TRUE(state.m_bRunning);
  EXPECT_EQ(state.m_knownGood, FullState().m_knownGood);
}

}  // namespace
}  // namespace ovrel::test
