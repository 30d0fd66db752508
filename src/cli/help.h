#pragma once

#include <string>

#include "cli/command.h"

namespace qv::cli {

/// The help text of a command: description, usage, aliases, sub-commands sorted by name, its own
/// flags and the flags it inherits from the root.
std::string HelpText(const Command& command);

}  // namespace qv::cli
