/*
 * Asks the C library to give free heap memory back to the system; the argument 0 keeps no spare
 * room at the heap's top.
 */
#include <malloc.h>

#include "common/free_memory.h"

namespace qv {

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace qv
