/*
 * Keeps secrets as generic credentials in the Windows Credential Manager. Each operation checks
 * the length of the service name, addresses the entry by its "service:user" target in UTF-16 and
 * makes one Credential Manager call to do its work. A missing entry becomes ErrSecretNotFound in
 * Get and Delete, while other failures go through Describe. The store holds no state, and the
 * environment callback is ignored.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <fmt/format.h>
#include <wincred.h>

#include "auth/system_secret_store.h"
#include "common/utf16.h"
#include "common/windows_error.h"

namespace qv::auth {
namespace {

// What Credential Manager takes: a secret of at most this many bytes
// (CRED_MAX_CREDENTIAL_BLOB_SIZE), a service name shorter than this (the target name is
// "service:user").
constexpr std::size_t kMaxSecretBytes = 2560;
constexpr std::size_t kMaxServiceBytes = 511;

std::wstring Target(const std::string& service, const std::string& user) {
  return utf16::FromUtf8(service + ":" + user);
}

Error Describe(const char* action, const std::string& service, DWORD code) {
  return Errorf("credential store: {} \"{}\": {}", action, service, WindowsErrorText(code));
}

class CredentialManagerStore : public SecretStore {
 public:
  Result<std::string> Get(const std::string& service, const std::string& user) override {
    if (auto checked = CheckService(service); !checked) return Fail(checked.error());
    CREDENTIALW* credential = nullptr;
    if (!::CredReadW(Target(service, user).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      // Saved at once, since a later Windows call may overwrite the thread's last error.
      const DWORD code = ::GetLastError();
      if (code == ERROR_NOT_FOUND) return Fail(ErrSecretNotFound);
      return Fail(Describe("reading", service, code));
    }
    // The blob is counted bytes with no promised terminator, so its size is passed along. The copy
    // must come before CredFree, which releases the structure together with the blob.
    std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob),
                       credential->CredentialBlobSize);
    ::CredFree(credential);
    return secret;
  }

  Status Set(const std::string& service, const std::string& user,
             const std::string& secret) override {
    if (auto checked = CheckService(service); !checked) return Fail(checked.error());
    // 2560 bytes still pass; 2561 are refused here, with both sizes in the message.
    if (secret.size() > kMaxSecretBytes) {
      return Fail(Errorf("credential store: a secret of {} bytes is over the {} bytes of an entry",
                         secret.size(), kMaxSecretBytes));
    }
    // CREDENTIALW takes pointers to writable text, so both strings are named locals that live
    // until CredWriteW has returned.
    std::wstring target = Target(service, user);
    std::wstring user_name = utf16::FromUtf8(user);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user_name.data();
    // The entry outlasts this logon session and is visible to the same user's later ones on this
    // computer, but not on others.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob =
        reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));  // only read
    if (!::CredWriteW(&credential, 0)) return Fail(Describe("writing", service, ::GetLastError()));
    return {};
  }

  Status Delete(const std::string& service, const std::string& user) override {
    if (auto checked = CheckService(service); !checked) return Fail(checked.error());
    if (!::CredDeleteW(Target(service, user).c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NOT_FOUND) return Fail(ErrSecretNotFound);
      return Fail(Describe("deleting", service, code));
    }
    return {};
  }

 private:
  static Status CheckService(const std::string& service) {
    // Counts bytes, not characters: 511 pass, and 512 are refused before Credential Manager is
    // called.
    if (service.size() > kMaxServiceBytes) {
      return Fail(Errorf("credential store: a service name of {} bytes is over the {} allowed",
                         service.size(), kMaxServiceBytes));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> NewSystemSecretStore(
    std::function<std::optional<std::string>(const std::string&)>) {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace qv::auth
