#pragma once

#include <iosfwd>
#include <string_view>

#include "cli/context.h"
#include "common/error.h"

namespace qv::cli {

/// True exactly for the commands that need a fresh login before they run.
bool CommandRequiresAuthentication(std::string_view command_path);

/// The root's pre-run hook: stops gated commands when nobody is logged in (telling the user how
/// to log in) and refreshes an expired access token before they run.
Status RunLoginGate(std::string_view command_path, Context& ctx);
/// The same, with the hint on `hint` (standard error for commands that print data for scripts).
Status RunLoginGate(std::string_view command_path, Context& ctx, std::ostream& hint);

}  // namespace qv::cli
