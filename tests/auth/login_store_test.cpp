// The login and logout commands with the real authenticator against the test identity provider
// on loopback, the tokens in the system's credential store: the Secret Service (run under
// scripts/with-secret-service) or the Credential Manager.
#include <gtest/gtest.h>

#include <sstream>

#include "auth/authenticator.h"
#include "auth/credentials.h"
#include "auth/http_client.h"
#include "auth/system_secret_store.h"
#include "cli/console.h"
#include "cli/root.h"
#include "common/clock.h"
#include "common/panic.h"
#include "fake_idp.h"

namespace qv::cli {
namespace {

constexpr char kClientId[] = "0123456789abcdef0123456789abcdef";

std::optional<std::string> Env(const std::string& name) { return EnvironmentVariable(name); }

// Each test has a provider on a port of its own, hence a tenant ("127.0.0.1:PORT") of its own.
class LoginIntoTheSystemStore : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    if (!Env("DBUS_SESSION_BUS_ADDRESS") && !Env("QV_REQUIRE_SECRET_SERVICE"))
      GTEST_SKIP() << "no session bus; run under scripts/with-secret-service";
#endif
    // More than one credential holds on Windows, so the token is stored in numbered pieces.
    idp_.Configure([](fake_idp::Options& o) { o.access_token_bytes = 6000; });
    tenant_ = "127.0.0.1:" + std::to_string(idp_.port());
  }
  void TearDown() override { (void)credentials_.DeleteTokens(tenant_); }

  struct Outcome {
    int status = 0;
    std::string out, err;
  };

  Outcome Run(const std::vector<std::string>& args, const std::string& input = "\n") {
    auth::TenantAuthenticator authenticator = auth::NewTenantAuthenticator(
        idp_.base_url(), kClientId, {*store_, clock_, [this](const std::string& url) -> Status {
                                       opened_.push_back(url);
                                       return {};
                                     }});
    std::istringstream in(input);
    std::ostringstream out, err;
    Context ctx{in, out, err};
    ctx.getenv = Env;
    ctx.authenticator = &authenticator;
    ctx.idp_http = &http_;
    Outcome run;
    try {
      run.status = Execute(args, ctx);
    } catch (const ExitRequest& exit) {
      run.status = exit.status;
    }
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  fake_idp::FakeIdp idp_;
  std::string tenant_;
  std::unique_ptr<auth::SecretStore> store_ = auth::NewSystemSecretStore(Env);
  auth::Credentials credentials_{*store_};
  RealClock<std::chrono::system_clock> clock_;
  auth::SystemHttpClient http_;
  std::vector<std::string> opened_;
};

TEST_F(LoginIntoTheSystemStore, LoginStoresBothTokensAndLogoutRemovesThem) {
  Outcome login = Run({"login"});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out,
            "\nYou are logging into Quorvane. \nWhen you press Enter, a browser window will "
            "automatically open. \nPlease verify that the code in the browser matches the code "
            "below to complete authentication and click 'Confirm'.\n\n"
            "Verification code: BDWP-HQPK\nPress Enter to continue...\n"
            "You are now logged in to Quorvane!\n");
  EXPECT_EQ(opened_, std::vector<std::string>{idp_.base_url() + "/activate?user_code=BDWP-HQPK"});
  ASSERT_EQ(idp_.IssuedAccessTokens().size(), 1u);
  const std::string issued = idp_.IssuedAccessTokens()[0];
  ASSERT_GT(issued.size(), 2 * 2560u);

  // What another run of the program finds: a store of its own over the same system store.
  std::unique_ptr<auth::SecretStore> other = auth::NewSystemSecretStore(Env);
  auth::Credentials stored(*other);
  auto access = stored.GetAccessToken(tenant_);
  ASSERT_TRUE(access) << access.error().Message();
  EXPECT_EQ(*access, issued);
  auto refresh = stored.GetRefreshToken(tenant_);
  ASSERT_TRUE(refresh) << refresh.error().Message();
  EXPECT_EQ(*refresh, "refresh-token-1");

  Outcome again = Run({"login"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Great, you are already logged in!\n");

  Outcome logout = Run({"logout"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Successfully logged out!\n");
  auto revokes = idp_.RequestsTo("/oauth/revoke/");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].form["token"], "refresh-token-1");
  EXPECT_TRUE(stored.GetAccessToken(tenant_).error().Is(auth::ErrSecretNotFound));
  EXPECT_TRUE(stored.GetRefreshToken(tenant_).error().Is(auth::ErrSecretNotFound));
  EXPECT_EQ(Run({"logout"}).out, "You are not logged in.\n");
}

}  // namespace
}  // namespace qv::cli
