// SPDX-License-Identifier: Apache-2.0
#include "SafeModeFile.h"

#include <set>

#include "Reason.h"
#include "zaq/FileUtil.h"
#include "zaq/StringUtil.h"

namespace ovrel::detail {
namespace {

// Turns a safe-mode state into a checksummed text of fixed lines and back, and reads and writes
// that text as a file. Writing checks the ranges and the table entries, formats the lines, seals
// them and replaces the file. Reading goes the other way: the agent-file read, the split from the
// checksum line, the line parser, and then a second formatting that must give the same body. The
// caller's state is assigned only after all of these steps succeed. The checksum, the decimal form
// and the entry rules are shared with the kept table.
constexpr char kHeaderLine[] = "ovrel-safe-mode 1";
constexpr char kHeaderWord[] = "ovrel-safe-mode ";
// Stands for an empty boot id or checksum. A field needs some text there, because Words refuses an
// empty word.
constexpr char kNone[] = "-";
constexpr long kMaxPid = 4194304;
// The length of the digests that TableChecksum gives: 64 hex digits.
constexpr std::size_t kChecksumSize = 64;
// The most of the file's own text that a reason quotes.
constexpr std::size_t kQuotedBytes = 32;

std::string Quoted(const std::string& text) {
  return "\"" + zaq::CStringUtil::stringCutForLog(text, kQuotedBytes) + "\"";
}

bool IsChecksum(const std::string& text) {
  if (text.size() != kChecksumSize) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Checks the characters and the length only, not where the dashes stand. Upper-case hex is
// refused.
bool IsBootId(const std::string& text) {
  if (text.empty() || text.size() > kMaxSafeModeBootId) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

// A checksum field: empty is written "-".
std::string ChecksumText(const std::string& checksum) {
  return checksum.empty() ? std::string(kNone) : checksum;
}

// The writer's side of the limits that CSafeBodyParser sets field by field; the two must change
// together, or a state could be written that cannot be read back. For example, m_nLimit 0 fails
// here, and "limit 0" fails in Parse.
bool InRanges(const CSafeModeState& state) {
  const bool checksums =
      (state.m_candidateChecksum.empty() || IsChecksum(state.m_candidateChecksum)) &&
      (state.m_quarantineChecksum.empty() || IsChecksum(state.m_quarantineChecksum));
  return state.m_nLimit >= 1 && state.m_nLimit <= kMaxSafeModeLimit && state.m_nPid >= 0 &&
         state.m_nPid <= kMaxPid && state.m_nCandidateRevision >= 0 && state.m_nStreak >= 0 &&
         state.m_nCleanExitUnixNs >= 0 && state.m_nQuarantineRevision >= 0 &&
         state.m_nQuarantineStreak >= 0 && state.m_nKnownGoodRevision >= 0 &&
         state.m_nKnownGoodUnixNs >= 0 && checksums &&
         (state.m_bootId.empty() || IsBootId(state.m_bootId));
}

// Splits line into words at single spaces; a word is never empty.
bool Words(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    // When no space is left, npos as the count takes the rest of the line. "pid 7" gives "pid"
    // from 0 to 3, then "7" from 4.
    words->push_back(line.substr(start, space == std::string::npos ? space : space - start));
    // Refuses an empty line, a leading or trailing space and two spaces in a row, so that a line
    // has one spelling only.
    if (words->back().empty()) return false;
    if (space == std::string::npos) return true;
    start = space + 1;
  }
}

// Both bounds are included, and value is written only on success. With the pid bounds, "4194304"
// passes and "4194305" does not; "007" already fails in ParseDecimalText.
bool Number(const std::string& text, long low, long high, long* value) {
  long parsed = 0;
  if (!ParseDecimalText(text, &parsed) || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool ChecksumField(const std::string& text, std::string* checksum) {
  if (text == kNone) {
    checksum->clear();
    return true;
  }
  if (!IsChecksum(text)) return false;
  *checksum = text;
  return true;
}

// As an upper bound it excludes nothing that fits a long, so for the fields that use it only the
// lower bound 0 matters.
constexpr long kMaxLong = __LONG_MAX__;

// Reads body's lines (each ends with "\n") into state; empty when they
// are well formed, else why not.
class CSafeBodyParser {
 public:
  explicit CSafeBodyParser(const std::string& body) : m_body(body) {}

  // The fields must come in exactly this order, each on its own line. On failure, state may be
  // partly filled, so the caller passes one it can throw away.
  std::string Parse(CSafeModeState* state) {
    std::string line;
    if (!NextLine(&line)) return "the file is empty";
    if (line != kHeaderLine) {
      return line.compare(0, sizeof kHeaderWord - 1, kHeaderWord) == 0
                 ? "unknown format version " + Quoted(line)
                 : "not a safe-mode file: " + Quoted(line);
    }
    std::vector<std::string> w;
    long flag = 0;
    // The order of the tests matters: w[1] exists only once Field has confirmed the word count.
    // The other fields rely on the same short circuit.
    if (!Field("limit", 2, &w) || !Number(w[1], 1, kMaxSafeModeLimit, &state->m_nLimit)) {
      return Expected("limit <1 to 1000000>");
    }
    if (!Field("reboot-counts", 2, &w) || !Number(w[1], 0, 1, &flag)) {
      return Expected("reboot-counts <0 or 1>");
    }
    state->m_bRebootCounts = flag == 1;
    if (!Field("beacon", 2, &w) || (w[1] != "running" && w[1] != "clean")) {
      return Expected("beacon <running or clean>");
    }
    state->m_bRunning = w[1] == "running";
    if (!Field("boot", 2, &w) || (w[1] != kNone && !IsBootId(w[1]))) {
      return Expected("boot <boot id or ->");
    }
    state->m_bootId = w[1] == kNone ? std::string() : w[1];
    if (!Field("pid", 2, &w) || !Number(w[1], 0, kMaxPid, &state->m_nPid)) {
      return Expected("pid <0 to 4194304>");
    }
    if (!Field("candidate", 3, &w) || !Number(w[1], 0, kMaxLong, &state->m_nCandidateRevision) ||
        !ChecksumField(w[2], &state->m_candidateChecksum)) {
      return Expected("candidate <revision> <checksum or ->");
    }
    if (!Field("streak", 2, &w) || !Number(w[1], 0, kMaxLong, &state->m_nStreak)) {
      return Expected("streak <number from 0>");
    }
    if (!Field("clean-exit", 2, &w) || !Number(w[1], 0, kMaxLong, &state->m_nCleanExitUnixNs)) {
      return Expected("clean-exit <unix time in ns>");
    }
    if (!Field("quarantine", 4, &w) || !Number(w[1], 0, kMaxLong, &state->m_nQuarantineRevision) ||
        !ChecksumField(w[2], &state->m_quarantineChecksum) ||
        !Number(w[3], 0, kMaxLong, &state->m_nQuarantineStreak)) {
      return Expected("quarantine <revision> <checksum or -> <streak>");
    }
    // Looks at the line without taking it, since two forms are allowed here. At the end of the
    // body m_line becomes empty, so none is false and Field then fails.
    PeekLine();
    const bool none = m_line == "known-good none";
    if (!none &&
        (!Field("known-good", 3, &w) || !Number(w[1], 0, kMaxLong, &state->m_nKnownGoodRevision) ||
         !Number(w[2], 0, kMaxLong, &state->m_nKnownGoodUnixNs))) {
      return Expected("known-good <revision> <time> or known-good none");
    }
    if (none) {
      // The "known-good none" line was only looked at so far. Left untaken, it would be the first
      // line of the loop below and be refused as a table entry.
      NextLine(&line);
    }
    std::set<std::string> keys;
    while (NextLine(&line)) {
      if (none) return At("no table follows \"known-good none\", found " + Quoted(line));
      // The first "=" ends the key, so a value may hold more of them: "a=b=c" is key "a" with
      // value "b=c".
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) return At("expected \"key=value\", found " + Quoted(line));
      std::string key = line.substr(0, equals);
      std::string value = line.substr(equals + 1);
      if (const char* problem = KeptEntryProblem(key, value)) {
        return At(std::string(problem) + " in " + Quoted(line));
      }
      if (!keys.insert(key).second) return At("the key " + Quoted(key) + " comes again");
      state->m_knownGood.emplace_back(std::move(key), std::move(value));
    }
    // A "known-good" line with a revision and time promises a table, so at least one entry must
    // follow it.
    if (!none && state->m_knownGood.empty()) return "the known-good table has no entry";
    return std::string();
  }

 private:
  // Takes the next line when its first word is name and it has count
  // words (into words); the line stays in m_line for the error either way.
  bool Field(const char* name, std::size_t count, std::vector<std::string>* words) {
    if (!PeekLine()) return false;
    const bool ok = Words(m_line, words) && words->size() == count && (*words)[0] == name;
    if (ok) {
      std::string ignored;
      NextLine(&ignored);
    }
    return ok;
  }

  // Loads the next line into m_line without taking it; false at the end.
  bool PeekLine() {
    if (m_next >= m_body.size()) {
      m_line.clear();
      return false;
    }
    // Always finds a line end: m_next is inside the body, and OpenChecksummed cuts the body just
    // after a "\n".
    const std::size_t end = m_body.find('\n', m_next);
    m_line.assign(m_body, m_next, end - m_next);
    return true;
  }

  bool NextLine(std::string* line) {
    if (!PeekLine()) return false;
    *line = m_line;
    // PeekLine left m_next alone, so this finds the same line end and steps over it. After the
    // last line m_next equals the body's size, which PeekLine takes as the end.
    m_next = m_body.find('\n', m_next) + 1;
    ++m_nLine;
    return true;
  }

  std::string Expected(const char* form) const {
    return "line " + std::to_string(m_nLine + 1) + ": expected \"" + form + "\", found " +
           Quoted(m_line);
  }

  // For a line that NextLine has already taken: m_nLine counts the lines taken, so the last one
  // has that number, starting from 1.
  std::string At(const std::string& problem) const {
    return "line " + std::to_string(m_nLine) + ": " + problem;
  }

  // Held by reference, so the body must outlive the parser.
  const std::string& m_body;
  std::size_t m_next = 0;
  int m_nLine = 0;
  std::string m_line;
};

}  // namespace

// An empty result means the state cannot be written. It cannot be mistaken for a real text, which
// has at least the header and the checksum line.
std::string FormatSafeMode(const CSafeModeState& state) {
  if (!InRanges(state)) return std::string();
  // The parser refuses a key that comes twice, so such a table must not be written either.
  std::set<std::string> keys;
  for (const auto& entry : state.m_knownGood) {
    if (KeptEntryProblem(entry.first, entry.second) != nullptr ||
        !keys.insert(entry.first).second) {
      return std::string();
    }
  }
  std::string text = std::string(kHeaderLine) + "\n";
  text += "limit " + std::to_string(state.m_nLimit) + "\n";
  text += std::string("reboot-counts ") + (state.m_bRebootCounts ? "1" : "0") + "\n";
  text += std::string("beacon ") + (state.m_bRunning ? "running" : "clean") + "\n";
  text += "boot " + (state.m_bootId.empty() ? std::string(kNone) : state.m_bootId) + "\n";
  text += "pid " + std::to_string(state.m_nPid) + "\n";
  text += "candidate " + std::to_string(state.m_nCandidateRevision) + " " +
          ChecksumText(state.m_candidateChecksum) + "\n";
  text += "streak " + std::to_string(state.m_nStreak) + "\n";
  text += "clean-exit " + std::to_string(state.m_nCleanExitUnixNs) + "\n";
  text += "quarantine " + std::to_string(state.m_nQuarantineRevision) + " " +
          ChecksumText(state.m_quarantineChecksum) + " " +
          std::to_string(state.m_nQuarantineStreak) + "\n";
  // Without a known-good table its revision and time are not written, so a state read back has
  // their default values.
  if (state.HasKnownGood()) {
    text += "known-good " + std::to_string(state.m_nKnownGoodRevision) + " " +
            std::to_string(state.m_nKnownGoodUnixNs) + "\n";
    for (const auto& entry : state.m_knownGood) {
      text += entry.first + "=" + entry.second + "\n";
    }
  } else {
    text += "known-good none\n";
  }
  // The digest covers every line built above, so it has to be added last.
  return SealWithChecksum(std::move(text));
}

EKeptSettingsState ParseSafeMode(const std::string& text, CSafeModeState* out,
                                 std::string* reason) {
  std::string body;
  bool checksumHolds = false;
  if (!OpenChecksummed(text, &body, &checksumHolds, reason)) {
    return EKeptSettingsState::kMalformed;
  }
  // Filled in place of out, so that a refused text leaves the caller's state as it was.
  CSafeModeState state;
  const std::string problem = CSafeBodyParser(body).Parse(&state);
  if (!problem.empty()) {
    SetReason(reason, problem);
    return EKeptSettingsState::kMalformed;
  }
  // A body that no write makes is malformed too, whatever its checksum, so
  // that every kValid text formats back to itself.
  if (FormatSafeMode(state) != SealWithChecksum(body)) {
    SetReason(reason, "the file does not hold one safe-mode state");
    return EKeptSettingsState::kMalformed;
  }
  // The comparison above seals the body afresh, so a wrong digest in text does not fail there and
  // is reported here as its own result. Unlike ParseKeptSettings, this leaves out untouched when
  // the checksum differs.
  if (!checksumHolds) {
    SetReason(reason, "the checksum does not match the content");
    return EKeptSettingsState::kBadChecksum;
  }
  *out = std::move(state);
  return EKeptSettingsState::kValid;
}

EKeptSettingsState ReadSafeModeFile(const std::string& path, CSafeModeState* out,
                                    std::string* reason) {
  std::string text;
  const EKeptSettingsState read =
      ReadAgentConfFile(path, kSafeModeReadLimit, &text, "safe-mode file", reason);
  // A failed read has already set the reason, so its result is passed on unchanged.
  return read == EKeptSettingsState::kValid ? ParseSafeMode(text, out, reason) : read;
}

bool WriteSafeModeFile(const std::string& path, const CSafeModeState& state, std::string* reason) {
  const std::string text = FormatSafeMode(state);
  // Tested before anything touches path, so a state that cannot be formatted leaves the existing
  // file in place.
  if (text.empty()) {
    SetReason(reason, "the safe-mode state holds a field that cannot be written");
    return false;
  }
  zaq::CFileUtil::WriteOutcome outcome;
  return zaq::CFileUtil::WriteNewFile(path, text, false, outcome, reason);
}

// Changes the state in memory only; the file keeps the quarantine until the state is written. The
// next text then has "streak 0" and "quarantine 0 - 0", while the candidate, the limit and the
// known-good table stay as they were.
void LiftQuarantine(CSafeModeState* state) {
  state->m_quarantineChecksum.clear();
  state->m_nQuarantineRevision = 0;
  state->m_nQuarantineStreak = 0;
  state->m_nStreak = 0;
}

}  // namespace ovrel::detail
