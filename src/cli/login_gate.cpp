/*
 * Decides from a command's full path whether it needs a login, and if so has the context's
 * authenticator refresh that login first.
 */
#include "cli/login_gate.h"

#include <fmt/format.h>

#include <ostream>

#include "auth/errors.h"

namespace qv::cli {

bool CommandRequiresAuthentication(std::string_view command_path) {
  return command_path == "quorvane list" || command_path == "quorvane push" ||
         command_path == "quorvane log";
}

Status RunLoginGate(std::string_view command_path, Context& ctx) {
  return RunLoginGate(command_path, ctx, ctx.out);
}

Status RunLoginGate(std::string_view command_path, Context& ctx, std::ostream& hint) {
  // A context without an authenticator lets gated commands through as well.
  if (!CommandRequiresAuthentication(command_path) || ctx.gate_auth == nullptr) return {};
  Status status = ctx.gate_auth->EnsureFreshLogin();
  if (status) return {};
  // A missing login becomes a hint and a short error; other failures reach the caller unchanged.
  if (status.error().Is(auth::ErrNotLoggedIn)) {
    hint << fmt::format("\"{}\" can only be used when logged in.\n\n", command_path);
    hint << "Use \"quorvane login\" to enable this command.\n";
    return Fail("not authorized");
  }
  return status;
}

}  // namespace qv::cli
