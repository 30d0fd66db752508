#include "platform/subscription_registry.h"

#include "platform/graphql_ws.h"

namespace qv::platform {

bool SubscriptionRegistry::Closed() {
  std::lock_guard lock(mutex);
  return closed;
}

Result<std::string> SubscriptionRegistry::Add(const std::string& query,
                                              const nlohmann::json& variables,
                                              SubscriptionHandler handler) {
  if (!handler) return Fail("subscription handler is missing");
  std::lock_guard lock(mutex);
  if (closed) return Fail("subscription client is closed");
  std::string id = std::to_string(++next_id);
  subscriptions[id] = Entry{query, variables, std::move(handler), 0};
  return id;
}

bool SubscriptionRegistry::Remove(const std::string& id) {
  std::lock_guard lock(mutex);
  subscriptions.erase(id);
  return subscriptions.empty();
}

std::vector<std::string> SubscriptionRegistry::PendingStarts() {
  std::vector<std::string> out;
  std::lock_guard lock(mutex);
  for (auto& [id, e] : subscriptions) {
    if (e.started_on == generation) continue;
    e.started_on = generation;
    out.push_back(graphql_ws::StartMessage(id, e.query, e.variables));
  }
  return out;
}

Result<bool> SubscriptionRegistry::Dispatch(std::string_view text, std::uint64_t generation) {
  auto message = graphql_ws::ParseServerMessage(text);
  if (!message) return Fail("websocket read: invalid message from the server");
  const std::string& type = message->type;
  const std::string& id = message->id;
  if (type == "data" || type == "error") {
    SubscriptionHandler handler;
    {
      std::lock_guard lock(mutex);
      auto it = subscriptions.find(id);
      // A late message for a stopped subscription, or one the connection does not carry.
      if (it == subscriptions.end() || it->second.started_on != generation) return false;
      handler = it->second.handler;
    }
    if (auto handled = handler(graphql_ws::Delivery(*message)); !handled)
      return Fail(handled.error());
    return type == "error" && Remove(id);
  }
  if (type == "complete") return Remove(id);
  if (type == "connection_error") {
    return Fail(Errorf("websocket connection error: {}",
                       graphql_ws::PayloadError(message->payload).Message()));
  }
  // "ka", a repeated "connection_ack" and unknown types need nothing.
  return false;
}

std::optional<Status> SubscriptionRegistry::AfterLost(const Error& error) {
  if (Closed()) return Status{};
  ErrorCallback callback;
  {
    std::lock_guard lock(mutex);
    callback = on_error;
  }
  std::optional<Error> verdict = callback ? callback(*owner, error) : std::optional<Error>(error);
  if (verdict) return Status(Fail(*verdict));
  std::lock_guard lock(mutex);
  if (subscriptions.empty()) return Status{};
  return std::nullopt;
}

}  // namespace qv::platform
