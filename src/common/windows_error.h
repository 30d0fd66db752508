#pragma once

#include <string>

/// Text of Windows API errors, for the Windows backends only.
namespace qv {

/// The system's message for a `GetLastError` code, without its trailing full stop and line end;
/// "error N" when the system has none.
std::string WindowsErrorText(unsigned long code);

}  // namespace qv
