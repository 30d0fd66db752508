#pragma once

#include <string>

namespace qv {

/// The calling thread's stack, one frame a line, as well as the system can tell without debug
/// information: for reports of a failure that should not happen.
std::string CallTrace();

}  // namespace qv
