/*
 * Stores, reads and deletes secrets through libsecret's blocking calls, each limited by a watcher
 * thread. Get, Set and Delete follow one path: CheckBus, then a Call holding the cancellable and
 * error, then a Deadline scoped around the libsecret call, which cancels it on time-out. Expired()
 * is read before that scope closes, and failures of the call go through Describe.
 */
#include "auth/secret_service_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::auth {
namespace {

// Entries are addressed by these two attributes, so any Secret Service client can find them.
const SecretSchema kSchema = {
    "dev.quorvane.cli.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

/// Cancels `cancellable` unless the guarded call finishes first.
class Deadline {
 public:
  // `cancellable` is borrowed and must outlive this object.
  explicit Deadline(GCancellable* cancellable)
      : watcher_([this, cancellable] {
          std::unique_lock lock(mutex_);
          // The predicate is tested before waiting, so a call that finishes before the thread gets
          // here is not missed.
          if (!done_cv_.wait_for(lock, SecretServiceStore::kCallTimeout, [&] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable);
          }
        }) {}
  // Members are destroyed in reverse order, so watcher_ joins right after this body, while the
  // mutex and condition variable still exist. Without done_ set, that join would last until the
  // time-out.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
  }
  bool Expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;  // guards done_ and expired_
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  std::jthread watcher_;  // declared last: starts after the state it uses
};

// Takes ownership of `error`, which may be null; the message and the match are taken before it is
// freed.
Error Describe(GError* error, bool expired) {
  std::string message = error != nullptr ? error->message : "unknown error";
  bool no_service =
      error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
  if (error != nullptr) g_error_free(error);
  // Tested first, since a call cancelled by the deadline would otherwise show only a cancellation
  // message.
  if (expired) {
    return Errorf("the Secret Service did not answer within {} seconds (is the keyring locked?)",
                  SecretServiceStore::kCallTimeout.count());
  }
  if (no_service) {
    return Errorf("no Secret Service is running on the D-Bus session bus: {}", message);
  }
  if (message.find("locked") != std::string::npos) {
    return Errorf("the keyring collection is locked: {}", message);
  }
  return Errorf("credential store: {}", message);
}

// Must be declared before the Deadline that uses it. The destructor releases only the cancellable;
// a set `error` is left to Describe.
struct Call {
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  ~Call() { g_object_unref(cancellable); }
};

}  // namespace

SecretServiceStore::SecretServiceStore(
    std::function<std::optional<std::string>(const std::string&)> getenv)
    : getenv_(std::move(getenv)) {}

Status SecretServiceStore::CheckBus() const {
  // Only presence is checked; the address itself is not parsed. An empty `getenv_` counts as no
  // bus.
  auto address = getenv_ ? getenv_("DBUS_SESSION_BUS_ADDRESS") : std::nullopt;
  if (!address || address->empty()) {
    return Fail(
        "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set); the credential store needs "
        "a Secret Service such as a keyring daemon running in a desktop or D-Bus session");
  }
  return {};
}

Result<std::string> SecretServiceStore::Get(const std::string& service, const std::string& user) {
  if (auto bus = CheckBus(); !bus) return Fail(bus.error());
  Call call;
  gchar* secret = nullptr;
  bool expired = false;
  {
    Deadline deadline(call.cancellable);
    secret = secret_password_lookup_sync(&kSchema, call.cancellable, &call.error, "service",
                                         service.c_str(), "username", user.c_str(), nullptr);
    expired = deadline.Expired();
  }
  if (call.error != nullptr || expired) return Fail(Describe(call.error, expired));
  // No error and no secret means no matching entry; Credentials relies on this value to find the
  // last piece.
  if (secret == nullptr) return Fail(ErrSecretNotFound);
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

Status SecretServiceStore::Set(const std::string& service, const std::string& user,
                               const std::string& secret) {
  if (auto bus = CheckBus(); !bus) return bus;
  Call call;
  gboolean ok = FALSE;
  bool expired = false;
  std::string label = service;
  {
    Deadline deadline(call.cancellable);
    // An entry with the same two attributes is replaced, not duplicated. The closing nullptr ends
    // the attribute list.
    ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    secret.c_str(), call.cancellable, &call.error, "service",
                                    service.c_str(), "username", user.c_str(), nullptr);
    expired = deadline.Expired();
  }
  if (!ok || call.error != nullptr || expired) return Fail(Describe(call.error, expired));
  return {};
}

Status SecretServiceStore::Delete(const std::string& service, const std::string& user) {
  if (auto bus = CheckBus(); !bus) return bus;
  Call call;
  gboolean removed = FALSE;
  bool expired = false;
  {
    Deadline deadline(call.cancellable);
    removed = secret_password_clear_sync(&kSchema, call.cancellable, &call.error, "service",
                                         service.c_str(), "username", user.c_str(), nullptr);
    expired = deadline.Expired();
  }
  if (call.error != nullptr || expired) return Fail(Describe(call.error, expired));
  // Clearing nothing is not an error to libsecret, so it is turned into one here, which lets token
  // deletion stop at the first gap.
  if (!removed) return Fail(ErrSecretNotFound);
  return {};
}

}  // namespace qv::auth
