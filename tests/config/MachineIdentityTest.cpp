// SPDX-License-Identifier: Apache-2.0
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "SealedUuidFile.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "gtest/gtest.h"
#include "zaq/AlgorithmUtil.h"
#include "zaq/LogMessage.h"

namespace {

using ovrel::test::WriteFile;

// The accepted form is capital hex digits in groups of 8, 4, 4, 4 and 8, 32 characters with the
// hyphens.
constexpr char kKey[] = "0123ABCD-4567-89EF-0123-456789AB";
// Has the same valid form as kKey, so a load with it gets past the key check and fails in
// decryption.
constexpr char kOtherKey[] = "FEDCBA98-7654-3210-FEDC-BA987654";
// Differs from kCallers, so a test can tell whether the stored value or the caller's own was left
// in place.
constexpr char kStored[] = "STORED-UUID";
constexpr char kCallers[] = "CALLER-VALUE";

// The AES sealing of plain with key, before Base64.
std::string SealRaw(const std::string& plain, const std::string& key) {
  std::string sealed;
  EXPECT_TRUE(zaq::CAlgorithmUtil::xxAesEncrypt(key, plain, sealed));
  return sealed;
}

// The content of "ui_ud" as its writer makes it.
std::string Seal(const std::string& plain, const std::string& key = kKey) {
  return zaq::CAlgorithmUtil::toBase64(SealRaw(plain, key));
}

// An install tree with a valid key file, a store, and the log from then on.
class UuidSetup {
 public:
  // Mode 0600 matters: the key is refused as soon as the group or others may read it.
  UuidSetup() { WriteFile(KeyPath(), kKey, 0600); }

  std::string GlobalCfg() const { return tree.GlobalCfgDir(); }
  std::string UuidPath() const { return GlobalCfg() + "/ui_ud"; }
  std::string KeyPath() const { return GlobalCfg() + "/ui_ud.key"; }
  void WriteUuidFile(const std::string& content) { WriteFile(UuidPath(), content); }

  std::string StoredUuid() {
    std::string uuid = "<none>";
    store.GetMachineUuid(uuid);
    return uuid;
  }

