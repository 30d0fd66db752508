#pragma once

#include <functional>
#include <string>

#include "appdev/dev_status.h"
#include "common/error.h"
#include "session/repository.h"
#include "session/service.h"

// What a development session needs of a web server, and no more: devapi builds the real one,
// the session's tests a fake, and appdev depends on neither.

namespace qv::appdev {

/// What the web server of a development session is built from.
struct DevServerOptions {
  std::string port;
  /// Address to listen on; loopback unless the developer asks for another.
  std::string host = "127.0.0.1";
  session::AppSessionRepository& app_sessions;
  session::AppSessionService& app_session_service;
  /// What the development endpoint tells the page about the app.
  DevStatus& status;
  std::string graphql_path = "/query";
  std::string playground_path = "/playground";
  /// The development server's own GraphQL endpoint (the app's status), beside the API.
  std::string dev_status_path = "/__dev/query";
};

/// A development web server that listens and serves on threads of its own until closed.
struct RunningServer {
  /// The port it listens on.
  unsigned port = 0;
  /// Closes the listener and open connections at once; any thread. The server itself goes with
  /// the last copy of this function.
  std::function<void()> close;
};

/// Builds the web server and starts it; an address that cannot be listened on is an error.
using DevServerStarter = std::function<Result<RunningServer>(const DevServerOptions&)>;

}  // namespace qv::appdev
