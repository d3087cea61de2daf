// SPDX-License-Identifier: Apache-2.0
#include "CrossModuleObserver.h"

namespace ovrel::bench {

IOnlineClientConfNotify* NewCrossModuleObserver() { return new CCountingObserver(); }

}  // namespace ovrel::bench
