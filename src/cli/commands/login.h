#pragma once

#include <optional>
#include <stop_token>

#include "auth/authenticator.h"
#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

void RegisterLogin(Command& parent, Context& ctx);

/// The interactive device-authorization login. Ends the command (status 1) when the provider
/// fails, the Enter line holds anything but blanks, or the access token cannot be stored.
std::optional<auth::User> Login(auth::Authenticator& authenticator, std::stop_token stop,
                                Context& ctx);

/// The login gate's view of the login: $QUORVANE_TOKEN when set (checked, never refreshed or
/// stored), otherwise the stored user, refreshed when the access token has expired.
class LoginGate : public GateAuthenticator {
 public:
  LoginGate(auth::Authenticator& authenticator, auth::HttpClient& http, auth::Environment getenv)
      : authenticator_(authenticator), http_(http), getenv_(std::move(getenv)) {}
  Status EnsureFreshLogin() override;

 private:
  auth::Authenticator& authenticator_;
  auth::HttpClient& http_;
  auth::Environment getenv_;
};

}  // namespace qv::cli
