// SPDX-License-Identifier: Apache-2.0
// CIniFile reads the file itself and hands the bytes to SimpleIni's
// LoadData; for every regular file it must end exactly where SimpleIni's
// own LoadFile ends, and it must refuse what is not a regular file without
// blocking.
#define SI_IMPLEMENTATION
#include "config/StoreFiles.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"

namespace {

using ovrel::detail::CIniFile;
using ovrel::test::TempDir;
using ovrel::test::WriteFile;

using Parser = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;

// The keys that tell the parses apart in every row below.
const char* const kProbeKeys[] = {"client_version", "build_unix_time", "PRETTY_NAME", "a", "b"};
constexpr char kMissing[] = "<missing>";

struct Parse {
  SI_Error code;
  std::vector<std::string> values;
};

template <typename Lookup>
std::vector<std::string> ProbeValues(const Lookup& lookup) {
  std::vector<std::string> values;
  for (const char* key : kProbeKeys) values.push_back(lookup(key));
  return values;
}

Parse ParseWithIniFile(const std::string& path) {
  CIniFile ini;
  const SI_Error code = ini.Load(path, zaq::CFileUtil::ReadRule::kFollowLinks);
  return {code, ProbeValues([&ini](const char* key) { return ini.GetValue(key, kMissing); })};
}

Parse ParseWithLoadFile(const std::string& path) {
  Parser parser(false, false, false);
  const SI_Error code = parser.LoadFile(path.c_str());
  return {code, ProbeValues([&parser](const char* key) {
            return std::string(parser.GetValue("", key, kMissing, nullptr));
          })};
}

struct ContentCase {
  const char* label;
  std::string content;
};

TEST(IniFileTest, RegularFilesParseAsLoadFileParsesThem) {
  const ContentCase cases[] = {
      {"empty file", ""},
      {"byte order mark only", "\xEF\xBB\xBF"},
      {"byte order mark before the keys",
       "\xEF\xBB\xBF"
       "client_version=ovrel_13_11\n"},
      {"no final line break", "client_version=ovrel_13_11\nbuild_unix_time=1700000000"},
      {"CRLF line ends", "client_version=ovrel_13_11\r\nbuild_unix_time=17\r\n"},
      {"zero byte inside", std::string("a=1\0b=2\n", 8)},
      {"leading comment block", "; installer\n# note\n\na=1\nb = 2 \n"},
      {"comment without blank line", "; installer\na=1\n"},
      {"keys before and after a section", "a=1\n[s]\nb=2\n"},
      {"repeated key", "a=1\na=2\n"},
      {"quoted and odd values",
       "PRETTY_NAME=\"Fedora 19 (Schr\xC3\xB6"
       "dinger)\"\nb= ; x\n"},
      {"invalid UTF-8 bytes", "a=\xFF\xFE\x80\n"},
      {"key without equals sign", "a\nb=2\n"},
      {"multi-line marker kept literal", "a=<<<END\nx\nEND\n"},
      {"unterminated section header", "[s\na=1\n"},
      {"only white space", " \n\t\n"},
  };
  TempDir dir;
  for (const ContentCase& row : cases) {
    SCOPED_TRACE(row.label);
    const std::string path = dir.Join("file.ini");
    WriteFile(path, row.content);
    const Parse expected = ParseWithLoadFile(path);
    const Parse actual = ParseWithIniFile(path);
    EXPECT_EQ(actual.code, expected.code);
    EXPECT_EQ(actual.values, expected.values);
  }
}

TEST(IniFileTest, MissingFileFailsAsLoadFileFails) {
  TempDir dir;
  EXPECT_EQ(ParseWithIniFile(dir.Join("none")).code, SI_FILE);
  EXPECT_EQ(ParseWithLoadFile(dir.Join("none")).code, SI_FILE);
}

// LoadFile would block on the FIFO for good and mis-size a directory; the
// read refuses both at once. A hang here is a failure by timeout.
TEST(IniFileTest, NonRegularFilesFailWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(ParseWithIniFile(fifo).code, SI_FILE);
  EXPECT_EQ(ParseWithIniFile(dir.path()).code, SI_FILE);
  EXPECT_EQ(ParseWithIniFile("/dev/zero").code, SI_FILE);
}

}  // namespace
