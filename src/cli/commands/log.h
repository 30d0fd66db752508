#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

void RegisterLog(Command& parent, Context& ctx);

/// Follows the log of the app in the folder named by the first word (default "."), changing
/// the process's working directory to it. Always status 0.
int RunLog(const std::vector<std::string>& args, Context& ctx);

}  // namespace qv::cli
