// Serves the echo engine on a free loopback port for clients written in other languages:
// prints the port on the first line, then serves until its standard input closes.
#include <iostream>
#include <string>

#include "http/echo_service.h"
#include "http/server.h"

int main() {
  qv::http::ServerOptions options;
  options.port = "0";
  options.graphql = std::make_shared<qv::http::testing::EchoService>();
  auto created = qv::http::CreateServer(std::move(options));
  if (!created) {
    std::cerr << created.error().Message() << "\n";
    return 1;
  }
  auto& server = *created;
  if (auto started = server->Start(); !started) {
    std::cerr << started.error().Message() << "\n";
    return 1;
  }
  std::cout << server->Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Close();
  return 0;
}
