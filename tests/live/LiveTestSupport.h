// SPDX-License-Identifier: Apache-2.0
// Tables for the live view's tests: table N holds N in every value and as
// its generation and revision (N - 1 as every old value), so a copy mixed from two tables, or one
// whose values and generation disagree, shows at once.

#ifndef OVREL_TESTS_LIVE_LIVE_TEST_SUPPORT_H_
#define OVREL_TESTS_LIVE_LIVE_TEST_SUPPORT_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "OnlineSettingsView.h"
#include "gtest/gtest.h"
#include "live/SettingsPublisher.h"

namespace ovrel::test {

inline detail::CPublishedTable NumberedTable(long number, bool isApply) {
  detail::CPublishedTable table{};
  for (size_t i = 0; i < kOnlineSettingCount; ++i) {
    table.m_values[i] = number;
    table.m_oldValues[i] = number - 1;
    table.m_keyOutcomes[i] = isApply ? EOnlineKeyOutcome::kApplied : EOnlineKeyOutcome::kAbsent;
  }
  table.m_nGeneration = number;
  table.m_nRevision = number;
  table.m_bIsApply = isApply;
  return table;
}

// Empty when every setting of copy is in the view and holds its
// generation; else what is wrong.
inline std::string CheckNumbered(const COnlineLiveCopy& copy) {
  for (size_t i = 0; i < kOnlineSettingCount; ++i) {
    if (!copy.m_settings[i].m_bInView) return "setting " + std::to_string(i) + " not in view";
    if (copy.m_settings[i].m_nValue != copy.m_nGeneration) {
      return "setting " + std::to_string(i) + " holds " +
             std::to_string(copy.m_settings[i].m_nValue) + " at generation " +
             std::to_string(copy.m_nGeneration);
    }
  }
  return "";
}

// Starts a publisher of table N; a failed start fails the test (with the
// publisher's reason) and returns nullptr.
inline std::unique_ptr<detail::CSettingsPublisher> StartNumbered(long number) {
  std::string why;
  std::unique_ptr<detail::CSettingsPublisher> publisher =
      detail::CSettingsPublisher::Start(NumberedTable(number, false), &why);
  EXPECT_NE(publisher, nullptr) << why;
  return publisher;
}

// Forks a child that publishes table 6 (after 5), then runs then() (by
// default: sleeps until killed) and ends; then() must not return unless
// the child may end. The child's pid once it published; -1 when it could
// not publish.
inline pid_t ForkPublisher(const std::function<void()>& then = [] {
  for (;;) pause();
}) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    std::string why;
    std::unique_ptr<detail::CSettingsPublisher> publisher =
        detail::CSettingsPublisher::Start(NumberedTable(5, false), &why);
    if (publisher != nullptr) publisher->Publish(NumberedTable(6, true));
    const char answer = publisher != nullptr ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1 || publisher == nullptr) _exit(1);
    then();
    _exit(0);
  }
  close(ready[1]);
  char answer = 'n';
  const bool started = child > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
  close(ready[0]);
  return started ? child : -1;
}

}  // namespace ovrel::test

#endif  // OVREL_TESTS_LIVE_LIVE_TEST_SUPPORT_H_
