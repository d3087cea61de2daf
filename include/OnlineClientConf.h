#ifndef OVREL_OnlineClientConf_H_
#define OVREL_OnlineClientConf_H_

#include "OvrelExport.h"

#endif
