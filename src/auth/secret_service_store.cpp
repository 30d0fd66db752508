/*
 * Reads, writes and deletes secrets through libsecret, whose functions are looked up at run time.
 * Each operation checks that a session bus is configured, gets the function table from LoadLibrary
 * and makes one synchronous call through Bounded. Bounded runs a Deadline beside the call, whose
 * thread cancels it after kCallTimeout, and Describe turns the library's error or the passed bound
 * into the one the caller sees. The function table is shared by the whole process, while the
 * cancellable and the error belong to a single operation.
 */
#include "auth/secret_service_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/shared_library.h"

namespace qv::auth {
namespace {

// The Secret Service library is loaded on the store's first use rather than with the program:
// it and what it needs (GLib, GIO, libgcrypt) take about 3 ms to load, which every command
// paid, `dev` at each start.
constexpr const char* kLibraryName = "libsecret-1.so.0";

// decltype takes each pointer's type from the library's headers, so calls through the table are
// type-checked like direct ones. LoadLibrary hands the table out only after Complete has
// succeeded.
struct Library {
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_error_matches) error_matches = nullptr;
  decltype(&g_dbus_error_quark) dbus_error_quark = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
};

Result<const Library*> LoadLibrary() {
  // A static local is initialised once, even when several threads arrive together, and keeps its
  // result: a failed load is not tried again, and later calls get the same error. It also keeps
  // the table in place, so the returned pointer stays valid between operations.
  static const Result<Library> kLoaded = []() -> Result<Library> {
    auto opened = SharedLibrary::Open(kLibraryName);
    if (!opened) return Fail(Wrapf(opened.error(), "credential store: {}"));
    Library lib;
    opened->Bind("g_cancellable_new", lib.cancellable_new);
    opened->Bind("g_cancellable_cancel", lib.cancellable_cancel);
    opened->Bind("g_object_unref", lib.object_unref);
    opened->Bind("g_error_free", lib.error_free);
    opened->Bind("g_error_matches", lib.error_matches);
    opened->Bind("g_dbus_error_quark", lib.dbus_error_quark);
    opened->Bind("secret_password_lookup_sync", lib.lookup);
    opened->Bind("secret_password_store_sync", lib.store);
    opened->Bind("secret_password_clear_sync", lib.clear);
    opened->Bind("secret_password_free", lib.password_free);
    if (auto complete = opened->Complete(); !complete) {
      return Fail(Wrapf(complete.error(), "credential store: {}"));
    }
    return lib;
  }();
  if (!kLoaded) return Fail(kLoaded.error());
  return &*kLoaded;
}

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
  // wait_for tests done_ before it sleeps, so a call that ends before this thread gets going is
  // not cancelled. It gives false only if done_ is still false when the time is up. Both `lib` and
  // `cancellable` must outlive this object.
  Deadline(const Library& lib, GCancellable* cancellable)
      : watcher_([this, &lib, cancellable] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, SecretServiceStore::kCallTimeout, [&] { return done_; })) {
            // The lock is held across both steps, so once the cancelled call returns, Expired()
            // waits for them and reads true.
            expired_ = true;
            lib.cancellable_cancel(cancellable);
          }
        }) {}
  // done_ is set under the lock so that the watcher cannot miss it between its test and its sleep.
  // After this body the jthread is destroyed first, being declared last, and joins; from then on
  // nothing touches the cancellable.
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

