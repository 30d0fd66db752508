// fake_platform [PORT]
//
// Test-only: serves the platform's API with in-memory data on 127.0.0.1:PORT (a free port when
// omitted or 0), prints the port on the first line of standard output, and runs until SIGINT or
// SIGTERM. "GET /control/state" and "POST /control/script" let tests script and inspect it.
#include <signal.h>

#include <iostream>

#include "common/log.h"
#include "fake_platform.h"

int main(int argc, char** argv) {
  qv::log::Configure(qv::log::Level::kError, std::cerr);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qv::fake_platform::Options options;
  if (argc > 1) options.port = argv[1];
  qv::fake_platform::FakePlatform platform(options);
  if (auto started = platform.Start(); !started) {
    std::cerr << started.error().Message() << "\n";
    return 1;
  }
  std::cout << platform.Port() << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  platform.Close();
  return 0;
}
