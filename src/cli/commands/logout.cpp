/*
 * Signs the user out by revoking the refresh token at the provider and deleting the stored login.
 * Logout does the work and returns a status, which the handler in RegisterLogout turns into exit
 * status 0 or 1.
 */
#include "cli/commands/logout.h"

#include <ostream>

#include "cli/terminal_text.h"
#include "common/log.h"
#include "common/panic.h"

namespace qv::cli {

Status Logout(auth::Authenticator& authenticator, auth::HttpClient& http, Context& ctx) {
  // Read before the removal below, because the refresh token to revoke comes from the stored user.
  // Having no stored user counts as success.
  std::optional<auth::User> user = authenticator.GetLoggedInUserFromKeyring();
  if (!user) {
    ctx.out << "You are not logged in.\n";
    return {};
  }
  // Signing out locally must not depend on the provider being reachable.
  if (auto revoked = authenticator.RevokeRefreshToken(http, user->refresh_token); !revoked) {
    log::Debug("revoking the refresh token failed", {{"error", revoked.error()}});
  }
  // Unlike a failed revocation, this failure is returned: the login may still be stored, so
  // success must not be announced.
  if (auto removed = authenticator.RemoveLoggedInUserFromKeyring(); !removed) {
    ctx.out << "A problem occurred when signing out\n";
    return removed;
  }
  ctx.out << "Successfully logged out!\n";
  return {};
}

void RegisterLogout(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "logout";
  command->short_help = "Logout of the Quorvane CLI";
  command->run = [&ctx](const std::vector<std::string>&) {
    if (ctx.authenticator == nullptr || ctx.idp_http == nullptr) {
      throw Panic("logout: no authenticator configured");
    }
    if (auto done = Logout(*ctx.authenticator, *ctx.idp_http, ctx); !done) {
      ctx.out << "Error:  " << PlainText(done.error().Message()) << "\n";
      return 1;
    }
    return 0;
  };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
