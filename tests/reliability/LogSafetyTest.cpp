// SPDX-License-Identifier: Apache-2.0
// What reaches the log: never the UUID-file key nor any decrypted text but
// the UUID itself, and values from outside never forge a log line.

#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FaultSupport.h"
#include "OnlineClientConf.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"
#include "zaq/LogMessage.h"

namespace ovrel::test {
namespace {

// Runs the UUID readers and the online settings setter against prepared trees and searches what
// they log. Both tables pair a lambda, which lays out files or performs the act, with the texts to
// look for, so the test bodies are loops over cases. The UUID tests collect records through
// LogCapture, while the injection test goes through the default sink and standard error, because
// the finished line is what it checks. The tree has to exist before a layout or act runs, and a
// layout has to run before the store reads.
const std::string kKey = kTestUuidKey;
const std::string kOtherKey = "0F0F0F0F-AAAA-BBBB-CCCC-DDDDDDDD";

struct UuidCase {
  const char* label;
  // Lays out "globalcfg" (ui_ud, ui_ud.key) in the tree.
  std::function<void(const ScratchTree&)> layout;
  // Texts that must never reach the log in this case.
  std::vector<std::string> secrets;
};

// The record is sealed with kKey whatever the key file holds, so in the key file cases the key
// file alone is at fault.
void PutRecord(const ScratchTree& tree, const std::string& plain) {
  WriteFile(tree.GlobalCfgDir() + "/ui_ud", SealUuidRecord(kKey, plain), 0600);
}

void PutKey(const ScratchTree& tree, const std::string& text, mode_t mode = 0600) {
  WriteFile(tree.GlobalCfgDir() + "/ui_ud.key", text, mode);
}

// The key ends in a newline here, while other cases write it bare; the reader takes both forms.
void ValidKeyAnd(const ScratchTree& tree, const std::string& plain) {
  PutKey(tree, kKey + "\n");
  PutRecord(tree, plain);
}

// Where the record is refused, the UUID part is listed as a secret too: text from a refused record
// may not be logged. The valid record leaves its UUID out of the list, since that one may appear.
std::vector<UuidCase> UuidCases() {
  return {
      {"valid record",
       [](const ScratchTree& t) { ValidKeyAnd(t, "UUID-VALID##80801234"); },
       {kKey, "80801234", "##"}},
      {"globalcfg missing",
       [](const ScratchTree& t) { ASSERT_EQ(rmdir(t.GlobalCfgDir().c_str()), 0); },
       {kKey}},
      {"ui_ud missing", [](const ScratchTree& t) { PutKey(t, kKey); }, {kKey}},
      {"ui_ud empty",
       [](const ScratchTree& t) {
         PutKey(t, kKey);
         WriteFile(t.GlobalCfgDir() + "/ui_ud", "", 0600);
       },
       {kKey}},
      {"sealed with another key",
       [](const ScratchTree& t) {
         PutKey(t, kKey);
         // The record is intact but sealed with a key the tree does not hold. Both keys are
         // searched for.
         WriteFile(t.GlobalCfgDir() + "/ui_ud", SealUuidRecord(kOtherKey, "OTHERUUID##424242"),
                   0600);
       },
       {kKey, kOtherKey, "OTHERUUID", "424242"}},
      {"tampered record",
       [](const ScratchTree& t) {
         PutKey(t, kKey);
         std::string text = SealUuidRecord(kKey, "TAMPEREDUUID##515151");
         // Changes one character in the middle and keeps the length. An 'A' becomes 'B' and
         // anything else becomes 'A', so the text differs from the sealed one whatever stood
         // there.
         text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
         WriteFile(t.GlobalCfgDir() + "/ui_ud", text, 0600);
       },
       {kKey, "TAMPEREDUUID", "515151"}},
      {"no separator",
       [](const ScratchTree& t) { ValidKeyAnd(t, "NOSEPARATORSECRET"); },
       {kKey, "NOSEPARATORSECRET"}},
      {"three items",
       [](const ScratchTree& t) { ValidKeyAnd(t, "PARTONE##PARTTWO##PARTTHREE"); },
       {kKey, "PARTONE", "PARTTWO", "PARTTHREE"}},
      {"empty first item",
       [](const ScratchTree& t) { ValidKeyAnd(t, "##EMPTYFIRSTSECRET"); },
       {kKey, "EMPTYFIRSTSECRET"}},
      {"key file missing",
       [](const ScratchTree& t) { PutRecord(t, "UUID-A##717171"); },
       {"UUID-A", "717171"}},
      {"key file is a symbolic link",
       [](const ScratchTree& t) {
         PutRecord(t, "UUID-B##727272");
         // The link's target holds a good key with mode 0600, so the link is the only thing wrong
         // with this key file.
         WriteFile(t.Root() + "/elsewhere.key", kKey, 0600);
         ASSERT_EQ(symlink((t.Root() + "/elsewhere.key").c_str(),
                           (t.GlobalCfgDir() + "/ui_ud.key").c_str()),
                   0);
       },
       {kKey, "UUID-B", "727272"}},
      {"key file readable by group",
       [](const ScratchTree& t) {
         PutRecord(t, "UUID-C##737373");
         PutKey(t, kKey, 0640);
       },
       {kKey, "UUID-C", "737373"}},
      {"key file readable by others",
       [](const ScratchTree& t) {
         PutRecord(t, "UUID-D##747474");
         // Mode 0604 leaves the group bit clear, so this case does not lean on the group check
         // that 0640 exercises.
         PutKey(t, kKey, 0604);
       },
       {kKey, "UUID-D", "747474"}},
      {"malformed key file",
       [](const ScratchTree& t) {
         PutRecord(t, "UUID-E##757575");
         // The malformed text is itself a secret: a message that quotes the rejected key would
         // fail this case.
         PutKey(t, "MALFORMED-KEY-TEXT-SECRET-VALUE!");
       },
       {"MALFORMED-KEY-TEXT-SECRET-VALUE!", "UUID-E", "757575"}},
      {"key file with a second line",
       [](const ScratchTree& t) {
         PutRecord(t, "UUID-F##767676");
         PutKey(t, kKey + "\nSECONDLINESECRET\n");
       },
       {kKey, "SECONDLINESECRET", "UUID-F", "767676"}},
  };
}

TEST(LogSafetyTest, UuidFileCasesNeverLogKeyOrDecryptedTextButTheUuid) {
  for (const UuidCase& c : UuidCases()) {
    SCOPED_TRACE(c.label);
    // The capture starts before the tree and the store exist, so lines logged while the store is
    // constructed are searched as well.
    LogCapture log;
    ScratchTree tree;
    c.layout(tree);
    CConfigPrivate store;
    std::string uuid;
    // The results are dropped because good and bad layouts share this loop; only the log text
    // counts. Both entry points run, since each may log on its own.
    store.GetMachineUuidFromFile(uuid);
    store.LoadMachineUuidFromFile();
    for (const zaq::LogRecord& record : log.Records()) {
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(record.text.find(secret), std::string::npos)
            << "logged: " << record.text << "\nholds: " << secret;
      }
    }
  }
}

TEST(LogSafetyTest, ValidRecordLogsItsUuid) {
  LogCapture log;
  ScratchTree tree;
  ValidKeyAnd(tree, "UUID-VALID##80801234");
  CConfigPrivate store;
  log.Clear();  // the system description
  ASSERT_TRUE(store.LoadMachineUuidFromFile());
  // The whole log must equal this single line, so an extra line fails too. The UUID is the part
  // before "##", and 80801234 does not show.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"4|get uuid from file : UUID-VALID"});
}

// Values from outside that carry line breaks and control characters, and
// the one line each must yield in the default sink: marker starts the
// message, escaped is how the value must appear in it.
struct InjectionCase {
  const char* label;
  std::function<void(const ScratchTree&)> act;
  std::string marker;
  std::string escaped;
};

std::vector<InjectionCase> InjectionCases() {
  return {
      {"pushed online value",
       [](const ScratchTree&) {
         COnlineClientConf conf;
         // The leading space must survive. The default sink writes \r, \n and \t as two-character
         // escapes, and \v and \f as \x0b and \x0c.
         conf.SetOnlineClientConf({{"cpu", " 42\r\n\t\v\f"}});
       },
       "key : cpu, value : ", " 42\\r\\n\\t\\x0b\\x0c"},
      {"UUID from the file",
       [](const ScratchTree& tree) {
         // The text after the newline looks like a logger line: it starts with "20" and has '-' at
         // index 4, so the time stamp check alone would accept it. Comparing the whole value after
         // the marker is what exposes a break there. The "##" ends the UUID, which makes \r its
         // last character.
         ValidKeyAnd(tree, "\x1b[31mUUID\x07\n2024-01-01T00:00:00.000Z [2] forged\r##1");
         CConfigPrivate store;
         store.LoadMachineUuidFromFile();
       },
       "get uuid from file : ", "\\x1b[31mUUID\\x07\\n2024-01-01T00:00:00.000Z [2] forged\\r"},
  };
}

// Empty lines are kept, and so is a last piece without a newline: "a\n\nb" gives "a", "" and "b",
// while "a\n" gives just "a". An empty line then fails the time stamp check.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(LogSafetyTest, ValueWithLineBreaksYieldsOneEscapedLine) {
  for (const InjectionCase& c : InjectionCases()) {
    SCOPED_TRACE(c.label);
    ScratchTree tree;
    zaq::CLogMessage::SetSink(nullptr);
    zaq::CLogMessage::SetLevel(zaq::ZAQ_LOG_INFO);
    std::string output;
    {
      StderrCapture capture;
      c.act(tree);
      output = capture.Text();
    }
    int marked = 0;
    for (const std::string& line : SplitLines(output)) {
      // Every line is a message of its own: it starts with a time stamp.
      EXPECT_TRUE(line.size() > 4 && line[4] == '-' && line.compare(0, 2, "20") == 0)
          << "line not written by the logger: " << line;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and valid
      // UTF-8 would fail.
      for (char ch : line)
        EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "raw control byte in: " << line;
      const size_t at = line.find(c.marker);
      if (at == std::string::npos) continue;
      ++marked;
      EXPECT_EQ(line.substr(at + c.marker.size()), c.escaped);
    }
    // Zero would mean that the comparison above never ran, and two that the value was logged
    // twice.
    EXPECT_EQ(marked, 1) << output;
  }
}

}  // namespace
}  // namespace ovrel::test