  // Members are built in this order and destroyed in reverse, so the tree is there before the
  // store and goes after it. The log comes last and does not see the store being built.
  ovrel::test::ScratchTree tree;
  CConfigPrivate store;
  ovrel::test::LogCapture log;
};

// The inheritance lets a TEST_F body use the members directly, while the table tests make a new
// UuidSetup for each row.
class MachineIdentityTest : public ::testing::Test, protected UuidSetup {};

TEST_F(MachineIdentityTest, FreshStoreHasNoUuidAndLeavesTheCallersString) {
  std::string uuid = kCallers;
  EXPECT_FALSE(store.GetMachineUuid(uuid));
  EXPECT_EQ(uuid, kCallers);
}

// Every outcome of reading "ui_ud", for GetMachineUuidFromFile with a
// caller's value and a stored UUID that both differ from the file's, then for
// LoadMachineUuidFromFile on the same store. "{dir}" in a log line stands for
// the absolute "globalcfg" path.
struct UuidFileCase {
  const char* label;
  std::function<void(UuidSetup&)> prepare;
  // The result of GetMachineUuidFromFile. It can be true without a UUID having been found: for an
  // empty file the call returns true and leaves the caller's string as it was.
  bool fromFile;
  std::string uuidAfter;
  std::vector<std::string> logLines;
  bool load;
  std::string storedAfterLoad;
  // The reason the shared reader gives, which the host tool reports.
  ovrel::detail::EUuidFileStatus status;
};

// Puts one state of the file through the three readers in turn: the getter, the load and
// ReadUuidFile. The stored UUID is set after prepare, and the log is cleared last, so the lines
// compared come from the getter alone.
void RunUuidFileCase(const UuidFileCase& row) {
  SCOPED_TRACE(row.label);
  UuidSetup t;
  row.prepare(t);
  t.store.SetMachineUuid(kStored);
  t.log.Clear();

  std::string uuid = kCallers;
  EXPECT_EQ(t.store.GetMachineUuidFromFile(uuid), row.fromFile);
  EXPECT_EQ(uuid, row.uuidAfter);
  std::vector<std::string> expectedLines;
  for (std::string line : row.logLines) {
    const size_t at = line.find("{dir}");
    // 5 is the length of "{dir}". The path is filled in here because each row has a tree of its
    // own.
    if (at != std::string::npos) line.replace(at, 5, t.GlobalCfg());
    expectedLines.push_back(line);
  }
  EXPECT_EQ(t.log.Lines(), expectedLines);

  EXPECT_EQ(t.store.LoadMachineUuidFromFile(), row.load);
  EXPECT_EQ(t.StoredUuid(), row.storedAfterLoad);
  EXPECT_EQ(ovrel::detail::ReadUuidFile(t.GlobalCfg()).status, row.status);
}

TEST(MachineIdentityTable, EveryOutcomeOfReadingTheUuidFile) {
  using Status = ovrel::detail::EUuidFileStatus;
  // Where the getter returns true but the file gave no UUID, the string still holds the caller's
  // value. That differs from the stored UUID, so it is the value the log line names.
  const std::string unchangedLine = std::string("4|get uuid from file : ") + kCallers;
  const std::vector<UuidFileCase> rows = {
      {"directory globalcfg missing",
       [](UuidSetup& t) {
         // The key file has to go first, since rmdir removes empty directories only.
         ASSERT_EQ(unlink(t.KeyPath().c_str()), 0);
         ASSERT_EQ(rmdir(t.GlobalCfg().c_str()), 0);
       },
       false,
       kCallers,
       {"2|Find uuid path Fail : {dir}"},
       false,
       kStored,
       Status::kNoDirectory},
      {"ui_ud missing", [](UuidSetup&) {}, false, kCallers, {}, false, kStored, Status::kNoFile},
      {"ui_ud is a directory",
       [](UuidSetup& t) { ovrel::test::MakeDirs(t.UuidPath()); },
       false,
       kCallers,
       {},
       false,
       kStored,
       Status::kNoFile},
      {"ui_ud empty",
       [](UuidSetup& t) { t.WriteUuidFile(""); },
       true,
       kCallers,
       {unchangedLine},
       false,
       kStored,
       Status::kEmpty},
      {"ui_ud above the read limit",
       [](UuidSetup& t) {
         // The content is good at first, and truncate then extends the file with zero bytes to
         // 104857601, one more than 100 MiB. The size is therefore what makes it unreadable.
         t.WriteUuidFile(Seal("BIG-UUID##1"));
         ASSERT_EQ(truncate(t.UuidPath().c_str(), 104857601), 0);
       },
       true,
       kCallers,
       {unchangedLine},
       false,
       kStored,
       Status::kUnreadable},
      {"sealed with another key",
       [](UuidSetup& t) { t.WriteUuidFile(Seal("NEW-UUID##1", kOtherKey)); },
       false,
       kCallers,
       {},
       false,
       kStored,
       Status::kNotDecrypted},
      {"sealed bytes changed",
       [](UuidSetup& t) {
         std::string raw = SealRaw("NEW-UUID##1", kKey);
         // Flips the lowest bit of a byte in the middle of the sealed data. Encoding comes after
         // the change, so the Base64 is still valid and the fault is met in decryption.
         raw[raw.size() / 2] = static_cast<char>(raw[raw.size() / 2] ^ 1);
         t.WriteUuidFile(zaq::CAlgorithmUtil::toBase64(raw));
       },
       false,
       kCallers,
       {},
       false,
       kStored,
       Status::kNotDecrypted},
      {"sealed text truncated",
       [](UuidSetup& t) {
         const std::string text = Seal("NEW-UUID##1");
         // Eight characters are two whole Base64 groups of four. The rest still decodes, so the
         // status is kNotDecrypted and not kNotBase64.
         t.WriteUuidFile(text.substr(0, text.size() - 8));
       },
       false,
       kCallers,
       {},
       false,
       kStored,
       Status::kNotDecrypted},
      {"not Base64",
       [](UuidSetup& t) { t.WriteUuidFile("NEW-UUID##1"); },
       false,
       kCallers,
       {},
       false,
       kStored,
       Status::kNotBase64},
      {"no separator",
       [](UuidSetup& t) { t.WriteUuidFile(Seal("NEW-UUID")); },
       false,
       kCallers,
       {},
       false,
       kStored,
       Status::kMalformedRecord},
      {"three items",
       [](UuidSetup& t) { t.WriteUuidFile(Seal("NEW##UUID##1")); },
       false,
       kCallers,
       {},
       false,
       kStored,
       Status::kMalformedRecord},
      {"first item empty",
       [](UuidSetup& t) { t.WriteUuidFile(Seal("##1")); },
       true,
       kCallers,
       {unchangedLine},
       false,
       kStored,
       Status::kEmptyUuid},
      {"UUID equal to the stored one",
       [](UuidSetup& t) { t.WriteUuidFile(Seal(std::string(kStored) + "##1")); },
       true,
       kStored,
       {},
       true,
       kStored,
       Status::kUuid},
      {"UUID of any form, different from the stored one",
       [](UuidSetup& t) { t.WriteUuidFile(Seal(" new uuid\t##1")); },
       true,
       " new uuid\t",
       {"4|get uuid from file :  new uuid\t"},
       true,
       " new uuid\t",
       Status::kUuid},
  };
  for (const UuidFileCase& row : rows) RunUuidFileCase(row);
}

// A key file that is refused makes the load fail like a wrong key, with one
// level-2 line that names the file and the fault and never its content.
struct KeyFileCase {
  const char* label;
  std::function<void(UuidSetup&)> prepare;
  // A part of the text expected in the log line and also in the keyProblem of ReadUuidFile.
  std::string problem;
  std::string content;  // must not appear in the log
  // Set for the row that uses chown, which an ordinary user may not do to give a file away.
  bool needsRoot;
};

TEST(MachineIdentityTable, RefusedKeyFileFailsTheLoadWithOneLine) {
  const std::string key = kKey;
  // The lengths decide which problem is named. A key has 32 characters; with a trailing blank it
  // has 33, the same as with the one line break that is accepted, so the content is refused and
  // not the size. With two line breaks it has 34 and is too large.
  const std::vector<KeyFileCase> rows = {
      {"missing", [](UuidSetup& t) { unlink(t.KeyPath().c_str()); }, "does not exist", "", false},
      {"symbolic link",
       [](UuidSetup& t) {
         // The target is a valid key with mode 0600, so the link is the sole ground for refusing
         // it.
         const std::string target = t.tree.Root() + "/real.key";
         WriteFile(target, kKey, 0600);
         unlink(t.KeyPath().c_str());
         ASSERT_EQ(symlink(target.c_str(), t.KeyPath().c_str()), 0);
       },
       "symbolic link", key, false},
      {"group-readable", [](UuidSetup& t) { WriteFile(t.KeyPath(), kKey, 0640); },
       "group or others", key, false},
      {"world-readable", [](UuidSetup& t) { WriteFile(t.KeyPath(), kKey, 0604); },
       "group or others", key, false},
      {"owned by another user",
       [](UuidSetup& t) { ASSERT_EQ(chown(t.KeyPath().c_str(), 65534, 65534), 0); }, "another user",
       key, true},
      {"lowercase digits",
       [](UuidSetup& t) { WriteFile(t.KeyPath(), "0123abcd-4567-89ef-0123-456789ab", 0600); },
       "does not hold a key", "0123abcd-4567-89ef-0123-456789ab", false},
      {"groups misplaced",
       [](UuidSetup& t) { WriteFile(t.KeyPath(), "0123ABCD4-567-89EF-0123-456789AB", 0600); },
       "does not hold a key", "0123ABCD4-567-89EF-0123-456789AB", false},
      {"trailing blank",
       [](UuidSetup& t) { WriteFile(t.KeyPath(), std::string(kKey) + " ", 0600); },
       "does not hold a key", key, false},
      {"two line breaks",
       [](UuidSetup& t) { WriteFile(t.KeyPath(), std::string(kKey) + "\n\n", 0600); }, "too large",
       key, false},
      {"empty", [](UuidSetup& t) { WriteFile(t.KeyPath(), "", 0600); }, "does not hold a key", "",
       false},
  };
  for (const KeyFileCase& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.needsRoot && geteuid() != 0) continue;
    UuidSetup t;
    // The UUID file is sealed with the right key, which leaves the key file as the one cause of a
    // failure.
    t.WriteUuidFile(Seal("NEW-UUID##1"));
    row.prepare(t);
    t.store.SetMachineUuid(kStored);
    t.log.Clear();

    std::string uuid = kCallers;
    EXPECT_FALSE(t.store.GetMachineUuidFromFile(uuid));
    EXPECT_EQ(uuid, kCallers);
    const std::vector<zaq::LogRecord> records = t.log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, zaq::ZAQ_LOG_ERROR);
    EXPECT_EQ(records[0].file, "MachineIdentity");
    // The blank after the path makes sure that the name is matched to its end, where the problem
    // follows.
    EXPECT_NE(records[0].text.find(t.KeyPath() + " "), std::string::npos) << records[0].text;
    EXPECT_NE(records[0].text.find(row.problem), std::string::npos) << records[0].text;
    // An empty text is found at position 0 of every string, so the rows without content have to be
    // left out of this check.
    if (!row.content.empty()) {
      EXPECT_EQ(records[0].text.find(row.content), std::string::npos) << records[0].text;
    }

