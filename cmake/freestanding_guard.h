// Force-included into every driver source: after the freestanding headers the
// driver may use, it poisons what the firmware image cannot have (heap,
// exceptions, RTTI, the hosted library), so any use is a compile error.
#pragma once

#include <stddef.h>
#include <stdint.h>

#pragma GCC poison new delete throw try catch typeid dynamic_cast
#pragma GCC poison malloc calloc realloc free printf fprintf sprintf puts

#pragma GCC poison cout cerr
