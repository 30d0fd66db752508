#include "platform/clients.h"

#include <cstdlib>

#include "auth/authenticator.h"
#include "auth/errors.h"
#include "auth/secret_service_store.h"
#include "common/log.h"

namespace qv::platform {

GraphQLClient& Clients::GetClient() {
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

TokenSource StoredTokenSource(const Settings& settings,
                              std::function<std::optional<std::string>(const std::string&)> getenv) {
  return [tenant = auth::TenantOf(settings.auth_url), getenv = std::move(getenv)]() -> std::optional<std::string> {
    auth::SecretServiceStore store(getenv);
    auto token = auth::CurrentAccessToken(getenv, store, tenant);
    if (!token) {
      // A store that cannot be read counts as no login: the platform then refuses the request.
      if (!token.error().Is(auth::ErrNotLoggedIn)) log::Debug("reading the access token failed", {{"error", token.error()}});
      return std::nullopt;
    }
    return *token;
  };
}

namespace {

std::mutex process_mutex;
std::unique_ptr<Clients> process_clients;

std::optional<std::string> Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

void InstallProcessClients(ClientConfig config) {
  std::lock_guard lock(process_mutex);
  process_clients = std::make_unique<Clients>(std::move(config));
}

Clients& ProcessClients() {
  std::lock_guard lock(process_mutex);
  if (!process_clients) {
    Settings settings = Settings::Load(Getenv);
    process_clients = std::make_unique<Clients>(
        ClientConfig{settings.api_url, settings.ws_url, StoredTokenSource(settings, Getenv), ""});
  }
  return *process_clients;
}

}  // namespace qv::platform
