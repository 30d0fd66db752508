/*
 * Gives each test its own running server, backed by an echo service and a few small static files.
 * SetUp starts it, TearDown closes it, and a test may restart it with changed options. The service
 * object survives a restart, but the port is read anew each time.
 */
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/echo_service.h"
#include "http/server.h"
#include "http/static_files.h"

namespace qv::http::testing {

/// A small web UI tree, so tests know every byte they expect back.
inline EmbeddedTree SmallTree() {
  static const std::vector<EmbeddedFile> files = {
      {"index.html", "<!doctype html><title>ui</title><script src=\"/assets/app.js\"></script>", "\"idx1\""},
      {"favicon.ico", "ICON", "\"ico1\""},
      {"assets/app.js", "console.log('0123456789');", "\"app1\""},
      {"assets/style.css", "body{color:red}", "\"css1\""},
  };
  return std::make_shared<const std::vector<EmbeddedFile>>(files);
}

/// A non-loopback IPv4 address of this machine, if it has one.
inline std::optional<std::string> InterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* e = list; e != nullptr && !found; e = e->ifa_next) {
    // Interfaces without an address have a null ifa_addr, so that test must come before the family
    // is read.
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) found = text;
  }
  // `found` owns a copy of the text, so the list can be released here.
  freeifaddrs(list);
  return found;
}

/// Starts a server on a free loopback port with the echo engine and the small tree.
class ServerFixture : public ::testing::Test {
 protected:
  // A fatal assertion returns only from this function, so a caller carries on after a failed
  // start.
  void Start(const std::function<void(ServerOptions&)>& tweak = {}) {
    ServerOptions options;
    options.port = "0";
    options.graphql = service;
    options.registrars.push_back([](Router& router) { ASSERT_TRUE(RegisterSpa(router, SmallTree())); });
    // Runs after the defaults are set, so a test can override any of them.
    if (tweak) tweak(options);
    server = CreateServer(std::move(options));
    auto started = server->Start();
    ASSERT_TRUE(started) << started.error().Message();
    // Port "0" lets the system choose, so the real number is known only once the server has
    // started.
    port = server->Port();
    ASSERT_NE(port, 0u);
  }
  void SetUp() override { Start(); }
  void TearDown() override {
    if (server) server->Close();
  }
  // Strings built from the old `port` are stale after this call.
  void Restart(const std::function<void(ServerOptions&)>& tweak) {
    server->Close();
    Start(tweak);
  }

  std::shared_ptr<EchoService> service = std::make_shared<EchoService>();
  std::unique_ptr<Server> server;
  unsigned port = 0;
};

}  // namespace qv::http::testing
