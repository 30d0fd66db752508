#pragma once

#include <iosfwd>

#include "cli/command.h"
#include "cli/context.h"
#include "common/error.h"

namespace qv::cli {

/// The root's pre-run hook: stops a command that requires login when nobody is logged in
/// (telling the user how to log in) and refreshes an expired access token before it runs.
Status RunLoginGate(const Command& command, Context& ctx);
/// The same, with the hint on `hint` (standard error for commands that print data for scripts).
Status RunLoginGate(const Command& command, Context& ctx, std::ostream& hint);

}  // namespace qv::cli
