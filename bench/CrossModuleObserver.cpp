#include "CrossModuleObserver.h"

namespace ovrel::bench {

IOnlineClientConfNotify* NewCrossModuleObserver() { return new CCountingObserver(); }

}  // namespace ovrel::bench
