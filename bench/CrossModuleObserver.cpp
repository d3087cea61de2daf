#include "CrossModuleObserver.h"

namespace ovrel_bench {

IOnlineClientConfNotify* NewCrossModuleObserver() { return new CCountingObserver(); }

}  // namespace ovrel_bench
