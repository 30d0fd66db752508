#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "auth/secret_store.h"

namespace qv::auth {

/// The desktop Secret Service over D-Bus. Every call is bounded in time, so a locked keyring
/// that would wait for a password prompt, or a bus that does not answer, ends in an error.
class SecretServiceStore : public SecretStore {
 public:
  static constexpr std::chrono::seconds kCallTimeout{10};

  /// `getenv` tells whether a session bus is configured at all.
  explicit SecretServiceStore(std::function<std::optional<std::string>(const std::string&)> getenv);

  Result<std::string> Get(const std::string& service, const std::string& user) override;
  Status Set(const std::string& service, const std::string& user,
             const std::string& secret) override;
  Status Delete(const std::string& service, const std::string& user) override;

 private:
  Status CheckBus() const;
  std::function<std::optional<std::string>(const std::string&)> getenv_;
};

}  // namespace qv::auth
