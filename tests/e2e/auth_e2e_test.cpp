// login, logout and the login gate of the built binary against the test identity provider,
// with the tokens in the system's real store (the Secret Service; the Credential Manager).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "auth/credentials.h"
#include "auth/system_secret_store.h"
#include "fake_idp.h"
#include "fake_platform.h"
#include "recording_browser.h"
#include "support/process.h"
#include "support/system.h"

namespace qv {
namespace {

using e2e::RecordingBrowser;
using fake_idp::FakeIdp;
using testing::NoBrowserEnvironment;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

constexpr char kClientId[] = "0123456789abcdef0123456789abcdef";

// Only an unset variable gives nullopt. One set to the empty string comes back as an optional
// holding "", so the guard in SetUp counts it as present.
std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Whole seconds since the epoch, the unit of the JWT claims iat and exp that the tests compute
// from it.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The exact output of a login up to its wait for Enter. The code in it has to agree with the one
// in VerificationUrl, and the blanks before the line feeds are compared too.
std::string Intro() {
  return "\nYou are logging into Quorvane. \nWhen you press Enter, a browser window will "
         "automatically open. \nPlease verify that the code in the browser matches the code "
         "below to complete authentication and click 'Confirm'.\n\n"
         "Verification code: BDWP-HQPK\nPress Enter to continue...\n";
}

std::string VerificationUrl(const FakeIdp& idp) {
  return idp.base_url() + "/activate?user_code=BDWP-HQPK";
}

// Each test has a provider on its own port, hence a tenant ("127.0.0.1:PORT") of its own.
class AuthEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::kWindows && !Env("DBUS_SESSION_BUS_ADDRESS") &&
        !Env("QV_REQUIRE_SECRET_SERVICE")) {
      GTEST_SKIP() << "no session bus; run under scripts/with-secret-service";
    }
    idp_.Configure([](fake_idp::Options& o) { o.access_token_bytes = 5000; });
    tenant_ = "127.0.0.1:" + std::to_string(idp_.port());
    ASSERT_TRUE(platform_.Start().has_value());
  }
  void TearDown() override { (void)credentials_.DeleteTokens(tenant_); }

  ProcessResult Quorvane(const std::vector<std::string>& args, std::string stdin_text = "",
                         std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.stdin_text = std::move(stdin_text);
    // Gated commands go on to the platform once the gate lets them through.
    options.extra_env = NoBrowserEnvironment();
    // An insert leaves a key that is already there alone, so a value from NoBrowserEnvironment
    // wins over this list. The empty QUORVANE_TOKEN makes the binary turn to the stored tokens.
    options.extra_env.insert({{"QUORVANE_AUTH_URL", idp_.base_url()},
                              {"QUORVANE_CLIENT_ID", kClientId},
                              {"QUORVANE_API_URL", platform_.HttpURL()},
                              {"QUORVANE_WS_URL", platform_.WsURL()},
                              {"QUORVANE_TOKEN", ""}});
    // Assignment replaces, unlike the insert above, so a test can override any default, such as
    // QUORVANE_TOKEN or BROWSER.
    for (auto& [k, v] : env) options.extra_env[k] = v;
    return RunProcess(QV_BINARY, args, options);
  }

  // Looks into the store from the test process, not through the binary, so the tests see what a
  // command really left there. A read that gives no token becomes nullopt.
  std::optional<std::string> StoredAccess() {
    auto t = credentials_.GetAccessToken(tenant_);
    return t ? std::optional(*t) : std::nullopt;
  }
  std::optional<std::string> StoredRefresh() {
    auto t = credentials_.GetRefreshToken(tenant_);
    return t ? std::optional(*t) : std::nullopt;
  }
  // A failed ASSERT_TRUE returns from this helper only: the test is marked as failed, but its body
  // goes on.
  void Store(const std::string& access, const std::string& refresh) {
    ASSERT_TRUE(credentials_.StoreAccessToken(tenant_, access));
    ASSERT_TRUE(credentials_.StoreRefreshToken(tenant_, refresh));
  }

  FakeIdp idp_;
  fake_platform::FakePlatform platform_;
  std::string tenant_;
  std::unique_ptr<auth::SecretStore> store_ = auth::NewSystemSecretStore(Env);
  auth::Credentials credentials_{*store_};
};

