#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include "auth/authenticator.h"
#include "auth/browser.h"
#include "auth/system_secret_store.h"
#include "cli/commands/login.h"
#include "cli/console.h"
#include "cli/root.h"
#include "common/panic.h"
#include "platform/clients.h"

namespace {

// How long the note for a program started from the file manager stays on screen before its
// console window closes.
constexpr std::chrono::seconds kOutsideConsoleWait{5};

std::optional<std::string> LookupEnvironment(const std::string& name) {
  return qv::cli::EnvironmentVariable(name);
}

int Main(int argc, char** argv) {
  qv::Settings settings = qv::Settings::Load(LookupEnvironment);
  std::unique_ptr<qv::auth::SecretStore> store = qv::auth::NewSystemSecretStore(LookupEnvironment);
  qv::RealClock<std::chrono::system_clock> clock;
  qv::auth::SystemHttpClient idp_http;
  qv::auth::TenantAuthenticator authenticator = qv::auth::NewTenantAuthenticator(
      settings.auth_url, settings.client_id,
      {*store, clock,
       [](const std::string& url) { return qv::auth::OpenInBrowser(url, LookupEnvironment); }});
  qv::cli::LoginGate gate(authenticator, idp_http, LookupEnvironment);
  // Made on first use, after the login gate has refreshed the stored token.
  qv::platform::Clients platform({settings.api_url, settings.ws_url,
                                  qv::platform::StoredTokenSource(settings, LookupEnvironment),
                                  ""});

  qv::cli::Context ctx{
      .in = std::cin,
      .out = std::cout,
      .err = std::cerr,
      .stdin_is_terminal = qv::cli::IsTerminal(0),
      .stdout_is_terminal = qv::cli::IsTerminal(1),
      .getenv = LookupEnvironment,
      .settings = settings,
      .gate_auth = &gate,
      .authenticator = &authenticator,
      .idp_http = &idp_http,
      .platform = &platform,
  };
  std::vector<std::string> args = qv::cli::ProgramArguments(argc, argv);
  try {
    return qv::cli::Execute(args, ctx);
  } catch (const qv::ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    std::cerr << "panic: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qv::cli::ConsoleSession console;
  if (qv::cli::StartedOutsideConsole()) {
    std::cout
        << "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
    std::cout.flush();
    std::this_thread::sleep_for(kOutsideConsoleWait);
    return 1;
  }
  int status = Main(argc, argv);
  std::cout.flush();
  return status;
}
