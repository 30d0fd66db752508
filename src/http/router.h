#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace qv::http {

/// Path router: a pattern ending in "/" matches every path below it, any other pattern matches
/// exactly that path, and "/" matches whatever nothing else does. The longest pattern wins.
class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  /// The handler for `path`, or nullptr when no pattern matches (only possible without "/").
  const Handler* Match(std::string_view path) const;
  Response Serve(Request& request) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

/// Where the server is reached, filled in by Start before the first connection is accepted.
struct ListenAddress {
  std::atomic<unsigned> port{0};
  /// Host names and addresses other than loopback that the server is reached at: the address it
  /// was told to listen on, or every local interface's when that is a wildcard.
  std::vector<std::string> hosts;
};

/// Decides whether a browser origin may use the server: only pages served by this very server
/// (loopback host names, or the addresses it listens on, at its own port). A page on another
/// site must not drive the developer's app, also not through a name that resolves here.
/// Requests without an Origin never reach this check.
class OriginPolicy {
 public:
  explicit OriginPolicy(std::shared_ptr<const ListenAddress> address)
      : address_(std::move(address)) {}
  bool Allowed(std::string_view origin) const;

 private:
  std::shared_ptr<const ListenAddress> address_;
};

/// The cross-origin layer in front of the router: answers preflight requests itself (204) and
/// adds the Vary and Access-Control-* headers to every other answer. A foreign origin gets no
/// Access-Control-* header at all.
Handler CorsLayer(OriginPolicy policy, Handler next);

/// "content-type" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace qv::http
