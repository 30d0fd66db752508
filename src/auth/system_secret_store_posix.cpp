/*
 * Makes the D-Bus Secret Service this system's credential store and hands `getenv` on to it.
 */
#include "auth/secret_service_store.h"
#include "auth/system_secret_store.h"

namespace qv::auth {

std::unique_ptr<SecretStore> NewSystemSecretStore(
    std::function<std::optional<std::string>(const std::string&)> getenv) {
  return std::make_unique<SecretServiceStore>(std::move(getenv));
}

}  // namespace qv::auth