    EXPECT_FALSE(t.store.LoadMachineUuidFromFile());
    // The failed load must not take away the UUID the store already had.
    EXPECT_EQ(t.StoredUuid(), kStored);
    const ovrel::detail::UuidFileReading reading = ovrel::detail::ReadUuidFile(t.GlobalCfg());
    EXPECT_EQ(reading.status, ovrel::detail::EUuidFileStatus::kKeyRefused);
    EXPECT_NE(reading.keyProblem.find(row.problem), std::string::npos) << reading.keyProblem;
  }
}

TEST_F(MachineIdentityTest, KeyFollowedByOneLineBreakIsAccepted) {
  // With the line break the file has 33 bytes. The break is not part of the key, or the file
  // sealed with kKey could not be opened.
  WriteFile(KeyPath(), std::string(kKey) + "\n", 0600);
  WriteUuidFile(Seal("NEW-UUID##1"));
  EXPECT_TRUE(store.LoadMachineUuidFromFile());
  EXPECT_EQ(StoredUuid(), "NEW-UUID");
}

// A key remembered from the first load would let the second one succeed and the third one fail,
// the reverse of what is expected here.
TEST_F(MachineIdentityTest, KeyIsReadAfreshOnEveryLoad) {
  WriteUuidFile(Seal("FIRST##1"));
  ASSERT_TRUE(store.LoadMachineUuidFromFile());

  // A new key no longer opens the old file; the stored UUID stays.
  WriteFile(KeyPath(), kOtherKey, 0600);
  EXPECT_FALSE(store.LoadMachineUuidFromFile());
  EXPECT_EQ(StoredUuid(), "FIRST");

  WriteUuidFile(Seal("SECOND##1", kOtherKey));
  EXPECT_TRUE(store.LoadMachineUuidFromFile());
  EXPECT_EQ(StoredUuid(), "SECOND");
}

