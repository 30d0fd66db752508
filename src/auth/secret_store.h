#pragma once

#include <map>
#include <string>
#include <utility>

#include "common/error.h"

namespace qv::auth {

/// The store's own "no such entry" error, told apart from every other failure.
extern const Error ErrSecretNotFound;

/// The operating system's credential store: secrets addressed by (service name, user name).
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// Fails with ErrSecretNotFound when there is no such entry.
  virtual Result<std::string> Get(const std::string& service, const std::string& user) = 0;
  /// Writes the entry, replacing any earlier one.
  virtual Status Set(const std::string& service, const std::string& user,
                     const std::string& secret) = 0;
  /// Fails with ErrSecretNotFound when there was no such entry.
  virtual Status Delete(const std::string& service, const std::string& user) = 0;
};

/// An in-memory store for tests.
class MemorySecretStore : public SecretStore {
 public:
  Result<std::string> Get(const std::string& service, const std::string& user) override;
  Status Set(const std::string& service, const std::string& user,
             const std::string& secret) override;
  Status Delete(const std::string& service, const std::string& user) override;

  std::map<std::pair<std::string, std::string>, std::string> entries;
};

}  // namespace qv::auth
