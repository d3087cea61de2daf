// SPDX-License-Identifier: Apache-2.0
// Files of an install tree that the facade tests prepare.

#ifndef OVREL_TESTS_CONFIG_FACADE_TEST_SUPPORT_H_
#define OVREL_TESTS_CONFIG_FACADE_TEST_SUPPORT_H_

#include <string>

#include "TestSupport.h"
#include "gtest/gtest.h"
#include "zaq/AlgorithmUtil.h"

namespace ovrel::test {

// Writes the machine UUID file "ui_ud" and its key file "ui_ud.key" into
// globalCfgDir, as the agent's installer does: Base64 of the AES ciphertext
// of "<uuid>##1", the key file readable by its owner only.
inline void WriteMachineUuidFile(const std::string& globalCfgDir, const std::string& uuid) {
  const std::string key = "0123ABCD-4567-89AB-CDEF-0123ABCD";
  std::string sealed;
  ASSERT_TRUE(zaq::CAlgorithmUtil::xxAesEncrypt(key, uuid + "##1", sealed));
  WriteFile(globalCfgDir + "/ui_ud.key", key, 0600);
  WriteFile(globalCfgDir + "/ui_ud", zaq::CAlgorithmUtil::toBase64(sealed));
}

}  // namespace ovrel::test

#endif  // OVREL_TESTS_CONFIG_FACADE_TEST_SUPPORT_H_
