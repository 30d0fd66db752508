// The process clients' token source over the system's real credential store (on Linux the
// Secret Service: run under scripts/with-secret-service; on Windows the Credential Manager): the
// stored access token, or $QUORVANE_TOKEN in its place.
#include <stdlib.h>

#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "auth/system_secret_store.h"
#include "platform/clients.h"
#include "platform/http_recorder.h"
#include "platform/operations.h"

namespace qv::platform {
namespace {

std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);  // an empty value removes it
#else
  if (*value == '\0') {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

class StoredToken : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    if (!Env("DBUS_SESSION_BUS_ADDRESS") && !Env("QV_REQUIRE_SECRET_SERVICE")) {
      GTEST_SKIP() << "no session bus; run under scripts/with-secret-service";
    }
#endif
    SetEnvironment("QUORVANE_TOKEN", "");
    // Parallel test processes share one store; each test has a tenant of its own.
    settings_.auth_url = fmt::format("https://t{}.example.test", std::random_device()());
    tenant_ = settings_.auth_url.substr(std::string("https://").size());
    store_ = auth::NewSystemSecretStore(Env);
  }
  void TearDown() override {
    if (store_) (void)auth::Credentials(*store_).DeleteTokens(tenant_);
  }

  /// The Authorization header of one request sent with fresh process clients.
  std::optional<std::string> SentHeader() {
    testing::HttpRecorder server;
    settings_.api_url = server.URL();
    Clients clients({settings_.api_url, "", StoredTokenSource(settings_, Env), ""});
    EXPECT_TRUE(Query("a", clients.GetClient()).has_value());
    auto headers = server.Requests().at(0).headers;
    if (!headers.contains("authorization")) return std::nullopt;
    return headers["authorization"];
  }

  Settings settings_;
  std::string tenant_;
  std::unique_ptr<auth::SecretStore> store_;
};

TEST_F(StoredToken, StoredLoginEnvironmentTokenAndNoLogin) {
  EXPECT_EQ(SentHeader(), std::nullopt);

  // Spread over three pieces of the store, each under the 2560 bytes a Windows entry holds.
  const std::string long_token(5000, 'k');
  ASSERT_TRUE(auth::Credentials(*store_).StoreAccessToken(tenant_, long_token).has_value());
  EXPECT_EQ(SentHeader(), std::nullopt) << "an access token without a refresh token is no login";
  ASSERT_TRUE(auth::Credentials(*store_).StoreRefreshToken(tenant_, "refresh").has_value());
  EXPECT_EQ(SentHeader(), "Bearer " + long_token);

  SetEnvironment("QUORVANE_TOKEN", "from-environment");
  EXPECT_EQ(SentHeader(), "Bearer from-environment");
  SetEnvironment("QUORVANE_TOKEN", "");
}

}  // namespace
}  // namespace qv::platform
