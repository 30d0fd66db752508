#pragma once

#include "cli/context.h"

namespace qv::cli {

/// Whether what goes to `ctx.out` is styled: only on a terminal, and neither when NO_COLOR is
/// set to a non-empty value nor when TERM is "dumb". Every command decides the same way.
bool UseColor(const Context& ctx);

}  // namespace qv::cli
