#include "vorna/security/crypto/credential_store.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <libsecret/secret.h>

#include "vorna/base/env.h"
#include "vorna/base/secure_bytes.h"

namespace vorna::crypto {

namespace {

// libsecret, loaded once for the process and never unloaded: the library
// handle and the functions the store calls. Only the non-variadic entry
// points are used, so each call passes its attributes as a hash table.
struct SecretLibrary {
  void* handle = nullptr;
  decltype(&secret_password_storev_sync) storev_sync = nullptr;
  decltype(&secret_password_lookupv_sync) lookupv_sync = nullptr;
  decltype(&secret_password_clearv_sync) clearv_sync = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  decltype(&g_hash_table_new) hash_table_new = nullptr;
  decltype(&g_hash_table_insert) hash_table_insert = nullptr;
  decltype(&g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&g_str_hash) str_hash = nullptr;
  decltype(&g_str_equal) str_equal = nullptr;
  decltype(&g_error_free) error_free = nullptr;

  bool loaded() const noexcept { return handle != nullptr; }
};

template <class Fn>
bool resolve(void* handle, const char* symbol, Fn& out) noexcept {
  out = reinterpret_cast<Fn>(dlsym(handle, symbol));
  return out != nullptr;
}

SecretLibrary load_secret_library() noexcept {
  SecretLibrary lib;
  void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return lib;
  // dlsym on the handle also searches libsecret's own dependencies, where
  // glib's functions live.
  bool ok = resolve(handle, "secret_password_storev_sync", lib.storev_sync) &&
            resolve(handle, "secret_password_lookupv_sync", lib.lookupv_sync) &&
            resolve(handle, "secret_password_clearv_sync", lib.clearv_sync) &&
            resolve(handle, "secret_password_free", lib.password_free) &&
            resolve(handle, "g_hash_table_new", lib.hash_table_new) &&
            resolve(handle, "g_hash_table_insert", lib.hash_table_insert) &&
            resolve(handle, "g_hash_table_unref", lib.hash_table_unref) &&
            resolve(handle, "g_str_hash", lib.str_hash) && resolve(handle, "g_str_equal", lib.str_equal) &&
            resolve(handle, "g_error_free", lib.error_free);
  if (!ok) {
    dlclose(handle);
    return SecretLibrary{};
  }
  lib.handle = handle;
  return lib;
}

const SecretLibrary& secret_library() noexcept {
  static const SecretLibrary lib = load_secret_library();
  return lib;
}

const SecretSchema& generic_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// A bus address, or the socket a user session bus listens on: without
// either, glib would try to autolaunch a bus of its own.
bool session_bus_present() {
  std::optional<std::string> address = env_get("DBUS_SESSION_BUS_ADDRESS");
  if (address && !address->empty()) return true;
  std::optional<std::string> runtime = env_get("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(*runtime) / "bus", ec);
}

const SecretLibrary& usable_library() {
  const SecretLibrary& lib = secret_library();
  if (!lib.loaded()) throw CredentialStoreError("libsecret is not installed (no Secret Service)");
  if (!session_bus_present()) throw CredentialStoreError("no D-Bus session bus (no Secret Service)");
  return lib;
}

// The attributes of one item; the texts are the caller's and must outlive
// the table.
class Attributes {
 public:
  Attributes(const SecretLibrary& lib, const std::string& service, const std::string& name) : _lib(lib) {
    _table = _lib.hash_table_new(_lib.str_hash, _lib.str_equal);
    if (_table == nullptr) throw CredentialStoreError("cannot allocate the item attributes");
    _lib.hash_table_insert(_table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    _lib.hash_table_insert(_table, const_cast<char*>("username"), const_cast<char*>(name.c_str()));
  }
  ~Attributes() { _lib.hash_table_unref(_table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const noexcept { return _table; }

 private:
  const SecretLibrary& _lib;
  GHashTable* _table = nullptr;
};

// Throws the GError's text (and frees it) when one was set.
void throw_if_error(const SecretLibrary& lib, GError* error) {
  if (error == nullptr) return;
  std::string message = error->message != nullptr ? error->message : "Secret Service call failed";
  lib.error_free(error);
  throw CredentialStoreError(message);
}

}  // namespace

bool secret_service_loadable() noexcept { return secret_library().loaded(); }

std::shared_ptr<CredentialStore> default_credential_store() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
  return store;
}

// ---- SecretServiceStore -------------------------------------------------------

std::optional<std::string> SecretServiceStore::get_password(std::string_view service, std::string_view name) {
  const SecretLibrary& lib = usable_library();
  const std::string service_text(service), name_text(name);
  Attributes attributes(lib, service_text, name_text);
  GError* error = nullptr;
  gchar* found = lib.lookupv_sync(&generic_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) {
    if (found != nullptr) lib.password_free(found);
    throw_if_error(lib, error);
  }
  if (found == nullptr) return std::nullopt;
  std::string value(found);
  lib.password_free(found);  // wipes libsecret's copy
  return value;
}

void SecretServiceStore::set_password(std::string_view service, std::string_view name, std::string_view value) {
  const SecretLibrary& lib = usable_library();
  const std::string service_text(service), name_text(name);
  const std::string label = service_text + ": " + name_text;
  std::string secret(value);  // libsecret wants it NUL-terminated
  Attributes attributes(lib, service_text, name_text);
  GError* error = nullptr;
  gboolean stored =
      lib.storev_sync(&generic_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                      nullptr, &error);
  secure_zero(secret.data(), secret.size());
  throw_if_error(lib, error);
  if (!stored) throw CredentialStoreError("the Secret Service did not store the item");
}

void SecretServiceStore::delete_password(std::string_view service, std::string_view name) {
  const SecretLibrary& lib = usable_library();
  const std::string service_text(service), name_text(name);
  Attributes attributes(lib, service_text, name_text);
  GError* error = nullptr;
  gboolean removed = lib.clearv_sync(&generic_schema(), attributes.get(), nullptr, &error);
  throw_if_error(lib, error);
  if (!removed) throw CredentialStoreError("no such entry in the Secret Service");
}

// ---- MemoryCredentialStore ----------------------------------------------------

void MemoryCredentialStore::enter(Op op, std::string_view name) {
  Call call{op, std::string(name)};
  _calls.push_back(call);
  for (const Fault& fault : _faults) {
    if (std::optional<std::string> refusal = fault(call)) throw CredentialStoreError(*refusal);
  }
}

std::optional<std::string> MemoryCredentialStore::get_password(std::string_view service, std::string_view name) {
  std::lock_guard lock(_mutex);
  enter(Op::GET, name);
  auto it = _entries.find({std::string(service), std::string(name)});
  if (it == _entries.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::set_password(std::string_view service, std::string_view name, std::string_view value) {
  std::lock_guard lock(_mutex);
  enter(Op::SET, name);
  _entries[{std::string(service), std::string(name)}] = std::string(value);
}

void MemoryCredentialStore::delete_password(std::string_view service, std::string_view name) {
  std::lock_guard lock(_mutex);
  enter(Op::DELETE, name);
  if (_entries.erase({std::string(service), std::string(name)}) == 0) throw CredentialStoreError("entry not found");
}

void MemoryCredentialStore::fail(Op op, std::string name, std::string message) {
  fail_when([op, name = std::move(name), message = std::move(message)](const Call& call) -> std::optional<std::string> {
    if (call.op == op && call.name == name) return message;
    return std::nullopt;
  });
}

void MemoryCredentialStore::fail_when(Fault fault) {
  std::lock_guard lock(_mutex);
  _faults.push_back(std::move(fault));
}

void MemoryCredentialStore::clear_faults() {
  std::lock_guard lock(_mutex);
  _faults.clear();
}

std::vector<MemoryCredentialStore::Call> MemoryCredentialStore::calls() const {
  std::lock_guard lock(_mutex);
  return _calls;
}

void MemoryCredentialStore::clear_calls() {
  std::lock_guard lock(_mutex);
  _calls.clear();
}

std::map<std::string, std::string> MemoryCredentialStore::entries(std::string_view service) const {
  std::lock_guard lock(_mutex);
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : _entries) {
    if (key.first == service) out.emplace(key.second, value);
  }
  return out;
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view name) const {
  std::lock_guard lock(_mutex);
  auto it = _entries.find({std::string(service), std::string(name)});
  if (it == _entries.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view name, std::string_view value) {
  std::lock_guard lock(_mutex);
  _entries[{std::string(service), std::string(name)}] = std::string(value);
}

void MemoryCredentialStore::erase(std::string_view service, std::string_view name) {
  std::lock_guard lock(_mutex);
  _entries.erase({std::string(service), std::string(name)});
}

}  // namespace vorna::crypto
