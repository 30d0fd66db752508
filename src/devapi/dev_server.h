#pragma once

#include <memory>

#include "appdev/dev_server.h"
#include "common/error.h"

namespace qv::devapi {

/// The development session's web server: the GraphQL API over the session's stores and service
/// (the hosted back end's services absent), the explorer page and the web UI, on
/// the asked-for address (loopback by default) and port. A port that cannot be listened on is an
/// error from Serve.
Result<std::shared_ptr<appdev::DevServer>> CreateDevServer(const appdev::DevServerOptions& options);

}  // namespace qv::devapi
