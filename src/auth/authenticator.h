#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/browser.h"
#include "auth/credentials.h"
#include "auth/http_client.h"
#include "auth/secret_store.h"
#include "common/clock.h"
#include "common/error.h"

namespace qv::auth {

/// The device-authorization answer.
struct DeviceCodeState {
  std::string device_code{};
  std::string user_code{};
  std::string verification_uri{};  // complete: it already carries the user code
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;

  /// A provider's interval beyond this is taken as this: a login is not left waiting for
  /// hours between two polls.
  static constexpr std::chrono::seconds kMaxInterval{60};
  /// How long the code is polled at most, whatever "expires_in" says (and when it says
  /// nothing usable).
  static constexpr std::chrono::seconds kMaxLifetime{3600};

  /// Time between polls: the provider's interval (at most kMaxInterval) plus 3 seconds.
  std::chrono::seconds IntervalDuration() const;
  /// How long the code may be polled: "expires_in", at most kMaxLifetime.
  std::chrono::seconds Lifetime() const;
};

/// The refresh answer. A refresh token sent back is ignored: the stored one stays.
struct TokenResponse {
  std::string access_token{};
  std::string id_token{};
  std::string token_type{};
  std::int64_t expires_in = 0;
};

/// What a finished login yields.
struct LoginResult {
  std::string id_token{};
  std::string access_token{};
  std::string refresh_token{};
  WallClock::TimePoint expires_at{};
};

/// The logged-in user as read from the credential store.
struct User {
  std::string access_token{};
  std::string refresh_token{};
  std::string tenant{};
};

/// The identity provider and the credential store as the commands use them.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Result<DeviceCodeState> GetDeviceCode(std::stop_token stop, HttpClient& http) = 0;
  virtual std::optional<User> GetLoggedInUserFromKeyring() = 0;
  virtual Status OpenURL(const std::string& url) = 0;
  virtual Result<std::string> RegenerateAccessToken(HttpClient& http,
                                                    const std::string& refresh_token) = 0;
  virtual Status RemoveLoggedInUserFromKeyring() = 0;
  virtual Status RevokeRefreshToken(HttpClient& http, const std::string& refresh_token) = 0;
  virtual Status StoreAccessToken(const std::string& access_token) = 0;
  virtual Status StoreRefreshToken(const std::string& refresh_token) = 0;
  virtual Result<LoginResult> WaitUntilUserLogsIn(std::stop_token stop, HttpClient& http,
                                                  const DeviceCodeState& state) = 0;
  /// The token check against this tenant's issuer and clock.
  virtual Status CheckAuthenticationStatus(const std::optional<User>& user) = 0;
};

/// The credential-store user name of a tenant base address: its host[:port].
std::string TenantOf(std::string_view base_url);

/// The authenticator of one identity tenant.
class TenantAuthenticator : public Authenticator {
 public:
  /// The tenant's client settings, all derived from its base address.
  struct Credentials {
    std::string audience{};
    std::string client_id{};
    std::string device_code_endpoint{};
    std::string oauth_token_endpoint{};
    std::string revoke_token_endpoint{};
  };

  /// What the authenticator reaches outside the process.
  struct Dependencies {
    SecretStore& store;
    WallClock& clock;
    std::function<Status(const std::string&)> open_url;
  };

  /// `base_url` is the tenant's address with scheme ("https://" + host in production).
  TenantAuthenticator(std::string base_url, std::string client_id, Dependencies deps);

  const Credentials& credentials() const { return credentials_; }
  const std::string& tenant() const { return tenant_; }
  /// The issuer that access tokens must name: the base address followed by "/".
  std::string Issuer() const { return base_url_ + "/"; }

  Result<DeviceCodeState> GetDeviceCode(std::stop_token stop, HttpClient& http) override;
  std::optional<User> GetLoggedInUserFromKeyring() override;
  Status OpenURL(const std::string& url) override;
  Result<std::string> RegenerateAccessToken(HttpClient& http,
                                            const std::string& refresh_token) override;
  Status RemoveLoggedInUserFromKeyring() override;
  Status RevokeRefreshToken(HttpClient& http, const std::string& refresh_token) override;
  Status StoreAccessToken(const std::string& access_token) override;
  Status StoreRefreshToken(const std::string& refresh_token) override;
  Result<LoginResult> WaitUntilUserLogsIn(std::stop_token stop, HttpClient& http,
                                          const DeviceCodeState& state) override;
  Status CheckAuthenticationStatus(const std::optional<User>& user) override;

 private:
  std::string base_url_;
  std::string tenant_;
  Credentials credentials_;
  Dependencies deps_;
  auth::Credentials store_;
};

/// The authenticator for a configured tenant address and client identifier.
TenantAuthenticator NewTenantAuthenticator(const std::string& base_url,
                                           const std::string& client_id,
                                           TenantAuthenticator::Dependencies deps);

/// Both tokens of `tenant`; none when either cannot be read.
std::optional<User> GetLoggedInUserFromKeyring(SecretStore& store, const std::string& tenant);

/// ErrNotLoggedIn for no user or an empty access token; ErrInvalidToken for an unparsable one;
/// otherwise the claim check of ValidateClaims.
Status CheckAuthenticationStatus(const std::optional<User>& user, std::string_view expected_issuer,
                                 WallClock::TimePoint now);

/// Makes the user's access token usable: on an expired token, obtains and stores a new one and
/// puts it into `user`. Any other check failure is returned unchanged.
Status RefreshAccessToken(std::optional<User>& user, HttpClient& http,
                          Authenticator& authenticator);

/// The environment variable whose value, when set, is the access token of every platform
/// request; the credential store is then neither read nor written.
inline constexpr std::string_view kTokenEnvironmentVariable = "QUORVANE_TOKEN";

/// The access token for platform requests: $QUORVANE_TOKEN when set, else the stored one of
/// the logged-in user (both tokens stored; ErrNotLoggedIn otherwise).
Result<std::string> CurrentAccessToken(const Environment& getenv, SecretStore& store,
                                       const std::string& tenant);

}  // namespace qv::auth
