#include "platform/clients.h"

#include "auth/authenticator.h"
#include "auth/errors.h"
#include "auth/system_secret_store.h"
#include "common/log.h"

namespace qv::platform {

GraphQLClient& Clients::GetClient() {
  // If the token source or the constructor throws, the flag stays unset and the next call tries
  // again.
  std::call_once(once_, [this] {
    std::optional<std::string> token = config_.token ? config_.token() : std::nullopt;
    HttpOptions options;
    options.ca_file = config_.ca_file;
    if (token) {
      options.bearer_token = std::move(token);
      options.use_environment_proxy = false;
    }
    client_ = std::make_unique<GraphQLClient>(config_.http_url, std::move(options));
  });
  return *client_;
}

std::unique_ptr<SubscriptionClient> Clients::GetSubscriptionClient() {
  SubscriptionSettings settings;
  settings.url = config_.ws_url;
  settings.ca_file = config_.ca_file;
  if (config_.token) settings.bearer_token = config_.token();
  return std::make_unique<SubscriptionClient>(std::move(settings));
}

TokenSource StoredTokenSource(
    const Settings& settings,
    std::function<std::optional<std::string>(const std::string&)> getenv) {
  return [tenant = auth::TenantOf(settings.auth_url),
          getenv = std::move(getenv)]() -> std::optional<std::string> {
    auto store = auth::NewSystemSecretStore(getenv);
    auto token = auth::CurrentAccessToken(getenv, *store, tenant);
    if (!token) {
      // A store that cannot be read counts as no login: the platform then refuses the request.
      if (!token.error().Is(auth::ErrNotLoggedIn))
        log::Debug("reading the access token failed", {{"error", token.error()}});
      return std::nullopt;
    }
    return *token;
  };
}

}  // namespace qv::platform
