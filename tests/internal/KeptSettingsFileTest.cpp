// SPDX-License-Identifier: Apache-2.0
// The kept table "conf/online_settings.last": its exact format, the strict
// parse (every malformed or truncated text refused with a short reason, a
// changed byte caught by the checksum), and the read under the agent-file
// rule.

#include "KeptSettingsFile.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"

namespace ovrel::test {
namespace {

using ovrel::detail::CKeptSettings;
using ovrel::detail::EKeptSettingsState;
using ovrel::detail::FormatKeptSettings;
using ovrel::detail::ParseKeptSettings;
using ovrel::detail::ReadKeptSettingsFile;
using ovrel::detail::WriteKeptSettingsFile;

// A reason quotes a few dozen bytes of the file at most.
constexpr size_t kMaxReason = 200;
// Marks fields that a call must leave alone. As a revision it cannot come from a parsed file,
// because a negative revision is refused.
constexpr long kSentinelGeneration = -12345;

// Turns a state into text so that a failed check prints a word instead of a number. Callers make
// one side a std::string; two const char pointers would be compared by address.
const char* StateName(EKeptSettingsState state) {
  switch (state) {
    case EKeptSettingsState::kValid:
      return "valid";
    case EKeptSettingsState::kBadChecksum:
      return "bad checksum";
    case EKeptSettingsState::kMalformed:
      return "malformed";
    case EKeptSettingsState::kMissing:
      return "missing";
    case EKeptSettingsState::kRefused:
      return "refused";
  }
  return "?";
}

// Tied to the two sample texts below: changing a value here means changing their lines and both
// digests. The entries are not in alphabetical order, so a formatter that sorted them would fail.
CKeptSettings Sample() {
  CKeptSettings kept;
  kept.m_nRevision = 12;
  kept.m_nGeneration = 7;
  kept.m_nTimeUnixNs = 1700000000123456789;
  kept.m_entries = {{"cpu", "30"}, {"mem", "512"}, {"heavy_mode", "1"}};
  return kept;
}

// Sample() as the format lays it out; the digests were computed once with
// another SHA-256 implementation.
const char kSampleText[] =
    "ovrel-online-settings 2\n"
    "revision 12\n"
    "generation 7\n"
    "time 1700000000123456789\n"
    "cpu=30\n"
    "mem=512\n"
    "heavy_mode=1\n"
    "sha256 15a628a1b026ccce8a9f591ce5734733db799bd4bc420e49c2a2a7d5c0887f33\n";

// Sample() as version 1 (3.0) wrote it: no revision line.
const char kVersion1SampleText[] =
    "ovrel-online-settings 1\n"
    "generation 7\n"
    "time 1700000000123456789\n"
    "cpu=30\n"
    "mem=512\n"
    "heavy_mode=1\n"
    "sha256 d8afa8ecaa894a3a81a1d4662009c4be0f85297de736f90c137136f12d2728c1\n";

// body followed by the checksum line that holds for it.
std::string Sealed(const std::string& body) {
  // The digest covers the body alone, not the line that carries it. Malformed rows are sealed this
  // way so that they must be refused for their own defect and not for a checksum that does not
  // match.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Two lower-case digits per byte, high half first: 0x1f gives "1f". The case matters, as the
  // parser refuses upper-case digits.
  for (unsigned int i = 0; i < size; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0x0f];
  }
  return body + "sha256 " + hex + "\n";
}

// Entries are compared in order, so the same pairs in another order count as a different table.
bool SameTable(const CKeptSettings& a, const CKeptSettings& b) {
  return a.m_nRevision == b.m_nRevision && a.m_nGeneration == b.m_nGeneration &&
         a.m_nTimeUnixNs == b.m_nTimeUnixNs && a.m_entries == b.m_entries;
}

// Passed as the output of calls that are expected to fail; comparing it with a fresh Untouched()
// afterwards shows whether the call wrote to it.
CKeptSettings Untouched() {
  CKeptSettings kept;
  kept.m_nRevision = kSentinelGeneration;
  kept.m_nGeneration = kSentinelGeneration;
  return kept;
}

TEST(KeptSettingsFormatTest, LaysOutTheTableWithItsChecksumAndParsesBack) {
  EXPECT_EQ(FormatKeptSettings(Sample()), kSampleText);
  CKeptSettings parsed;
  std::string reason = "unchanged";
  EXPECT_EQ(ParseKeptSettings(kSampleText, &parsed, &reason), EKeptSettingsState::kValid);
  EXPECT_TRUE(SameTable(parsed, Sample()));
}

TEST(KeptSettingsFormatTest, AVersion1TableReadsWithRevision0AndIsWrittenAsVersion2) {
  CKeptSettings parsed = Untouched();
  std::string reason;
  ASSERT_EQ(ParseKeptSettings(kVersion1SampleText, &parsed, &reason), EKeptSettingsState::kValid)
      << reason;
  // Revision 0 must be set by the parser itself, since the output started with the sentinel.
  CKeptSettings expected = Sample();
  expected.m_nRevision = 0;
  EXPECT_TRUE(SameTable(parsed, expected));
  const std::string rewritten = FormatKeptSettings(parsed);
  // rfind with position 0 can match only at the start, so this is a prefix test. It shows the new
  // version number and the added revision line.
  EXPECT_EQ(rewritten.rfind("ovrel-online-settings 2\nrevision 0\ngeneration 7\n", 0), 0u)
      << rewritten;

  std::string corrupt = kVersion1SampleText;
  // Offset 4 is the first digit after "cpu=", so the entry becomes cpu=40 while the digest is
  // still that of cpu=30.
  corrupt[corrupt.find("cpu=30") + 4] = '4';
  EXPECT_EQ(ParseKeptSettings(corrupt, &parsed, &reason), EKeptSettingsState::kBadChecksum);
  EXPECT_EQ(parsed.m_nRevision, 0);
}

TEST(KeptSettingsFormatTest, EveryKeepableTableRoundTrips) {
  struct Row {
    const char* label;
    long revision;
    long generation;
    std::int64_t time;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  // The rows sit at the edges of what a table may hold. A value may contain "=", so "b=x=y=z" has
  // to split at the first one. A key named sha256 is allowed too: its line starts with "sha256=",
  // the checksum line with "sha256 " and a blank.
  const std::vector<Row> rows = {
      {"no entries", 0, 0, 0, {}},
      {"the extremes", LONG_MAX, LONG_MIN, INT64_MAX, {{"cpu", "-9223372036854775808"}}},
      {"an empty value and a value with \"=\"", 1, LONG_MAX, -1, {{"a", ""}, {"b", "x=y=z"}}},
      {"spaces and UTF-8 bytes", 9, 3, 4, {{"a key", " v\xc3\xa9 "}, {"sha256", "1"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CKeptSettings kept;
    kept.m_nRevision = row.revision;
    kept.m_nGeneration = row.generation;
    kept.m_nTimeUnixNs = row.time;
    kept.m_entries = row.entries;
    const std::string text = FormatKeptSettings(kept);
    CKeptSettings parsed;
    std::string reason;
    ASSERT_EQ(ParseKeptSettings(text, &parsed, &reason), EKeptSettingsState::kValid) << reason;
    EXPECT_TRUE(SameTable(parsed, kept));
    // Formatting the parsed table must give the same bytes again, so a table has one spelling and
    // its checksum stays stable over rewrites.
    EXPECT_EQ(FormatKeptSettings(parsed), text);
  }
}

// The formatter answers with an empty string for a table its own parser would refuse. A line end
// in a value shows why: "1\ncpu=2" would be read back as two entries.
TEST(KeptSettingsFormatTest, ATableThatCannotParseBackIsNotFormatted) {
  const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> rows = {
      {"an empty key", {"", "1"}},
      {"\"=\" in a key", {"a=b", "1"}},
      {"a line end in a value", {"cpu", "1\ncpu=2"}},
      {"a control byte in a key", {"c\x01pu", "1"}},
      {"DEL in a value", {"cpu", "1\x7f"}},
      {"a key that comes twice", {"cpu", "2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    // The row's entry is added to a table that formats well by itself. The row for a repeated key
    // depends on this, since the first cpu comes from Sample().
    CKeptSettings kept = Sample();
    kept.m_entries.push_back(row.second);
    EXPECT_EQ(FormatKeptSettings(kept), "");
  }
  // The parser accepts no sign on a revision, whereas a generation may be negative, as the
  // LONG_MIN row of the round trip shows.
  CKeptSettings negative = Sample();
  negative.m_nRevision = -1;
  EXPECT_EQ(FormatKeptSettings(negative), "");
}

struct MalformedRow {
  const char* label;
  std::string text;
};

// Rows made with Sealed() carry a checksum that holds, so the parser must object to their
// structure. The others have a defect in the checksum line itself, or in what follows it or is cut
// off, and are built by hand from the valid text or the head.
std::vector<MalformedRow> MalformedRows() {
  // A complete version 2 opening without entries; rows append the faulty part to it. Rows about
  // the opening lines themselves spell them out instead.
  const std::string head = "ovrel-online-settings 2\nrevision 3\ngeneration 7\ntime 5\n";
  const std::string v2 = "ovrel-online-settings 2\n";
  const std::string valid = kSampleText;
  std::string upperHex = valid;
  // Starts 7 bytes in, behind "sha256 ", so the word keeps its case. Subtracting 32 turns an ASCII
  // a into A; the digest still has the right value and differs in spelling alone.
  for (size_t i = valid.rfind("sha256 ") + 7; i < upperHex.size(); ++i) {
    if (upperHex[i] >= 'a' && upperHex[i] <= 'f') upperHex[i] = static_cast<char>(upperHex[i] - 32);
  }
  const std::string checksumLine = valid.substr(valid.rfind("sha256 "));
  // The numbers that overflow are one step outside the range: 9223372036854775808 is one above the
  // largest 64-bit value, -9223372036854775809 one below the smallest. The row with a NUL byte
  // passes the length 8 explicitly, because a string built from the bare literal would end after
  // "c".
  return {
      {"empty", ""},
      {"no line end after the checksum", valid.substr(0, valid.size() - 1)},
      {"only the header", "ovrel-online-settings 1\n"},
      {"no checksum line", head + "cpu=30\n"},
      {"an empty line after the checksum", valid + "\n"},
      {"text after the checksum", valid + "x"},
      {"an entry after the checksum", valid + "cpu=1\n"},
      {"two checksum lines", valid + checksumLine},
      {"a checksum line among the entries", Sealed(head + checksumLine + "cpu=1\n")},
      {"another file's header", Sealed("ovrel-settings 1\ngeneration 7\ntime 5\n")},
      {"another format version",
       Sealed("ovrel-online-settings 3\nrevision 3\ngeneration 7\ntime 5\n")},
      {"version 2 without its revision", Sealed(v2 + "generation 7\ntime 5\n")},
      {"version 1 with a revision",
       Sealed("ovrel-online-settings 1\nrevision 3\ngeneration 7\ntime 5\n")},
      {"a negative revision", Sealed(v2 + "revision -1\ngeneration 7\ntime 5\n")},
      {"revision \"-0\"", Sealed(v2 + "revision -0\ngeneration 7\ntime 5\n")},
      {"revision with a leading zero", Sealed(v2 + "revision 03\ngeneration 7\ntime 5\n")},
      {"revision overflowing long",
       Sealed(v2 + "revision 9223372036854775808\ngeneration 7\ntime 5\n")},
      {"revision after the generation", Sealed(v2 + "generation 7\nrevision 3\ntime 5\n")},
      {"a header with CR LF", Sealed("ovrel-online-settings 1\r\ngeneration 7\ntime 5\n")},
      {"no generation", Sealed("ovrel-online-settings 1\ntime 5\n")},
      {"no time", Sealed("ovrel-online-settings 1\ngeneration 7\n")},
      {"generation not a number", Sealed("ovrel-online-settings 1\ngeneration x\ntime 5\n")},
      {"generation empty", Sealed("ovrel-online-settings 1\ngeneration \ntime 5\n")},
      {"generation with a leading zero",
       Sealed("ovrel-online-settings 1\ngeneration 07\ntime 5\n")},
      {"generation with \"+\"", Sealed("ovrel-online-settings 1\ngeneration +7\ntime 5\n")},
      {"generation \"-0\"", Sealed("ovrel-online-settings 1\ngeneration -0\ntime 5\n")},
      {"generation with a space after it",
       Sealed("ovrel-online-settings 1\ngeneration 7 \ntime 5\n")},
      {"generation in hex", Sealed("ovrel-online-settings 1\ngeneration 0x7\ntime 5\n")},
      {"generation overflowing long",
       Sealed("ovrel-online-settings 1\ngeneration 9223372036854775808\ntime 5\n")},
      {"time overflowing 64 bits",
       Sealed("ovrel-online-settings 1\ngeneration 7\ntime -9223372036854775809\n")},
      {"time and generation swapped", Sealed("ovrel-online-settings 1\ntime 5\ngeneration 7\n")},
      {"upper-case hex in the checksum", upperHex},
      {"a checksum of 63 digits", head + "sha256 " + std::string(63, 'a') + "\n"},
      {"a checksum of 65 digits", head + "sha256 " + std::string(65, 'a') + "\n"},
      {"a checksum without its word", head + std::string(64, 'a') + "\n"},
      {"an entry without \"=\"", Sealed(head + "cpu\n")},
      {"an empty key", Sealed(head + "=30\n")},
      {"a key that comes twice", Sealed(head + "cpu=30\nmem=1\ncpu=31\n")},
      {"an empty line among the entries", Sealed(head + "cpu=30\n\nmem=1\n")},
      {"a CR LF line end", Sealed(head + "cpu=30\r\n")},
      {"a tab in a value", Sealed(head + "cpu=3\t0\n")},
      {"a NUL byte in a key", Sealed(head + std::string("c\0pu=30\n", 8))},
      {"an escape byte in a value", Sealed(head + "cpu=\x1b[2J\n")},
      {"DEL in a key", Sealed(head + "cpu\x7f=30\n")},
  };
}

TEST(KeptSettingsParseTest, MalformedTextIsRefusedWithAShortReason) {
  for (const MalformedRow& row : MalformedRows()) {
    SCOPED_TRACE(row.label);
    CKeptSettings out = Untouched();
    std::string reason;
    EXPECT_EQ(StateName(ParseKeptSettings(row.text, &out, &reason)), std::string("malformed"));
    // Malformed text must not leave a half-filled table behind: the output stays as the caller
    // passed it, even when the defect comes after lines that parsed.
    EXPECT_TRUE(SameTable(out, Untouched()));
    EXPECT_FALSE(reason.empty());
    EXPECT_LE(reason.size(), kMaxReason) << reason;
  }
}

TEST(KeptSettingsParseTest, AReasonNeverQuotesALongLineWhole) {
  const std::string longLine(10000, 'k');
  const std::string head = "ovrel-online-settings 2\nrevision 3\ngeneration 7\ntime 5\n";
  // Puts the 10000-byte line in four places a reason might quote: an entry without "=", the
  // header, the checksum line, and a key that comes twice. A reason that copied it whole would far
  // exceed the limit of 200.
  for (const std::string& text :
       {Sealed(head + longLine + "\n"), Sealed(longLine + "\n"), head + "sha256 " + longLine + "\n",
        Sealed(head + longLine + "=1\n" + longLine + "=2\n")}) {
    std::string reason;
    CKeptSettings out;
    EXPECT_EQ(ParseKeptSettings(text, &out, &reason), EKeptSettingsState::kMalformed);
    EXPECT_LE(reason.size(), kMaxReason) << reason;
  }
}

TEST(KeptSettingsParseTest, EveryTruncationIsRefused) {
  const std::string valid = kSampleText;
  // Runs from the empty text to the one that lacks just the last line end; the full length is left
  // out because that text is valid.
  for (size_t size = 0; size < valid.size(); ++size) {
    CKeptSettings out = Untouched();
    std::string reason;
    const EKeptSettingsState state = ParseKeptSettings(valid.substr(0, size), &out, &reason);
    // Either kind of refusal is accepted, since what matters here is that no prefix passes as a
    // complete table.
    EXPECT_TRUE(state == EKeptSettingsState::kMalformed ||
                state == EKeptSettingsState::kBadChecksum)
        << "the first " << size << " bytes: " << StateName(state);
    EXPECT_FALSE(reason.empty()) << "the first " << size << " bytes";
  }
}

TEST(KeptSettingsParseTest, AChangedValueByteFailsTheChecksumAndStillShowsTheEntries) {
  std::string text = kSampleText;
  // "mem=" takes 4 bytes, so offset 6 is the last digit of 512 and the value becomes 513, which is
  // well-formed and can be caught by the checksum alone.
  text[text.find("mem=512") + 6] = '3';
  CKeptSettings out;
  std::string reason;
  ASSERT_EQ(ParseKeptSettings(text, &out, &reason), EKeptSettingsState::kBadChecksum);
  EXPECT_NE(reason.find("checksum"), std::string::npos) << reason;
  // With a bad checksum the output is filled, unlike with malformed text, so a caller has to look
  // at the state before using the entries.
  CKeptSettings changed = Sample();
  changed.m_entries[1].second = "513";
  EXPECT_TRUE(SameTable(out, changed));
}

TEST(KeptSettingsParseTest, NoChangeOfOneByteStaysValid) {
  const std::string valid = kSampleText;
  for (size_t at = 0; at < valid.size(); ++at) {
    // Each mask flips a single bit, so the byte is sure to differ: 0x01 turns a digit 2 into 3,
    // 0x20 turns c into C, and 0x80 takes an ASCII byte out of the ASCII range.
    for (const char flip : {'\x01', '\x20', '\x80'}) {
      std::string text = valid;
      text[at] = static_cast<char>(text[at] ^ flip);
      CKeptSettings out;
      // The reason is optional: the parser is called with a null pointer here, on texts that it
      // has to refuse.
      EXPECT_NE(ParseKeptSettings(text, &out, nullptr), EKeptSettingsState::kValid)
          << "byte " << at << " changed by " << static_cast<int>(flip);
    }
  }
}

class KeptSettingsFileTest : public ::testing::Test {
 protected:
  // Reads m_path; expects out untouched unless the file parsed.
  EKeptSettingsState Read(std::string* reason) {
    CKeptSettings out = Untouched();
    const EKeptSettingsState state = ReadKeptSettingsFile(m_path, &out, reason);
    // These are the two states in which the table is delivered. In the others m_read keeps what an
    // earlier call left there, so a test should check the state before it looks at m_read.
    if (state == EKeptSettingsState::kValid || state == EKeptSettingsState::kBadChecksum) {
      m_read = out;
    } else {
      EXPECT_TRUE(SameTable(out, Untouched()));
    }
    return state;
  }

  LogCapture m_log;
  TempDir m_dir;
  // Built from m_dir, which therefore has to be declared above it: members are initialized in the
  // order of their declaration.
  const std::string m_path = m_dir.Join("online_settings.last");
  CKeptSettings m_read;
};

TEST_F(KeptSettingsFileTest, AWrittenTableReadsBackWithModeRwRR) {
  ASSERT_TRUE(WriteKeptSettingsFile(m_path, Sample()));
  EXPECT_EQ(ReadFile(m_path), kSampleText);
  struct stat st {};
  ASSERT_EQ(stat(m_path.c_str(), &st), 0);
  // The mask keeps the set-user-ID, set-group-ID and sticky bits in the comparison, so a stray one
  // of those would fail it as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string reason;
  ASSERT_EQ(Read(&reason), EKeptSettingsState::kValid) << reason;
  EXPECT_TRUE(SameTable(m_read, Sample()));

  // The second write meets an existing file and must replace its content. The listing at the end
  // shows that neither write left another file beside it.
  CKeptSettings later = Sample();
  later.m_nGeneration = 8;
  later.m_entries[0].second = "40";
  ASSERT_TRUE(WriteKeptSettingsFile(m_path, later));
  ASSERT_EQ(Read(&reason), EKeptSettingsState::kValid) << reason;
  EXPECT_TRUE(SameTable(m_read, later));
  EXPECT_EQ(ListDir(m_dir.path()), std::vector<std::string>{"online_settings.last"});
}

TEST_F(KeptSettingsFileTest, AWriteThatCannotSucceedLeavesThePathAlone) {
  CKeptSettings unkeepable = Sample();
  // An empty key makes FormatKeptSettings return an empty string. The write has to stop there,
  // before it creates anything, which the empty listing confirms.
  unkeepable.m_entries.emplace_back("", "1");
  EXPECT_FALSE(WriteKeptSettingsFile(m_path, unkeepable));
  EXPECT_TRUE(ListDir(m_dir.path()).empty());
  EXPECT_FALSE(WriteKeptSettingsFile(m_dir.Join("no-such-dir/online_settings.last"), Sample()));
}

TEST_F(KeptSettingsFileTest, AFileOfExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
  CKeptSettings kept = Sample();
  kept.m_entries.emplace_back("pad", "");
  // Measured with the pad entry already present but empty, so its "pad=" and line end are counted.
  // The checksum line has a fixed length, so each p added to the value makes the file exactly one
  // byte longer.
  const size_t shortBy = ovrel::detail::kKeptSettingsReadLimit - FormatKeptSettings(kept).size();
  kept.m_entries.back().second.assign(shortBy, 'p');
  ASSERT_EQ(FormatKeptSettings(kept).size(), ovrel::detail::kKeptSettingsReadLimit);
  ASSERT_TRUE(WriteKeptSettingsFile(m_path, kept));
  std::string reason;
  ASSERT_EQ(Read(&reason), EKeptSettingsState::kValid) << reason;
  EXPECT_TRUE(SameTable(m_read, kept));

  kept.m_entries.back().second += 'p';
  // Writing one byte over the limit still succeeds; the limit is applied when the file is read,
  // and the reason then says that the file is larger.
  ASSERT_TRUE(WriteKeptSettingsFile(m_path, kept));
  EXPECT_EQ(StateName(Read(&reason)), std::string("refused"));
  EXPECT_NE(reason.find("larger"), std::string::npos) << reason;
}

TEST_F(KeptSettingsFileTest, ACorruptFileIsReportedByItsState) {
  std::string corrupt = kSampleText;
  corrupt[corrupt.find("cpu=30") + 4] = '4';
  WriteFile(m_path, corrupt);
  std::string reason;
  EXPECT_EQ(StateName(Read(&reason)), std::string("bad checksum"));
  // The table is available despite the bad checksum and shows the changed value: 40 where the
  // sample has 30.
  EXPECT_EQ(m_read.m_entries.front().second, "40");

  // The first three lines take 24, 12 and 13 bytes, together 49, so a cut at 60 falls inside the
  // time line, after "time 170000". The rest of that line and the checksum are gone, hence
  // malformed and not a bad checksum.
  WriteFile(m_path, std::string(kSampleText).substr(0, 60));
  EXPECT_EQ(StateName(Read(&reason)), std::string("malformed"));
  EXPECT_FALSE(reason.empty());
}

enum class Entry {
  kNone,
  kLinkToValidFile,
  kDanglingLink,
  kOtherOwner,
  kFifo,
  kSocket,
  kDirectory
};

struct EntryRow {
  const char* label;
  Entry entry;
  EKeptSettingsState expected;
  const char* reasonHas;  // what the reason names
};

TEST_F(KeptSettingsFileTest, EntriesTheAgentFileRuleRefusesAreNeverRead) {
  // The utility layer offers no look-up that stops at a symbolic link, FIFO
  // or socket, so those that lead to no file count as no kept table; none
  // is opened either way.
  const std::vector<EntryRow> rows = {
      {"no entry", Entry::kNone, EKeptSettingsState::kMissing, "no kept table"},
      {"a symbolic link to a valid table", Entry::kLinkToValidFile, EKeptSettingsState::kRefused,
       "symbolic link"},
      {"a dangling symbolic link", Entry::kDanglingLink, EKeptSettingsState::kMissing,
       "no kept table"},
      {"a valid table of another user", Entry::kOtherOwner, EKeptSettingsState::kRefused,
       "another user"},
      {"a FIFO", Entry::kFifo, EKeptSettingsState::kMissing, "no kept table"},
      {"a socket", Entry::kSocket, EKeptSettingsState::kMissing, "no kept table"},
      {"a directory", Entry::kDirectory, EKeptSettingsState::kRefused, "regular file"},
  };
  // The link's target is a valid table, so a refusal must come from the link and not from the
  // content behind it.
  const std::string target = m_dir.Join("elsewhere/table");
  for (const EntryRow& row : rows) {
    SCOPED_TRACE(row.label);
    // Giving a file to another user needs root, so this one row is passed over and the rest still
    // run.
    if (row.entry == Entry::kOtherOwner && geteuid() != 0) continue;
    switch (row.entry) {
      case Entry::kNone:
        break;
      case Entry::kLinkToValidFile:
        WriteFile(target, kSampleText);
        ASSERT_EQ(symlink(target.c_str(), m_path.c_str()), 0);
        break;
      case Entry::kDanglingLink:
        // Nothing in the test creates the target, so following the link leads to no file.
        ASSERT_EQ(symlink(m_dir.Join("nothing").c_str(), m_path.c_str()), 0);
        break;
      case Entry::kOtherOwner: {
        WriteFile(m_path, kSampleText);
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(chown(m_path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        break;
      }
      case Entry::kFifo:
        ASSERT_EQ(mkfifo(m_path.c_str(), 0644), 0);
        break;
      case Entry::kSocket:
        MakeSocketFile(m_path);
        break;
      case Entry::kDirectory:
        MakeDirs(m_path);
        break;
    }
    // Runs on another thread because opening a FIFO for reading can block for good when there is
    // no writer. The test thread waits through RequireReady first and calls get() after that.
    std::future<std::pair<EKeptSettingsState, std::string>> read =
        std::async(std::launch::async, [this] {
          std::string reason;
          const EKeptSettingsState state = Read(&reason);
          return std::make_pair(state, reason);
        });
    RequireReady(read, "reading the kept table");
    const auto [state, reason] = read.get();
    EXPECT_EQ(StateName(state), std::string(StateName(row.expected)));
    EXPECT_NE(reason.find(row.reasonHas), std::string::npos) << reason;
    EXPECT_LE(reason.size(), kMaxReason);
    // The path must be free before the next row puts its own entry there. A directory needs rmdir,
    // since unlink does not remove one; for a link, unlink takes away the link and leaves its
    // target.
    if (row.entry == Entry::kDirectory) {
      ASSERT_EQ(rmdir(m_path.c_str()), 0);
    } else if (row.entry != Entry::kNone) {
      ASSERT_EQ(unlink(m_path.c_str()), 0);
    }
  }
  // Comes after the loop, so the rows that need no root have been checked by then and the test is
  // reported as skipped rather than as fully passed.
  if (geteuid() != 0) GTEST_SKIP() << "the other user's table needs root to give a file away";
}

// A valid table of root's in a directory someone else may add a name to
// may have been put back there (an older table whose checksum holds): it
// is refused without a read, with a log line, and nothing is kept there.
TEST_F(KeptSettingsFileTest, ATableInADirectoryOthersMayWriteIsRefusedAndNotKept) {
  // The owner uses -1, cast to the unsigned uid_t, for "do not change", so it has to be compared
  // with the same cast.
  struct Case {
    const char* label;
    mode_t mode;
    uid_t owner;  // of the directory; -1: the test's user
    const char* reasonHas;
  };
  // One write bit outside the owner's is enough to refuse: 0775 has the group's, 0757 that of
  // others. The sticky bit in 01777 does not help, because it limits removing and renaming but not
  // adding a name. In the last row the mode is fine and the owner alone decides.
  const Case cases[] = {
      {"group may write", 0775, static_cast<uid_t>(-1), "writable by group or others"},
      {"others may write", 0757, static_cast<uid_t>(-1), "writable by group or others"},
      {"sticky, everyone may write", 01777, static_cast<uid_t>(-1), "writable by group or others"},
      {"another user's", 0755, 65534, "owned by uid 65534"},
  };
  const std::string dir = m_dir.Join("conf");
  const std::string path = dir + "/online_settings.last";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.owner != static_cast<uid_t>(-1) && geteuid() != 0) continue;
    MakeDirs(dir);
    // The table is written while the directory still meets the rule; its mode and owner are
    // changed afterwards. The refusal below thus concerns a valid table whose directory is the one
    // thing wrong.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(WriteKeptSettingsFile(path, Sample()));
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
    }
    // Drops what the write may have logged, so that the count of one line below belongs to the
    // read alone.
    m_log.Clear();
    CKeptSettings out = Untouched();
    std::string reason;
    EXPECT_EQ(StateName(ReadKeptSettingsFile(path, &out, &reason)), std::string("refused"));
    EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
    EXPECT_TRUE(SameTable(out, Untouched()));
    const std::vector<std::string> lines = m_log.Lines();
    // Fatal on purpose, as the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("not reading the kept table " + path + ": its directory "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.reasonHas), std::string::npos) << lines[0];
    // The probe for keeping a table applies the same directory rule and names the same reason. The
    // listing after it shows that it left no file of its own behind.
    EXPECT_FALSE(ovrel::detail::ProbeKeptSettingsFile(path, Sample(), &reason));
    EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"online_settings.last"});
    // Removes the directory with its changed mode and owner, so that the next row starts from a
    // new one. The rmdir succeeds only when the directory is empty.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0);
  }
}

}  // namespace
}  // namespace ovrel::test
