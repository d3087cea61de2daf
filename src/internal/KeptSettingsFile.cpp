// SPDX-License-Identifier: Apache-2.0
#include "KeptSettingsFile.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstddef>
#include <new>
#include <set>
#include <system_error>

#include "Reason.h"
#include "zaq/FileUtil.h"
#include "zaq/LogMessage.h"
#include "zaq/StringUtil.h"

namespace ovrel::detail {
namespace {

// The version written; version 1 (no revision line, revision 0) is read.
constexpr char kHeaderLine[] = "ovrel-online-settings 2";
constexpr char kVersion1HeaderLine[] = "ovrel-online-settings 1";
constexpr char kHeaderWord[] = "ovrel-online-settings ";
constexpr char kRevisionWord[] = "revision ";
constexpr char kGenerationWord[] = "generation ";
constexpr char kTimeWord[] = "time ";
constexpr char kChecksumWord[] = "sha256 ";
constexpr std::size_t kDigestHexSize = 64;
// The most of the file's own text that a reason quotes.
constexpr std::size_t kQuotedBytes = 32;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string Quoted(const std::string& text) {
  return "\"" + zaq::CStringUtil::stringCutForLog(text, kQuotedBytes) + "\"";
}

bool IsControlByte(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// The lower-case hex SHA-256 of size bytes at data. SHA-256 through EVP
// fails only when OpenSSL cannot allocate its context.
std::string Sha256Hex(const char* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_Digest(data, size, digest, &digestSize, EVP_sha256(), nullptr) != 1 ||
      digestSize * 2 != kDigestHexSize) {
    throw std::bad_alloc();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kDigestHexSize);
  for (unsigned int i = 0; i < digestSize; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

bool IsLowerHexDigest(const std::string& text) {
  if (text.size() != kDigestHexSize) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Parses text as the decimal that std::to_string gives for a T: an
// optional "-", no "+", no leading zero, no "-0", in range. Only this form
// is accepted, so a valid file formats back to the same bytes.
template <typename T>
bool ParseDecimal(const std::string& text, T* value) {
  T parsed = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result result = std::from_chars(text.data(), end, parsed);
  if (result.ec != std::errc() || result.ptr != end || std::to_string(parsed) != text) {
    return false;
  }
  *value = parsed;
  return true;
}

// Why key=value cannot be an entry of the file, or null when it can.
const char* EntryProblem(const std::string& key, const std::string& value) {
  if (key.empty()) return "an empty key";
  if (key.find('=') != std::string::npos) return "\"=\" in a key";
  for (const std::string* text : {&key, &value}) {
    for (const char c : *text) {
      if (IsControlByte(c)) return "a control byte";
    }
  }
  return nullptr;
}

// Reads the lines of body (each ends with "\n") and fills kept; empty when
// they are well formed, else why not.
class CBodyParser {
 public:
  explicit CBodyParser(const std::string& body) : m_body(body) {}

  std::string Parse(CKeptSettings* kept) {
    std::string line;
    if (!NextLine(&line)) return "the file is empty";
    const bool version1 = line == kVersion1HeaderLine;
    if (line != kHeaderLine && !version1) {
      return StartsWith(line, kHeaderWord) ? "unknown format version " + Quoted(line)
                                           : "not a kept settings table: " + Quoted(line);
    }
    kept->m_nRevision = 0;
    if (!version1) {
      if (!NextLine(&line)) return "no revision line";
      if (!StartsWith(line, kRevisionWord) ||
          !ParseDecimal(line.substr(sizeof kRevisionWord - 1), &kept->m_nRevision) ||
          kept->m_nRevision < 0) {
        return At("expected \"revision <decimal number from 0>\", found " + Quoted(line));
      }
    }
    if (!NextLine(&line)) return "no generation line";
    if (!StartsWith(line, kGenerationWord) ||
        !ParseDecimal(line.substr(sizeof kGenerationWord - 1), &kept->m_nGeneration)) {
      return At("expected \"generation <decimal number in range>\", found " + Quoted(line));
    }
    if (!NextLine(&line)) return "no time line";
    if (!StartsWith(line, kTimeWord) ||
        !ParseDecimal(line.substr(sizeof kTimeWord - 1), &kept->m_nTimeUnixNs)) {
      return At("expected \"time <decimal number in range>\", found " + Quoted(line));
    }
    std::set<std::string> keys;
    while (NextLine(&line)) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) return At("expected \"key=value\", found " + Quoted(line));
      std::string key = line.substr(0, equals);
      std::string value = line.substr(equals + 1);
      if (const char* problem = EntryProblem(key, value)) {
        return At(std::string(problem) + " in " + Quoted(line));
      }
      if (!keys.insert(key).second) return At("the key " + Quoted(key) + " comes again");
      kept->m_entries.emplace_back(std::move(key), std::move(value));
    }
    return std::string();
  }

 private:
  bool NextLine(std::string* line) {
    if (m_next >= m_body.size()) return false;
    const std::size_t end = m_body.find('\n', m_next);
    line->assign(m_body, m_next, end - m_next);
    m_next = end + 1;
    ++m_nLine;
    return true;
  }

  std::string At(const std::string& problem) const {
    return "line " + std::to_string(m_nLine) + ": " + problem;
  }

  const std::string& m_body;
  std::size_t m_next = 0;
  int m_nLine = 0;
};

// Why the directory of path may not hold a kept table; empty when it may.
// Where someone but root and the effective user may add a name, that
// someone can put back an older table of root's, whose checksum still
// holds: the file proves its content, not who put it there or when. A
// directory that cannot be looked at says nothing here; the read or the
// write then fails on its own.
std::string DirectoryProblem(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  std::string problem;
  return zaq::CDirUtil::OthersMayAddNames(dir, &problem) ? "its directory " + problem
                                                         : std::string();
}

}  // namespace

std::string FormatKeptSettings(const CKeptSettings& kept) {
  std::set<std::string> keys;
  for (const auto& entry : kept.m_entries) {
    if (EntryProblem(entry.first, entry.second) != nullptr || !keys.insert(entry.first).second) {
      return std::string();
    }
  }
  if (kept.m_nRevision < 0) {
    return std::string();
  }
  std::string text = std::string(kHeaderLine) + "\n" + kRevisionWord +
                     std::to_string(kept.m_nRevision) + "\n" + kGenerationWord +
                     std::to_string(kept.m_nGeneration) + "\n" + kTimeWord +
                     std::to_string(kept.m_nTimeUnixNs) + "\n";
  for (const auto& entry : kept.m_entries) {
    text += entry.first;
    text += '=';
    text += entry.second;
    text += '\n';
  }
  return SealWithChecksum(std::move(text));
}

EKeptSettingsState ParseKeptSettings(const std::string& text, CKeptSettings* out,
                                     std::string* reason) {
  std::string body;
  bool checksumHolds = false;
  if (!OpenChecksummed(text, &body, &checksumHolds, reason)) {
    return EKeptSettingsState::kMalformed;
  }
  CKeptSettings kept;
  const std::string problem = CBodyParser(body).Parse(&kept);
  if (!problem.empty()) {
    SetReason(reason, problem);
    return EKeptSettingsState::kMalformed;
  }
  *out = std::move(kept);
  if (!checksumHolds) {
    SetReason(reason, "the checksum does not match the content");
    return EKeptSettingsState::kBadChecksum;
  }
  return EKeptSettingsState::kValid;
}

std::string SealWithChecksum(std::string body) {
  const std::string digest = Sha256Hex(body.data(), body.size());
  body += kChecksumWord + digest + "\n";
  return body;
}

bool OpenChecksummed(const std::string& text, std::string* body, bool* checksumHolds,
                     std::string* reason) {
  if (text.empty()) return Refuse(reason, "the file is empty");
  if (text.back() != '\n') return Refuse(reason, "the last line has no line end (truncated)");
  // The checksum line is the last line; the body is everything before it.
  const std::size_t lastEnd = text.size() - 1;
  const std::size_t previousEnd = lastEnd == 0 ? std::string::npos : text.rfind('\n', lastEnd - 1);
  const std::size_t bodySize = previousEnd == std::string::npos ? 0 : previousEnd + 1;
  const std::string lastLine = text.substr(bodySize, lastEnd - bodySize);
  if (!StartsWith(lastLine, kChecksumWord)) {
    return Refuse(reason, "the last line is not the checksum line: " + Quoted(lastLine));
  }
  const std::string digest = lastLine.substr(sizeof kChecksumWord - 1);
  if (!IsLowerHexDigest(digest)) {
    return Refuse(reason, "the checksum is not 64 lower-case hex digits: " + Quoted(digest));
  }
  body->assign(text, 0, bodySize);
  *checksumHolds = Sha256Hex(body->data(), body->size()) == digest;
  return true;
}

bool ParseDecimalText(const std::string& text, long* value) { return ParseDecimal(text, value); }

const char* KeptEntryProblem(const std::string& key, const std::string& value) {
  return EntryProblem(key, value);
}

std::string TableChecksum(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string lines;
  for (const auto& entry : entries) {
    lines += entry.first;
    lines += '=';
    lines += entry.second;
    lines += '\n';
  }
  return Sha256Hex(lines.data(), lines.size());
}

EKeptSettingsState ReadAgentConfFile(const std::string& path, std::size_t limit, std::string* text,
                                     const char* what, std::string* reason) {
  std::string problem = DirectoryProblem(path);
  if (!problem.empty()) {
    zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_ERROR, "KeptSettingsFile", __LINE__,
                                         "not reading the %s %s: %s", what, path.c_str(),
                                         problem.c_str());
    SetReason(reason, "refused: " + problem);
    return EKeptSettingsState::kRefused;
  }
  if (zaq::CFileUtil::ReadFullFile(path, *text, limit, zaq::CFileUtil::ReadRule::kAgentFile,
                                   &problem)) {
    return EKeptSettingsState::kValid;
  }
  // Only a failed read looks at what is at path. The utility layer has no
  // look-up that takes a symbolic link, FIFO or socket itself, so one that
  // leads to no regular file or directory counts as no file; it is never
  // read either way.
  if (!zaq::CFileUtil::IsFile(path) && !zaq::CDirUtil::IsDir(path)) {
    SetReason(reason, std::string("no ") + what);
    return EKeptSettingsState::kMissing;
  }
  SetReason(reason, "refused: it " + problem);
  return EKeptSettingsState::kRefused;
}

EKeptSettingsState ReadKeptSettingsFile(const std::string& path, CKeptSettings* out,
                                        std::string* reason) {
  std::string text;
  const EKeptSettingsState read =
      ReadAgentConfFile(path, kKeptSettingsReadLimit, &text, "kept table", reason);
  return read == EKeptSettingsState::kValid ? ParseKeptSettings(text, out, reason) : read;
}

bool WriteKeptSettingsFile(const std::string& path, const CKeptSettings& kept,
                           std::string* reason) {
  const std::string text = FormatKeptSettings(kept);
  if (text.empty()) {
    SetReason(reason, "the table holds an entry that cannot be kept");
    return false;
  }
  zaq::CFileUtil::WriteOutcome outcome;
  return zaq::CFileUtil::WriteNewFile(path, text, false, outcome, reason);
}

bool ProbeKeptSettingsFile(const std::string& path, const CKeptSettings& kept,
                           std::string* reason) {
  const std::string text = FormatKeptSettings(kept);
  if (text.empty()) {
    SetReason(reason, "the table holds an entry that cannot be kept");
    return false;
  }
  const std::string problem = DirectoryProblem(path);
  if (!problem.empty()) {
    SetReason(reason, problem + ": a table kept there could be put back by another user");
    return false;
  }
  return zaq::CFileUtil::TryNewFile(path, text, reason);
}

}  // namespace ovrel::detail
