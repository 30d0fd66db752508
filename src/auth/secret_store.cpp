/*
 * Keeps secrets in an ordered map keyed by the (service, user) pair, so one user name under two
 * services has two separate entries.
 */
#include "auth/secret_store.h"

namespace qv::auth {

const Error ErrSecretNotFound("secret not found in keyring");

Result<std::string> MemorySecretStore::Get(const std::string& service, const std::string& user) {
  auto it = entries.find({service, user});
  if (it == entries.end()) return Fail(ErrSecretNotFound);
  return it->second;
}

Status MemorySecretStore::Set(const std::string& service, const std::string& user,
                              const std::string& secret) {
  entries[{service, user}] = secret;
  return {};
}

Status MemorySecretStore::Delete(const std::string& service, const std::string& user) {
  // erase returns the number of entries removed, so zero means the pair was not there.
  if (entries.erase({service, user}) == 0) return Fail(ErrSecretNotFound);
  return {};
}

}  // namespace qv::auth
