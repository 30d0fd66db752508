#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/settings.h"
#include "platform/graphql_client.h"
#include "platform/subscription_client.h"

namespace qv::platform {

/// The logged-in user's access token, or nullopt when nobody is logged in.
using TokenSource = std::function<std::optional<std::string>()>;

struct ClientConfig {
  std::string http_url;  // Settings::api_url
  std::string ws_url;    // Settings::ws_url
  TokenSource token;     // read once by GetClient, at every GetSubscriptionClient
  /// Extra trust anchor for both clients (tests only); empty = the system store alone.
  std::string ca_file;
};

/// The two clients of one process over one configuration; main makes one and hands it to the
/// commands through their context.
class Clients {
 public:
  explicit Clients(ClientConfig config) : config_(std::move(config)) {}

  /// The shared HTTP client, made on the first call (exactly once, whatever the threads): with
  /// a login it sends "Authorization" on every request and uses no proxy; without, it is a
  /// plain client that honours the environment's proxy settings.
  GraphQLClient& GetClient();

  /// A new, not yet running subscription client with the standard settings; the token is read
  /// at every call.
  std::unique_ptr<SubscriptionClient> GetSubscriptionClient();

 private:
  ClientConfig config_;
  std::once_flag once_;
  std::unique_ptr<GraphQLClient> client_;
};

/// The token of the configured tenant: $QUORVANE_TOKEN when set, otherwise the credential
/// store's access token (read through the Secret Service).
TokenSource StoredTokenSource(const Settings& settings,
                              std::function<std::optional<std::string>(const std::string&)> getenv);

}  // namespace qv::platform
