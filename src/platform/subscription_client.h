#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/error.h"

/// GraphQL subscriptions over a websocket with the legacy "graphql-ws" subprotocol.
namespace qv::platform {

struct SubscriptionSettings {
  static constexpr std::chrono::milliseconds kMessageTimeout{60'000};
  static constexpr std::size_t kMaxMessageBytes = 10 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kRetryDelay{1'000};
  static constexpr std::chrono::milliseconds kRetryTimeout{60'000};

  /// ws:// or wss:// address of the API.
  std::string url;
  /// Sent as "Authorization: Bearer <token>" in the handshake when set.
  std::optional<std::string> bearer_token;
  /// Longest wait for reading or writing one message (also bounds each connection step).
  std::chrono::milliseconds message_timeout = kMessageTimeout;
  /// Larger messages are refused: reading fails and the connection is dropped.
  std::size_t max_message_bytes = kMaxMessageBytes;
  /// A failed connection attempt is repeated after `retry_delay` until `retry_timeout` has
  /// passed since the first attempt of that connection.
  std::chrono::milliseconds retry_delay = kRetryDelay;
  std::chrono::milliseconds retry_timeout = kRetryTimeout;
  /// An extra certificate file to trust besides the system store (tests only).
  std::string ca_file;
};

/// Receives each "data" payload of one subscription as JSON text, or the error that arrived
/// instead (a GraphQL error of the subscription). A returned error goes to the error callback.
using SubscriptionHandler = std::function<Status(const Result<std::string>& payload)>;

/// What registering a subscription takes; the subscription client is the implementation, and
/// commands depend on this so that it can be replaced.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  /// Registers a subscription (sent once the client runs, or at once when it already runs).
  /// Gives the subscription's identifier.
  virtual Result<std::string> Subscribe(const std::string& query, const nlohmann::json& variables,
                                        SubscriptionHandler handler) = 0;
};

class SubscriptionClient;
struct SubscriptionRegistry;

/// Decides what happens after an error: nullopt carries on (the client reconnects and
/// subscribes again), an error gives up and becomes the result of Run.
using ErrorCallback =
    std::function<std::optional<Error>(SubscriptionClient& client, const Error& error)>;

/// A client for one run: add subscriptions and the error callback, then Run. The handlers and
/// the callback are called on the thread that runs the client.
class SubscriptionClient : public Subscriber {
 public:
  explicit SubscriptionClient(SubscriptionSettings settings);
  ~SubscriptionClient() override;
  SubscriptionClient(const SubscriptionClient&) = delete;
  SubscriptionClient& operator=(const SubscriptionClient&) = delete;

  const SubscriptionSettings& Settings() const;

  /// Without a callback every error gives up.
  void OnError(ErrorCallback callback);

  Result<std::string> Subscribe(const std::string& query, const nlohmann::json& variables,
                                SubscriptionHandler handler) override;
  /// Ends one subscription ("stop"); the client stops once none is left.
  Status Unsubscribe(const std::string& id);

  /// Connects and serves the subscriptions until the platform completes the last one or closes
  /// the connection normally (success), Close is called (success), connecting fails for longer
  /// than the retry window (the last error), or the error callback gives up (its error).
  Status Run();
  /// Stops a running client from any thread; a client closed before Run does not run.
  Status Close();

  /// Connection attempts made so far, successful or not.
  int ConnectionAttempts() const;

  struct State;  // shared with the run's io thread; defined in the implementation

 private:
  SubscriptionRegistry& Registry() const;

  std::shared_ptr<State> state_;
};

}  // namespace qv::platform
