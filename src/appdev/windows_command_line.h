#pragma once

#include <string>
#include <vector>

#include "common/error.h"

/// How a process is described to CreateProcessW, for the Windows backends that start one.
namespace qv::appdev {

/// The command line of `program` with `args`, which the C runtime and CommandLineToArgvW split
/// back into exactly these: the program's name in quotes, then each argument quoted where it
/// must be. Fails for a quote in the program's name and beyond the system's 32767 characters.
Result<std::wstring> WindowsCommandLine(const std::string& program,
                                        const std::vector<std::string>& args);

/// The block CREATE_UNICODE_ENVIRONMENT takes for `env` (key=value entries, in their order), with
/// this program's SystemRoot added when `env` lacks it: without it a process cannot even load
/// the system's libraries.
std::wstring WindowsEnvironmentBlock(const std::vector<std::string>& env);

}  // namespace qv::appdev
