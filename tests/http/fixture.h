#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/interface_addresses.h"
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
inline std::optional<std::string> NonLoopbackAddress() {
  for (const auto& a : InterfaceAddresses()) {
    if (a.v6 || a.bytes[0] == 127) continue;
    return fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  }
  return std::nullopt;
}

/// Starts a server on a free loopback port with the echo engine and the small tree.
class ServerFixture : public ::testing::Test {
 protected:
  void Start(const std::function<void(ServerOptions&)>& tweak = {}) {
    ServerOptions options;
    options.port = "0";
    options.graphql = service;
    options.registrars.push_back([](Router& router) { return RegisterSpa(router, SmallTree()); });
    if (tweak) tweak(options);
    auto created = CreateServer(std::move(options));
    ASSERT_TRUE(created) << created.error().Message();
    server = std::move(*created);
    auto started = server->Start();
    ASSERT_TRUE(started) << started.error().Message();
    port = server->Port();
    ASSERT_NE(port, 0u);
  }
  void SetUp() override { Start(); }
  void TearDown() override {
    if (server) server->Close();
  }
  void Restart(const std::function<void(ServerOptions&)>& tweak) {
    server->Close();
    Start(tweak);
  }

  std::shared_ptr<EchoService> service = std::make_shared<EchoService>();
  std::unique_ptr<Server> server;
  unsigned port = 0;
};

}  // namespace qv::http::testing
