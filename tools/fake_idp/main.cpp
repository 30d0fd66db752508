// fake_idp: serves the test identity provider until interrupted.
//   fake_idp [--port N] [--client-id ID] [--interval S] [--pending N] [--poll-error CODE]
//            [--token-bytes N] [--refresh-status N --refresh-body TEXT]
//            [--revoke-status N --revoke-body TEXT]
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections.
#include <csignal>
#include <iostream>
#include <string>

#include "fake_idp.h"

int main(int argc, char** argv) {
  qv::fake_idp::Options options;
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "fake_idp: " << flag << " needs a value\n";
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--port") port = static_cast<unsigned short>(std::stoi(value));
    else if (flag == "--client-id") options.client_id = value;
    else if (flag == "--interval") options.interval = std::stoi(value);
    else if (flag == "--pending") options.pending_rounds = std::stoi(value);
    else if (flag == "--poll-error") options.poll_error = value, options.poll_error_description = value;
    else if (flag == "--token-bytes") options.access_token_bytes = std::stoul(value);
    else if (flag == "--refresh-status") options.refresh_status = std::stoi(value);
    else if (flag == "--refresh-body") options.refresh_body = value;
    else if (flag == "--revoke-status") options.revoke_status = std::stoi(value);
    else if (flag == "--revoke-body") options.revoke_body = value;
    else {
      std::cerr << "fake_idp: unknown flag " << flag << "\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits the mask
  qv::fake_idp::FakeIdp idp(options, port);
  std::cout << "listening on " << idp.base_url() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
