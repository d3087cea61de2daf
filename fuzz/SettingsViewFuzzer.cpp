// SPDX-License-Identifier: Apache-2.0
// Fuzzes the live settings view "<run dir>/<tree>/settings" (layout in
// src/live/SettingsViewFormat.h), written to a tmpfs run directory and
// opened and read as any reader does.
//
// Input: the first byte selects the form, the rest is the payload.
//   bit 0 clear: the payload is the file's content as it stands.
//   bit 0 set:   the payload's first two bytes (little-endian) give an
//                offset into a valid view (plus 65536 when bit 1 is set,
//                so that the whole history ring is reached), the rest
//                overwrites the view from there (cut at its end), so that
//                the checks after the header are reached.
//
// Checked: a refused view gives a non-empty reason; a copy that Read
// returns is, field by field, the current copy of the bytes written
// (found by an independent reading of the layout, keys mapped by name),
// with the copy's revision; the history ReadHistory returns is in order of
// revision, above the revision asked for, each change a known setting in
// table order; WaitForChange and WaitForRevision without a timeout return
// at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "InstallLayout.h"
#include "OnlineSettingsView.h"
#include "live/SettingsPublisher.h"
#include "live/SettingsViewFormat.h"

namespace {

namespace detail = ovrel::detail;

// A run directory on tmpfs, whatever $TMPDIR says; removed at exit.
class RunDir {
 public:
  RunDir() {
    std::string pattern = "/dev/shm/ovrel-fuzz-view-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) ovrel::fuzz::Fail("mkdtemp", __FILE__, __LINE__);
    m_path = pattern;
    detail::SetRunDirForTesting(m_path);
    ovrel::fuzz::MakeDir(detail::TreeRunDir());
  }
  ~RunDir() {
    unlink(detail::SettingsViewFile().c_str());
    rmdir(detail::TreeRunDir().c_str());
    rmdir(m_path.c_str());
  }

 private:
  std::string m_path;
};

// The bytes of a view made by the publisher, its publisher stopped.
std::string& ValidView() {
  static std::string bytes;
  return bytes;
}

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The view's slot named key, or -1.
int SlotOf(const std::string& bytes, const char* key) {
  const auto count = At<std::uint32_t>(bytes, offsetof(detail::CViewHeader, m_nKeyCount));
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    const char* const name =
        bytes.data() + offsetof(detail::CViewHeader, m_szKeys) + slot * detail::kViewKeyNameSize;
    if (std::strncmp(name, key, detail::kViewKeyNameSize) == 0) return static_cast<int>(slot);
  }
  return -1;
}

// The copy equals the current copy of bytes.
void CheckFromCurrentCopy(const std::string& bytes, const ovrel::COnlineLiveCopy& copy,
                          const ovrel::COnlineLiveRevision& revision) {
  using detail::CViewCopy;
  const size_t live = offsetof(detail::CViewFile, m_live);
  const auto index = At<std::uint32_t>(bytes, live + offsetof(detail::CViewLive, m_nCurrentCopy));
  FUZZ_CHECK(index <= 1);
  const size_t at = live + offsetof(detail::CViewLive, m_copies) + index * sizeof(CViewCopy);
  FUZZ_CHECK((At<std::uint64_t>(bytes, at) & 1) == 0);
  FUZZ_CHECK(copy.m_nGeneration ==
             At<std::int64_t>(bytes, at + offsetof(CViewCopy, m_nGeneration)));
  FUZZ_CHECK(copy.m_nApplyCount ==
             At<std::int64_t>(bytes, at + offsetof(CViewCopy, m_nApplyCount)));
  FUZZ_CHECK(copy.m_nLastApplyUnixNs ==
             At<std::int64_t>(bytes, at + offsetof(CViewCopy, m_nLastApplyUnixNs)));
  FUZZ_CHECK(copy.m_nPublisherPid ==
             At<std::int64_t>(bytes, offsetof(detail::CViewHeader, m_nPublisherPid)));
  FUZZ_CHECK(revision.m_nRevision ==
             At<std::int64_t>(bytes, at + offsetof(CViewCopy, m_nRevision)));
  const ovrel::COnlineSettingInfo* const table = COnlineClientConf::GetSettingTable();
  for (size_t row = 0; row < ovrel::kOnlineSettingCount; ++row) {
    const ovrel::COnlineLiveSetting& setting = copy.m_settings[row];
    const int slot = SlotOf(bytes, table[row].m_szKey);
    FUZZ_CHECK(setting.m_bInView == (slot >= 0));
    if (slot < 0) {
      FUZZ_CHECK(setting.m_nValue == 0 && setting.m_nChangedGeneration == 0);
      continue;
    }
    const size_t s = static_cast<size_t>(slot);
    FUZZ_CHECK(setting.m_nValue ==
               At<std::int64_t>(bytes, at + offsetof(CViewCopy, m_values) + 8 * s));
    FUZZ_CHECK(setting.m_nChangedGeneration ==
               At<std::int64_t>(bytes, at + offsetof(CViewCopy, m_changedGenerations) + 8 * s));
    FUZZ_CHECK(static_cast<std::int32_t>(setting.m_eLastOutcome) ==
               At<std::int32_t>(bytes, at + offsetof(CViewCopy, m_outcomes) + 4 * s));
  }
}

