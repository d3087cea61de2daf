#ifndef OVREL_CurrentVersionCache_H_
#define OVREL_CurrentVersionCache_H_

#include "OvrelExport.h"

#endif
