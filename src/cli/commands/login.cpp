/*
 * Logs the user in through a code confirmed in the browser, and supplies the check that other
 * commands make before they run. Login gets a device code, shows it, waits for Enter, opens the
 * verification page, waits for the provider and then stores the tokens; each step needs the one
 * before it. LoginGate takes a token from the environment first and turns to the keyring only
 * without one.
 */
#include "cli/commands/login.h"

#include <fmt/format.h>

#include <istream>
#include <ostream>

#include "cli/terminal_text.h"
#include "common/log.h"
#include "common/panic.h"

namespace qv::cli {
namespace {

constexpr std::string_view kIntro =
    "You are logging into Quorvane. \nWhen you press Enter, a browser window will automatically "
    "open. \nPlease verify that the code in the browser matches the code below to complete "
    "authentication and click 'Confirm'.";

/// One line that holds nothing but blanks; the end of input counts as that line.
Status ReadEnter(std::istream& in) {
  // Spaces, tabs and carriage returns are passed over, so a line ending in "\r\n" works too. For
  // "y" and Enter, the function fails at the "y" and leaves the rest of the line unread.
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c == '\n') return {};
    if (c != ' ' && c != '\t' && c != '\r') return Fail("expected newline");
  }
  return {};
}

/// Ends the login on a failure of the provider or of the wait for the user, saying why.
[[noreturn]] void GiveUp(const Error& error, Context& ctx) {
  ctx.err << "Error: " << PlainText(error.Message()) << "\n";
  // Flushed first because log::Fatal does not return, and the message should be out by then.
  ctx.err.flush();
  log::Fatal(error.Message());
}

auth::Authenticator& AuthenticatorOf(const Context& ctx) {
  // Login dereferences ctx.idp_http without a test of its own, so both pointers are checked here
  // before it is called.
  if (ctx.authenticator == nullptr || ctx.idp_http == nullptr) {
    throw Panic("login: no authenticator configured");
  }
  return *ctx.authenticator;
}

}  // namespace

std::optional<auth::User> Login(auth::Authenticator& authenticator, std::stop_token stop,
                                Context& ctx) {
  auth::HttpClient& http = *ctx.idp_http;
  auto state = authenticator.GetDeviceCode(stop, http);
  if (!state) GiveUp(state.error(), ctx);

  ctx.out << fmt::format("\n{}\n\n", kIntro);
  ctx.out << "Verification code: " << PlainText(state->user_code) << "\n";
  ctx.out << "Press Enter to continue..." << std::endl;
  if (auto enter = ReadEnter(ctx.in); !enter) log::Fatal(enter.error().Message());

  // A browser that does not open is no reason to stop: the user can visit the printed address by
  // hand, and the wait below is the same either way.
  if (auto opened = authenticator.OpenURL(state->verification_uri); !opened) {
    log::Debug("cannot open the browser", {{"error", opened.error()}});
    ctx.out << fmt::format(
        "Whoops, we ran into an error opening the verification URL in your browser. \nPlease "
        "copy and paste the following URL into your browser: {}\n",
        PlainText(state->verification_uri));
  }
  // Pushes the text out before the wait, which would otherwise leave it sitting in the buffer.
  ctx.out << std::flush;

  auto result = authenticator.WaitUntilUserLogsIn(stop, http, *state);
  if (!result) GiveUp(result.error(), ctx);

  // Without a stored access token there is no login, so this failure ends the command with status
  // 1, before the refresh token is stored.
  if (auto stored = authenticator.StoreAccessToken(result->access_token); !stored) {
    ctx.out << fmt::format(
        "An error occurred while storing your access token. We could not log you in. {}\n",
        stored.error().Message());
    throw ExitRequest{1};
  }
  // Losing only the refresh token still leaves a working login until the access token expires, so
  // this is reported and the login goes on.
  if (auto stored = authenticator.StoreRefreshToken(result->refresh_token); !stored) {
    ctx.out << fmt::format(
        "An error occurred while storing your refresh token to the keyring. {}\n",
        stored.error().Message());
    ctx.out << "You will need to login again when your access token expire.\n\n";
  }
  ctx.out << "You are now logged in to Quorvane!\n";
  return authenticator.GetLoggedInUserFromKeyring();
}

Status LoginGate::EnsureFreshLogin() {
  // A variable that is set but empty counts as not set, and the keyring is used.
  if (auto token = getenv_(std::string(auth::kTokenEnvironmentVariable));
      token && !token->empty()) {
    return authenticator_.CheckAuthenticationStatus(auth::User{.access_token = *token});
  }
  std::optional<auth::User> user = authenticator_.GetLoggedInUserFromKeyring();
  return auth::RefreshAccessToken(user, http_, authenticator_);
}

void RegisterLogin(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "login";
  command->short_help = "Login in to Quorvane";
  command->args_check = NoArgs;
  command->run = [&ctx](const std::vector<std::string>&) {
    auth::Authenticator& authenticator = AuthenticatorOf(ctx);
    // A stored user is enough here; whether the access token has expired is not looked at.
    if (authenticator.GetLoggedInUserFromKeyring()) {
      ctx.out << "Great, you are already logged in!\n";
      return 0;
    }
    // The wait for the user is never cancelled; only the provider's answers end it.
    Login(authenticator, std::stop_token{}, ctx);
    return 0;
  };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