// The history as ReadHistory gave it after since.
void CheckHistory(const std::vector<ovrel::COnlineHistoryEntry>& history, long since) {
  FUZZ_CHECK(history.size() <= static_cast<size_t>(ovrel::kOnlineHistoryDepth));
  long previous = since;
  for (const ovrel::COnlineHistoryEntry& entry : history) {
    FUZZ_CHECK(entry.m_nRevision > previous);
    previous = entry.m_nRevision;
    FUZZ_CHECK(entry.m_nApplyCount >= 0);
    FUZZ_CHECK(entry.m_nChangeCount >= 0 &&
               entry.m_nChangeCount <= static_cast<int>(ovrel::kOnlineSettingCount));
    int row = -1;
    for (int c = 0; c < entry.m_nChangeCount; ++c) {
      const ovrel::COnlineHistoryChange& change = entry.m_changes[c];
      FUZZ_CHECK(change.m_nSetting > row &&
                 change.m_nSetting < static_cast<int>(ovrel::kOnlineSettingCount));
      row = change.m_nSetting;
      const int outcome = static_cast<int>(change.m_eOutcome);
      FUZZ_CHECK(outcome >= 0 && outcome <= static_cast<int>(ovrel::EOnlineLiveOutcome::kIgnored));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovrel::fuzz::QuietLog();
  static RunDir runDir;
  detail::CPublishedTable table{};
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) table.m_values[i] = 100 + long(i);
  table.m_nRevision = 1;
  std::string why;
  {
    // A first table and two applies: three ring entries.
    auto publisher = detail::CSettingsPublisher::Start(table, &why);
    if (publisher == nullptr) ovrel::fuzz::Fail(why.c_str(), __FILE__, __LINE__);
    table.m_bIsApply = true;
    for (long generation = 1; generation <= 2; ++generation) {
      std::copy(std::begin(table.m_values), std::end(table.m_values),
                std::begin(table.m_oldValues));
      table.m_values[generation] += 7;
      table.m_keyOutcomes[generation] = ovrel::EOnlineKeyOutcome::kApplied;
      table.m_nGeneration = generation;
      table.m_nRevision = generation + 1;
      publisher->Publish(table);
    }
  }
  int fd = open(detail::SettingsViewFile().c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer(sizeof(detail::CViewFile), '\0');
  if (fd < 0 || read(fd, &buffer[0], buffer.size()) != static_cast<ssize_t>(buffer.size())) {
    ovrel::fuzz::Fail("read the valid view", __FILE__, __LINE__);
  }
  close(fd);
  ValidView() = buffer;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) {
    if (bytes.size() < 2) return 0;
    std::string view = ValidView();
    size_t offset = (static_cast<size_t>(static_cast<uint8_t>(bytes[0])) |
                     static_cast<size_t>(static_cast<uint8_t>(bytes[1])) << 8) %
                    view.size();
    const size_t far = (data[0] & 2) != 0 ? 65536 : 0;
    offset = (offset + far) % view.size();
    const size_t length = std::min(bytes.size() - 2, view.size() - offset);
    view.replace(offset, length, bytes, 2, length);
    bytes.swap(view);
  }
  ovrel::fuzz::PutFile(detail::SettingsViewFile(), bytes, 0644);

  ovrel::COnlineSettingsView view;
  std::string why;
  if (!view.Open(&why)) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  FUZZ_CHECK(bytes.size() == sizeof(detail::CViewFile));
  ovrel::COnlineLiveCopy copy{};
  ovrel::COnlineLiveRevision revision{};
  copy.m_nGeneration = -7;
  if (view.Read(&copy, &revision, &why)) {
    CheckFromCurrentCopy(bytes, copy, revision);
  } else {
    FUZZ_CHECK(!why.empty());
    FUZZ_CHECK(copy.m_nGeneration == -7);  // untouched
  }
  why.clear();
  const ovrel::EOnlineFollowResult result = view.WaitForChange(copy.m_nGeneration, 0, &why);
  FUZZ_CHECK(result == ovrel::EOnlineFollowResult::kUpdated || !why.empty() ||
             result == ovrel::EOnlineFollowResult::kTimedOut);
  why.clear();
  const ovrel::EOnlineFollowResult byRevision =
      view.WaitForRevision(revision.m_nRevision, 0, nullptr, &why);
  FUZZ_CHECK(byRevision == ovrel::EOnlineFollowResult::kUpdated || !why.empty() ||
             byRevision == ovrel::EOnlineFollowResult::kTimedOut);
  std::vector<ovrel::COnlineHistoryEntry> history;
  for (const long since : {0L, 1L, revision.m_nRevision - 1}) {
    why.clear();
    const ovrel::EOnlineHistoryResult got = view.ReadHistory(since, &history, &why);
    if (got == ovrel::EOnlineHistoryResult::kFailed) {
      FUZZ_CHECK(!why.empty() && history.empty());
    } else {
      CheckHistory(history, since);
    }
  }
  return 0;
}
