#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/settings.h"

namespace qv::auth {
class Authenticator;
class HttpClient;
}  // namespace qv::auth

namespace qv::platform {
class Clients;
}  // namespace qv::platform

namespace qv::cli {

/// What the login gate needs from the authentication layer.
class GateAuthenticator {
 public:
  virtual ~GateAuthenticator() = default;
  /// Succeeds when a user is logged in and the access token is fresh (refreshing it when it has
  /// expired). Fails with the not-logged-in sentinel when nobody is logged in.
  virtual Status EnsureFreshLogin() = 0;
};

/// Everything a command may reach outside the process. main() fills it from the real process;
/// tests fill it with fakes. Nothing below main touches std::cout, getenv or exit.
struct Context {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool stdin_is_terminal = false;
  bool stdout_is_terminal = false;
  std::function<std::optional<std::string>(const std::string&)> getenv;
  Settings settings;
  GateAuthenticator* gate_auth = nullptr;        // null: every command passes the gate
  auth::Authenticator* authenticator = nullptr;  // the configured tenant's; set by main
  auth::HttpClient* idp_http = nullptr;          // for the identity provider; no overall time-out
  platform::Clients* platform = nullptr;         // the configured platform's; set by main
};

}  // namespace qv::cli
