#include "cli/login_gate.h"

#include <fmt/format.h>

#include <ostream>

#include "auth/errors.h"

namespace qv::cli {

Status RunLoginGate(const Command& command, Context& ctx) {
  return RunLoginGate(command, ctx, ctx.out);
}

Status RunLoginGate(const Command& command, Context& ctx, std::ostream& hint) {
  if (!command.requires_login || ctx.gate_auth == nullptr) return {};
  Status status = ctx.gate_auth->EnsureFreshLogin();
  if (status) return {};
  if (status.error().Is(auth::ErrNotLoggedIn)) {
    hint << fmt::format("\"{}\" can only be used when logged in.\n\n", command.Path());
    hint << "Use \"quorvane login\" to enable this command.\n";
    return Fail("not authorized");
  }
  return status;
}

}  // namespace qv::cli
