#include "common/open_file_limit.h"

namespace qv {

// Sockets are kernel handles, bounded only by the system's memory; the C runtime's descriptor
// table is not involved.
void RaiseOpenFileLimit() {}

}  // namespace qv
