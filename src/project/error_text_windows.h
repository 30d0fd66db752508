#pragma once

#include <string>

namespace qv::project::internal {

/// The system's text for a Windows error code (GetLastError), UTF-8, without the final period.
std::string ErrorText(unsigned long code);

}  // namespace qv::project::internal
