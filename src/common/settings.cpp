/*
 * Builds the settings by asking the caller's lookup for each variable; five fall back to
 * compiled-in values, the two public addresses to an empty string.
 */
#include "common/settings.h"

#include "common/build_settings.h"

namespace qv {

Settings Settings::Load(
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  auto pick = [&](const char* name, const char* built_in) {
    auto value = lookup(name);
    // A variable set to an empty string counts as unset, so it cannot blank a built-in value.
    return value && !value->empty() ? *value : std::string(built_in);
  };
  return Settings{
      .auth_url = pick("QUORVANE_AUTH_URL", kBuiltInAuthUrl),
      .client_id = pick("QUORVANE_CLIENT_ID", kBuiltInClientId),
      .api_url = pick("QUORVANE_API_URL", kBuiltInApiUrl),
      .ws_url = pick("QUORVANE_WS_URL", kBuiltInWsUrl),
      .web_url = pick("QUORVANE_WEB_URL", kBuiltInWebUrl),
      .frontend_public_url = lookup("FRONTEND_PUBLIC_URL").value_or(""),
      .proxy_public_url = lookup("PROXY_PUBLIC_URL").value_or(""),
  };
}

}  // namespace qv
