#pragma once

#include <string>

#include "appdev/command.h"

namespace qv::appdev {

/// Gives `cmd` the environment of every Python process of the session (the import check, the
/// reader, the app): PYTHONUNBUFFERED=1, PATH, then PYTHONPATH when `module_path` is not empty.
/// Nothing else of the program's reaches the developer's code, credentials least of all.
void SetPythonEnvironment(Command& cmd, const std::string& path, const std::string& module_path);

}  // namespace qv::appdev
