// SPDX-License-Identifier: Apache-2.0
// How the configuration store reads its INI files (the client-version file
// and "/etc/os-release"): through the bounded reader, then the parser.

#ifndef OVREL_SRC_CONFIG_STORE_FILES_H_
#define OVREL_SRC_CONFIG_STORE_FILES_H_

// Only SimpleIni's char instance is used; its wide-character converters
// would need a conversion library. The parser's code is compiled in
// StoreFiles.cpp alone (SI_IMPLEMENTATION), where every member of CIniFile
// is defined.
#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include <cstddef>
#include <string>

#include "ReadLimit.h"
#include "zaq/FileUtil.h"

namespace ovrel::detail {

// One INI file, parsed by SimpleIni's char instance with keys matched
// without regard to case, built with its three flags (UTF-8 store, multiple
// values per key, multi-line values) false. Lives only as long as the read
// that needs it. Not shared between threads.
class CIniFile {
 public:
  CIniFile();
  ~CIniFile();
  CIniFile(const CIniFile&) = delete;
  CIniFile& operator=(const CIniFile&) = delete;

  // Reads the file at path whole with zaq::CFileUtil::ReadFullFile under
  // rule (regular files only, at most kStoreReadLimit bytes, never opening a
  // FIFO or a device) and hands the bytes to the parser's LoadData. Answers the
  // parser's code: SI_OK (0) when parsed, SI_FILE when the read fails,
  // another negative code when parsing fails. For a regular file within the
  // limit the outcome equals what LoadFile(path) gives: LoadFile reads the
  // same bytes and hands them to the same LoadData. Call once per object.
  SI_Error Load(const std::string& path, zaq::CFileUtil::ReadRule rule);

  // The value of key in the unnamed section (the keys before the first
  // section header) exactly as it stands, or defaultValue when the key is
  // missing. defaultValue must not be null.
  std::string GetValue(const char* key, const char* defaultValue) const;

 private:
  CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>> m_parser;
};

}  // namespace ovrel::detail

#endif  // OVREL_SRC_CONFIG_STORE_FILES_H_
