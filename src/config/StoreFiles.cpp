// SPDX-License-Identifier: Apache-2.0
// The parser's member definitions, which the header leaves out unless asked.
#define SI_IMPLEMENTATION
#include "config/StoreFiles.h"

#include "zaq/FileUtil.h"

namespace ovrel::detail {

CIniFile::CIniFile() : m_parser(/*bIsUtf8=*/false, /*bMultiKey=*/false, /*bMultiLine=*/false) {}

CIniFile::~CIniFile() = default;

SI_Error CIniFile::Load(const std::string& path, zaq::CFileUtil::ReadRule rule) {
  // Not SimpleIni's LoadFile: its fopen blocks for good on a FIFO, and on a
  // directory it sizes its buffer from a bogus ftell answer.
  std::string content;
  if (!zaq::CFileUtil::ReadFullFile(path, content, kStoreReadLimit, rule)) {
    return SI_FILE;
  }
  return m_parser.LoadData(content.data(), content.size());
}

std::string CIniFile::GetValue(const char* key, const char* defaultValue) const {
  return m_parser.GetValue("", key, defaultValue, nullptr);
}

}  // namespace ovrel::detail
