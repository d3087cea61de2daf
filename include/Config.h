#ifndef OVREL_Config_H_
#define OVREL_Config_H_

#include "OvrelExport.h"

#endif