TEST_F(AuthEndToEndTest, LoginThenAlreadyLoggedInThenLogout) {
  idp_.Configure([](fake_idp::Options& o) { o.pending_rounds = 1; });

  ProcessResult login = Quorvane({"login"}, "\n");
  EXPECT_EQ(login.status, 0) << login.err;
  // On Windows the shell takes the address whatever becomes of it: no browser that fails to
  // start is reported there.
  const std::string cannot_open =
      testing::kWindows ? ""
                        : "Whoops, we ran into an error opening the verification URL in your "
                          "browser. \nPlease copy and paste the following URL into your "
                          "browser: " +
                              VerificationUrl(idp_) + "\n";
  EXPECT_EQ(login.out, Intro() + cannot_open + "You are now logged in to Quorvane!\n");
  EXPECT_EQ(login.err, "");
  ASSERT_EQ(idp_.IssuedAccessTokens().size(), 1u);
  const std::string issued = idp_.IssuedAccessTokens()[0];
  EXPECT_GT(issued.size(), 2048u);
  EXPECT_EQ(StoredAccess(), issued);
  EXPECT_EQ(StoredRefresh(), "refresh-token-1");
  EXPECT_EQ(idp_.RequestsTo("/oauth/token/").size(), 2u) << "one pending answer, then tokens";
  EXPECT_EQ(login.out.find(issued.substr(0, 40)), std::string::npos);

  ProcessResult again = Quorvane({"login"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Great, you are already logged in!\n");
  EXPECT_EQ(idp_.RequestsTo("/oauth/device/code/").size(), 1u);

  ProcessResult gated = Quorvane({"list"});
  EXPECT_EQ(gated.status, 0) << gated.out << gated.err;
  EXPECT_EQ(gated.err.find("Error:"), std::string::npos);

  ProcessResult logout = Quorvane({"logout"});
  EXPECT_EQ(logout.status, 0);
  EXPECT_EQ(logout.out, "Successfully logged out!\n");
  auto revokes = idp_.RequestsTo("/oauth/revoke/");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].form["token"], "refresh-token-1");
  EXPECT_FALSE(StoredAccess());
  EXPECT_FALSE(StoredRefresh());

  ProcessResult twice = Quorvane({"logout"});
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.out, "You are not logged in.\n");
}

TEST_F(AuthEndToEndTest, LoginOpensTheBrowserAndTakesEndOfInputAsEnter) {
  RecordingBrowser browser;
  ProcessResult login = Quorvane({"login"}, "", browser.Environment());
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, Intro() + "You are now logged in to Quorvane!\n");
  EXPECT_EQ(browser.Opened(), VerificationUrl(idp_) + "\n");
  EXPECT_TRUE(StoredAccess());
}

TEST_F(AuthEndToEndTest, LoginFailuresEndWithStatusOne) {
  // Anything but blanks on the Enter line: nothing opened, nothing polled, quiet by default.
  ProcessResult typed = Quorvane({"login"}, "y\n");
  EXPECT_EQ(typed.status, 1);
  EXPECT_EQ(typed.out, Intro());
  EXPECT_EQ(typed.err, "");
  EXPECT_TRUE(idp_.RequestsTo("/oauth/token/").empty());

  ProcessResult verbose = Quorvane({"login", "--log-level", "info"}, "  y\n");
  EXPECT_EQ(verbose.status, 1);
  EXPECT_NE(verbose.err.find("level=INFO msg=\"expected newline\""), std::string::npos)
      << verbose.err;

  idp_.Configure([](fake_idp::Options& o) {
    o.poll_error = "access_denied";
    o.poll_error_description = "User refused the request.";
  });
  ProcessResult denied = Quorvane({"login", "--log-level", "debug"}, "\n");
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find("msg=\"User refused the request.\""), std::string::npos) << denied.err;
  EXPECT_EQ(denied.out.find("You are now logged in"), std::string::npos);
  EXPECT_FALSE(StoredAccess());

  // More than 50 pieces of 2048 bytes cannot be stored.
  idp_.Configure([](fake_idp::Options& o) {
    o.poll_error.clear();
    o.access_token_bytes = 50 * 2048 + 1;
  });
  ProcessResult too_long = Quorvane({"login"}, "\n");
  EXPECT_EQ(too_long.status, 1);
  EXPECT_TRUE(too_long.out.ends_with(
      "An error occurred while storing your access token. We could not log you in. token is "
      "invalid\n"))
      << too_long.out;
  EXPECT_FALSE(StoredRefresh());
}

