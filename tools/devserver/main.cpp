// qv_devserver DEFINITION.json PORT [debug] [short-limits]
//
// Test-only: loads an app definition (the reader's "app" object), creates the session from it
// and serves the development API on 127.0.0.1:PORT until SIGINT or SIGTERM. Lets tests and
// benchmarks drive the API with real clients without a Python app. "debug" shows the service's
// records; "short-limits" makes the server's time limits a second or two and bounds a
// websocket's unsent data to 256 KiB, so that tests of stalled clients finish quickly.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "common/json.h"
#include "common/log.h"
#include "devapi/dev_server.h"
#include "session/app_definition.h"
#include "session/memory_store.h"
#include "session/service.h"

using namespace qv;

int main(int argc, char** argv) {
  bool debug = false, short_limits = false, usage = argc < 3;
  for (int i = 3; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "debug") {
      debug = true;
    } else if (flag == "short-limits") {
      short_limits = true;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::cerr << "usage: qv_devserver DEFINITION.json PORT [debug] [short-limits]\n";
    return 2;
  }
  log::Configure(debug ? log::Level::kDebug : log::Level::kError, std::cerr);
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

  session::InMemoryAppSessionRepository app_sessions;
  session::AppSessionService service(app_sessions);
  (void)app_sessions.Create(definition);
  // No app process here: the page is told the app runs.
  RealClock<std::chrono::steady_clock> clock;
  appdev::DevStatus status(clock);
  status.Running();

  auto server = devapi::StartTweakedDevServer(appdev::DevServerOptions{
      .port = argv[2],
      .app_sessions = app_sessions,
      .app_session_service = service,
      .status = status,
  }, {}, [short_limits](http::ServerOptions& options) {
    if (!short_limits) return;
    options.timeouts.idle = std::chrono::seconds(1);
    options.timeouts.head = std::chrono::seconds(1);
    options.timeouts.stall = std::chrono::seconds(2);
    options.websocket.max_unsent_bytes = 256 * 1024;
  });
  if (!server) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  server->close();
  return 0;
}
