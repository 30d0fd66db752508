#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/graphql_service.h"
#include "http/multipart.h"
#include "http/router.h"
#include "http/ws_protocol.h"

namespace qv::http {

/// Time limits of HTTP connections: against clients that hold a connection without moving
/// (slow or stalled heads, bodies and readers). A body that keeps arriving and an answer that
/// waits for an event are never cut.
struct HttpTimeouts {
  static constexpr std::chrono::milliseconds kIdle{60'000};
  static constexpr std::chrono::milliseconds kHead{10'000};
  static constexpr std::chrono::milliseconds kStall{30'000};

  /// A connection between requests (or before its first one) with nothing sent.
  std::chrono::milliseconds idle = kIdle;
  /// A request head, from its first byte to its end.
  std::chrono::milliseconds head = kHead;
  /// A body that sends nothing more, or an answer the client stops taking.
  std::chrono::milliseconds stall = kStall;
};

/// Adds routes to the router (for instance the web UI's, `RegisterEmbeddedSpa`); an error fails
/// the server's creation.
using RouteRegistrar = std::function<Status(Router&)>;

/// What `CreateServer` builds a server from. The GraphQL API is reached through `graphql`; the
/// development API layer builds that service from its stores and services.
struct ServerOptions {
  /// Address to listen on. Loopback by default: the API acts on the developer's app and must
  /// not be reachable from the network unless asked for.
  std::string host = "127.0.0.1";
  std::string port = "7001";  ///< "0" picks a free port (see Server::Port)
  std::shared_ptr<GraphQLService> graphql;
  std::vector<RouteRegistrar> registrars;
  std::string graphql_path = "/query";
  std::string playground_path = "/playground";
  /// Further GraphQL endpoints, each served like graphql_path (the same transports, origin and
  /// host checks) by a service of its own; the development server's own endpoint is one.
  struct Endpoint {
    std::string path;
    std::shared_ptr<GraphQLService> graphql;
  };
  std::vector<Endpoint> endpoints;

  WsSettings websocket;
  MultipartLimits uploads;
  HttpTimeouts timeouts;
  /// Threads serving connections; 0 picks the number of processors this process may use (its
  /// affinity and CPU quota), at least 2.
  unsigned threads = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  /// Binds the address and starts serving on background threads. A port that cannot be
  /// listened on is an error.
  virtual Status Start() = 0;
  /// The bound port (after Start).
  virtual unsigned Port() const = 0;
  /// Stops accepting and ends every connection and its operations at once: websockets get a
  /// close frame and a moment to answer it, the rest is cut.
  virtual void Close() = 0;
};

/// Builds the router (CORS layer, GraphQL routes, the registrars' routes) and the server; does
/// not listen yet. A registrar's error is the answer.
Result<std::unique_ptr<Server>> CreateServer(ServerOptions options);

/// The explorer page for `endpoint`, loading its script and style sheet from `assets` (a path
/// ending in "/"); nothing comes from other hosts.
std::string PlaygroundPage(std::string_view endpoint, std::string_view assets);
/// Routes `path` to the explorer page and the path's sub-tree to the explorer's embedded files.
void AddPlayground(Router& router, const std::string& path, std::string_view endpoint);

}  // namespace qv::http
