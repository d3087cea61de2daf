// SPDX-License-Identifier: Apache-2.0
#include "Text.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "zaq/StringUtil.h"

namespace ovrel::tool {
namespace {

// Makes arbitrary bytes fit to show. Printable walks its input one UTF-8 sequence at a time, takes
// the length and code point from Utf8SequenceAt, and copies the sequence or writes an escape.
// PrintableCut shortens the raw bytes before escaping, so its limit counts input, not output.
// PrintError only adds the prefix and escapes nothing.
const char kHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// Code points that reorder or hide text, or are control functions, when a
// terminal or an editor shows them.
bool IsInvisibleControl(std::uint32_t codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x061c || codePoint == 0x200e ||
         codePoint == 0x200f || (codePoint >= 0x202a && codePoint <= 0x202e) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069);
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

void AppendCodePointEscape(std::string& out, std::uint32_t codePoint) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(codePoint >> shift) & 0x0f];
}

}  // namespace

size_t Utf8SequenceAt(const std::string& text, size_t at, std::uint32_t* codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length;
  std::uint32_t value;
  std::uint32_t smallest;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  // Subtracting cannot wrap since at < text.size(), and it keeps the loop below inside the text.
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (!IsContinuation(byte)) return 0;
    value = (value << 6) | (byte & 0x3f);
  }
  // Rejects overlong forms: 0xc0 0xaf decodes to 0x2f, below the smallest value 0x80 for two
  // bytes.
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *codePoint = value;
  return length;
}

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::uint32_t codePoint = 0;
    const size_t length = Utf8SequenceAt(text, at, &codePoint);
    if (length == 0) {
      AppendByteEscape(out, byte);
      // Only one byte is consumed, so a good character after a broken lead byte survives: 0xe2
      // followed by "A" gives \xe2A.
      ++at;
      continue;
    }
    // Doubled so that a backslash followed by "n" in the input stays distinct from an escaped line
    // feed.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      AppendByteEscape(out, byte);
    } else if (IsInvisibleControl(codePoint)) {
      AppendCodePointEscape(out, codePoint);
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

std::string PrintableCut(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return Printable(text);
  // The cut may split a character; its leftover bytes then appear as \xNN.
  return Printable(text.substr(0, maxBytes)) + zaq::CStringUtil::stringCutMarker(text.size());
}

bool NamesJournalStream(const char* journalStream, unsigned long long device,
                        unsigned long long inode) {
  if (journalStream == nullptr) return false;
  const std::string text = journalStream;
  const size_t colon = text.find(':');
  const auto isNumber = [](const std::string& digits) {
    return !digits.empty() && digits.size() <= 20 &&
           digits.find_first_not_of("0123456789") == std::string::npos;
  };
  if (colon == std::string::npos || !isNumber(text.substr(0, colon)) ||
      !isNumber(text.substr(colon + 1))) {
    return false;
  }
  return std::strtoull(text.substr(0, colon).c_str(), nullptr, 10) == device &&
         std::strtoull(text.substr(colon + 1).c_str(), nullptr, 10) == inode;
}

bool StderrIsJournal() {
  static const bool journal = [] {
    struct stat st {};
    const char* stream = std::getenv("JOURNAL_STREAM");
    return stream != nullptr && fstat(2, &st) == 0 &&
           NamesJournalStream(stream, static_cast<unsigned long long>(st.st_dev),
                              static_cast<unsigned long long>(st.st_ino));
  }();
  return journal;
}

std::string DiagnosticLine(Severity severity, const std::string& message, bool journal) {
  const std::string line = "ovrel-config: " + message;
  return journal ? "<" + std::to_string(static_cast<int>(severity)) + ">" + line : line;
}

void PrintDiagnostic(Severity severity, const std::string& message) {
  std::fprintf(stderr, "%s\n", DiagnosticLine(severity, message, StderrIsJournal()).c_str());
}

}  // namespace ovrel::tool
