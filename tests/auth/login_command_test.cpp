// The login and logout commands over a scripted authenticator: the paths that the real
// identity provider and Secret Service cannot be made to take on demand.
#include <sstream>

#include <gtest/gtest.h>

#include "auth/errors.h"
#include "cli/commands/login.h"
#include "cli/commands/logout.h"
#include "cli/root.h"
#include "common/log.h"
#include "common/panic.h"

namespace qv::cli {
namespace {

using auth::DeviceCodeState;
using auth::LoginResult;
using auth::User;

// Stands in for the identity provider and the keyring: each action notes itself in calls and,
// apart from the token refresh, answers from a field the test can set. GetLoggedInUserFromKeyring
// and CheckAuthenticationStatus are not noted, so an empty calls means that no action was taken,
// not that nothing was asked. The defaults describe a login that succeeds.
class ScriptedAuthenticator : public auth::Authenticator {
 public:
  Result<DeviceCodeState> device = DeviceCodeState{
      .device_code = "d", .user_code = "ABCD-EFGH", .verification_uri = "https://idp.test/activate?c=1"};
  // A default Status means success, so a step with a Status fails only where a test assigns Fail
  // to it.
  Status open;
  Result<LoginResult> wait = LoginResult{.access_token = "access", .refresh_token = "refresh"};
  Status store_access, store_refresh, remove, revoke;
  // Empty means nobody is logged in: login goes ahead, and logout has nothing to do.
  std::optional<User> user;
  std::vector<std::string> calls;

