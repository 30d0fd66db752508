#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qv {

/// Addresses and identifiers compiled into the program. Each can be overridden at run time
/// by an environment variable, for staging, self-hosting and tests.
struct Settings {
  std::string auth_url;   // identity provider tenant base address, with scheme (QUORVANE_AUTH_URL)
  std::string client_id;  // OAuth client identifier (QUORVANE_CLIENT_ID)
  std::string api_url;    // platform GraphQL endpoint over HTTP (QUORVANE_API_URL)
  std::string ws_url;     // platform GraphQL endpoint over websockets (QUORVANE_WS_URL)
  std::string web_url;    // platform web address (QUORVANE_WEB_URL)

  // Read from the environment only, with nothing compiled in (empty when unset): the hosted
  // platform's addresses that the development server's API puts into tool and job records.
  std::string frontend_public_url;  // FRONTEND_PUBLIC_URL
  std::string proxy_public_url;     // PROXY_PUBLIC_URL

  /// The compiled-in values with the overrides that `lookup` (an environment reader) finds.
  static Settings Load(const std::function<std::optional<std::string>(const std::string&)>& lookup);
};

}  // namespace qv
