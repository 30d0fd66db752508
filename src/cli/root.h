#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

/// Calls `use` with the program's command tree, every flag bound: the one source of the help
/// texts, the shell completion scripts and the manual pages.
void VisitCommandTree(Context& ctx, const std::function<void(const Command& root)>& use);

/// Runs the command tree over the command-line words (without the program name) and returns
/// the process exit status: 1 when the tree reports an error, otherwise the handler's status.
int Execute(const std::vector<std::string>& args, Context& ctx);

}  // namespace qv::cli
