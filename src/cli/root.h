#pragma once

#include <string>
#include <vector>

#include "cli/context.h"

namespace qv::cli {

/// Runs the command tree over the command-line words (without the program name) and returns
/// the process exit status: 1 when the tree reports an error, otherwise the handler's status.
int Execute(const std::vector<std::string>& args, Context& ctx);

}  // namespace qv::cli
