#ifndef OVREL_SRC_CONFIG_CONFIG_PRIVATE_H_
#define OVREL_SRC_CONFIG_CONFIG_PRIVATE_H_

#include "OvrelExport.h"

#endif
