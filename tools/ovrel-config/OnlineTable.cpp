// SPDX-License-Identifier: Apache-2.0
#include "OnlineTable.h"

#include <errno.h>
#include <json/json.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "Text.h"
#include "zaq/FileUtil.h"
#include "zaq/StringUtil.h"

namespace ovrel::tool {
namespace {

// Turns the text of a settings table, from a file or an open descriptor, into a map of keys to
// values. Both readers collect the whole text under one size bound and hand it to
// ParseOnlineTable, which picks the JSON or the line parser by the first character that is not
// white space. Each parser fills a map of its own and swaps it into the caller's only after the
// whole text is accepted, so a failure leaves that table as it was. The parser words the problem,
// and the reader puts the source in front of it.
bool StartsAsJson(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n\f\v");
  return first != std::string::npos && text[first] == '{';
}

const char* JsonTypeName(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return "a number";
    case Json::booleanValue:
      return "a boolean";
    case Json::arrayValue:
      return "an array";
    case Json::objectValue:
      return "an object";
    case Json::stringValue:
      break;
  }
  return "a string";
}

bool ParseJsonTable(const std::string& text, OnlineTable& table, std::string& error) {
  Json::CharReaderBuilder builder;
  // Without this a repeated member would silently overwrite the earlier one. failIfExtra in turn
  // refuses text after the closing brace, as in {"cpu": "30"} x.
  builder["rejectDupKeys"] = true;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parseErrors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &parseErrors)) {
    // The reader's report can span several lines while error is a single line, so only the part
    // before the first line end is kept; with no line end, find gives npos and substr takes it
    // all.
    std::string firstLine = parseErrors.substr(0, parseErrors.find('\n'));
    error = "not valid JSON: " + Excerpt(zaq::CStringUtil::stringTrimmed(firstLine));
    return false;
  }
  if (!root.isObject()) {
    error = "the JSON text is not an object";
    return false;
  }
  OnlineTable parsed;
  for (const std::string& key : root.getMemberNames()) {
    const Json::Value& value = root[key];
    // Nothing is converted: {"cpu": 30} is refused, {"cpu": "30"} is accepted.
    if (!value.isString()) {
      error = "member \"" + Excerpt(key) + "\" is " + JsonTypeName(value) + ", not a string";
      return false;
    }
    parsed[key] = value.asString();
  }
  table.swap(parsed);
  return true;
}

bool ParseLineTable(const std::string& text, OnlineTable& table, std::string& error) {
  OnlineTable parsed;
  std::istringstream lines(text);
  std::string line;
  // Blank and comment lines are counted too, so the number in an error matches what an editor
  // shows.
  for (int number = 1; std::getline(lines, line); ++number) {
    // The comment is cut before trimming, so "cpu = 30  # note" leaves "cpu = 30". A "#" inside a
    // value also starts a comment, so no value in this form can hold one.
    const std::string content = zaq::CStringUtil::stringTrimmed(line.substr(0, line.find('#')));
    if (content.empty()) {
      continue;
    }
    const std::string where = "line " + std::to_string(number) + ": ";
    // Only the first "=" splits the line: "a=b=c" gives key "a" and value "b=c".
    const size_t equals = content.find('=');
    if (equals == std::string::npos) {
      error = where + "expected key=value, found \"" + Excerpt(content) + "\"";
      return false;
    }
    const std::string key = zaq::CStringUtil::stringTrimmed(content.substr(0, equals));
    if (key.empty()) {
      error = where + "the key before \"=\" is empty";
      return false;
    }
    // emplace does not replace an entry that exists; its second result is then false, which is how
    // a repeated key is noticed.
    if (!parsed.emplace(key, zaq::CStringUtil::stringTrimmed(content.substr(equals + 1))).second) {
      error = where + "key \"" + Excerpt(key) + "\" is given twice";
      return false;
    }
  }
  table.swap(parsed);
  return true;
}

}  // namespace

bool ParseOnlineTable(const std::string& text, OnlineTable& table, std::string& error) {
  return StartsAsJson(text) ? ParseJsonTable(text, table, error)
                            : ParseLineTable(text, table, error);
}

bool ReadOnlineTableFile(const std::string& path, OnlineTable& table, std::string& error) {
  const std::string shown = Printable(path);
  // The tool runs as root for whoever names the file: only a file of root
  // or of that user is read, never through a link.
  std::string text;
  std::string problem;
  if (!zaq::CFileUtil::ReadFullFile(path, text, kMaxOnlineTableBytes,
                                    zaq::CFileUtil::ReadRule::kCallerFile, &problem)) {
    error = shown + " " + problem + " (a table is a regular file of root or of the caller, " +
            "not a symbolic link, of at most " + std::to_string(kMaxOnlineTableBytes) + " bytes)";
    return false;
  }
  if (!ParseOnlineTable(text, table, error)) {
    error = shown + ": " + error;
    return false;
  }
  return true;
}

bool ReadOnlineTableFrom(int fd, OnlineTable& table, std::string& error) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal came before any byte was read, so nothing is lost by trying again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("cannot read the table from standard input: ") + strerror(errno);
      return false;
    }
    if (got == 0) break;
    // Tested before the append, so text never grows past the bound: exactly kMaxOnlineTableBytes
    // pass, one byte more is refused.
    if (text.size() + static_cast<size_t>(got) > kMaxOnlineTableBytes) {
      error = "standard input holds more than " + std::to_string(kMaxOnlineTableBytes) +
              " bytes, more than a table may";
      return false;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  if (!ParseOnlineTable(text, table, error)) {
    error = "standard input: " + error;
    return false;
  }
  return true;
}

}  // namespace ovrel::tool
