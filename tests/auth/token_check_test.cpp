/*
 * Checks which stored tokens count as a valid login and which error the others give, then how
 * claims are parsed, how the poll period is computed and how a tenant is taken from an address.
 * Token, MakeJwt and Raw build the inputs, and a table of cases runs them through
 * CheckAuthenticationStatus. The time is a fixed value passed in by the tests, so the results do
 * not depend on the real clock.
 */
#include <gtest/gtest.h>

#include "auth/authenticator.h"
#include "auth/errors.h"
#include "auth/jwt.h"
#include "fake_idp.h"

namespace qv::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using fake_idp::MakeJwt;
using nlohmann::json;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr char kIssuer[] = "https://login.example.test/";

// Half a second past kNow: whole-second comparisons must truncate it away.
WallClock::TimePoint Now() { return WallClock::TimePoint(seconds(kNow) + milliseconds(500)); }

// Fills in the right issuer unless the case brings its own, so that a case about another claim
// cannot fail on the issuer. A token without any issuer has to come from MakeJwt directly.
std::string Token(json claims) {
  if (!claims.contains("iss")) claims["iss"] = kIssuer;
  return MakeJwt(claims);
}

// Takes segments that are already encoded, which allows malformed ones. The signature is a fixed
// word, as these checks do not verify it.
std::string Raw(std::string_view header, std::string_view payload) {
  return std::string(header) + "." + std::string(payload) + ".sig";
}

TEST(CheckAuthenticationStatusTest, ClaimsInOrderWithZeroSkewAndWholeSeconds) {
  const std::string kIssuerError = "token has invalid claims: token has invalid issuer";
  const std::string kNotYet = "token has invalid claims: token is not valid yet";
  const std::string kHeader = "eyJhbGciOiJub25lIn0";  // {"alg":"none"}
  struct Case {
    std::string name;
    std::string token;
    const Error* sentinel;  // expected identity, or null
    std::string message;    // expected text; empty = success
  };
  // The claims are checked in the order iat, exp, nbf, iss, and the first failure decides the
  // error. At exactly kNow, iat and nbf pass but exp has already expired. An exp of kNow + 0.9
  // lies after the current kNow + 0.5, yet both are cut to kNow, so the token is expired.
  const Case cases[] = {
      {"valid", Token({{"iat", kNow - 60}, {"exp", kNow + 3600}}), nullptr, ""},
      {"no claims but the issuer", Token(json::object()), nullptr, ""},
      {"issued this very second", Token({{"iat", kNow}}), nullptr, ""},
      {"issued in the future", Token({{"iat", kNow + 1}}), &ErrInvalidToken, "token is invalid"},
      {"issued at 1970 is not checked", Token({{"iat", 0}, {"exp", kNow + 10}}), nullptr, ""},
      {"expired one second ago", Token({{"exp", kNow - 1}}), &ErrExpiredToken, "token is expired"},
      {"expires this very second", Token({{"exp", kNow}}), &ErrExpiredToken, "token is expired"},
      {"fractional expiry truncated", Token({{"exp", kNow + 0.9}}), &ErrExpiredToken,
       "token is expired"},
      {"expires next second", Token({{"exp", kNow + 1}}), nullptr, ""},
      {"not valid yet", Token({{"nbf", kNow + 1}}), nullptr, kNotYet},
      {"valid from this second", Token({{"nbf", kNow}}), nullptr, ""},
      {"issuer without trailing slash", Token({{"iss", "https://login.example.test"}}), nullptr,
       kIssuerError},
      {"issuer missing", MakeJwt({{"exp", kNow + 10}}), nullptr, kIssuerError},
      {"iat checked before exp", Token({{"iat", kNow + 5}, {"exp", kNow - 5}}), &ErrInvalidToken,
       "token is invalid"},
      {"exp checked before nbf and iss",
       Token({{"exp", kNow - 5}, {"nbf", kNow + 5}, {"iss", "other"}}), &ErrExpiredToken,
       "token is expired"},
      {"nbf checked before iss", Token({{"nbf", kNow + 5}, {"iss", "other"}}), nullptr, kNotYet},
      {"two parts", "abc.def", &ErrInvalidToken, "token is invalid"},
      {"four parts", Token(json::object()) + ".x", &ErrInvalidToken, "token is invalid"},
      {"invalid base64", Raw("!!!", "e30"), &ErrInvalidToken, "token is invalid"},
      {"payload not JSON", Raw(kHeader, "bm9wZQ"), &ErrInvalidToken, "token is invalid"},
      {"payload a JSON array", Raw(kHeader, "WzFd"), &ErrInvalidToken, "token is invalid"},
      {"header not JSON", Raw("bm9wZQ", "e30"), &ErrInvalidToken, "token is invalid"},
      {"exp of the wrong type", Token({{"exp", "soon"}}), &ErrInvalidToken, "token is invalid"},
      {"iss of the wrong type", MakeJwt({{"iss", 7}}), &ErrInvalidToken, "token is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = CheckAuthenticationStatus(User{.access_token = c.token}, kIssuer, Now());
    // A success holds no error to inspect, so such a case ends here.
    if (c.message.empty()) {
      EXPECT_TRUE(status) << status.error().Message();
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.message);
    if (c.sentinel) {
      EXPECT_TRUE(status.error().Is(*c.sentinel));
    } else {
      // Failures of nbf and iss are told apart by text alone; they must not pass for an expired or
      // malformed token.
      EXPECT_FALSE(status.error().Is(ErrInvalidToken) || status.error().Is(ErrExpiredToken));
    }
  }
}

TEST(CheckAuthenticationStatusTest, NoUserOrEmptyTokenIsNotLoggedIn) {
  // An empty token gives the same answer as no user, although it would also fail as malformed, so
  // this check has to come before parsing.
  for (const std::optional<User>& user : {std::optional<User>(), std::optional<User>(User{})}) {
    Status status = CheckAuthenticationStatus(user, kIssuer, Now());
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(ErrNotLoggedIn));
  }
}