TEST_F(MachineIdentityTest, LoadLogsOnlyWhenTheFilesUuidChanges) {
  WriteUuidFile(Seal("FIRST##1"));
  EXPECT_TRUE(store.LoadMachineUuidFromFile());
  // The file's UUID now equals the stored one, so this load succeeds without a line. Three loads
  // thus give two lines.
  EXPECT_TRUE(store.LoadMachineUuidFromFile());
  WriteUuidFile(Seal("SECOND##2"));
  EXPECT_TRUE(store.LoadMachineUuidFromFile());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"4|get uuid from file : FIRST",
                                                   "4|get uuid from file : SECOND"}));
  EXPECT_EQ(StoredUuid(), "SECOND");
}

// The text searched for in every block freed through operator delete (this
// test binary replaces the global one), and how often it was found.
std::atomic<const std::string*> g_watchedText{nullptr};
// Atomic because operator delete may run on any thread of the test binary.
std::atomic<int> g_freedCopies{0};

// Called from operator delete, so it must not itself use new or delete: a block freed here would
// lead back into this function.
void SearchFreedBlock(void* block) {
  const std::string* text = g_watchedText.load();
  // No text is watched outside a FreedCopyWatch, and deleting a null pointer is allowed.
  if (text == nullptr || block == nullptr) return;
  // Searches the whole usable block, which can be larger than the size asked for. Remains beyond
  // the current end of a string are found as well.
  if (memmem(block, malloc_usable_size(block), text->data(), text->size()) != nullptr) {
    ++g_freedCopies;
  }
}

