// SPDX-License-Identifier: Apache-2.0
// The live view: publisher and reader round trip, the publisher lock and
// its takeover, the directory and file rules, hostile views, and a
// publisher stopped or killed at any point.

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "InstallLayout.h"
#include "LiveTestSupport.h"
#include "OnlineSettingsView.h"
#include "TestSupport.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "live/SettingsPublisher.h"
#include "live/SettingsViewFormat.h"

namespace ovrel::test {
namespace {

using detail::CPublishedTable;
using detail::CSettingsPublisher;
using detail::CViewFile;
using detail::CViewLive;
using ::testing::HasSubstr;

// Nanoseconds since the Unix epoch. The seconds are widened to 64 bits before the multiplication,
// so the product does not overflow where time_t is 32 bits wide; 2 s and 5 ns give 2000000005.
std::int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The tree's lock file.
std::string LockFile() { return detail::TreeRunDir() + "/settings.lock"; }

// gtest builds a new fixture object for each TEST_F, so no view or lock file is carried over from
// one test to the next.
class LiveViewTest : public ::testing::Test {
 protected:
  // The bytes of a valid view whose publisher has stopped.
  std::string ValidViewBytes() {
    // The publisher is a temporary: it is destroyed at the end of this statement, so it has
    // already stopped when the file is read below. The view file outlives it and holds generation
    // 2.
    StartNumbered(1)->Publish(NumberedTable(2, true));
    return ReadFile(detail::SettingsViewFile());
  }

