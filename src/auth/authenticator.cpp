/*
 * Logs a user in to one tenant by the OAuth device flow and keeps the access token usable
 * afterwards. GetDeviceCode fetches the code the user confirms, and WaitUntilUserLogsIn polls the
 * token endpoint until the login is confirmed, refused or expired. The tokens are returned, not
 * stored; storing them is a separate call, under the host part of the base URL as the key. Later,
 * RefreshAccessToken checks the token it is given and trades the refresh token for a new one only
 * when the old one has expired. JSON answers are decoded through DecodeBody, which keeps token
 * text out of parse errors.
 */
#include "auth/authenticator.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/errors.h"
#include "auth/jwt.h"
#include "common/json.h"

namespace qv::auth {
namespace {

// offline_access is what asks for a refresh token, without which RegenerateAccessToken has nothing
// to send.
constexpr std::string_view kScopes = "openid profile offline_access email";
constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Added to the interval the provider asks for. WaitUntilUserLogsIn ends the login on an answer
// that polling is too fast, as on any other refusal.
constexpr std::chrono::seconds kExtraPollDelay{3};

const Error ErrContextCanceled("context canceled");

// The token endpoint's answer while polling: a token answer, or a refusal.
struct PollAnswer {
  TokenResponse token;
  std::string refresh_token, scope, error_description;
  // Its presence alone marks a refusal, whatever the text; the token members are used only when it
  // is absent.
  std::optional<std::string> error;
};

struct RevokeResponse {
  std::string error, error_description;
};

Status DecodeJson(const json::Value& v, DeviceCodeState& s) {
  json::ObjectReader r(v, "DeviceCodeState");
  // The address stored is the complete one, which already carries the user code, so the user need
  // not type it.
  r.Field("device_code", s.device_code)
      .Field("user_code", s.user_code)
      .Field("verification_uri_complete", s.verification_uri)
      .Field("expires_in", s.expires_in)
      .Field("interval", s.interval);
  return r.Finish();
}

// Both answers of the token endpoint carry a token's members.
void BindTokenFields(json::ObjectReader& r, TokenResponse& t) {
  r.Field("access_token", t.access_token)
      .Field("id_token", t.id_token)
      .Field("token_type", t.token_type)
      .Field("expires_in", t.expires_in);
}

Status DecodeJson(const json::Value& v, PollAnswer& a) {
  json::ObjectReader r(v, "tokenResponse");
  BindTokenFields(r, a.token);
  r.Field("refresh_token", a.refresh_token)
      .Field("scope", a.scope)
      .Field("error", a.error)
      .Field("error_description", a.error_description);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, TokenResponse& t) {
  json::ObjectReader r(v, "TokenResponse");
  BindTokenFields(r, t);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, RevokeResponse& e) {
  json::ObjectReader r(v, "revokeResponse");
  r.Field("error", e.error).Field("error_description", e.error_description);
  return r.Finish();
}

/// Decodes a whole response body; a body that could not be read fails like bad JSON.
template <typename T>
Status DecodeBody(const HttpResponse& response, T& out) {
  // A partly read body is never parsed, so a truncated answer is reported as a read failure and
  // not as bad JSON.
  if (response.body_error) return Fail(*response.body_error);
  auto value = json::Parse(response.body);
  if (!value) {
    // The parser quotes the text around the fault, which may be a piece of a token.
    std::string message = value.error().Message();
    // A message such as "unexpected end; last read: abc" is cut to "unexpected end".
    if (auto quoted = message.find("; last read:"); quoted != std::string::npos)
      message.erase(quoted);
    return Fail(Error(message));
  }
  // The type of `out` picks the DecodeJson overload.
  return DecodeJson(*value, out);
}

/// The part of a refusal's body that an error quotes: a whole error page helps nobody.
constexpr std::size_t kMaxQuotedBodyBytes = 1024;

std::string Quoted(const std::string& body) {
  if (body.size() <= kMaxQuotedBodyBytes) return body;
  // A body of 5000 bytes becomes its first 1024 bytes followed by "... (5000 bytes)".
  return fmt::format("{}... ({} bytes)", body.substr(0, kMaxQuotedBodyBytes), body.size());
}

/// A decoded answer that the login could not go on with.
Status CheckDeviceCode(const DeviceCodeState& s) {
  for (const auto& [key, value] :
       {std::pair{"device_code", &s.device_code}, std::pair{"user_code", &s.user_code},
        std::pair{"verification_uri_complete", &s.verification_uri}}) {
    if (value->empty()) return Fail(Errorf("the answer has no \"{}\"", key));
  }
  // Lifetime() would turn such a value into kMaxLifetime, so without this check an expired code
  // would be polled for the longest time allowed.
  if (s.expires_in <= 0)
    return Fail(Errorf("\"expires_in\" is {}: the code has expired", s.expires_in));
  return {};
}

/// A refusal's text: the provider's description, else its error code.
Error Refusal(const PollAnswer& answer) {
  if (!answer.error_description.empty()) return Error(answer.error_description);
  // Reads the error code without testing for it: callers pass only answers that have one.
  return Errorf("the identity provider answered \"{}\"", *answer.error);
}

std::string Redacted(std::string text, const std::string& secret) {
  // An empty string is found at every position, so the loop below would never end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

}  // namespace

std::chrono::seconds DeviceCodeState::IntervalDuration() const {
  // Clamped before the addition, so no value from the provider can overflow it. An interval of 5
  // gives 8 s, and zero or a negative one gives 3 s; the result is never zero, which the tick loop
  // in WaitUntilUserLogsIn needs in order to advance.
  return std::chrono::seconds(std::clamp<std::int64_t>(interval, 0, kMaxInterval.count())) +
         kExtraPollDelay;
}

std::chrono::seconds DeviceCodeState::Lifetime() const {
  if (expires_in <= 0) return kMaxLifetime;
  // The cap bounds how long a login is waited for, however large the provider's number is.
  return std::chrono::seconds(std::min<std::int64_t>(expires_in, kMaxLifetime.count()));
}

std::string TenantOf(std::string_view base_url) {
  if (auto scheme = base_url.find("://"); scheme != std::string_view::npos) {
    base_url.remove_prefix(scheme + 3);
  }
  return std::string(base_url.substr(0, base_url.find_first_of("/?#")));
}

TenantAuthenticator::TenantAuthenticator(std::string base_url, std::string client_id,
                                         Dependencies deps)
    : base_url_(std::move(base_url)), deps_(deps), store_(deps.store) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
  // Follows the trimming of trailing slashes, as do the endpoints below: a base URL written with
  // or without them yields the same key and no doubled slash.
  tenant_ = TenantOf(base_url_);
  credentials_ = Credentials{
      .audience = base_url_ + "/api/v2/",
      .client_id = std::move(client_id),
      .device_code_endpoint = base_url_ + "/oauth/device/code/",
      .oauth_token_endpoint = base_url_ + "/oauth/token/",
      .revoke_token_endpoint = base_url_ + "/oauth/revoke/",
  };
}

TenantAuthenticator NewTenantAuthenticator(const std::string& base_url,
                                           const std::string& client_id,
                                           TenantAuthenticator::Dependencies deps) {
  return TenantAuthenticator(base_url, client_id, deps);
}

Result<DeviceCodeState> TenantAuthenticator::GetDeviceCode(std::stop_token stop, HttpClient& http) {
  FormFields form = {{"client_id", credentials_.client_id},
                     {"scope", std::string(kScopes)},
                     {"audience", credentials_.audience}};
  auto response = http.PostForm(credentials_.device_code_endpoint, form, stop);
  if (!response) {
    // Tells a request that could not be built, and so was never sent, from one that failed on its
    // way.
    if (response.error().Is(ErrRequestNotBuilt)) {
      return Fail(Wrapf(response.error(), "failed to create the request: {}"));
    }
    return Fail(Wrapf(response.error(), "failed to send the request: {}"));
  }
  if (response->status != 200) {
    // Checked before the body is quoted, since a body that failed to arrive has nothing reliable
    // to show.
    if (response->body_error) {
      return Fail(
          Errorf("received a {} response and failed to read the response", response->status));
    }
    return Fail(Errorf("received a {} response: {}", response->status, Quoted(response->body)));
  }
  DeviceCodeState state;
  if (auto decoded = DecodeBody(*response, state); !decoded) {
    return Fail(Wrapf(decoded.error(), "failed to decode the response: {}"));
  }
  // An answer can be valid JSON and still lack a member; failing here avoids polling with an empty
  // code.
  if (auto usable = CheckDeviceCode(state); !usable) {
    return Fail(Wrapf(usable.error(), "failed to decode the response: {}"));
  }
  return state;
}

Result<LoginResult> TenantAuthenticator::WaitUntilUserLogsIn(std::stop_token stop, HttpClient& http,
                                                             const DeviceCodeState& state) {
  // At least 3 s, by IntervalDuration.
  const auto period = state.IntervalDuration();
  FormFields form = {{"client_id", credentials_.client_id},
                     {"grant_type", std::string(kDeviceCodeGrant)},
                     {"device_code", state.device_code}};
  // Ticks fall on start + k * period; a poll that overruns a tick skips it, as a ticker does.
  // The last poll is at the code's expiry, so that a login confirmed just before it counts.
  const WallClock::TimePoint start = deps_.clock.Now();
  const WallClock::TimePoint expiry = start + state.Lifetime();
  WallClock::TimePoint next = start + period;
  for (;;) {
    // With a period of 8 s and a lifetime of 20 s, the polls fall at 8, 16 and 20 s: the third
    // tick would be 24 s and is pulled back to the expiry.
    const WallClock::TimePoint poll_at = std::min(next, expiry);
    // A false result means that the stop token ended the sleep, so no further request is sent.
    if (!deps_.clock.SleepUntil(poll_at, stop)) return Fail(ErrContextCanceled);
    auto response = http.PostForm(credentials_.oauth_token_endpoint, form, stop);
    // A failed request ends the login; only a pending answer leads to another poll.
    if (!response) return Fail(Wrapf(response.error(), "cannot get device code: {}"));
    PollAnswer answer;
    // The HTTP status is not consulted: the endpoint sends "still pending" as an error status with
    // a JSON body, and the body's error member decides. A body that is not JSON ends the login.
    if (auto decoded = DecodeBody(*response, answer); !decoded) {
      return Fail(Wrapf(decoded.error(), "cannot decode response: {}"));
    }
    if (!answer.error) {
      TokenResponse& token = answer.token;
      // Refuses an unreadable token before the caller can store it. It runs before the moves
      // below, which empty `answer`.
      if (auto parsed = ParseUnverified(token.access_token); !parsed) return Fail(parsed.error());
      return LoginResult{
          .id_token = std::move(token.id_token),
          .access_token = std::move(token.access_token),
          .refresh_token = std::move(answer.refresh_token),
          .expires_at = deps_.clock.Now() + std::chrono::seconds(token.expires_in),
      };
    }
    // Pending is the one error that keeps the loop going; a denied login leaves here with the
    // provider's own text.
    if (*answer.error != "authorization_pending") return Fail(Refusal(answer));
    const auto now = deps_.clock.Now();
    // The first test catches the poll planned for the expiry itself, the second an earlier poll
    // whose answer took until after it.
    if (poll_at >= expiry || now >= expiry) {
      return Fail(Errorf("the device code has expired: the login was not confirmed within {} s",
                         state.Lifetime().count()));
    }
    // Moves on at least one tick, so no tick is polled twice even if the clock was set back. With
    // a period of 8 s, a poll due at 8 s and answered at 25 s, the ticks at 16 and 24 s are
    // skipped and the next is at 32 s.
    do next += period;
    while (next <= now);
  }
}

// Only returns the new token; storing it is left to the caller, as RefreshAccessToken does. There
// is no stop token, so the caller cannot cancel the request.
Result<std::string> TenantAuthenticator::RegenerateAccessToken(HttpClient& http,
                                                               const std::string& refresh_token) {
  FormFields form = {{"grant_type", "refresh_token"},
                     {"client_id", credentials_.client_id},
                     {"refresh_token", refresh_token}};
  auto response = http.PostForm(credentials_.oauth_token_endpoint, form);
  if (!response) {
    return Fail(
        Wrapf(response.error(), "cannot get a new access token from the refresh token: {}"));
  }
  if (response->status != 200) {
    // A provider that echoes the refresh token must not put it on the terminal.
    return Fail(Errorf("cannot get a new access token from the refresh token: {}",
                       Redacted(response->body, refresh_token)));
  }
  TokenResponse token;
  if (auto decoded = DecodeBody(*response, token); !decoded) {
    return Fail(Wrapf(decoded.error(), "cannot decode response: {}"));
  }
  // Stored, an empty token would delete the login and an unreadable one would end every later
  // command with "token is invalid", which no refresh repairs: both are failed refreshes.
  if (token.access_token.empty()) {
    return Fail(
        "cannot get a new access token from the refresh token: the answer holds no access token");
  }
  if (!ParseUnverified(token.access_token)) {
    return Fail(
        "cannot get a new access token from the refresh token: the answer's access token is not a "
        "JWT");
  }
  return token.access_token;
}

Status TenantAuthenticator::RevokeRefreshToken(HttpClient& http, const std::string& refresh_token) {
  FormFields form = {{"client_id", credentials_.client_id}, {"token", refresh_token}};
  auto response = http.PostForm(credentials_.revoke_token_endpoint, form);
  if (!response) return Fail(response.error());
  if (response->status == 200) return {};
  RevokeResponse refusal;
  // A refusal whose body cannot be decoded is reported as the decoding error, since its error code
  // is unknown.
  if (auto decoded = DecodeBody(*response, refusal); !decoded) return decoded;
  if (refusal.error == "invalid_client") return Fail(ErrInvalidClient);
  if (refusal.error == "invalid_request") return Fail(ErrInvalidRequest);
  // Covers every other code, and a refusal that names none.
  return Fail(ErrUnexpected);
}

std::optional<User> TenantAuthenticator::GetLoggedInUserFromKeyring() {
  // The qualification is needed: inside the class the bare name finds this member, which takes no
  // arguments, and hides the free function.
  return auth::GetLoggedInUserFromKeyring(deps_.store, tenant_);
}

Status TenantAuthenticator::OpenURL(const std::string& url) { return deps_.open_url(url); }

Status TenantAuthenticator::RemoveLoggedInUserFromKeyring() { return store_.DeleteTokens(tenant_); }

Status TenantAuthenticator::StoreAccessToken(const std::string& access_token) {
  // Stored under the same tenant key that GetLoggedInUserFromKeyring reads.
  return store_.StoreAccessToken(tenant_, access_token);
}

Status TenantAuthenticator::StoreRefreshToken(const std::string& refresh_token) {
  return store_.StoreRefreshToken(tenant_, refresh_token);
}

Status TenantAuthenticator::CheckAuthenticationStatus(const std::optional<User>& user) {
  return auth::CheckAuthenticationStatus(user, Issuer(), deps_.clock.Now());
}

std::optional<User> GetLoggedInUserFromKeyring(SecretStore& store, const std::string& tenant) {
  auth::Credentials credentials(store);
  auto access = credentials.GetAccessToken(tenant);
  auto refresh = credentials.GetRefreshToken(tenant);
  // Half a login counts as none. A store that fails to answer also ends up here, so callers cannot
  // tell it from a logged-out user; CurrentAccessToken keeps the two apart.
  if (!access || !refresh) return std::nullopt;
  return User{.access_token = *access, .refresh_token = *refresh, .tenant = tenant};
}

Status CheckAuthenticationStatus(const std::optional<User>& user, std::string_view expected_issuer,
                                 WallClock::TimePoint now) {
  // No user and an empty token are the same state, told apart from a token that is present but
  // unreadable, which gives ErrInvalidToken.
  if (!user || user->access_token.empty()) return Fail(ErrNotLoggedIn);
  auto claims = ParseUnverified(user->access_token);
  if (!claims) return Fail(ErrInvalidToken);
  return ValidateClaims(*claims, expected_issuer, now);
}

Status RefreshAccessToken(std::optional<User>& user, HttpClient& http,
                          Authenticator& authenticator) {
  Status status = authenticator.CheckAuthenticationStatus(user);
  // A token that is still valid is left alone, and no request is made.
  if (status) return {};
  // Expiry is the one failure that a refresh can repair; a missing login or an invalid token goes
  // back to the caller. Past this line `user` is taken to hold a value, as an absent user fails
  // the check with ErrNotLoggedIn.
  if (!status.error().Is(ErrExpiredToken)) return status;
  auto token = authenticator.RegenerateAccessToken(http, user->refresh_token);
  if (!token) return Fail(token.error());
  // Stored before `user` is changed: if the store fails, the caller's copy still matches what was
  // stored before.
  if (auto stored = authenticator.StoreAccessToken(*token); !stored) return stored;
  user->access_token = *token;
  return {};
}

Result<std::string> CurrentAccessToken(const Environment& getenv, SecretStore& store,
                                       const std::string& tenant) {
  // The environment wins over the store and is returned as it is, without a check of its form or
  // expiry. A variable set to an empty string counts as unset.
  if (auto token = getenv(std::string(kTokenEnvironmentVariable)); token && !token->empty()) {
    return *token;
  }
  auth::Credentials credentials(store);
  auto stored = credentials.GetAccessToken(tenant);
  // A logged-in user has both tokens stored: an access token alone is no login.
  if (stored) {
    // Read only to learn whether it exists; its value is not used, but its error replaces the
    // access token.
    if (auto refresh = credentials.GetRefreshToken(tenant); !refresh)
      stored = Fail(refresh.error());
  }
  if (!stored) {
    // Only a missing secret means logged out. Other store errors are passed on, so that a store
    // that cannot be read does not look like a missing login.
    if (stored.error().Is(ErrSecretNotFound)) return Fail(ErrNotLoggedIn);
    return Fail(stored.error());
  }
  if (stored->empty()) return Fail(ErrNotLoggedIn);
  return stored;
}

}  // namespace qv::auth
