#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"

// The operating system's credential store as the key store sees it: text
// values addressed by a service name and an entry name, read, written and
// removed one at a time. The process default is the freedesktop Secret
// Service, reached through libsecret loaded at run time (never linked, so
// neither the daemon nor the command line links glib); an in-memory store
// with fault hooks serves tests and the fuzz targets.
namespace vorna::crypto {

// A refusal of the credential store, with the store's own text: no session
// bus ("no D-Bus session bus (no Secret Service)", "Cannot autolaunch D-Bus
// without X11 $DISPLAY"), nothing unlocked ("Object does not exist at path
// .../collection/login"), a removal that found nothing.
class CredentialStoreError : public Error {
 public:
  using Error::Error;
};

// Thread-safety: each implementation says; the key store calls one
// operation at a time on its caller's thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's text, or nothing when the entry does not exist. Throws
  // CredentialStoreError when the store cannot be asked.
  virtual std::optional<std::string> get_password(std::string_view service, std::string_view name) = 0;
  // Creates the entry or replaces its text. Throws CredentialStoreError.
  virtual void set_password(std::string_view service, std::string_view name, std::string_view value) = 0;
  // Removes the entry. Throws CredentialStoreError when it does not exist,
  // or when the store refuses.
  virtual void delete_password(std::string_view service, std::string_view name) = 0;
};

// The process's credential store: the Secret Service, shared by every key
// manager made without a store of its own. Thread-safe.
std::shared_ptr<CredentialStore> default_credential_store();

// Whether libsecret and the glib functions the Secret Service store calls
// could be loaded. Decided on the first call, for the life of the process;
// the library stays loaded. Never throws.
bool secret_service_loadable() noexcept;

// The Secret Service through libsecret: items of the schema
// "org.freedesktop.Secret.Generic" with the attributes "service" and
// "username" (the entry name), in the default collection. Each call is one
// synchronous D-Bus round trip. When DBUS_SESSION_BUS_ADDRESS is unset and
// $XDG_RUNTIME_DIR/bus does not exist, every call fails at once with "no
// D-Bus session bus (no Secret Service)", so that no bus is autolaunched.
// Thread-safe (libsecret's synchronous calls are).
class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> get_password(std::string_view service, std::string_view name) override;
  void set_password(std::string_view service, std::string_view name, std::string_view value) override;
  void delete_password(std::string_view service, std::string_view name) override;
};

// A credential store in memory, for tests and fuzz targets. Logs every call
// (also refused ones) and can be told to refuse calls. The helpers `peek`,
// `put` and `erase` reach the entries without logging or faults.
// Thread-safety: every member may be called from any thread.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { GET, SET, DELETE };
  struct Call {
    Op op;
    std::string name;
    friend bool operator==(const Call&, const Call&) = default;
  };
  // Decides whether a call fails: the text of the refusal, or nothing.
  using Fault = std::function<std::optional<std::string>(const Call&)>;

  std::optional<std::string> get_password(std::string_view service, std::string_view name) override;
  void set_password(std::string_view service, std::string_view name, std::string_view value) override;
  void delete_password(std::string_view service, std::string_view name) override;

  // Every call of `op` on the entry `name` fails with `message`.
  void fail(Op op, std::string name, std::string message = "the credential store refused");
  // Every call for which `fault` gives a text fails with that text.
  void fail_when(Fault fault);
  void clear_faults();

  std::vector<Call> calls() const;
  void clear_calls();

  // The entries of `service`, by name (no call logged).
  std::map<std::string, std::string> entries(std::string_view service) const;
  std::optional<std::string> peek(std::string_view service, std::string_view name) const;
  void put(std::string_view service, std::string_view name, std::string_view value);
  void erase(std::string_view service, std::string_view name);

 private:
  // Logs the call and throws CredentialStoreError when a fault says so;
  // `_mutex` is held.
  void enter(Op op, std::string_view name);

  mutable std::mutex _mutex;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> _entries;
  std::vector<Call> _calls;
  std::vector<Fault> _faults;
};

}  // namespace vorna::crypto
