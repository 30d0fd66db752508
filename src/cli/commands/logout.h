#pragma once

#include "auth/authenticator.h"
#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

void RegisterLogout(Command& parent, Context& ctx);

/// Revokes the refresh token (whatever the provider answers) and deletes both stored tokens.
Status Logout(auth::Authenticator& authenticator, auth::HttpClient& http, Context& ctx);

}  // namespace qv::cli
