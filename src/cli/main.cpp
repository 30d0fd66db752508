#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "auth/authenticator.h"
#include "auth/browser.h"
#include "auth/secret_service_store.h"
#include "cli/commands/login.h"
#include "cli/root.h"
#include "common/panic.h"
#include "platform/clients.h"

namespace {

std::optional<std::string> LookupEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int Main(int argc, char** argv) {
  qv::Settings settings = qv::Settings::Load(LookupEnvironment);
  qv::auth::SecretServiceStore store(LookupEnvironment);
  qv::RealClock<std::chrono::system_clock> clock;
  qv::auth::SystemHttpClient idp_http;
  qv::auth::TenantAuthenticator authenticator = qv::auth::NewTenantAuthenticator(
      settings.auth_url, settings.client_id,
      {store, clock,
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
      .stdin_is_terminal = isatty(STDIN_FILENO) == 1,
      .stdout_is_terminal = isatty(STDOUT_FILENO) == 1,
      .getenv = LookupEnvironment,
      .settings = settings,
      .gate_auth = &gate,
      .authenticator = &authenticator,
      .idp_http = &idp_http,
      .platform = &platform,
  };
  std::vector<std::string> args(argv + 1, argv + argc);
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
  int status = Main(argc, argv);
  std::cout.flush();
  return status;
}
