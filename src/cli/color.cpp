/*
 * Picks styled or plain output from the context; without an environment lookup, the terminal flag
 * alone decides.
 */
#include "cli/color.h"

namespace qv::cli {

bool UseColor(const Context& ctx) {
  if (!ctx.stdout_is_terminal) return false;
  if (!ctx.getenv) return true;
  if (auto no_color = ctx.getenv("NO_COLOR"); no_color && !no_color->empty()) return false;
  auto term = ctx.getenv("TERM");
  return !(term && *term == "dumb");
}

}  // namespace qv::cli
