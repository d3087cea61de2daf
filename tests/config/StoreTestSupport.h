// Helpers of the store tests that need a process of their own: a forked
// child that reports a text back, and the privileges such a child can give
// up or take on.

#ifndef OVREL_TESTS_CONFIG_STORE_TEST_SUPPORT_H_
#define OVREL_TESTS_CONFIG_STORE_TEST_SUPPORT_H_

#include <functional>
#include <string>

namespace ovrel_test {

struct ForkedRun {
  // The body's answer; -1 when the child died or could not be started.
  int code = -1;
  // What the body wrote into its report, or why there is no code.
  std::string report;
};

// Runs body in a forked child and waits for it. The child ends with _exit,
// so nothing of the parent's state is destroyed twice. Call only while the
// test process runs no other thread.
ForkedRun RunForked(const std::function<int(std::string& report)>& body);

// Removes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling
// process, so that even root is held to file permissions. True when the
// process now lacks them (also when it never had them).
bool DropDacCapabilities();

// Gives the calling process a private mount namespace and mounts an empty
// tmpfs on dir. False when not permitted (not root, or no namespaces here).
bool MountPrivateTmpfsOn(const std::string& dir);

}  // namespace ovrel_test

#endif  // OVREL_TESTS_CONFIG_STORE_TEST_SUPPORT_H_