  // Tests that put another ScopedTmpfsRunDir or a disk directory in its place call
  // SetRunDirForTesting with this path afterwards, so that later steps work in the fixture's
  // directory again.
  ScopedTmpfsRunDir m_runDir;
};

// Follows one open view through a start and two applies. The start table is no apply, so count,
// apply time, outcomes and changed generations must all still be at their zero state; each later
// Read must show the newest publication through the same mapping.
TEST_F(LiveViewTest, ReaderSeesWhatThePublisherPublished) {
  std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(7);
  ovrel::COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  COnlineLiveCopy live{};
  ASSERT_TRUE(view.Read(&live, &why)) << why;
  EXPECT_EQ(CheckNumbered(live), "");
  EXPECT_EQ(live.m_nGeneration, 7);
  EXPECT_EQ(live.m_nApplyCount, 0);
  // 0 stands for "no apply yet": StartNumbered passes isApply false.
  EXPECT_EQ(live.m_nLastApplyUnixNs, 0);
  EXPECT_EQ(live.m_nPublisherPid, getpid());
  EXPECT_TRUE(live.m_bPublisherAlive);
  for (const COnlineLiveSetting& setting : live.m_settings) {
    EXPECT_EQ(setting.m_eLastOutcome, EOnlineLiveOutcome::kNotNamed);
    EXPECT_EQ(setting.m_nChangedGeneration, 0);
  }

  // An apply that changes setting 0, rejects setting 1, ignores setting 2
  // and names no other.
  CPublishedTable apply = NumberedTable(7, true);
  // The table is built from number 7 and gets generation 8 by hand, so values left alone stay 7
  // and count as unchanged. Their old values are 6, yet setting 1 must keep changed generation 0
  // below: what counts is the value published before, not m_oldValues.
  apply.m_nGeneration = 8;
  apply.m_values[0] = 70;
  apply.m_keyOutcomes[0] = EOnlineKeyOutcome::kApplied;
  apply.m_keyOutcomes[1] = EOnlineKeyOutcome::kOutOfRange;
  apply.m_keyOutcomes[2] = EOnlineKeyOutcome::kUnchanged;
  for (size_t i = 3; i < kOnlineSettingCount; ++i) {
    apply.m_keyOutcomes[i] = EOnlineKeyOutcome::kAbsent;
  }
  // The publisher stamps the apply itself, so the test brackets the call with two readings of the
  // clock and expects the stamp between them, ends included.
  const std::int64_t before = RealtimeNs();
  publisher->Publish(apply);
  const std::int64_t after = RealtimeNs();
  ASSERT_TRUE(view.Read(&live, &why)) << why;
  EXPECT_EQ(live.m_nGeneration, 8);
  EXPECT_EQ(live.m_nApplyCount, 1);
  EXPECT_GE(live.m_nLastApplyUnixNs, before);
  EXPECT_LE(live.m_nLastApplyUnixNs, after);
  EXPECT_EQ(live.m_settings[0].m_nValue, 70);
  EXPECT_EQ(live.m_settings[0].m_nChangedGeneration, 8);
  EXPECT_EQ(live.m_settings[0].m_eLastOutcome, EOnlineLiveOutcome::kApplied);
  EXPECT_EQ(live.m_settings[1].m_eLastOutcome, EOnlineLiveOutcome::kRejected);
  EXPECT_EQ(live.m_settings[2].m_eLastOutcome, EOnlineLiveOutcome::kIgnored);
  // A rejected key keeps its value of 7, so it notes an outcome but no change.
  EXPECT_EQ(live.m_settings[1].m_nChangedGeneration, 0);
  EXPECT_EQ(live.m_settings[3].m_eLastOutcome, EOnlineLiveOutcome::kNotNamed);
  // The rejection count is not part of COnlineLiveCopy; this overload of Read hands it out in a
  // second structure.
  ovrel::COnlineLiveRevision revision{};
  ASSERT_TRUE(view.Read(&live, &revision, &why)) << why;
  EXPECT_EQ(revision.m_nRejectionCount, 1);

  // A later apply that names only setting 3 (and rejects setting 4) keeps the others' outcomes and
  // changed generations.
  CPublishedTable next = apply;
  // next starts as a copy of apply, so setting 0 still holds 70. Its changed generation must
  // therefore stay 8 although this table has generation 9.
  next.m_nGeneration = 9;
  for (EOnlineKeyOutcome& outcome : next.m_keyOutcomes) outcome = EOnlineKeyOutcome::kAbsent;
  next.m_keyOutcomes[3] = EOnlineKeyOutcome::kUnchanged;
  next.m_keyOutcomes[4] = EOnlineKeyOutcome::kNotANumber;
  publisher->Publish(next);
  ASSERT_TRUE(view.Read(&live, &revision, &why)) << why;
  EXPECT_EQ(live.m_nApplyCount, 2);
  // Every rejected value counts, whether not a number or out of range.
  EXPECT_EQ(revision.m_nRejectionCount, 2);
  EXPECT_EQ(live.m_settings[0].m_eLastOutcome, EOnlineLiveOutcome::kApplied);
  EXPECT_EQ(live.m_settings[0].m_nChangedGeneration, 8);
  EXPECT_EQ(live.m_settings[3].m_eLastOutcome, EOnlineLiveOutcome::kIgnored);
  EXPECT_EQ(GetOnlineSettingsViewPath(), detail::SettingsViewFile());
}

// Both notes of a setting come from one publication: each row publishes an
// apply of generation 10 that gives setting 0 a value and an outcome, on
// top of a view whose setting 0 holds 5, changed at generation 3, with the
// outcome kApplied.
TEST_F(LiveViewTest, EachApplyNotesOutcomeAndChangedGenerationTogether) {
  // One row: the key outcome and value that setting 0 gets in generation 10, then the outcome and
  // changed generation the reader must see.
  struct Case {
    const char* label;
    EOnlineKeyOutcome keyOutcome;
    long value;
    EOnlineLiveOutcome outcome;
    long changedGeneration;
  };
  // The two expectations follow different rules. The changed generation is 10 when the value
  // differs from 5 and 3 when it does not, whatever the outcome. The outcome follows the key,
  // except that an absent key keeps the earlier kApplied; so "absent, changed by a follow" shows
  // the old outcome beside the new generation 10.
  const Case cases[] = {
      {"applied, new value", EOnlineKeyOutcome::kApplied, 6, EOnlineLiveOutcome::kApplied, 10},
      {"unchanged", EOnlineKeyOutcome::kUnchanged, 5, EOnlineLiveOutcome::kIgnored, 3},
      {"not a number", EOnlineKeyOutcome::kNotANumber, 5, EOnlineLiveOutcome::kRejected, 3},
      {"out of range", EOnlineKeyOutcome::kOutOfRange, 5, EOnlineLiveOutcome::kRejected, 3},
      {"absent", EOnlineKeyOutcome::kAbsent, 5, EOnlineLiveOutcome::kApplied, 3},
      {"absent, changed by a follow", EOnlineKeyOutcome::kAbsent, 7, EOnlineLiveOutcome::kApplied,
       10},
      {"filled from its sibling", EOnlineKeyOutcome::kFilledFromSibling, 8,
       EOnlineLiveOutcome::kApplied, 10},
  };
  for (const Case& c : cases) {
    // Each row starts from a new publisher, so no notes of the row before carry over. The previous
    // one was destroyed at the end of its iteration, which freed the tree's lock for this start.
    std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(2);
    ASSERT_NE(publisher, nullptr);
    // Setting 0 goes from 2 to 5 in generation 3 with the outcome kApplied; these are the notes a
    // row without a change must keep.
    CPublishedTable first = NumberedTable(3, true);
    first.m_values[0] = 5;
    publisher->Publish(first);
    CPublishedTable apply = NumberedTable(10, true);
    apply.m_values[0] = c.value;
    apply.m_keyOutcomes[0] = c.keyOutcome;
    publisher->Publish(apply);
    ovrel::COnlineSettingsView view;
    std::string why;
    COnlineLiveCopy live{};
    ASSERT_TRUE(view.Open(&why) && view.Read(&live, &why)) << c.label << ": " << why;
    EXPECT_EQ(live.m_settings[0].m_eLastOutcome, c.outcome) << c.label;
    EXPECT_EQ(live.m_settings[0].m_nChangedGeneration, c.changedGeneration) << c.label;
  }
}

// WaitForChange compares the generation the caller already knows with the one in the view: a
// difference returns kUpdated at once, and only an equal one makes it wait for the timeout.
TEST_F(LiveViewTest, WaitForChangeSeesNewGenerationsAndTimeouts) {
  std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(3);
  ovrel::COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  // -1 is below any generation a view may hold, so a caller that has read nothing yet gets
  // kUpdated straight away.
  EXPECT_EQ(view.WaitForChange(-1, 0, &why), EOnlineFollowResult::kUpdated);
  EXPECT_EQ(view.WaitForChange(2, 0, &why), EOnlineFollowResult::kUpdated);
  // With a timeout of 0 the call looks without waiting; the next one, with 30, has to wait and
  // still find generation 3.
  EXPECT_EQ(view.WaitForChange(3, 0, &why), EOnlineFollowResult::kTimedOut);
  EXPECT_EQ(view.WaitForChange(3, 30, &why), EOnlineFollowResult::kTimedOut);
  publisher->Publish(NumberedTable(4, true));
  EXPECT_EQ(view.WaitForChange(3, 0, &why), EOnlineFollowResult::kUpdated);

  // A view that was not opened must fail with a reason instead of reading through a missing
  // mapping. The reason pointer may be null, for Read as well as for WaitForChange.
  ovrel::COnlineSettingsView closed;
  EXPECT_EQ(closed.WaitForChange(0, 0, &why), EOnlineFollowResult::kFailed);
  EXPECT_THAT(why, HasSubstr("not open"));
  COnlineLiveCopy live{};
  EXPECT_FALSE(closed.Read(&live, &why));
  EXPECT_FALSE(closed.Read(&live, nullptr));
  EXPECT_EQ(closed.WaitForChange(0, 0, nullptr), EOnlineFollowResult::kFailed);
}

// Covers an orderly stop: the lock refuses a second publisher while the first lives, the reader
// learns that the first is gone, and a successor can start in the same tree.
TEST_F(LiveViewTest, StoppedPublisherIsGoneAndItsSuccessorTakesOver) {
  std::unique_ptr<CSettingsPublisher> first = StartNumbered(1);
  std::string why;
  // The refusal must hold within one process too, so the pid in the message is this test's own. A
  // lock that belongs to the process as a whole, such as a classic fcntl record lock, would not
  // conflict here.
  EXPECT_EQ(CSettingsPublisher::Start(NumberedTable(1, false), &why), nullptr);
  EXPECT_EQ(why, "settings of this tree are published by process " + std::to_string(getpid()));

  ovrel::COnlineSettingsView view;
  ASSERT_TRUE(view.Open(&why)) << why;
  // The publisher ends while the view is still mapped. The reader has to notice that from the
  // publisher's state, since the pid in the view, this process, is still running.
  first.reset();
  COnlineLiveCopy live{};
  ASSERT_TRUE(view.Read(&live, &why)) << why;
  EXPECT_FALSE(live.m_bPublisherAlive);
  EXPECT_EQ(live.m_nGeneration, 1);  // the last complete table stays readable
  // The known generation equals the one in the view, so nothing but the missing publisher can end
  // this wait before its timeout of 5000.
  EXPECT_EQ(view.WaitForChange(1, 5000, &why), EOnlineFollowResult::kPublisherGone);

  std::unique_ptr<CSettingsPublisher> second = StartNumbered(5);
  ASSERT_NE(second, nullptr);
  // A new view object is opened because an existing mapping keeps showing the file it was opened
  // on, not the successor's.
  ovrel::COnlineSettingsView successor;
  ASSERT_TRUE(successor.Open(&why)) << why;
  ASSERT_TRUE(successor.Read(&live, &why)) << why;
  EXPECT_TRUE(live.m_bPublisherAlive);
  EXPECT_EQ(live.m_nGeneration, 5);
  // The exact list also proves that two starts and a stop leave no temporary file behind.
  EXPECT_EQ(ListDir(detail::TreeRunDir()), (std::vector<std::string>{"settings", "settings.lock"}));
}

// With umask 077 a mode given at creation would shrink from 0755 to 0700 and from 0644 to 0600,
// and other users could not read the view. The modes therefore have to be set explicitly.
TEST_F(LiveViewTest, DirectoryAndFileGetTheirModesWhateverTheUmask) {
  const mode_t umaskBefore = umask(077);
  std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(1);
  // The umask belongs to the whole process, so it is put back before the first ASSERT that could
  // leave the test early.
  umask(umaskBefore);
  struct stat st {};
  ASSERT_EQ(lstat(detail::TreeRunDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(lstat(detail::SettingsViewFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The size must match exactly, as a reader refuses a file of any other length.
  EXPECT_EQ(static_cast<size_t>(st.st_size), sizeof(CViewFile));
  // The tree's lock: only the publisher's user may open it.
  ASSERT_EQ(lstat(LockFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

// A directory of the current working directory (the build tree), which is
// no tmpfs; empty when it is.
std::string MakeDiskDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer. The name is
  // relative, which is why the working directory is put in front of it below.
  std::string pattern = "ovrel-live-disk-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) return "";
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "";
  struct statfs fs {};
  const std::string dir = std::string(cwd) + "/" + pattern;
  // The file system is asked about the new directory itself. On tmpfs it would not serve the disk
  // cases, so it is removed again and the caller skips them.
  if (statfs(dir.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC) {
    rmdir(dir.c_str());
    return "";
  }
  return dir;
}

// A directory or lock file state that Start must refuse, with the text its reason has to contain.
struct DirectoryCase {
  const char* label;
  // Prepares the run directory run (made already, mode 0755).
  std::function<void(const std::string& run)> prepare;
  const char* reason;  // part of the refusal
  // Set for cases that chown to another user, which an ordinary user may not do.
  bool needsRoot;
};

// Each case spoils one thing in a run directory of its own, so the refusal can be tied to that one
// cause. A directory that is not on tmpfs comes last, since it depends on where the test runs.
TEST_F(LiveViewTest, PublisherRefusesUnsafeDirectories) {
  const DirectoryCase cases[] = {
      {"tree directory is a symbolic link",
       [](const std::string& run) {
         MakeDirs(run + "/elsewhere");
         // A relative link target is resolved from the directory that holds the link.
         ASSERT_EQ(symlink("elsewhere", detail::TreeRunDir().c_str()), 0);
       },
       "symbolic link", false},
      {"tree directory writable by group",
       [](const std::string&) {
         MakeDirs(detail::TreeRunDir());
         // The mode is set with chmod because, unlike mkdir, it is not reduced by the umask; with
         // the usual 022 a directory made as 0775 would end up as 0755 and be accepted.
         ASSERT_EQ(chmod(detail::TreeRunDir().c_str(), 0775), 0);
       },
       "writable by group or others", false},
      {"run directory writable by others",
       [](const std::string& run) { ASSERT_EQ(chmod(run.c_str(), 0757), 0); },
       "writable by group or others", false},
      {"tree directory of another user",
       [](const std::string&) {
         MakeDirs(detail::TreeRunDir());
         // The case runs as root, so uid 65534 is neither root nor the current user.
         ASSERT_EQ(chown(detail::TreeRunDir().c_str(), 65534, 65534), 0);
       },
       "neither root nor this user", true},
      {"existing view of another user",
       [](const std::string&) {
         WriteFile(detail::SettingsViewFile(), "x");
         ASSERT_EQ(chown(detail::SettingsViewFile().c_str(), 65534, 65534), 0);
       },
       "no regular file of root or this user", true},
      {"lock file is a symbolic link",
       [](const std::string& run) {
         MakeDirs(detail::TreeRunDir());
         WriteFile(run + "/elsewhere", "");
         ASSERT_EQ(symlink((run + "/elsewhere").c_str(), LockFile().c_str()), 0);
       },
       "settings.lock is a symbolic link", false},
      {"lock file with a second name",
       [](const std::string& run) {
         MakeDirs(detail::TreeRunDir());
         WriteFile(run + "/elsewhere", "");
         // The second name makes the link count 2. Both names lie under the run directory, as a
         // hard link cannot cross file systems.
         ASSERT_EQ(link((run + "/elsewhere").c_str(), LockFile().c_str()), 0);
       },
       "settings.lock has 2 hard links", false},
      {"lock file of another user",
       [](const std::string&) {
         MakeDirs(detail::TreeRunDir());
         WriteFile(LockFile(), "");
         ASSERT_EQ(chown(LockFile().c_str(), 65534, 65534), 0);
       },
       "settings.lock is owned by uid 65534", true},
      {"lock file is a FIFO",
       [](const std::string&) {
         MakeDirs(detail::TreeRunDir());
         // Opening a FIFO can block until the other end is opened, so Start must refuse it without
         // hanging.
         ASSERT_EQ(mkfifo(LockFile().c_str(), 0600), 0);
       },
       "settings.lock is no regular file", false},
  };
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Without root the case is passed over and the rest still run; GTEST_SKIP would end the whole
    // test.
    if (c.needsRoot && geteuid() != 0) continue;
    {
      ScopedTmpfsRunDir run;
      c.prepare(run.path());
      std::string why;
      EXPECT_EQ(CSettingsPublisher::Start(NumberedTable(1, false), &why), nullptr);
      EXPECT_THAT(why, HasSubstr(c.reason));
    }
    // The inner run directory has just gone out of scope, so the path is set back to the fixture's
    // before the next case.
    detail::SetRunDirForTesting(m_runDir.path());
  }

  const std::string disk = MakeDiskDir();
  if (disk.empty()) GTEST_SKIP() << "the working directory is on tmpfs";
  detail::SetRunDirForTesting(disk);
  std::string why;
  EXPECT_EQ(CSettingsPublisher::Start(NumberedTable(1, false), &why), nullptr);
  EXPECT_THAT(why, HasSubstr("is not on tmpfs"));
  // A refusal without a place for its reason must return nullptr and not write through the null
  // pointer.
  EXPECT_EQ(CSettingsPublisher::Start(NumberedTable(1, false), nullptr), nullptr);
  // TreeRunDir depends on the run directory in force, so the tree directory is removed before that
  // is set back, and before its parent, as rmdir takes empty directories only.
  rmdir(detail::TreeRunDir().c_str());
  detail::SetRunDirForTesting(m_runDir.path());
  rmdir(disk.c_str());
}

template <typename T>
void Put(std::string& bytes, size_t offset, T value) {
  // memcpy is used because the offset in the string need not be aligned for T. Callers name T
  // explicitly so that the width is the field's, not that of the literal: a plain -1 would write 4
  // bytes of an 8-byte field. The offset is not checked.
  std::memcpy(&bytes[offset], &value, sizeof value);
}

// Fields of the live part are given by their offset in CViewLive; this is added to reach them in
// the file.
constexpr size_t kLiveOffset = offsetof(CViewFile, m_live);

// A view file the reader must refuse, and the call that has to refuse it.
struct HostileCase {
  const char* label;
  // Puts a view made from valid (the bytes of a valid view) at path.
  std::function<void(const std::string& path, std::string valid)> make;
  const char* reason;  // part of the refusal
  // Header and file properties are checked once by Open. The live part changes while it is mapped,
  // so its faults can show up in Read alone.
  bool refusedByRead;  // Open succeeds, Read refuses
  bool needsRoot;
};

// Each case changes one property of an otherwise valid view, so the expected reason can come from
// that property alone. The file is placed directly, without a publisher.
TEST_F(LiveViewTest, HostileViewsAreRefusedWithTheirReason) {
  // Taken while the fixture's run directory is in force; the cases then get copies of these bytes
  // in directories of their own.
  const std::string valid = ValidViewBytes();
  ASSERT_EQ(valid.size(), sizeof(CViewFile));
  const HostileCase cases[] = {
      {"symbolic link",
       [](const std::string& path, std::string bytes) {
         WriteFile(path + ".real", bytes);
         ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
       },
       "symbolic link", false, false},
      {"hard link",
       [](const std::string& path, std::string bytes) {
         WriteFile(path, bytes);
         ASSERT_EQ(link(path.c_str(), (path + ".other").c_str()), 0);
       },
       "2 hard links", false, false},
      {"other owner",
       [](const std::string& path, std::string bytes) {
         WriteFile(path, bytes);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       "neither root nor this user", false, true},
      {"directory", [](const std::string& path, std::string) { MakeDirs(path); }, "no regular file",
       false, false},
      {"wrong size",
       [](const std::string& path, std::string bytes) { WriteFile(path, bytes + '\0'); },
       "bytes, not", false, false},
      {"truncated",
       [](const std::string& path, std::string bytes) { WriteFile(path, bytes.substr(0, 100)); },
       "holds 100 bytes", false, false},
      {"empty", [](const std::string& path, std::string) { WriteFile(path, ""); }, "holds 0 bytes",
       false, false},
      // A whole, valid header but no live part: mapped, it would fault on
      // the first read of a copy.
      {"first page only",
       [](const std::string& path, std::string bytes) { WriteFile(path, bytes.substr(0, 4096)); },
       "holds 4096 bytes", false, false},
      {"bad magic",
       [](const std::string& path, std::string bytes) {
         bytes[0] = 'X';
         WriteFile(path, bytes);
       },
       "bad magic", false, false},
      {"bad version",
       [](const std::string& path, std::string bytes) {
         Put<std::uint32_t>(bytes, offsetof(detail::CViewHeader, m_nFormatVersion), 3);
         WriteFile(path, bytes);
       },
       "format version 3", false, false},
      {"size field",
       [](const std::string& path, std::string bytes) {
         // The file keeps its true length and just the field differs, which tells this check from
         // the one on the file size.
         Put<std::uint32_t>(bytes, offsetof(detail::CViewHeader, m_nSize), 4096);
         WriteFile(path, bytes);
       },
       "gives the size 4096", false, false},
      {"too many keys",
       [](const std::string& path, std::string bytes) {
         Put<std::uint32_t>(bytes, offsetof(detail::CViewHeader, m_nKeyCount), 65);
         WriteFile(path, bytes);
       },
       "names 65 keys", false, false},
      {"name not NUL-terminated",
       [](const std::string& path, std::string bytes) {
         // Fills the whole name slot, leaving no NUL in it; a plain string read would run on into
         // the next slot.
         std::memset(&bytes[offsetof(detail::CViewHeader, m_szKeys)], 'a',
                     detail::kViewKeyNameSize);
         WriteFile(path, bytes);
       },
       "key 0 is empty or unterminated", false, false},
      {"name repeated",
       [](const std::string& path, std::string bytes) {
         const size_t keys = offsetof(detail::CViewHeader, m_szKeys);
         // Copies name 0 over name 1. Settings are found by key name, so a repeated name would
         // leave two slots for one setting.
         std::memcpy(&bytes[keys + detail::kViewKeyNameSize], &bytes[keys],
                     detail::kViewKeyNameSize);
         WriteFile(path, bytes);
       },
       "twice", false, false},
      {"pid out of range",
       [](const std::string& path, std::string bytes) {
         Put<std::int64_t>(bytes, offsetof(detail::CViewHeader, m_nPublisherPid), -1);
         WriteFile(path, bytes);
       },
       "publisher pid -1", false, false},
      {"pid 0",
       [](const std::string& path, std::string bytes) {
         Put<std::int64_t>(bytes, offsetof(detail::CViewHeader, m_nPublisherPid), 0);
         WriteFile(path, bytes);
       },
       "publisher pid 0", false, false},
      {"boot id not NUL-terminated",
       [](const std::string& path, std::string bytes) {
         std::memset(&bytes[offsetof(detail::CViewHeader, m_szBootId)], 'b',
                     detail::kViewBootIdSize);
         WriteFile(path, bytes);
       },
       "boot id is unterminated", false, false},
      {"bad index",
       [](const std::string& path, std::string bytes) {
         // There are two copies, so 0 and 1 are valid and 2 is the first index past the end.
         Put<std::uint32_t>(bytes, kLiveOffset + offsetof(CViewLive, m_nCurrentCopy), 2);
         WriteFile(path, bytes);
       },
       "names copy 2", true, false},
      {"current copy never whole",
       [](const std::string& path, std::string bytes) {
         const size_t copy = kLiveOffset + offsetof(CViewLive, m_copies);
         // Odd counters mark both copies as being written, so the reader finds no whole one
         // whichever is current. As nobody will finish these writes, Read has to give up after a
         // while instead of retrying forever.
         Put<std::uint64_t>(bytes, copy, 3);
         Put<std::uint64_t>(bytes, copy + sizeof(detail::CViewCopy), 5);
         WriteFile(path, bytes);
       },
       "kept changing", true, false},
      {"unknown outcome",
       [](const std::string& path, std::string bytes) {
         // Both copies get the bad outcome, so the case does not depend on which one the publisher
         // left current. The counters stay even, so the copy reads as whole and the value check is
         // what refuses it.
         for (size_t copy = 0; copy < 2; ++copy) {
           Put<std::int32_t>(bytes,
                             kLiveOffset + offsetof(CViewLive, m_copies) +
                                 copy * sizeof(detail::CViewCopy) +
                                 offsetof(detail::CViewCopy, m_outcomes),
                             9);
         }
         WriteFile(path, bytes);
       },
       "unknown outcome 9", true, false},
      {"negative apply count",
       [](const std::string& path, std::string bytes) {
         for (size_t copy = 0; copy < 2; ++copy) {
           Put<std::int64_t>(bytes,
                             kLiveOffset + offsetof(CViewLive, m_copies) +
                                 copy * sizeof(detail::CViewCopy) +
                                 offsetof(detail::CViewCopy, m_nApplyCount),
                             -1);
         }
         WriteFile(path, bytes);
       },
       "negative generation, apply count or revision", true, false},
      {"negative rejection count",
       [](const std::string& path, std::string bytes) {
         for (size_t copy = 0; copy < 2; ++copy) {
           Put<std::int64_t>(bytes,
                             kLiveOffset + offsetof(CViewLive, m_copies) +
                                 copy * sizeof(detail::CViewCopy) +
                                 offsetof(detail::CViewCopy, m_nRejectionCount),
                             -1);
         }
         WriteFile(path, bytes);
       },
       "negative rejection count", true, false},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needsRoot && geteuid() != 0) continue;
    {
      ScopedTmpfsRunDir run;
      c.make(detail::SettingsViewFile(), valid);
      ovrel::COnlineSettingsView view;
      std::string why;
      COnlineLiveCopy live{};
      // A generation no view may hold, as a mark: if it is still there after a refused Read, the
      // caller's copy was not partly overwritten.
      live.m_nGeneration = -5;
      if (c.refusedByRead) {
        ASSERT_TRUE(view.Open(&why)) << why;
        EXPECT_FALSE(view.Read(&live, &why));
        EXPECT_EQ(live.m_nGeneration, -5);  // untouched
      } else {
        EXPECT_FALSE(view.Open(&why));
      }
      EXPECT_THAT(why, HasSubstr(c.reason));
      if (!c.refusedByRead) {
        // A refused Open must leave the view closed, not half open.
        EXPECT_FALSE(view.Read(&live, &why));  // nothing mapped
        EXPECT_THAT(why, HasSubstr("not open"));
      }
    }
    detail::SetRunDirForTesting(m_runDir.path());
  }

  ovrel::COnlineSettingsView view;
  std::string why;
  {
    // A run directory with no view at all is the ordinary state before an agent starts, so it has
    // its own plain message.
    ScopedTmpfsRunDir empty;
    EXPECT_FALSE(view.Open(&why));
    EXPECT_EQ(why, "no agent publishes settings for this tree");
  }

  const std::string disk = MakeDiskDir();
  if (disk.empty()) GTEST_SKIP() << "the working directory is on tmpfs";
  detail::SetRunDirForTesting(disk);
  WriteFile(detail::SettingsViewFile(), valid);
  EXPECT_FALSE(view.Open(&why));
  EXPECT_THAT(why, HasSubstr("is not on tmpfs"));
  EXPECT_FALSE(view.Open(nullptr));
  // The file has to go first, then the tree directory, then the disk directory, because rmdir
  // fails on a directory that is not empty.
  unlink(detail::SettingsViewFile().c_str());
  rmdir(detail::TreeRunDir().c_str());
  detail::SetRunDirForTesting(m_runDir.path());
  rmdir(disk.c_str());
}

// Reader and publisher may know different sets of keys, so values must be matched by name and not
// by slot. The test edits the names in a valid view and leaves the values where they are.
TEST_F(LiveViewTest, ViewOfAnotherClientVersionIsMappedByKeyName) {
  CPublishedTable table = NumberedTable(4, false);
  // Each slot gets a value of its own, 100 plus its index; with the single number of NumberedTable
  // a mix-up of slots would not show.
  for (size_t i = 0; i < kOnlineSettingCount; ++i) table.m_values[i] = 100 + long(i);
  std::string why;
  // Stops the publisher at once and leaves the file. If Start returned nullptr the reset does
  // nothing, and the size check below reports the reason.
  CSettingsPublisher::Start(table, &why).reset();
  std::string bytes = ReadFile(detail::SettingsViewFile());
  ASSERT_EQ(bytes.size(), sizeof(CViewFile)) << why;
  // Slots 0 and 1 swap their names, slot 2 names a key this library does
  // not know, and a 31st slot another one.
  char* const keys = &bytes[offsetof(detail::CViewHeader, m_szKeys)];
  char name[detail::kViewKeyNameSize];
  std::memcpy(name, keys, sizeof name);
  std::memcpy(keys, keys + sizeof name, sizeof name);
  std::memcpy(keys + sizeof name, name, sizeof name);
  // The slot is cleared first so that no rest of a longer old name stays behind the new one.
  std::memset(keys + 2 * sizeof name, 0, sizeof name);
  std::strcpy(keys + 2 * sizeof name, "future_key");
  std::strcpy(keys + kOnlineSettingCount * sizeof name, "another_key");
  // The count has to grow with the extra slot, or the reader would not look at the slot at all.
  Put<std::uint32_t>(bytes, offsetof(detail::CViewHeader, m_nKeyCount), kOnlineSettingCount + 1);
  unlink(detail::SettingsViewFile().c_str());
  WriteFile(detail::SettingsViewFile(), bytes);

  ovrel::COnlineSettingsView view;
  COnlineLiveCopy live{};
  ASSERT_TRUE(view.Open(&why)) << why;
  ASSERT_TRUE(view.Read(&live, &why)) << why;
  // The name of setting 0 now stands in slot 1, whose value is 101, and the other way round.
  EXPECT_EQ(live.m_settings[0].m_nValue, 101);
  EXPECT_EQ(live.m_settings[1].m_nValue, 100);
  // No slot names setting 2 any more. It is marked as not in the view with value 0, and the 102
  // stored under the unknown key must not appear in its place.
  EXPECT_FALSE(live.m_settings[2].m_bInView);
  EXPECT_EQ(live.m_settings[2].m_nValue, 0);
  for (size_t i = 3; i < kOnlineSettingCount; ++i) {
    EXPECT_TRUE(live.m_settings[i].m_bInView);
    EXPECT_EQ(live.m_settings[i].m_nValue, 100 + long(i));
  }
}

// The view mapped read-write, as a publisher stopped in the middle of a
// publication left it.
class WritableView {
 public:
  // MAP_SHARED lets stores here reach the readers' mappings of the same file. The mapping stays
  // valid after the descriptor is closed. If open fails, mmap fails on descriptor -1 and get()
  // returns nullptr, which the test has to check.
  WritableView() {
    const int fd = open(detail::SettingsViewFile().c_str(), O_RDWR | O_CLOEXEC);
    void* address = mmap(nullptr, sizeof(CViewFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    m_pView = address == MAP_FAILED ? nullptr : static_cast<CViewFile*>(address);
  }
  ~WritableView() {
    if (m_pView != nullptr) munmap(m_pView, sizeof(CViewFile));
  }
  CViewFile* get() const { return m_pView; }

 private:
  CViewFile* m_pView;
};

// Two copies exist so that a publication can be written beside the current one. The test stops
// such a write halfway and expects readers to go on seeing table 2.
TEST_F(LiveViewTest, PublisherStoppedMidWriteLeavesTheLastCompleteTable) {
  std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(1);
  publisher->Publish(NumberedTable(2, true));
  WritableView writable;
  ASSERT_NE(writable.get(), nullptr);
  CViewLive& live = writable.get()->m_live;
  // Half of table 3 in the copy that is not current, its counter odd.
  const std::uint32_t current = live.m_nCurrentCopy.load();
  // With two copies, 1 - current is the index of the other: 0 gives 1 and 1 gives 0.
  detail::CViewCopy& next = live.m_copies[1 - current];
  // Adding 1 to the even counter of a finished copy makes it odd, the sign of a write in progress.
  // The current index is left alone, as a publisher moves it after the copy is complete.
  next.m_nSeq.fetch_add(1);
  next.m_nGeneration.store(3);
  for (size_t i = 0; i < kOnlineSettingCount / 2; ++i) next.m_values[i].store(3);

  ovrel::COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  COnlineLiveCopy copy{};
  ASSERT_TRUE(view.Read(&copy, &why)) << why;
  EXPECT_EQ(copy.m_nGeneration, 2);
  EXPECT_EQ(CheckNumbered(copy), "");
  // The half-written generation 3 must not count as a change. The publisher object still lives, so
  // the answer is a timeout and not kPublisherGone.
  EXPECT_EQ(view.WaitForChange(2, 0, &why), EOnlineFollowResult::kTimedOut);
}

// Covers an end without any cleanup: SIGKILL runs no destructor, so readers and a successor must
// find out without help from the dead process.
TEST_F(LiveViewTest, KilledPublisherIsGoneAndTakenOver) {
  // The default then() sleeps, so the child keeps its publisher until it is killed. By the time
  // the pid is returned, table 6 is published and can be read without waiting.
  const pid_t child = ForkPublisher();
  ASSERT_GT(child, 0);
  ovrel::COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  COnlineLiveCopy live{};
  ASSERT_TRUE(view.Read(&live, &why)) << why;
  EXPECT_TRUE(live.m_bPublisherAlive);
  EXPECT_EQ(live.m_nPublisherPid, child);
  EXPECT_EQ(live.m_nGeneration, 6);
  EXPECT_EQ(CSettingsPublisher::Start(NumberedTable(1, false), &why), nullptr);
  EXPECT_EQ(why, "settings of this tree are published by process " + std::to_string(child));

  // Not reaped yet: a zombie publisher is gone too.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // Generation 6 is already known, so the wait can end early only through the publisher's death.
  // The child is reaped further down, so its pid still exists here and a test for the pid alone
  // would call it alive.
  EXPECT_EQ(view.WaitForChange(6, 20000, &why), EOnlineFollowResult::kPublisherGone);
  EXPECT_THAT(why, HasSubstr("is gone"));
  ASSERT_TRUE(view.Read(&live, &why)) << why;
  EXPECT_FALSE(live.m_bPublisherAlive);
  EXPECT_EQ(CheckNumbered(live), "");
  EXPECT_EQ(live.m_nGeneration, 6);
  int status = 0;
  // Reaps the zombie before the takeover.
  ASSERT_EQ(waitpid(child, &status, 0), child);

  std::unique_ptr<CSettingsPublisher> successor = StartNumbered(7);
  ASSERT_NE(successor, nullptr);
  // A second view for the successor, so that the old mapping can be checked once more below.
  ovrel::COnlineSettingsView fresh;
  ASSERT_TRUE(fresh.Open(&why)) << why;
  ASSERT_TRUE(fresh.Read(&live, &why)) << why;
  EXPECT_TRUE(live.m_bPublisherAlive);
  EXPECT_EQ(live.m_nPublisherPid, getpid());
  // The old mapping still shows the dead publisher's last table.
  ASSERT_TRUE(view.Read(&live, &why)) << why;
  EXPECT_EQ(live.m_nGeneration, 6);
  EXPECT_FALSE(live.m_bPublisherAlive);
}

// The mapping belongs to the old file, which nobody can find by name any more. A waiting reader
// would miss a later publisher's updates, so it must be told to open the view again.
TEST_F(LiveViewTest, ReplacedViewMeansThePublisherIsGone) {
  std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(1);
  ovrel::COnlineSettingsView view;
  std::string why;
  ASSERT_TRUE(view.Open(&why)) << why;
  // Another file takes the name while the publisher's process lives on.
  const std::string path = detail::SettingsViewFile();
  WriteFile(path + ".other", ReadFile(path));
  // rename swaps the name to the new file in one step, so the path is not missing at any moment.
  // The contents are identical; what differs is the file itself.
  ASSERT_EQ(rename((path + ".other").c_str(), path.c_str()), 0);
  // The publisher still runs, so the process and its lock give no sign; the changed file behind
  // the name does.
  EXPECT_EQ(view.WaitForChange(1, 20000, &why), EOnlineFollowResult::kPublisherGone);
  EXPECT_THAT(why, HasSubstr("replaced or removed"));
}

// A fork copies the publisher object with its descriptor, so parent and child could both write to
// one view and both hold the lock. AbandonAfterFork must cut the child's part off without
// disturbing the parent's.
TEST_F(LiveViewTest, ForkedChildThatAbandonsNeitherWritesNorKeepsTheLock) {
  std::unique_ptr<CSettingsPublisher> publisher = StartNumbered(1);
  // ready tells the parent that the child has finished its steps; done keeps the child alive until
  // the parent has made its checks.
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    publisher->AbandonAfterFork();
    publisher->Publish(NumberedTable(9, true));  // no effect any more
    // Destroying the abandoned object must not end the parent's publication, which the parent
    // checks through m_bPublisherAlive.
    publisher.reset();
    char byte = 'y';
    // The child blocks in read until the parent writes to done. It leaves through _exit, so it
    // does not run the exit handlers inherited from the test process.
    if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) _exit(1);
    _exit(0);
  }
  char byte = 0;
  // Waiting for the byte puts the checks after the child's Publish and reset; made earlier, they
  // could pass before the child had done anything.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ovrel::COnlineSettingsView view;
  std::string why;
  COnlineLiveCopy live{};
  ASSERT_TRUE(view.Open(&why) && view.Read(&live, &why)) << why;
  // Generation 9 here would mean that the child had written to the shared view.
  EXPECT_EQ(live.m_nGeneration, 1);
  EXPECT_TRUE(live.m_bPublisherAlive);
  // The child still runs, with its inherited descriptor closed: the lock
  // ends with the parent's publisher.
  publisher.reset();
  // The child is still blocked on done. If it had kept its inherited descriptor open, the lock
  // could outlive the parent's publisher and this start would be refused.
  EXPECT_NE(StartNumbered(2), nullptr);
  ASSERT_EQ(write(done[1], &byte, 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A raw wait status of 0 means a normal exit with code 0, so it also rules out a child that died
  // from a signal.
  EXPECT_EQ(status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
}  // namespace ovrel::test
