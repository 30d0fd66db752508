#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/subscription_client.h"
#include "platform/ws_test_server.h"

namespace qv::platform::testing {

/// A wss server on a loopback port serving `script`, with a fresh certificate for localhost and
/// 127.0.0.1 that no client trusts until Trust. One implementation per system: on Linux the test
/// server's own TLS and a certificate file the client is given; on Windows, whose build has no
/// TLS server, the plain test server behind a TLS front (tls_front.mjs, run by Node) and the
/// certificate in the user's root store, so that the client verifies as it always does.
/// Throws when the server cannot be set up.
class SecureWsServer {
 public:
  explicit SecureWsServer(WsTestServer::Script script);
  ~SecureWsServer();
  SecureWsServer(const SecureWsServer&) = delete;
  SecureWsServer& operator=(const SecureWsServer&) = delete;

  /// wss://127.0.0.1:PORT/query
  std::string Url() const;
  /// Upgrade-request headers of the served connections, in order.
  std::vector<std::map<std::string, std::string>> Handshakes() const;
  /// Makes clients with `settings` trust the certificate; on Windows every client of this user
  /// does until the server goes. Under Wine only before the process's first certificate check,
  /// after which it reads the root store no more: one trusted server a test process.
  void Trust(SubscriptionSettings& settings);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform::testing
