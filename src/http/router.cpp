/*
 * Picks a handler by request path and wraps handlers in the cross-origin layer. Serve turns away
 * paths with control characters before Match looks for a route. CorsLayer asks OriginPolicy about
 * the Origin header, answers preflights itself and passes other requests on, adding its headers to
 * what comes back.
 */
#include "http/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace qv::http {

void Router::Handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

// Scans all routes, so registration order matters only between equal patterns, where the first
// stays. For "/playground/playground.js", both "/" and "/playground/" match, and the second wins
// with 12 characters against 1. The pointer refers into routes_, so a later Handle may invalidate
// it.
const Handler* Router::Match(std::string_view path) const {
  const std::pair<std::string, Handler>* best = nullptr;
  for (const auto& route : routes_) {
    const std::string& pattern = route.first;
    bool match = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    if (match && (best == nullptr || pattern.size() > best->first.size())) best = &route;
  }
  return best ? &best->second : nullptr;
}

namespace {

// Handlers may put the path into a header (a redirect's Location); a decoded line break there
// would let the request write headers of its own.
bool HasControlByte(std::string_view path) {
  // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative and count them as
  // control characters.
  return std::ranges::any_of(
      path, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Response Router::Serve(Request& request) const {
  if (HasControlByte(request.path))
    return TextResponse(400, kPlainText, "400 Bad Request: control character in path\n");
  if (const Handler* handler = Match(request.path)) return (*handler)(request);
  return TextResponse(404, kPlainText, "404 page not found\n");
}

bool OriginPolicy::Allowed(std::string_view origin) const {
  // Read on each call, because the port stays 0 until the server has started listening.
  const std::string port = std::to_string(address_->port.load());
  auto matches = [&](std::string_view host) {
    return EqualsIgnoreCase(origin, fmt::format("http://{}:{}", host, port));
  };
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (matches(host)) return true;
  }
  return std::ranges::any_of(address_->hosts, matches);
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // The letter after a hyphen is raised and the others are lowered: "x-api-KEY" becomes
    // "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

namespace {

constexpr std::array<std::string_view, 4> kAllowedMethods = {"GET", "POST", "HEAD", "OPTIONS"};

bool MethodAllowed(std::string_view method) {
  for (std::string_view m : kAllowedMethods) {
    if (EqualsIgnoreCase(m, method)) return true;
  }
  return false;
}

std::string CanonicalHeaderList(std::string_view list) {
  std::string out;
  for (std::string_view item : ListItems(list)) {
    if (!out.empty()) out += ", ";
    out += CanonicalHeaderName(item);
  }
  return out;
}

}  // namespace

Handler CorsLayer(OriginPolicy policy, Handler next) {
  return [policy = std::move(policy), next = std::move(next)](Request& request) {
    auto origin = request.headers.Get("Origin");
    bool trusted = origin && policy.Allowed(*origin);
    auto requested_method = request.headers.Get("Access-Control-Request-Method");
    // An OPTIONS request without Access-Control-Request-Method is no preflight and goes to the
    // next handler.
    if (request.method == "OPTIONS" && requested_method) {
      Response response;
      response.status = 204;
      response.headers.Add("Vary",
                           "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      // Otherwise the 204 carries only Vary, and the browser takes the missing headers as a
      // refusal.
      if (trusted && MethodAllowed(*requested_method)) {
        // The exact origin rather than "*": browsers refuse a wildcard together with credentials.
        response.headers.Add("Access-Control-Allow-Origin", std::string(*origin));
        response.headers.Add("Access-Control-Allow-Methods", std::string(*requested_method));
        std::string headers =
            CanonicalHeaderList(request.headers.Value("Access-Control-Request-Headers"));
        if (!headers.empty()) response.headers.Add("Access-Control-Allow-Headers", headers);
        response.headers.Add("Access-Control-Allow-Credentials", "true");
      }
      return response;
    }
    Response response = next(request);
    // Added even without an Origin, since a cache must not reuse this answer for another origin.
    // For a pending answer, the server copies these headers onto its first piece.
    response.headers.Add("Vary", "Origin");
    if (trusted && MethodAllowed(request.method)) {
      response.headers.Add("Access-Control-Allow-Origin", std::string(*origin));
      response.headers.Add("Access-Control-Allow-Credentials", "true");
    }
    return response;
  };
}

}  // namespace qv::http
