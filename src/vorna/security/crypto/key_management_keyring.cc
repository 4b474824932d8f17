#include <exception>

#include "vorna/base/log.h"
#include "vorna/base/numbers.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_store_twins.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/security/crypto/package.h"

// The key store's construction and teardown, its shared helpers, and the
// chunked layout of long values: a value over KEYRING_CHUNK_SIZE characters
// is kept as "<name>:chunks" (the part count) and "<name>:chunk:<i>".
namespace vorna::crypto {

std::shared_ptr<spdlog::logger> key_store_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.crypto.key_management"));
  return log;
}

// ---- Helpers ------------------------------------------------------------------

std::string key_prefix(std::string_view word, std::string_view key_id, std::int64_t version) {
  std::string out;
  out.append(word).append(":").append(key_id).append(":v").append(std::to_string(version));
  return out;
}

std::string registry_entry(std::string_view word, std::string_view key_id) {
  return std::string(word) + ":" + std::string(key_id) + ":registry";
}

std::string history_entry(std::string_view word, std::string_view key_id) {
  return std::string(word) + ":" + std::string(key_id) + ":history";
}

std::string legacy_entry(std::string_view word, std::string_view key_id, std::string_view component) {
  return std::string(word) + ":" + std::string(key_id) + ":" + std::string(component);
}

Json stored_time(const std::optional<Timestamp>& t) { return t ? Json(format_iso(*t)) : Json(nullptr); }

SecureBytes secret_hex(ByteView bytes) {
  std::string text = hex_encode(bytes.str());
  return SecureBytes::take(text);
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The hex digits of `text` with the white space between byte pairs taken
// out; nothing when white space splits a pair.
std::optional<std::string> compact_hex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_ascii_space(c)) {
      if (out.size() % 2 != 0) {
        secure_zero(out.data(), out.size());
        return std::nullopt;
      }
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> from_hex(std::string_view text) {
  if (std::optional<std::string> bytes = hex_decode(text)) return bytes;
  std::optional<std::string> compact = compact_hex(text);
  if (!compact || compact->size() == text.size()) return std::nullopt;
  return hex_decode(*compact);
}

std::optional<SecretBytes> secret_from_hex(std::string_view text) {
  std::optional<std::string> bytes = hex_decode(text);
  if (!bytes) {
    std::optional<std::string> compact = compact_hex(text);
    if (compact && compact->size() != text.size()) bytes = hex_decode(*compact);
    if (compact) secure_zero(compact->data(), compact->size());
    if (!bytes) return std::nullopt;
  }
  SecretBytes out(bytes->begin(), bytes->end());
  secure_zero(bytes->data(), bytes->size());
  return out;
}

std::int64_t stored_int(std::string_view text) {
  if (std::optional<std::int64_t> n = parse_python_int(text)) return *n;
  throw InvalidValueError("invalid literal for int() with base 10: " + python_repr(Json(std::string(text))));
}

std::string ascii_title(std::string_view word) {
  std::string out(word);
  bool in_word = false;
  for (char& c : out) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
    if (upper || lower) {
      if (in_word && upper) c = static_cast<char>(c - 'A' + 'a');
      if (!in_word && lower) c = static_cast<char>(c - 'a' + 'A');
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return out;
}

// ---- Construction and teardown ------------------------------------------------

KeyManager::KeyManager(bool auto_load_policies) : KeyManager(default_credential_store(), auto_load_policies) {}

KeyManager::KeyManager(std::shared_ptr<CredentialStore> store, bool auto_load_policies)
    : _store(store ? std::move(store) : default_credential_store()) {
  (void)crypto_package();
  if (auto_load_policies && key_management::KEYRING_AVAILABLE) {
    try {
      _cached_policy_enforcer = load_policy_enforcer();
    } catch (const KeyStorageError&) {
      // A damaged or unreachable entry: start without a cached enforcer,
      // silently; load_policy_enforcer keeps reporting it.
    }
  }
}

// wipe_all cannot fail: every wipe it runs is noexcept.
KeyManager::~KeyManager() { wipe_all(); }

void KeyManager::require_keyring() {
  if (!key_management::KEYRING_AVAILABLE) throw KeyStorageError("keyring library not installed");
}

// ---- Chunked values -----------------------------------------------------------

void KeyManager::_keyring_set_chunked(std::string_view service, std::string_view key, std::string_view value) {
  const std::string count_entry = std::string(key) + ":chunks";
  if (value.size() <= KEYRING_CHUNK_SIZE) {
    _store->set_password(service, key, value);
    try {
      _store->delete_password(service, count_entry);
    } catch (const std::exception& e) {
      // Usually there was no earlier chunked value. A count entry that is
      // still there would keep precedence over the value just written, so
      // reads would return the old value: then the write fails.
      if (_store->get_password(service, count_entry)) throw;
      key_store_logger()->debug("Keyring stale chunk cleanup for {} failed: {}", key, e.what());
    }
    return;
  }
  const std::size_t parts = (value.size() + KEYRING_CHUNK_SIZE - 1) / KEYRING_CHUNK_SIZE;
  _store->set_password(service, count_entry, std::to_string(parts));
  for (std::size_t i = 0; i < parts; ++i) {
    _store->set_password(service, std::string(key) + ":chunk:" + std::to_string(i),
                         value.substr(i * KEYRING_CHUNK_SIZE, KEYRING_CHUNK_SIZE));
  }
}

std::optional<std::string> KeyManager::_keyring_get_chunked(std::string_view service, std::string_view key) {
  std::optional<std::string> count = _store->get_password(service, std::string(key) + ":chunks");
  if (!count) return _store->get_password(service, key);
  const std::int64_t parts = stored_int(*count);
  std::string value;
  // The value may be a secret key: reserve its whole length when the count
  // is plausible, so no partial copy is left behind by a reallocation.
  if (parts > 0 && parts <= 64) value.reserve(static_cast<std::size_t>(parts) * KEYRING_CHUNK_SIZE);
  for (std::int64_t i = 0; i < parts; ++i) {
    std::optional<std::string> part = _store->get_password(service, std::string(key) + ":chunk:" + std::to_string(i));
    if (!part) {
      secure_zero(value.data(), value.size());
      return std::nullopt;
    }
    value += *part;
    secure_zero(part->data(), part->size());
  }
  return value;
}

void KeyManager::_keyring_delete_chunked(std::string_view service, std::string_view key) {
  std::optional<std::string> count = _store->get_password(service, std::string(key) + ":chunks");
  if (count) {
    const std::int64_t parts = stored_int(*count);
    for (std::int64_t i = 0; i < parts; ++i) {
      try {
        _store->delete_password(service, std::string(key) + ":chunk:" + std::to_string(i));
      } catch (const std::exception& e) {
        key_store_logger()->debug("Keyring chunk delete {}:chunk:{} failed: {}", key, i, e.what());
      }
    }
    try {
      _store->delete_password(service, std::string(key) + ":chunks");
    } catch (const std::exception& e) {
      key_store_logger()->debug("Keyring chunks metadata delete {}:chunks failed: {}", key, e.what());
    }
  }
  try {
    _store->delete_password(service, key);
  } catch (const std::exception& e) {
    key_store_logger()->debug("Keyring direct value delete {} failed: {}", key, e.what());
  }
}

}  // namespace vorna::crypto
