#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/graphql_service.h"
#include "http/persisted_queries.h"

namespace qv::http {

/// The socket side of a websocket connection, as the protocols use it. Everything but Post
/// runs on the connection's own strand.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  /// Queues a message. A connection whose unsent data passes its bound is closed as too slow.
  virtual void Send(std::string text) = 0;
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  /// Runs `fn` on the connection's strand; from any thread. Dropped once the connection is gone.
  virtual void Post(std::function<void()> fn) = 0;
  /// Runs `work` on the work pool, then `then` on the connection's strand. False, running
  /// nothing, when the pool has no room.
  virtual bool Offload(std::function<void()> work, std::function<void()> then) = 0;
};

struct WsSettings {
  static constexpr std::chrono::milliseconds kLegacyKeepAlive{10'000};
  static constexpr std::chrono::milliseconds kInitTimeout{15'000};
  /// Operations one connection may run at once; one more is refused with an error of its own.
  static constexpr std::size_t kMaxOperations = 100;
  /// Data queued for a connection and not yet sent. A client that reads too slowly to stay
  /// below it is disconnected with kTooSlowCode, which ends its operations (and releases the
  /// senders waiting on its subscriptions' queues).
  static constexpr std::size_t kMaxUnsentBytes = 16 * 1024 * 1024;
  /// The same across all connections: the connection holding the most is closed as too slow.
  static constexpr std::size_t kMaxUnsentTotalBytes = 64 * 1024 * 1024;
  static constexpr std::uint16_t kTooSlowCode = 1013;  // "try again later"
  /// How long a connection closed as too slow may take to read the rest of the message being
  /// sent and the close frame behind it before it is cut; it holds nothing else meanwhile.
  static constexpr std::chrono::milliseconds kTooSlowGrace{10'000};

  std::chrono::milliseconds legacy_keep_alive = kLegacyKeepAlive;
  /// graphql-transport-ws: how long a client may take to send connection_init.
  std::chrono::milliseconds init_timeout = kInitTimeout;
  std::size_t max_operations = kMaxOperations;
  std::size_t max_unsent_bytes = kMaxUnsentBytes;
  std::size_t max_unsent_total_bytes = kMaxUnsentTotalBytes;
  std::chrono::milliseconds too_slow_grace = kTooSlowGrace;
};

/// One GraphQL-over-websocket subprotocol on one connection. Messages, ticks and the
/// operations' progress all run on the connection's strand; an operation that waits for its
/// next response holds nothing but its place in the table.
class WsProtocol {
 public:
  static constexpr std::string_view kTransportWs = "graphql-transport-ws";
  static constexpr std::string_view kLegacyWs = "graphql-ws";

  struct Dependencies {
    std::shared_ptr<GraphQLService> service;
    std::shared_ptr<PersistedQueries> persisted;
    WsSettings settings;
    TransportContext context;  // from the upgrade request's headers
    /// The server's budget for answers: each query or mutation takes a share while it is
    /// written (a subscription's events are bounded as the connection's output instead).
    std::shared_ptr<AnswerBudget> answers;
  };

  /// The protocol for a negotiated subprotocol ("" is the legacy one); nullptr for any other.
  static std::unique_ptr<WsProtocol> Create(std::string_view subprotocol, Dependencies deps,
                                            std::shared_ptr<WsConnection> connection);
  virtual ~WsProtocol();

  /// A message as read by ReadMessage: its JSON, or why it could not be read.
  virtual void OnMessage(Result<json::Node> message) = 0;
  /// When the next Tick is due, or nullopt for no more ticks.
  virtual std::optional<std::chrono::milliseconds> TickInterval() const = 0;
  virtual void Tick() = 0;
  /// The connection ended, by either side or abruptly: every running operation ends now.
  void OnClose();

  /// Reads a message's text (json::ReadClientJson). Large messages are read on the work pool,
  /// so this must not touch the connection.
  static Result<json::Node> ReadMessage(std::string_view text);

 protected:
  WsProtocol(Dependencies deps, std::shared_ptr<WsConnection> connection);

  /// The type of the message that carries a response: the one word the protocols' messages
  /// differ in.
  virtual std::string_view DataType() const = 0;
  std::string DataMessage(const std::string& id, std::string_view response) const;
  std::string ErrorMessage(const std::string& id, std::string_view errors_array) const;
  /// Whether a request refused before execution is answered with one error message (rather
  /// than a data message and complete).
  virtual bool RefusalIsError(const GraphQLRequest& request) = 0;
  std::string CompleteMessage(const std::string& id) const;

  bool IsRunning(const std::string& id) const { return operations_.contains(id); }
  /// Starts the operation (on the work pool when its document is large); its responses, its
  /// errors and its end are sent unless the client stops it first.
  void Start(const std::string& id, GraphQLRequest request);
  void Stop(const std::string& id) { operations_.erase(id); }

  Dependencies deps_;
  std::shared_ptr<WsConnection> connection_;

 private:
  struct Running {
    std::shared_ptr<Operation> operation;  // null while it is being started on the pool
    std::uint64_t generation = 0;
    bool heavy = false;
    bool refusal_is_error = false;
    bool answered = false;  // a response went out
    bool busy = false;      // responses are being taken on the pool
  };
  struct Batch;

  void Pump(const std::string& id, std::uint64_t generation);
  void Deliver(const std::string& id, std::uint64_t generation, Batch batch);
  Running* Find(const std::string& id, std::uint64_t generation);

  std::map<std::string, Running> operations_;
  std::uint64_t next_generation_ = 0;
  bool closed_ = false;
};

/// Picks the subprotocol to answer from a Sec-WebSocket-Protocol request header: the first of
/// ours that the client offers; else the first it offers (then refused after the handshake);
/// "" when it offers none.
std::string NegotiateSubprotocol(std::string_view offered);

}  // namespace qv::http
