/*
 * Holds the client's members that need no websocket code: they work on the shared registry, whose
 * mutex guards replacing the error callback, and destruction closes the client.
 */
#include "platform/subscription_client.h"

#include "platform/subscription_registry.h"

namespace qv::platform {

SubscriptionClient::~SubscriptionClient() { (void)Close(); }

const SubscriptionSettings& SubscriptionClient::Settings() const { return Registry().settings; }

void SubscriptionClient::OnError(ErrorCallback callback) {
  std::lock_guard lock(Registry().mutex);
  Registry().on_error = std::move(callback);
}

int SubscriptionClient::ConnectionAttempts() const { return Registry().attempts.load(); }

}  // namespace qv::platform
