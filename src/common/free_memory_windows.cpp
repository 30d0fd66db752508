#include <malloc.h>

#include "common/free_memory.h"

namespace qv {

// The C runtime's heap gives its free blocks back on request too.
void ReleaseFreeMemory() { _heapmin(); }

}  // namespace qv
