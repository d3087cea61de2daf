// SPDX-License-Identifier: Apache-2.0
#include "UuidKey.h"

#include <filesystem>
#include <system_error>

#include "InstallLayout.h"
#include "SealedUuidFile.h"
#include "UuidKeyFile.h"

namespace ovrel::tool {
namespace {

// Turns the answers of the shared key and UUID file readers into one-line reasons. ReadUuidKey and
// DiagnoseUuidFile both word key trouble through KeyProblem, so the reader's reason must read on
// after the path. Paths go in unescaped, and callers apply Printable before showing the result.
std::string KeyProblem(const std::string& dir, const std::string& problem) {
  return "uuid key file " + ovrel::detail::PathIn(dir, ovrel::detail::kUuidKeyFileName) + " " +
         problem;
}

}  // namespace

bool EntryExists(const std::string& path) {
  std::error_code error;
  // symlink_status does not follow a link. The error code is not examined: a failure other than
  // not-found, such as denied access, yields another type and so counts as existing.
  return std::filesystem::symlink_status(path, error).type() !=
         std::filesystem::file_type::not_found;
}

bool ReadUuidKey(const std::string& dir, std::string& key, std::string& problem) {
  if (ovrel::detail::LoadUuidKeyFile(ovrel::detail::PathIn(dir, ovrel::detail::kUuidKeyFileName),
                                     key, problem)) {
    return true;
  }
  problem = KeyProblem(dir, problem);
  return false;
}

std::string DiagnoseUuidFile(const std::string& dir) {
  // Reads the files afresh, so the answer describes their state now, not at an earlier load.
  const ovrel::detail::UuidFileReading reading = ovrel::detail::ReadUuidFile(dir);
  const std::string path = ovrel::detail::PathIn(dir, ovrel::detail::kUuidFileName);
  using Status = ovrel::detail::EUuidFileStatus;
  switch (reading.status) {
    case Status::kUuid:
      return std::string();
    case Status::kNoDirectory:
      return "there is no directory " + dir;
    // The reader's reason for an entry that is there (a symbolic link, a
    // FIFO, a file of another user, ...).
    case Status::kNoFile:
      return EntryExists(path) ? path + " " + reading.fileProblem : "there is no file " + path;
    case Status::kUnreadable:
      return path + " " + reading.fileProblem;
    case Status::kEmpty:
      return path + " is empty";
    case Status::kKeyRefused:
      return KeyProblem(dir, reading.keyProblem);
    case Status::kNotBase64:
      return path + " is not Base64 text";
    case Status::kNotDecrypted:
      return path + " does not decrypt with the key of " +
             ovrel::detail::PathIn(dir, ovrel::detail::kUuidKeyFileName) +
             " (sealed with another key, or changed)";
    case Status::kMalformedRecord:
      return path + " does not hold a record UUID" + ovrel::detail::kUuidRecordSeparator + "NUMBER";
    case Status::kEmptyUuid:
      return path + " holds an empty UUID";
  }
  // Reached only if status holds a value that no case names; without it the function would end
  // without returning a string.
  return "the UUID file reader gave an unknown answer";
}

}  // namespace ovrel::tool