// Takes ownership of `error`: the message is copied and the codes are matched before it is freed.
// `error` may be null.
Error Describe(const Library& lib, GError* error, bool expired) {
  std::string message = error != nullptr ? error->message : "unknown error";
  const GQuark dbus = lib.dbus_error_quark();
  bool no_service =
      error != nullptr && (lib.error_matches(error, dbus, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                           lib.error_matches(error, dbus, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
  if (error != nullptr) lib.error_free(error);
  // Comes first because a cancelled call reports an error of its own, whose text would hide the
  // time-out.
  if (expired) {
    return Errorf("the Secret Service did not answer within {} seconds (is the keyring locked?)",
                  SecretServiceStore::kCallTimeout.count());
  }
  if (no_service) {
    return Errorf("no Secret Service is running on the D-Bus session bus: {}", message);
  }
  // A text search, as no error code is matched for this case; a message without the word gets the
  // general text below.
  if (message.find("locked") != std::string::npos) {
    return Errorf("the keyring collection is locked: {}", message);
  }
  return Errorf("credential store: {}", message);
}

// Owns the cancellable, but not `error`, which Bounded passes to Describe to be freed. A copy
// would release the same cancellable twice, so copying is deleted. `lib` is declared before
// `cancellable` because the latter's initialiser uses it.
struct Call {
  explicit Call(const Library& library) : lib(library), cancellable(lib.cancellable_new()) {}
  ~Call() { lib.object_unref(cancellable); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  const Library& lib;
  GCancellable* cancellable;
  GError* error = nullptr;
};

/// Makes the library call that `make` starts on `call`, bounded by kCallTimeout: what it
/// returned, or why it failed (an error it set, or the bound).
template <typename F>
auto Bounded(const Library& lib, F&& make) -> Result<decltype(make(std::declval<Call&>()))> {
  Call call(lib);
  decltype(make(call)) answer{};
  bool expired = false;
  {
    Deadline deadline(call.lib, call.cancellable);
    answer = make(call);
    // Read while Deadline still exists. The closing brace then joins its thread, so Call releases
    // the cancellable only after the last moment at which it could be cancelled.
    expired = deadline.Expired();
  }
  if (call.error != nullptr || expired) return Fail(Describe(call.lib, call.error, expired));
  return answer;
}

}  // namespace

SecretServiceStore::SecretServiceStore(
    std::function<std::optional<std::string>(const std::string&)> getenv)
    : getenv_(std::move(getenv)) {}

// An empty `getenv_`, an unset variable and an empty one all count as no bus. The operations ask
// this before LoadLibrary, so without a bus the library is not loaded at all.
Status SecretServiceStore::CheckBus() const {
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
  auto lib = LoadLibrary();
  if (!lib) return Fail(lib.error());
  auto secret = Bounded(**lib, [&](Call& call) {
    // The attributes are variadic name and value pairs that end at the nullptr; their names must
    // be those of kSchema.
    return call.lib.lookup(&kSchema, call.cancellable, &call.error, "service", service.c_str(),
                           "username", user.c_str(), nullptr);
  });
  if (!secret) return Fail(secret.error());
  // Null without an error means that the lookup worked but found no entry.
  if (*secret == nullptr) return Fail(ErrSecretNotFound);
  // The string belongs to the library and has to go back through its own password_free, so it is
  // copied first.
  std::string value(*secret);
  (*lib)->password_free(*secret);
  return value;
}

Status SecretServiceStore::Set(const std::string& service, const std::string& user,
                               const std::string& secret) {
  if (auto bus = CheckBus(); !bus) return bus;
  auto lib = LoadLibrary();
  if (!lib) return Fail(lib.error());
  // Only what keyring tools display; entries are found by the two attributes and not by this
  // label.
  std::string label = service;
  auto stored = Bounded(**lib, [&](Call& call) {
    return call.lib.store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                          call.cancellable, &call.error, "service", service.c_str(), "username",
                          user.c_str(), nullptr);
  });
  if (!stored) return Fail(stored.error());
  // A false answer without an error still counts as a failure; with nothing to read, Describe
  // gives "credential store: unknown error".
  if (!*stored) return Fail(Describe(**lib, nullptr, false));
  return {};
}

Status SecretServiceStore::Delete(const std::string& service, const std::string& user) {
  if (auto bus = CheckBus(); !bus) return bus;
  auto lib = LoadLibrary();
  if (!lib) return Fail(lib.error());
  auto removed = Bounded(**lib, [&](Call& call) {
    return call.lib.clear(&kSchema, call.cancellable, &call.error, "service", service.c_str(),
                          "username", user.c_str(), nullptr);
  });
  if (!removed) return Fail(removed.error());
  // False without an error means that no entry matched the attributes.
  if (!*removed) return Fail(ErrSecretNotFound);
  return {};
}

}  // namespace qv::auth
