// The authenticator against the test identity provider over real HTTP on loopback.
#include "auth/authenticator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/errors.h"
#include "auth/fake_clock.h"
#include "fake_idp.h"

namespace qv::auth {
namespace {

using fake_idp::Canned;
using fake_idp::FakeIdp;
using std::chrono::seconds;

constexpr char kClientId[] = "0123456789abcdef0123456789abcdef";
constexpr char kDevicePath[] = "/oauth/device/code/";
constexpr char kTokenPath[] = "/oauth/token/";
constexpr char kRevokePath[] = "/oauth/revoke/";
// 2 << 20 is 2,097,152 bytes, which is more than the authenticator accepts as a response body.
const std::string kHuge(2 << 20, 'x');

// A loopback address where nothing listens: the provider is down.
std::string DeadAddress() {
  // The probe takes a port and gives it back at the end of the inner block, so a later connection
  // to it is refused.
  unsigned short port;
  {
    FakeIdp probe;
    port = probe.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

// An expected text that ends in "..." is a prefix of the actual one, which must go on.
void ExpectMessage(const Error& actual, const std::string& expected) {
  // "abc..." stands for any longer text that starts with "abc". A text such as "ppp... (4000
  // bytes)" does not end in the dots and is compared in full.
  if (expected.ends_with("...")) {
    std::string prefix = expected.substr(0, expected.size() - 3);
    EXPECT_TRUE(actual.Message().starts_with(prefix)) << actual.Message();
    EXPECT_GT(actual.Message().size(), prefix.size());
  } else {
    EXPECT_EQ(actual.Message(), expected);
  }
}

// Holds what an authenticator works with: a provider, a secret store in memory, a fake clock and a
// real HTTP client. Each test gets a fresh set, so counts of requests and issued tokens start at
// zero.
class AuthenticatorTest : public ::testing::Test {
 protected:
  // 1,800,000,000 s after the epoch. RefreshAccessTokenOnlyWhenExpired repeats this number to date
  // its tokens, so the two must change together.
  AuthenticatorTest() : clock_(WallClock::TimePoint(seconds(1'800'000'000))) {}

  // The callback that opens addresses only records them and reports success. It captures the
  // fixture, so the authenticator must not outlive the test.
  TenantAuthenticator For(const std::string& base) {
    return NewTenantAuthenticator(base, kClientId, {store_, clock_, [this](const std::string& url) {
                                                      opened_.push_back(url);
                                                      return Status{};
                                                    }});
  }
  // Makes a new authenticator on each call. What has to last from one call to the next lies in the
  // fixture's store, clock and provider.
  TenantAuthenticator Authenticator() { return For(idp_.base_url()); }

  std::string Base() const { return idp_.base_url(); }

  FakeIdp idp_;
  MemorySecretStore store_;
  FakeClock clock_;
  SystemHttpClient http_;
  std::vector<std::string> opened_;
};

// Checks both directions: the fields decoded from the provider's answer, and the form that was
// sent to get it.
TEST_F(AuthenticatorTest, DeviceCodeRequestAndAnswer) {
  idp_.Configure([](fake_idp::Options& o) { o.interval = 5; });
  auto state = Authenticator().GetDeviceCode({}, http_);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->device_code, "device-code-1");
  EXPECT_EQ(state->user_code, "BDWP-HQPK");
  EXPECT_EQ(state->verification_uri, Base() + "/activate?user_code=BDWP-HQPK");
  EXPECT_EQ(state->expires_in, 900);
  EXPECT_EQ(state->interval, 5);

  auto requests = idp_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kDevicePath);
  EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].form,
            (std::map<std::string, std::string>{{"client_id", kClientId},
                                                {"scope", "openid profile offline_access email"},
                                                {"audience", Base() + "/api/v2/"}}));
  // The scope contains spaces, so the raw body shows whether they were encoded, which the parsed
  // form above cannot tell.
  EXPECT_EQ(requests[0].body.find(' '), std::string::npos) << "form-encoded: " << requests[0].body;
}

// A refusal is reported with its status and body, and an accepted answer must decode into a code
// that can be used. Each case puts one answer in place of the provider's own.
TEST_F(AuthenticatorTest, DeviceCodeFailures) {
  struct Case {
    std::string name;
    // Status, body and content type, with `true` as the last value where the connection ends
    // before the whole body has arrived.
    Canned answer;
    std::string message;  // see ExpectMessage
  };
  // A refused answer whose body cannot be read still reports its status. A long body is quoted
  // only up to 1024 bytes, followed by its full size, so a page of 4000 bytes does not flood the
  // message. An accepted answer is refused when a needed field is missing or the code has already
  // expired.
  const Case cases[] = {
      {"refused", {500, "upstream broke"}, "received a 500 response: upstream broke"},
      {"refused, empty body", {403, ""}, "received a 403 response: "},
      {"refused, body cut off",
       {503, "partial", "text/plain", true},
       "received a 503 response and failed to read the response"},
      {"refused, body too large",
       {502, kHuge},
       "received a 502 response and failed to read the response"},
      {"not JSON", {200, "<html>hello</html>", "text/html"}, "failed to decode the response: ..."},
      {"JSON cut off",
       {200, R"({"device_code":"d","user_co)", "application/json", true},
       "failed to decode the response: ..."},
      {"wrong type",
       {200, R"({"device_code":"d","interval":"5"})"},
       "failed to decode the response: ..."},
      {"huge", {200, kHuge}, "failed to decode the response: response body exceeds..."},
      {"a list", {200, "[1,2]"}, "failed to decode the response: ..."},
      {"expiry beyond any integer",
       {200,
        R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","expires_in":1e300})"},
       "failed to decode the response: ..."},
      {"no device code",
       {200, R"({"user_code":"u","verification_uri_complete":"v","expires_in":900})"},
       "failed to decode the response: the answer has no \"device_code\""},
      {"no verification address",
       {200, R"({"device_code":"d","user_code":"u","expires_in":900})"},
       "failed to decode the response: the answer has no \"verification_uri_complete\""},
      {"expired at once",
       {200,
        R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","expires_in":0})"},
       "failed to decode the response: \"expires_in\" is 0: the code has expired"},
      {"refused with a whole page",
       {500, std::string(4000, 'p'), "text/html"},
       "received a 500 response: " + std::string(1024, 'p') + "... (4000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.Script(kDevicePath, c.answer);
    auto state = Authenticator().GetDeviceCode({}, http_);
    ASSERT_FALSE(state);
    ExpectMessage(state.error(), c.message);
  }
}

// The first address fails on sending, the others before a request exists. Plain HTTP is accepted
// for loopback only, and a host that merely begins with "127." or "localhost" is not loopback.
TEST_F(AuthenticatorTest, DeviceCodeRequestThatCannotBeBuiltOrSent) {
  const std::string dead = DeadAddress();
  const std::pair<std::string, std::string> cases[] = {
      {dead, "failed to send the request: Post \"" + dead + "/oauth/device/code/\": "},
      {"http://login example", "failed to create the request: "},
      // Tokens would cross the network in the clear.
      {"http://login.example.test", "failed to create the request: "},
      {"http://127.attacker.invalid", "failed to create the request: "},
      {"http://localhost.attacker.invalid", "failed to create the request: "},
  };
  for (const auto& [base, prefix] : cases) {
    auto state = For(base).GetDeviceCode({}, http_);
    ASSERT_FALSE(state) << base;
    // Only the start is compared, because the rest of the text comes from the network layer or the
    // address check.
    EXPECT_TRUE(state.error().Message().starts_with(prefix)) << state.error().Message();
  }
  // The failures must not have led to a request at the fixture's own provider.
  EXPECT_TRUE(idp_.Requests().empty());
}

TEST_F(AuthenticatorTest, PlainHttpToAnyLoopbackName) {
  const std::string port = Base().substr(Base().rfind(':'));
  // Host names do not depend on case, so the mixed spelling must count as loopback too.
  for (std::string host : {"LocalHost", "127.0.0.1"}) {
    auto state = For("http://" + host + port).GetDeviceCode({}, http_);
    EXPECT_TRUE(state) << host << ": " << (state ? "" : state.error().Message());
  }
}

// Two polls are answered as pending and the third brings the tokens. The fake clock notes the time
// each sleep lasts until, so the test sees the pace of the polling without waiting.
TEST_F(AuthenticatorTest, PollsOnePeriodApartUntilTokensArrive) {
  idp_.Configure([](fake_idp::Options& o) {
    o.pending_rounds = 2;
    o.pending_status = 400;  // pending is read from the body whatever the status
    o.access_token_bytes = 5000;
  });
  auto start = clock_.now;
  auto result = Authenticator().WaitUntilUserLogsIn(
      {}, http_, {.device_code = "device-code-1", .interval = 5});
  ASSERT_TRUE(result) << result.error().Message();

  // An interval of 5 s gives polls 8 s apart, as three seconds are added to what the provider asks
  // for. The first poll comes after one full period, not at once.
  EXPECT_EQ(clock_.sleeps, (std::vector<WallClock::TimePoint>{
                               start + seconds(8), start + seconds(16), start + seconds(24)}));
  auto polls = idp_.RequestsTo(kTokenPath);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(polls[0].form, (std::map<std::string, std::string>{
                               {"client_id", kClientId},
                               {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                               {"device_code", "device-code-1"}}));
  ASSERT_EQ(idp_.IssuedAccessTokens().size(), 1u);
  EXPECT_EQ(result->access_token, idp_.IssuedAccessTokens()[0]);
  // The provider was told to make a long access token, which must come through whole.
  EXPECT_GT(result->access_token.size(), 5000u);
  EXPECT_EQ(result->refresh_token, "refresh-token-1");
  EXPECT_FALSE(result->id_token.empty());
  // The lifetime counts from the poll that brought the tokens, 24 s after the start, and not from
  // the start of the login.
  EXPECT_EQ(result->expires_at, start + seconds(24) + seconds(86400));
}

// The provider's numbers are not followed blindly: both the interval and the expiry are capped,
// and the last poll falls on the expiry even if a full period does not fit before it.
TEST_F(AuthenticatorTest, PollingEndsWhenTheCodeExpiresWhateverTheInterval) {
  struct Case {
    std::string name;
    DeviceCodeState state;
    int pending_rounds;
    std::vector<int> polls;  // seconds after the start
    bool logged_in;
  };
  // An interval is capped at 60 s, which makes polls 63 s apart with the added three. An expiry is
  // capped at 3600 s: 57 periods reach 3591, and the last poll comes at 3600. With an expiry of 20
  // and an interval of 5 the polls come at 8 and 16, then at 20 instead of 24.
  const Case cases[] = {
      {"interval far beyond the expiry", {.expires_in = 10, .interval = 100'000}, 5, {10}, false},
      {"last poll at the expiry", {.expires_in = 20, .interval = 5}, 5, {8, 16, 20}, false},
      {"interval capped", {.expires_in = 900, .interval = 100'000}, 1, {63, 126}, true},
      {"expiry capped",
       {.expires_in = 1'000'000'000'000, .interval = 3000},
       1000,
       {63,   126,  189,  252,  315,  378,  441,  504,  567,  630,  693,  756,  819,  882,  945,
        1008, 1071, 1134, 1197, 1260, 1323, 1386, 1449, 1512, 1575, 1638, 1701, 1764, 1827, 1890,
        1953, 2016, 2079, 2142, 2205, 2268, 2331, 2394, 2457, 2520, 2583, 2646, 2709, 2772, 2835,
        2898, 2961, 3024, 3087, 3150, 3213, 3276, 3339, 3402, 3465, 3528, 3591, 3600},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a provider of its own, since the number of pending rounds differs.
    FakeIdp idp({.pending_rounds = c.pending_rounds});
    clock_.sleeps.clear();
    // The clock runs on from one case to the next and only its list of sleeps is cleared, so times
    // are measured from here.
    const auto start = clock_.now;
    DeviceCodeState state = c.state;
    state.device_code = "device-code-1";
    auto result = For(idp.base_url()).WaitUntilUserLogsIn({}, http_, state);
    std::vector<int> polls;
    for (auto at : clock_.sleeps)
      polls.push_back(static_cast<int>(std::chrono::duration_cast<seconds>(at - start).count()));
    EXPECT_EQ(polls, c.polls);
    ASSERT_EQ(result.has_value(), c.logged_in);
    // The message names the expiry after capping, which is also the time of the last poll: 10, 20
    // or 3600 s.
    if (!c.logged_in) {
      EXPECT_EQ(result.error().Message(),
                fmt::format("the device code has expired: the login was not confirmed within {} s",
                            c.polls.back()));
    }
  }
}

// Only a clean "authorization_pending" keeps the wait going. Other errors, slow_down among them,
// end it with the provider's description, or with the error's name if there is no description.
TEST_F(AuthenticatorTest, EveryOtherPollAnswerEndsTheWaitAtOnce) {
  struct Case {
    std::string name;
    Canned answer;
    std::string message;  // see ExpectMessage
  };
  // The "wrong type" case does say authorization_pending, but another field cannot be decoded, so
  // the whole answer counts as broken and no further poll follows. A missing access token is
  // treated like an empty one and fails as a malformed token.
  const Case cases[] = {
      {"slow_down",
       {429, R"({"error":"slow_down","error_description":"You are polling faster than allowed."})"},
       "You are polling faster than allowed."},
      {"access_denied",
       {403, R"({"error":"access_denied","error_description":"User refused."})"},
       "User refused."},
      {"expired_token",
       {400, R"({"error":"expired_token","error_description":"Code expired."})"},
       "Code expired."},
      {"error without description",
       {400, R"({"error":"server_error"})"},
       "the identity provider answered \"server_error\""},
      {"error with 200", {200, R"({"error":"access_denied","error_description":"No."})"}, "No."},
      {"access token not a JWT",
       {200, R"({"access_token":"opaque","refresh_token":"r"})"},
       "token is malformed: token contains an invalid number of segments"},
      {"no access token at all",
       {200, R"({"refresh_token":"r"})"},
       "token is malformed: token contains an invalid number of segments"},
      {"not JSON", {502, "Bad Gateway", "text/plain"}, "cannot decode response: ..."},
      {"wrong type",
       {200, R"({"error":"authorization_pending","expires_in":"soon"})"},
       "cannot decode response: ..."},
      {"cut off",
       {200, R"({"error":"authorization_pend)", "application/json", true},
       "cannot decode response: ..."},
      {"huge", {400, kHuge}, "cannot decode response: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider's list of requests grows over the whole table, so the count before the call is
    // needed to see that exactly one poll was made.
    std::size_t before = idp_.RequestsTo(kTokenPath).size();
    idp_.Script(kTokenPath, c.answer);
    auto result = Authenticator().WaitUntilUserLogsIn({}, http_, {.device_code = "device-code-1"});
    ASSERT_FALSE(result);
    ExpectMessage(result.error(), c.message);
    EXPECT_EQ(idp_.RequestsTo(kTokenPath).size(), before + 1) << "no retry";
  }
}

// A JSON parser may quote the text around an error, which here would be a token. The first answer
// breaks on a raw control character right after the token, the second ends inside it.
TEST_F(AuthenticatorTest, DecodingErrorsQuoteNoPartOfATokenAnswer) {
  const std::string secret = "eyJtOUEjOFPxKeZ0i0bxpuF1";
  idp_.Script(kTokenPath,
              {200, R"({"access_token":")" + secret + "\x01" + R"(","refresh_token":"r"})"});
  auto poll = Authenticator().WaitUntilUserLogsIn({}, http_, {.device_code = "device-code-1"});
  idp_.Script(kTokenPath, {200, R"({"access_token":")" + secret});  // ends inside the text
  auto refresh = Authenticator().RegenerateAccessToken(http_, "refresh-token-1");
  for (const Error& e : {poll.error(), refresh.error()}) {
    EXPECT_TRUE(e.Message().starts_with("cannot decode response: json: ")) << e.Message();
    // Looks for the first eight characters only, so a partly quoted token is found as well.
    EXPECT_EQ(e.Message().find("eyJzZWNy"), std::string::npos) << e.Message();
  }
}

// A stop requested beforehand ends the wait before the first poll, and a provider that cannot be
// reached ends it without another try.
TEST_F(AuthenticatorTest, PollingEndsWhenStoppedOrProviderDown) {
  std::stop_source stop;
  stop.request_stop();
  auto stopped = Authenticator().WaitUntilUserLogsIn(stop.get_token(), http_, {.device_code = "d"});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "context canceled");
  EXPECT_TRUE(idp_.Requests().empty());

  auto down = For(DeadAddress()).WaitUntilUserLogsIn({}, http_, {.device_code = "d"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("cannot get device code: Post \""))
      << down.error().Message();
}

// The new token must be the very one the provider issued, and the form must carry the refresh
// token with the client ID.
TEST_F(AuthenticatorTest, RefreshSendsTheRefreshTokenAndReturnsTheNewAccessToken) {
  auto token = Authenticator().RegenerateAccessToken(http_, "refresh-token-1");
  ASSERT_TRUE(token) << token.error().Message();
  ASSERT_EQ(idp_.IssuedAccessTokens().size(), 1u);
  EXPECT_EQ(*token, idp_.IssuedAccessTokens()[0]);
  auto requests = idp_.RequestsTo(kTokenPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].form,
            (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                {"client_id", kClientId},
                                                {"refresh_token", "refresh-token-1"}}));
}

// Refusals quote the body under a common prefix, while an accepted answer that cannot be decoded
// has a message of its own.
TEST_F(AuthenticatorTest, RefreshFailures) {
  const std::string kPrefix = "cannot get a new access token from the refresh token: ";
  struct Case {
    std::string name;
    Canned answer;
    std::string message;  // see ExpectMessage
  };
  // Unlike a refused device code request, a refusal cut off here still reports the part that
  // arrived. A body that repeats the refresh token has it replaced by "[redacted]", so the token
  // does not end up in a message.
  const Case cases[] = {
      {"refused",
       {400,
        R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})"},
       kPrefix +
           R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})"},
      {"refused, not JSON", {401, "no", "text/plain"}, kPrefix + "no"},
      {"refused, cut off: what arrived is used",
       {500, "partial answer", "text/plain", true},
       kPrefix + "partial answer"},
      {"refused, echoing the token",
       {400, "bad token refresh-token-1"},
       kPrefix + "bad token [redacted]"},
      {"accepted, not JSON", {200, "<html>"}, "cannot decode response: ..."},
      {"accepted, wrong type", {200, R"({"access_token":42})"}, "cannot decode response: ..."},
      {"accepted, cut off",
       {200, R"({"access_token":"ey)", "application/json", true},
       "cannot decode response: ..."},
      // Stored, these would wipe the login or leave one that no refresh can repair.
      {"accepted without an access token",
       {200, R"({"token_type":"Bearer","expires_in":86400})"},
       kPrefix + "the answer holds no access token"},
      {"accepted, empty access token",
       {200, R"({"access_token":""})"},
       kPrefix + "the answer holds no access token"},
      {"accepted, access token that is no JWT",
       {200, R"({"access_token":"opaque"})"},
       kPrefix + "the answer's access token is not a JWT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.Script(kTokenPath, c.answer);
    auto token = Authenticator().RegenerateAccessToken(http_, "refresh-token-1");
    ASSERT_FALSE(token);
    ExpectMessage(token.error(), c.message);
  }
  auto down = For(DeadAddress()).RegenerateAccessToken(http_, "refresh-token-1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with(kPrefix + "Post \"")) << down.error().Message();
  // The token travels in the request body, and a failure to send must not reveal it either.
  EXPECT_EQ(down.error().Message().find("refresh-token-1"), std::string::npos);
}

TEST_F(AuthenticatorTest, Revocation) {
  ASSERT_TRUE(Authenticator().RevokeRefreshToken(http_, "refresh-token-1"));
  auto requests = idp_.RequestsTo(kRevokePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].form, (std::map<std::string, std::string>{{"client_id", kClientId},
                                                                  {"token", "refresh-token-1"}}));

  struct Case {
    std::string name;
    Canned answer;
    // The error the answer must map to. A null pointer marks an answer that cannot be read as
    // JSON, whose error must be none of the three known ones.
    const Error* sentinel;
  };
  const Case cases[] = {
      {"invalid_client",
       {401, R"({"error":"invalid_client","error_description":"Unknown client."})"},
       &ErrInvalidClient},
      {"invalid_request", {400, R"({"error":"invalid_request"})"}, &ErrInvalidRequest},
      {"other error", {503, R"({"error":"temporarily_unavailable"})"}, &ErrUnexpected},
      {"empty error", {400, "{}"}, &ErrUnexpected},
      {"not JSON", {401, "Unauthorized", "text/plain"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.Script(kRevokePath, c.answer);
    Status status = Authenticator().RevokeRefreshToken(http_, "refresh-token-1");
    ASSERT_FALSE(status);
    if (c.sentinel) {
      EXPECT_TRUE(status.error().SameAs(*c.sentinel)) << status.error().Message();
    } else {
      // An answer that is not JSON must not pass for one of the provider's own errors, but it
      // still needs a message.
      for (const Error* e : {&ErrInvalidClient, &ErrInvalidRequest, &ErrUnexpected}) {
        EXPECT_FALSE(status.error().Is(*e)) << status.error().Message();
      }
      EXPECT_FALSE(status.error().Message().empty());
    }
  }
  EXPECT_FALSE(For(DeadAddress()).RevokeRefreshToken(http_, "refresh-token-1"));
}

// Walks through a login piece by piece: nothing stored, access token alone, both tokens, both
// removed, refresh token alone. Only the state with both counts as logged in.
TEST_F(AuthenticatorTest, LoggedInUserNeedsBothTokens) {
  TenantAuthenticator a = Authenticator();
  // The tenant is the host with its port, and it is the key under which the tokens are stored and
  // found.
  EXPECT_EQ(a.tenant(), "127.0.0.1:" + std::to_string(idp_.port()));
  EXPECT_FALSE(a.GetLoggedInUserFromKeyring());

  // The padding makes the token longer than 3000 characters; it must come back from the store
  // unchanged.
  std::string access = idp_.AccessToken({{"pad", std::string(3000, 'p')}});
  ASSERT_TRUE(a.StoreAccessToken(access));
  EXPECT_FALSE(a.GetLoggedInUserFromKeyring()) << "access token alone";
  ASSERT_TRUE(a.StoreRefreshToken("r1"));
  auto user = a.GetLoggedInUserFromKeyring();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->access_token, access);
  EXPECT_EQ(user->refresh_token, "r1");
  EXPECT_EQ(user->tenant, a.tenant());
  EXPECT_TRUE(GetLoggedInUserFromKeyring(store_, a.tenant()));
  EXPECT_FALSE(GetLoggedInUserFromKeyring(store_, "other.example.test"));

  ASSERT_TRUE(a.RemoveLoggedInUserFromKeyring());
  EXPECT_TRUE(store_.entries.empty());
  EXPECT_FALSE(a.GetLoggedInUserFromKeyring());

  ASSERT_TRUE(a.StoreRefreshToken("r1"));
  EXPECT_FALSE(a.GetLoggedInUserFromKeyring()) << "refresh token alone";
}

// The steps share one store and one provider, so their order matters: the checks that no request
// was made hold only before the first expired token is refreshed.
TEST_F(AuthenticatorTest, RefreshAccessTokenOnlyWhenExpired) {
  TenantAuthenticator a = Authenticator();
  const std::int64_t now = 1'800'000'000;  // the fake clock's time
  // Valid for another 10 s, while the next token ended 1 s ago.
  const std::string fresh = idp_.AccessToken({{"iat", now - 10}, {"exp", now + 10}});
  const std::string expired = idp_.AccessToken({{"iat", now - 100}, {"exp", now - 1}});

  std::optional<User> user = User{fresh, "refresh-token-1", a.tenant()};
  ASSERT_TRUE(RefreshAccessToken(user, http_, a));
  EXPECT_EQ(user->access_token, fresh);
  // A token that is still valid costs no request and is not written to the store.
  EXPECT_TRUE(idp_.Requests().empty());
  EXPECT_TRUE(store_.entries.empty());

  // An empty access token means that nobody is logged in, while one that cannot be parsed is an
  // invalid token. Neither leads to a refresh, although a refresh token is at hand.
  for (std::string bad : {std::string("garbage"), std::string()}) {
    std::optional<User> broken = User{bad, "refresh-token-1", a.tenant()};
    Status status = RefreshAccessToken(broken, http_, a);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(bad.empty() ? ErrNotLoggedIn : ErrInvalidToken));
  }
  std::optional<User> nobody;
  EXPECT_TRUE(RefreshAccessToken(nobody, http_, a).error().Is(ErrNotLoggedIn));
  EXPECT_TRUE(idp_.Requests().empty());

  // Expired and refused: the stored token stays the expired one.
  ASSERT_TRUE(a.StoreAccessToken(expired));
  idp_.Script(kTokenPath, {400, R"({"error":"invalid_grant"})"});
  user = User{expired, "refresh-token-1", a.tenant()};
  Status refused = RefreshAccessToken(user, http_, a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(cannot get a new access token from the refresh token: {"error":"invalid_grant"})");
  // A failed refresh must change neither the store nor the user object held by the caller.
  EXPECT_EQ(Credentials(store_).GetAccessToken(a.tenant()), expired);
  EXPECT_EQ(user->access_token, expired);

  // Expired and answered 200 without a usable token: the stored login stays as it was.
  ASSERT_TRUE(a.StoreRefreshToken("refresh-token-1"));
  // A status of 200 alone is not enough to replace the stored token. With both tokens stored
  // beforehand, the login must still be complete after each of these answers.
  for (std::string answer : {R"({"token_type":"Bearer"})", R"({"access_token":""})"}) {
    idp_.Script(kTokenPath, {200, answer});
    user = User{expired, "refresh-token-1", a.tenant()};
    ASSERT_FALSE(RefreshAccessToken(user, http_, a)) << answer;
    EXPECT_EQ(Credentials(store_).GetAccessToken(a.tenant()), expired) << answer;
    EXPECT_EQ(user->access_token, expired);
    EXPECT_TRUE(a.GetLoggedInUserFromKeyring()) << answer;
  }
  // Removes both tokens and puts back only the access token, so that the last check can tell
  // whether a refresh also writes the refresh token.
  ASSERT_TRUE(Credentials(store_).DeleteTokens(a.tenant()));
  ASSERT_TRUE(a.StoreAccessToken(expired));

  // Expired and accepted: the new token is stored and the refresh token stays.
  ASSERT_TRUE(RefreshAccessToken(user, http_, a));
  // Only tokens given out by the token address are counted here, not the two made directly with
  // AccessToken at the top.
  ASSERT_EQ(idp_.IssuedAccessTokens().size(), 1u);
  const std::string renewed = idp_.IssuedAccessTokens()[0];
  EXPECT_EQ(user->access_token, renewed);
  EXPECT_EQ(user->refresh_token, "refresh-token-1");
  EXPECT_EQ(Credentials(store_).GetAccessToken(a.tenant()), renewed);
  // The refresh token came from the user object. A refresh stores the new access token alone, so
  // the store still has none.
  EXPECT_FALSE(Credentials(store_).GetRefreshToken(a.tenant()));
}

// A token in the environment wins over the store and is returned as it is, even for a tenant with
// nothing stored. Without one, the store must hold both tokens for the tenant.
TEST(CurrentAccessTokenTest, EnvironmentTokenBypassesTheStore) {
  MemorySecretStore store;
  Credentials(store).StoreAccessToken("t.example", "stored-token");
  Credentials(store).StoreRefreshToken("t.example", "refresh");
  Credentials(store).StoreAccessToken("half.example", "access-only");
  auto env = [](std::string value) {
    return [value](const std::string& name) -> std::optional<std::string> {
      if (name == "QUORVANE_TOKEN" && !value.empty()) return value;
      return std::nullopt;
    };
  };
  EXPECT_EQ(CurrentAccessToken(env("from-env"), store, "t.example"), "from-env");
  EXPECT_EQ(CurrentAccessToken(env("from-env"), store, "nobody.example"), "from-env");
  EXPECT_EQ(CurrentAccessToken(env(""), store, "t.example"), "stored-token");
  for (const char* tenant : {"nobody.example", "half.example"}) {
    auto none = CurrentAccessToken(env(""), store, tenant);
    ASSERT_FALSE(none) << tenant << ": an access token alone is no logged-in user";
    EXPECT_TRUE(none.error().Is(ErrNotLoggedIn)) << tenant;
  }
}

}  // namespace
}  // namespace qv::auth