// Counts the freed blocks that still hold text while alive.
class FreedCopyWatch {
 public:
  // The text is copied and the count reset before the pointer is set, so the watch starts from
  // zero with a text that stays in place. There is one global pointer, so one watch can be active
  // at a time.
  explicit FreedCopyWatch(const std::string& text) : m_text(text) {
    g_freedCopies = 0;
    g_watchedText = &m_text;
  }
  // The body runs before m_text is destroyed. The watch's own copy of the text is therefore freed
  // when nothing is being searched for.
  ~FreedCopyWatch() { g_watchedText = nullptr; }
  // A copy would switch off the search of the first object when it was destroyed.
  FreedCopyWatch(const FreedCopyWatch&) = delete;
  FreedCopyWatch& operator=(const FreedCopyWatch&) = delete;

  int Copies() const { return g_freedCopies.load(); }

 private:
  const std::string m_text;
};

// Every copy of the UUID that reading, loading, replacing and handing it out
// frees is wiped first. The UUID is longer than a string's inline buffer,
// so each copy lives in a block of its own. (The level-4 line that names a
// new UUID is a deliberate copy; the level is kept below it here.)
TEST(MachineIdentityMemory, NoFreedBlockHoldsTheUuid) {
  const std::string uuid = "6B29FC40-CA47-1067-B31D-00DD010662DA";
  ovrel::test::ScratchTree tree;
  WriteFile(tree.GlobalCfgDir() + "/ui_ud.key", kKey, 0600);
  WriteFile(tree.GlobalCfgDir() + "/ui_ud", Seal(uuid + "##1"));
  CConfigPrivate store;
  ovrel::test::ScopedLogLevel quiet(zaq::ZAQ_LOG_WARNING);
  // These 27 characters do not fit a string's inline buffer and are fewer than the UUID's 36, so
  // taking over the UUID involves heap blocks on the caller's side too.
  std::string caller = "A VALUE OF THE CALLER'S OWN";
  std::string handedOut = "A VALUE OF THE CALLER'S OWN";
  // A count cannot be negative, so -1 would show that none was taken.
  int copies = -1;
  {
    // The block ends before the expectations, so strings that the test framework makes and frees
    // while comparing are not counted.
    FreedCopyWatch watch(uuid);
    store.GetMachineUuidFromFile(caller);
    store.LoadMachineUuidFromFile();
    store.GetMachineUuid(handedOut);
    // The new value has 43 characters against 36, so it does not fit a block just large enough for
    // the old one, and that block is freed while the watch is on.
    store.SetMachineUuid("ANOTHER UUID, LONGER THAN THE FIRST ONE WAS");
    // The result is not kept, so it is destroyed at the end of this statement and its blocks are
    // searched before the count is taken.
    ovrel::detail::ReadUuidFile(tree.GlobalCfgDir());
    copies = watch.Copies();
  }
  EXPECT_EQ(copies, 0);
  // Shows that the UUID really went through these calls. Had the reads failed, no copies would
  // have been made and the count of 0 would mean nothing.
  EXPECT_EQ(caller, uuid);
  EXPECT_EQ(handedOut, uuid);
}

TEST_F(MachineIdentityTest, SetReplacesAndSetIfEmptyActsOnlyWithoutAUuid) {
  EXPECT_TRUE(store.SetMachineUuid("A"));
  // Returns true although "A" stays, so the result does not tell whether the value was taken.
  EXPECT_TRUE(store.SetMachineUuidIfEmpty("B"));
  EXPECT_EQ(StoredUuid(), "A");

  // Setting an empty string removes the UUID: the getter then fails as on a fresh store, and the
  // next SetMachineUuidIfEmpty takes effect.
  EXPECT_TRUE(store.SetMachineUuid(""));
  std::string uuid = kCallers;
  EXPECT_FALSE(store.GetMachineUuid(uuid));
  EXPECT_EQ(uuid, kCallers);

  EXPECT_TRUE(store.SetMachineUuidIfEmpty("C"));
  EXPECT_TRUE(store.SetMachineUuidIfEmpty("D"));
  EXPECT_EQ(StoredUuid(), "C");
}

}  // namespace

// Plain malloc and free under every new and delete of this binary, so that
// a freed block can be searched (SearchFreedBlock). GCC takes the free of a
// block from operator new, once inlined, for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The standard array forms of new and delete call these by default, so they are covered without
// definitions of their own.
void* operator new(std::size_t size) {
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  // The search has to come before free, after which the block may no longer be read.
  SearchFreedBlock(block);
  std::free(block);
}
// Compilers may call this form where they know the size. The size is not used, because the search
// takes the block's usable length from malloc.
void operator delete(void* block, std::size_t) noexcept {
  SearchFreedBlock(block);
  std::free(block);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