TEST_F(AuthEndToEndTest, LoginSaysWhyAProviderAnswerCannotBeUsed) {
  struct Case {
    std::string name;
    fake_idp::Canned answer;
    std::string err;  // a prefix of standard error, which ends with a line feed
  };
  const std::string decode = "Error: failed to decode the response: ";
  const Case cases[] = {
      {"refused", {500, "oops", "text/plain"}, "Error: received a 500 response: oops\n"},
      {"not JSON", {200, "not json", "text/plain"}, decode},
      {"a list", {200, "[1,2]"}, decode},
      {"expiry beyond any integer",
       {200,
        R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","expires_in":1e300})"},
       decode},
      {"no device code",
       {200, R"({"expires_in":900})"},
       decode + "the answer has no \"device_code\"\n"},
      {"control characters",
       {500, "\x1b]0;pwned\x07\x1b[31mRED", "text/plain"},
       "Error: received a 500 response: ]0;pwned[31mRED\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.Script("/oauth/device/code/", c.answer);
    ProcessResult login = Quorvane({"login"}, "\n");
    EXPECT_EQ(login.status, 1);
    EXPECT_EQ(login.out, "");
    EXPECT_TRUE(login.err.starts_with(c.err)) << login.err;
    EXPECT_TRUE(login.err.ends_with("\n")) << login.err;
    EXPECT_EQ(std::count(login.err.begin(), login.err.end(), '\n'), 1) << login.err;
  }
  EXPECT_TRUE(idp_.RequestsTo("/oauth/token/").empty());
}

TEST_F(AuthEndToEndTest, LoginGivesUpWhenTheCodeExpires) {
  // The provider asks for a poll a day apart on a code that lives a second.
  idp_.Script(
      "/oauth/device/code/",
      {200,
       R"({"device_code":"device-code-1","user_code":"BDWP-HQPK","verification_uri_complete":")" +
           VerificationUrl(idp_) + R"(","expires_in":1,"interval":86400})"});
  idp_.Configure([](fake_idp::Options& o) { o.pending_rounds = 1000; });
  ProcessResult login = Quorvane({"login"}, "\n");
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err,
            "Error: the device code has expired: the login was not confirmed within 1 s\n");
  EXPECT_EQ(idp_.RequestsTo("/oauth/token/").size(), 1u) << "one poll, at the expiry";
  EXPECT_FALSE(StoredAccess());
}

TEST_F(AuthEndToEndTest, GateStopsGatedCommandsWithoutLogin) {
  ProcessResult list = Quorvane({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out,
            "\"quorvane list\" can only be used when logged in.\n\n"
            "Use \"quorvane login\" to enable this command.\n");
  EXPECT_EQ(list.err, "Error: not authorized\n");

  // Only the refresh token stored still counts as not logged in.
  ASSERT_TRUE(credentials_.StoreRefreshToken(tenant_, "refresh-token-1"));
  EXPECT_EQ(Quorvane({"push"}).err, "Error: not authorized\n");
  // Holds for both runs: a lone refresh token is not used to fetch an access token, so the
  // provider is never called.
  EXPECT_TRUE(idp_.Requests().empty());
}

TEST_F(AuthEndToEndTest, GateRefreshesAnExpiredTokenBeforeTheCommand) {
  const std::int64_t now = UnixNow();
  // An exp one second in the past is enough to count as expired.
  const std::string expired = idp_.AccessToken({{"iat", now - 7200}, {"exp", now - 1}});
  Store(expired, "refresh-token-1");

  ProcessResult list = Quorvane({"list"});
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  auto refreshes = idp_.RequestsTo("/oauth/token/");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].form["grant_type"], "refresh_token");
  ASSERT_EQ(idp_.IssuedAccessTokens().size(), 1u);
  EXPECT_EQ(StoredAccess(), idp_.IssuedAccessTokens()[0]);
  EXPECT_EQ(StoredRefresh(), "refresh-token-1") << "a rotated refresh token is ignored";

  // A fresh token is used as it is.
  EXPECT_EQ(Quorvane({"list"}).status, 0);
  // The count stays at one because this run found the token that the first run's refresh had
  // stored.
  EXPECT_EQ(idp_.RequestsTo("/oauth/token/").size(), 1u);
}

