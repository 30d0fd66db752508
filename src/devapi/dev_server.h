#pragma once

#include <functional>

#include "appdev/server_seam.h"
#include "common/error.h"
#include "devapi/resolver.h"
#include "http/server.h"

namespace qv::devapi {

/// The development session's web server, started: the GraphQL API over the session's stores and
/// service (the hosted back end's services absent), the explorer page and the web UI, on the
/// asked-for address (loopback by default) and port. A port that cannot be listened on is an
/// error. `addresses` are the platform's, for the tool and job records the API answers with.
Result<appdev::RunningServer> StartDevServer(const appdev::DevServerOptions& options,
                                             const PlatformAddresses& addresses);

/// Changes the web server's settings before it is built (tests tighten its limits).
using ServerTweak = std::function<void(http::ServerOptions&)>;
/// The same, with the web server's settings changed by `tweak` first.
Result<appdev::RunningServer> StartTweakedDevServer(const appdev::DevServerOptions& options,
                                                    const PlatformAddresses& addresses,
                                                    const ServerTweak& tweak);

}  // namespace qv::devapi
