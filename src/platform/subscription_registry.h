#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/subscription_client.h"

namespace qv::platform {

/// The subscriptions of a client and what the server's messages do to them: the same on every
/// system, whose client state adds only its transport's handles to it.
struct SubscriptionRegistry {
  struct Entry {
    std::string query;
    nlohmann::json variables;
    SubscriptionHandler handler;
    std::uint64_t started_on = 0;  // generation of the connection that carries it
  };

  SubscriptionSettings settings;
  SubscriptionClient* owner = nullptr;
  std::atomic<int> attempts{0};

  std::mutex mutex;  // guards everything below, and what a system's state adds under it
  ErrorCallback on_error;
  std::map<std::string, Entry> subscriptions;
  std::uint64_t next_id = 0;
  std::uint64_t generation = 0;  // of the current connection
  bool closed = false;
  bool running = false;

  bool Closed();

  /// Adds a subscription; its id, or why the client takes none.
  Result<std::string> Add(const std::string& query, const nlohmann::json& variables,
                          SubscriptionHandler handler);

  /// Forgets a finished subscription; true when it was the last one.
  bool Remove(const std::string& id);

  /// Start messages for the subscriptions that the current connection does not carry yet.
  std::vector<std::string> PendingStarts();

  /// Acts on one message from the connection of `generation`: true when it ended the last
  /// subscription, so that the connection closes normally; an error loses the connection.
  Result<bool> Dispatch(std::string_view text, std::uint64_t generation);

  /// How the run ends after a lost connection, or nullopt to connect again.
  std::optional<Status> AfterLost(const Error& error);
};

}  // namespace qv::platform
