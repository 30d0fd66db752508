#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/graphql_service.h"
#include "http/persisted_queries.h"

namespace qv::http {

/// The socket side of a websocket connection, as the protocols use it. Both calls may come from
/// any thread and after the connection has gone (they then do nothing).
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close(std::uint16_t code, std::string reason) = 0;
};

/// Counts operation threads so that a server can wait for all of them before it goes away.
class OperationTracker {
 public:
  void Begin();
  void End();
  void WaitIdle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

struct WsSettings {
  static constexpr std::chrono::milliseconds kLegacyKeepAlive{10'000};
  static constexpr std::chrono::milliseconds kInitTimeout{15'000};

  std::chrono::milliseconds legacy_keep_alive = kLegacyKeepAlive;
  /// graphql-transport-ws: how long a client may take to send connection_init.
  std::chrono::milliseconds init_timeout = kInitTimeout;
};

/// One GraphQL-over-websocket subprotocol on one connection. Messages and ticks arrive one at a
/// time (the connection serialises them); operations run on threads of their own.
class WsProtocol {
 public:
  static constexpr std::string_view kTransportWs = "graphql-transport-ws";
  static constexpr std::string_view kLegacyWs = "graphql-ws";

  struct Dependencies {
    std::shared_ptr<GraphQLService> service;
    std::shared_ptr<PersistedQueries> persisted;
    std::shared_ptr<OperationTracker> tracker;
    WsSettings settings;
    RequestContext context;  // from the upgrade request's headers
  };

  /// The protocol for a negotiated subprotocol ("" is the legacy one); nullptr for any other.
  static std::unique_ptr<WsProtocol> Create(std::string_view subprotocol, Dependencies deps,
                                            std::shared_ptr<WsConnection> connection);
  virtual ~WsProtocol();

  virtual void OnMessage(std::string_view text) = 0;
  /// When the next Tick is due, or nullopt for no more ticks.
  virtual std::optional<std::chrono::milliseconds> TickInterval() const = 0;
  virtual void Tick() = 0;
  /// The connection ended, by either side or abruptly: every running operation is stopped.
  void OnClose();

 protected:
  WsProtocol(Dependencies deps, std::shared_ptr<WsConnection> connection);

  /// Message builders of the concrete protocol.
  virtual std::string DataMessage(const std::string& id, std::string response) = 0;
  virtual std::string ErrorMessage(const std::string& id, std::string errors_array) = 0;
  std::string CompleteMessage(const std::string& id);

  bool Running(const std::string& id);
  /// Starts the operation on its own thread; its responses, its errors and its end are sent
  /// unless the client stopped it first.
  void Start(const std::string& id, GraphQLRequest request);
  void Stop(const std::string& id);

  Dependencies deps_;
  std::shared_ptr<WsConnection> connection_;

 private:
  struct Operations;
  std::shared_ptr<Operations> operations_;
};

/// Picks the subprotocol to answer from a Sec-WebSocket-Protocol request header: the first of
/// ours that the client offers; else the first it offers (then refused after the handshake);
/// "" when it offers none.
std::string NegotiateSubprotocol(std::string_view offered);

}  // namespace qv::http