TEST(ParseUnverifiedTest, ReadsClaimsOfLongTokensAndToleratesPadding) {
  std::string token = MakeJwt({{"iss", kIssuer}, {"exp", kNow}}, 5000);
  // Makes sure that the token really is long, so the checks below cannot pass on a short one.
  ASSERT_GT(token.size(), 5000u);
  auto claims = ParseUnverified(token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->expires_at, kNow);
  EXPECT_EQ(claims->issuer, kIssuer);
  EXPECT_FALSE(claims->issued_at);

  // {"iss":"a"} needs padding in standard base64; a padded segment still reads.
  auto padded = ParseUnverified("eyJhbGciOiJub25lIn0.eyJpc3MiOiJhIn0=.s");
  ASSERT_TRUE(padded) << padded.error().Message();
  EXPECT_EQ(padded->issuer, "a");
}

TEST(DeviceCodeStateTest, PollPeriodIsIntervalPlusThreeSeconds) {
  // A negative interval counts as 0 before the three seconds are added: -4 gives 3 seconds, not
  // -1.
  const std::pair<std::int64_t, seconds> cases[] = {{5, seconds(8)}, {0, seconds(3)}, {-4, seconds(3)}};
  for (auto [interval, period] : cases) {
    EXPECT_EQ(DeviceCodeState{.interval = interval}.IntervalDuration(), period) << interval;
  }
}

TEST(TenantOfTest, HostAndPortOfTheBaseAddress) {
  // The scheme and the trailing slash are dropped but a port is kept. An address without a scheme
  // is returned as it is, so both spellings of a host give the same tenant.
  const std::pair<std::string, std::string> cases[] = {
      {"https://login.example.test", "login.example.test"},
      {"http://127.0.0.1:5123/", "127.0.0.1:5123"},
      {"login.example.test", "login.example.test"},
  };
  for (const auto& [url, tenant] : cases) EXPECT_EQ(TenantOf(url), tenant) << url;
}

}  // namespace
}  // namespace qv::auth
