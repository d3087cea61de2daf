// SPDX-License-Identifier: Apache-2.0
// Texts for the terminal. Values shown by the tool come from files and from
// the network; control characters in them must not reach the terminal as
// such (they could move the cursor, rewrite earlier lines, reorder or hide
// text), and what is shown must tell every value apart.

#ifndef OVREL_TOOLS_OVREL_CONFIG_TEXT_H_
#define OVREL_TOOLS_OVREL_CONFIG_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovrel::tool {

// The length of the valid UTF-8 sequence that starts at text[at] (1 to 4,
// shortest form, no surrogate, at most U+10FFFF), with its code point in
// *codePoint; 0 when no valid sequence starts there. at < text.size().
size_t Utf8SequenceAt(const std::string& text, size_t at, std::uint32_t* codePoint);

// text with an escape in place of everything that could act on a terminal
// or be read as something else:
//   "\" as \\; \n, \r, \t; any other byte below 0x20, and 0x7f, as \xNN;
//   a byte that is not part of valid UTF-8 (a raw 0x80 to 0x9f among them)
//   as \xNN; the C1 controls U+0080 to U+009F and the bidirectional
//   controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069)
//   as \uNNNN (four lowercase hexadecimal digits).
// Everything else, other UTF-8 text included, is kept. Distinct texts give
// distinct results.
std::string Printable(const std::string& text);

// The most bytes of a value that the human output shows.
constexpr size_t kMaxShownValueBytes = 256;
// The most bytes of a refused file's content that an error quotes.
constexpr size_t kMaxExcerptBytes = 64;

// Printable(text), of at most maxBytes bytes of text: a longer text is cut
// there and ends in zaq::CStringUtil::stringCutMarker of its full size
// ("...(cut from N bytes)").
std::string PrintableCut(const std::string& text, size_t maxBytes);

// A value as the human output shows it: PrintableCut to kMaxShownValueBytes.
inline std::string ShownValue(const std::string& text) {
  return PrintableCut(text, kMaxShownValueBytes);
}

// A piece of a file's content as an error quotes it: PrintableCut to
// kMaxExcerptBytes.
inline std::string Excerpt(const std::string& text) { return PrintableCut(text, kMaxExcerptBytes); }

// How grave a diagnostic is; the value is its priority in the journal
// (sd-daemon's "<N>" prefixes).
enum class Severity : int {
  kError = 3,
  kWarning = 4,
  kInfo = 6,
  kDebug = 7,
};

// True when journalStream, the value of JOURNAL_STREAM ("DEVICE:INODE" in
// decimal, as systemd sets it for a service whose stderr is the journal),
// names the file of device and inode. False for null, empty or malformed.
bool NamesJournalStream(const char* journalStream, unsigned long long device,
                        unsigned long long inode);

// True when this process's stderr is the journal: JOURNAL_STREAM names the
// file of descriptor 2 (fstat). Looked at once, on first use.
bool StderrIsJournal();

// The line PrintDiagnostic writes for message, without its line end:
// "ovrel-config: <message>", and when journal is true the prefix "<N>" of
// severity before it (the journal keeps the time itself).
std::string DiagnosticLine(Severity severity, const std::string& message, bool journal);

// Writes DiagnosticLine(severity, message, StderrIsJournal()) and a line
// end to stderr. message is shown as it stands; callers pass values
// through Printable.
void PrintDiagnostic(Severity severity, const std::string& message);

inline void PrintError(const std::string& message) { PrintDiagnostic(Severity::kError, message); }
inline void PrintWarning(const std::string& message) {
  PrintDiagnostic(Severity::kWarning, message);
}
inline void PrintInfo(const std::string& message) { PrintDiagnostic(Severity::kInfo, message); }

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_TEXT_H_
