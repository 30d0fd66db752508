/*
 * Passes a request on only if its Host header names a loopback host or one of the listen
 * addresses, and answers 403 otherwise. This stops pages whose own domain name has been made to
 * resolve to this machine. The port must be well formed but is not compared.
 */
#include "http/host_check.h"

#include <algorithm>
#include <vector>

#include "common/loopback.h"

namespace qv::http {

namespace {

// True for empty text, so "localhost" and "localhost:" are both accepted.
bool AllDigits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

Response Forbidden() {
  Response response;
  response.status = 403;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.body =
      "403 Forbidden: this server answers only requests addressed to localhost, a loopback address "
      "or an address it listens on\n";
  return response;
}

}  // namespace

// "[::1]:8080" gives "[::1]", brackets included. An IPv6 address without brackets is refused:
// "::1" leaves an empty host before its first colon. The result is a view into `value`.
std::optional<std::string_view> HostOfHostHeader(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty() || !AllDigits(port)) return std::nullopt;
  return host;
}

Handler HostCheckLayer(std::shared_ptr<const ListenAddress> address, Handler next) {
  return [address = std::move(address), next = std::move(next)](Request& request) {
    std::vector<std::string_view> values;
    for (const auto& [name, value] : request.headers.Fields()) {
      if (EqualsIgnoreCase(name, "Host")) values.push_back(value);
    }
    // No name at all (an HTTP/1.0 tool, or an empty Host) names nothing to rebind: browsers
    // always send the name they connected to.
    if (values.empty() || (values.size() == 1 && values.front().empty())) return next(request);
    // Several Host headers are refused even if they agree, so no choice between them is needed.
    // Names are compared with the brackets kept, so an IPv6 entry in `hosts` matches only if
    // written with them.
    auto host = values.size() == 1 ? HostOfHostHeader(values.front()) : std::nullopt;
    bool allowed = host && (IsLoopbackHost(*host) ||
                            std::ranges::any_of(address->hosts, [&](const std::string& own) {
                              return EqualsIgnoreCase(own, *host);
                            }));
    return allowed ? next(request) : Forbidden();
  };
}

}  // namespace qv::http
