#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/secret_store.h"

namespace qv::auth {

/// The operating system's credential store, one implementation per system: the desktop Secret
/// Service on Linux (`getenv` tells whether a session bus is configured), generic credentials of
/// the Credential Manager on Windows.
std::unique_ptr<SecretStore> NewSystemSecretStore(
    std::function<std::optional<std::string>(const std::string&)> getenv);

}  // namespace qv::auth
