#pragma once

#include <functional>
#include <memory>
#include <string>

#include "appdev/dev_status.h"
#include "common/error.h"
#include "session/platform_repositories.h"
#include "session/repository.h"
#include "session/service.h"

namespace qv::appdev {

/// What the web server of a development session is built from.
struct DevServerOptions {
  std::string port;
  /// Address to listen on; loopback unless the developer asks for another.
  std::string host = "127.0.0.1";
  session::UserRepository& users;
  session::ToolRepository& tools;
  session::AppSessionRepository& appSessions;
  session::OrganizationRepository& organizations;
  session::AppSessionService& appSessionService;
  /// What the development endpoint tells the page about the app.
  DevStatus& status;
  std::string graphqlPath = "/query";
  std::string playgroundPath = "/playground";
  /// The development server's own GraphQL endpoint (the app's status), beside the API.
  std::string devStatusPath = "/__dev/query";
  /// Called once the server listens, with the port it listens on.
  std::function<void(unsigned port)> serving;
};

/// The development web server as the session sees it.
class DevServer {
 public:
  virtual ~DevServer() = default;
  /// Listens and serves until Close. Fails when it cannot listen, or stops serving on its own.
  virtual Status Serve() = 0;
  /// Closes the listener and open connections at once; Serve then returns (at once, too, when
  /// Close came first). Any thread.
  virtual Status Close() = 0;
};

using DevServerFactory =
    std::function<Result<std::shared_ptr<DevServer>>(const DevServerOptions&)>;

}  // namespace qv::appdev