TEST_F(AuthEndToEndTest, GateReportsBadTokensAndRefusedRefreshes) {
  Store("not-a-jwt", "refresh-token-1");
  ProcessResult invalid = Quorvane({"log"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err, "Error: token is invalid\n");

  const std::int64_t now = UnixNow();
  const std::string expired = idp_.AccessToken({{"exp", now - 60}});
  Store(expired, "refresh-token-1");
  idp_.Configure([](fake_idp::Options& o) {
    o.refresh_status = 400;
    o.refresh_body =
        R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})";
  });
  ProcessResult refused = Quorvane({"list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: cannot get a new access token from the refresh token: "
            "{\"error\":\"invalid_grant\",\"error_description\":\"Unknown or invalid refresh "
            "token.\"}\n");
  EXPECT_EQ(StoredAccess(), expired);

  // Not gated: never stopped, logged in or not.
  EXPECT_EQ(Quorvane({"organization", "list"}).err.find("Error:"), std::string::npos);
  EXPECT_EQ(Quorvane({"publish"}).err.find("Error:"), std::string::npos);
}

TEST_F(AuthEndToEndTest, LogoutGoesOnWhenTheRevocationFails) {
  std::string dead_base, dead_tenant, token;
  {
    // The provider exists only inside this block. After it, the address no longer answers, while
    // the token it made can still be stored. Its tenant differs from tenant_, so TearDown does not
    // clean it up and the test has to.
    FakeIdp gone;
    dead_base = gone.base_url();
    dead_tenant = "127.0.0.1:" + std::to_string(gone.port());
    token = gone.AccessToken();
  }
  ASSERT_TRUE(credentials_.StoreAccessToken(dead_tenant, token));
  ASSERT_TRUE(credentials_.StoreRefreshToken(dead_tenant, "refresh-token-1"));
  ProcessResult down = Quorvane({"logout"}, "", {{"QUORVANE_AUTH_URL", dead_base}});
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out, "Successfully logged out!\n");
  EXPECT_FALSE(credentials_.GetAccessToken(dead_tenant));
  EXPECT_FALSE(credentials_.GetRefreshToken(dead_tenant));
  (void)credentials_.DeleteTokens(dead_tenant);

  Store(idp_.AccessToken(), "refresh-token-1");
  // Here the provider can be reached but says no. The single request counted below shows that the
  // revocation was tried once and not repeated.
  idp_.Script("/oauth/revoke/", {401, "Unauthorized", "text/plain"});
  ProcessResult refused = Quorvane({"logout"});
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, "Successfully logged out!\n");
  EXPECT_EQ(idp_.RequestsTo("/oauth/revoke/").size(), 1u);
  EXPECT_FALSE(StoredAccess());
  EXPECT_FALSE(StoredRefresh());
}

TEST_F(AuthEndToEndTest, EnvironmentTokenBypassesTheStore) {
  const std::int64_t now = UnixNow();
  ProcessResult list = Quorvane({"list"}, "", {{"QUORVANE_TOKEN", idp_.AccessToken()}});
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_FALSE(StoredAccess());

  // Expired: reported, never refreshed, even with a refresh token in the store.
  Store(idp_.AccessToken({{"exp", now + 3600}}), "refresh-token-1");
  ProcessResult expired =
      Quorvane({"push"}, "", {{"QUORVANE_TOKEN", idp_.AccessToken({{"exp", now - 1}})}});
  EXPECT_EQ(expired.status, 1);
  EXPECT_EQ(expired.err, "Error: token is expired\n");
  EXPECT_TRUE(idp_.Requests().empty());
}

}  // namespace
}  // namespace qv
