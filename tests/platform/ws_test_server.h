#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

/// A scriptable websocket server on a loopback port (plain or TLS), one thread per connection,
/// for tests of the subscription client's behaviour on the wire.
namespace qv::platform::testing {

class Peer {
 public:
  virtual ~Peer() = default;
  /// Header fields of the upgrade request, names in lower case.
  virtual const std::map<std::string, std::string>& Headers() const = 0;
  /// The next text message, or nullopt once the connection is gone.
  virtual std::optional<std::string> Read() = 0;
  virtual bool Send(const std::string& text) = 0;
  /// Sends a close frame with `code` and waits for the client's.
  virtual void Close(std::uint16_t code) = 0;
  /// Drops the TCP connection without a close frame.
  virtual void Drop() = 0;

  /// The graphql-ws opening: reads connection_init, answers connection_ack, then reads the
  /// next start message and answers it. Nullopt when the client went away.
  std::optional<nlohmann::json> AcceptSubscription();
  bool SendData(const std::string& id, const nlohmann::json& data);
};

struct TlsFiles {
  std::string certificate;
  std::string key;
};

class WsTestServer {
 public:
  using Script = std::function<void(Peer& peer, int connection)>;

  /// Serves at once. The first `refuse_first` TCP connections are closed right after accept.
  WsTestServer(Script script, std::optional<TlsFiles> tls = std::nullopt, int refuse_first = 0);
  ~WsTestServer();

  unsigned short Port() const;
  /// TCP connections accepted so far, refused ones included.
  int Connections() const;
  /// Upgrade-request headers of the served connections, in order.
  std::vector<std::map<std::string, std::string>> Handshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// A loopback port on which nothing listens (bound, then released).
unsigned short UnusedPort();

}  // namespace qv::platform::testing