  Result<DeviceCodeState> GetDeviceCode(std::stop_token, auth::HttpClient&) override {
    calls.push_back("device");
    return device;
  }
  std::optional<User> GetLoggedInUserFromKeyring() override { return user; }
  Status OpenURL(const std::string& url) override {
    calls.push_back("open " + url);
    return open;
  }
  // Fails whatever the test sets, since no scenario here expects a refresh.
  Result<std::string> RegenerateAccessToken(auth::HttpClient&, const std::string&) override {
    calls.push_back("refresh");
    return Fail("unused");
  }
  Status RemoveLoggedInUserFromKeyring() override {
    calls.push_back("remove");
    return remove;
  }
  Status RevokeRefreshToken(auth::HttpClient&, const std::string& token) override {
    calls.push_back("revoke " + token);
    return revoke;
  }
  Status StoreAccessToken(const std::string& token) override {
    calls.push_back("store access " + token);
    return store_access;
  }
  Status StoreRefreshToken(const std::string& token) override {
    calls.push_back("store refresh " + token);
    return store_refresh;
  }
  Result<LoginResult> WaitUntilUserLogsIn(std::stop_token, auth::HttpClient&,
                                          const DeviceCodeState&) override {
    calls.push_back("wait");
    return wait;
  }
  // Any stored user passes as valid, so setting user is enough to look logged in; real token
  // checks are not exercised here.
  Status CheckAuthenticationStatus(const std::optional<User>&) override { return {}; }
};

// The scripted authenticator ignores the client it is given, so only a request made by a command
// itself would end in this error.
class NoHttp : public auth::HttpClient {
 public:
  Result<auth::HttpResponse> PostForm(const std::string&, const auth::FormFields&,
                                      std::stop_token) override {
    return Fail("no network in this test");
  }
};

struct Outcome {
  int status = 0;
  std::string out, log;
};

// Runs a command line with the authenticator; the fatal path shows as status 1 with its record.
Outcome Execute(ScriptedAuthenticator& authenticator, std::vector<std::string> args,
            std::string input = "\n") {
  std::istringstream in(input);
  std::ostringstream out, err;
  NoHttp http;
  Context ctx{.in = in, .out = out, .err = err, .getenv = {}, .settings = {}};
  ctx.authenticator = &authenticator;
  ctx.idp_http = &http;
  Outcome run;
  // The info level lets through the level=INFO record that the test of the Enter line searches
  // for.
  args.insert(args.end(), {"--log-level", "info"});
  // The streams live outside the try block, so whatever was written before an ExitRequest still
  // reaches the outcome.
  try {
    run.status = cli::Execute(args, ctx);
  } catch (const ExitRequest& exit) {
    run.status = exit.status;
  }
  run.out = out.str();
  run.log = err.str();
  return run;
}

// The code shown is the default user_code of ScriptedAuthenticator, so the two must change
// together. The comparison is exact, down to the blanks before the line breaks.
const std::string kPrompt =
    "\nYou are logging into Quorvane. \nWhen you press Enter, a browser window will automatically "
    "open. \nPlease verify that the code in the browser matches the code below to complete "
    "authentication and click 'Confirm'.\n\nVerification code: ABCD-EFGH\nPress Enter to continue...\n";

TEST(LoginCommandTest, EnterLineMayHoldOnlyBlanks) {
  // Only the text up to the first line break counts, which is why "\nrest" passes. End of input
  // counts as an empty line, and a carriage return as a blank.
  const std::pair<std::string, bool> cases[] = {
      {"\n", true}, {"", true}, {"  \t \n", true}, {"\r\n", true}, {"\nrest", true},
      {"y\n", false}, {"  y\n", false}, {"yes", false},
  };
  for (const auto& [input, accepted] : cases) {
    ScriptedAuthenticator a;
    Outcome run = Execute(a, {"login"}, input);
    EXPECT_EQ(run.status, accepted ? 0 : 1) << '"' << input << '"';
    if (accepted) {
      EXPECT_EQ(run.out, kPrompt + "You are now logged in to Quorvane!\n");
    } else {
      EXPECT_EQ(run.out, kPrompt);
      EXPECT_NE(run.log.find("level=INFO msg=\"expected newline\""), std::string::npos) << run.log;
      // The line is read after the device code is fetched and before the browser is opened, so a
      // refusal leaves just this one call.
      EXPECT_EQ(a.calls, std::vector<std::string>{"device"}) << "no browser, no polling";
    }
  }
}

TEST(LoginCommandTest, FailuresAndWhatTheyLeaveBehind) {
  {
    ScriptedAuthenticator a;
    // With a user present, login ends before it asks for a device code.
    a.user = User{"x", "y", "t"};
    Outcome run = Execute(a, {"login"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Great, you are already logged in!\n");
    EXPECT_TRUE(a.calls.empty());
  }
  {
    ScriptedAuthenticator a;
    // This fails before the prompt is printed, so the message is found in the log and the output
    // stays empty.
    a.device = Fail("received a 500 response: down");
    Outcome run = Execute(a, {"login"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.log.find("msg=\"received a 500 response: down\""), std::string::npos) << run.log;
  }
  {
    ScriptedAuthenticator a;
    // Two failures in one run: the browser error only prints the address to copy, and login goes
    // on to wait. The refusal that follows is what sets status 1.
    a.open = Fail("no display");
    a.wait = Fail("User refused.");
    Outcome run = Execute(a, {"login"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kPrompt +
                           "Whoops, we ran into an error opening the verification URL in your "
                           "browser. \nPlease copy and paste the following URL into your browser: "
                           "https://idp.test/activate?c=1\n");
    EXPECT_NE(run.log.find("msg=\"User refused.\""), std::string::npos) << run.log;
    EXPECT_EQ(a.calls, (std::vector<std::string>{"device", "open https://idp.test/activate?c=1", "wait"}));
  }
  {
    ScriptedAuthenticator a;
    // Without a stored access token there is no login, so this failure ends the command. The
    // access token is written first, which keeps a refresh token from being stored alone.
    a.store_access = Fail("keyring locked");
    Outcome run = Execute(a, {"login"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kPrompt +
                           "An error occurred while storing your access token. We could not log "
                           "you in. keyring locked\n");
    EXPECT_EQ(a.calls.back(), "store access access") << "the refresh token is not written";
  }
  {
    ScriptedAuthenticator a;
    // The access token is already stored at this point, so the failure is only reported: the
    // status stays 0 and the success line still follows.
    a.store_refresh = Fail("keyring locked");
    Outcome run = Execute(a, {"login"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kPrompt +
                           "An error occurred while storing your refresh token to the keyring. "
                           "keyring locked\nYou will need to login again when your access token "
                           "expire.\n\nYou are now logged in to Quorvane!\n");
  }
}

TEST(LogoutCommandTest, TextsAndStatuses) {
  {
    ScriptedAuthenticator a;
    Outcome run = Execute(a, {"logout"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "You are not logged in.\n");
    EXPECT_TRUE(a.calls.empty());
  }
  {
    ScriptedAuthenticator a;
    a.user = User{"access", "refresh", "t"};
    // A failed revocation does not keep the user logged in: the local tokens are still removed and
    // the status is 0. The extra argument is accepted without effect.
    a.revoke = Fail(auth::ErrInvalidClient);
    Outcome run = Execute(a, {"logout", "ignored"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Successfully logged out!\n");
    // Revocation needs the refresh token and comes before the removal.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"revoke refresh", "remove"}));
  }
  {
    ScriptedAuthenticator a;
    a.user = User{"access", "refresh", "t"};
    // Unlike a failed revocation, a failed removal leaves the tokens in place, so logout reports
    // it and returns 1.
    a.remove = Fail("the Secret Service is not running");
    Outcome run = Execute(a, {"logout"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "A problem occurred when signing out\nError:  the Secret Service is not running\n");
  }
}

}  // namespace
}  // namespace qv::cli
