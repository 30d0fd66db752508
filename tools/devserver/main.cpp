// qv_devserver DEFINITION.json PORT [debug]
//
// Test-only: loads an app definition (the reader's "app" object), creates the session from it
// and serves the development API on 127.0.0.1:PORT until SIGINT or SIGTERM. Lets tests and
// benchmarks drive the API with real clients without a Python app.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "devapi/dev_server.h"
#include "session/app_definition.h"
#include "session/memory_store.h"
#include "session/platform_repositories.h"
#include "session/service.h"

using namespace qv;

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string_view(argv[3]) == "debug")) {
    std::cerr << "usage: qv_devserver DEFINITION.json PORT [debug]\n";
    return 2;
  }
  // "debug" shows the service's records (subscriptions coming and going) to tests.
  log::Configure(argc == 4 ? log::Level::kDebug : log::Level::kError, std::cerr);
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto json = json::Parse(text.str());
  if (!json) {
    std::cerr << "reading " << argv[1] << ": " << json.error().Message() << "\n";
    return 1;
  }
  session::AppDefinition definition;
  if (auto decoded = session::DecodeJson(*json, definition); !decoded) {
    std::cerr << "decoding " << argv[1] << ": " << decoded.error().Message() << "\n";
    return 1;
  }
  definition.SetElementParents();

  // Signals are taken by sigwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  session::StubUserRepository users;
  session::StubToolRepository tools;
  session::StubOrganizationRepository organizations;
  session::InMemoryAppSessionRepository appSessions;
  session::AppSessionService service(appSessions);
  (void)appSessions.Create(definition);
  // No app process here: the page is told the app runs.
  appdev::TimeClock clock;
  appdev::DevStatus status(clock);
  status.Running();

  auto server = devapi::CreateDevServer(appdev::DevServerOptions{
      .port = argv[2],
      .users = users,
      .tools = tools,
      .appSessions = appSessions,
      .organizations = organizations,
      .appSessionService = service,
      .status = status,
  });
  if (!server) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }
  Status served;
  std::thread serving([&] {
    served = (*server)->Serve();
    if (!served) kill(getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&signals, &signal);
  (void)(*server)->Close();
  serving.join();
  if (!served) {
    std::cerr << served.error().Message() << "\n";
    return 1;
  }
  return 0;
}
