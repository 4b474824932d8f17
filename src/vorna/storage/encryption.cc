#include "vorna/storage/encryption.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <openssl/evp.h>

#include "vorna/base/encoding.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/key_wrap.h"
#include "vorna/security/crypto/symmetric.h"

namespace vorna::storage {

namespace {

using crypto::PasswordInput;
using crypto::ProtectedKeyMaterial;
using Kind = StorageEncryptionErrorKind;

std::shared_ptr<spdlog::logger> encryption_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.encryption"));
  return log;
}

const char* const kUnwrapFailed =
    "DEK unwrap failed -- wrong password, hardware changed, or data tampered. If hardware changed, set "
    "VORNA_RECOVERY_KEY env var to recover.";
const char* const kRecoveryUnwrapFailed =
    "the recovery key does not open this store -- check VORNA_RECOVERY_KEY for a typo, and that it is the key "
    "shown for this store (a later rebind or key rotation replaced the earlier ones), or the data was tampered "
    "with.";

constexpr std::string_view kUnwrapFailedPrefix = "DEK unwrap failed: ";

struct CryptoProbe {
  std::mutex mutex;
  std::optional<bool> cached;
  std::optional<bool> override_value;
};

CryptoProbe& crypto_probe() {
  static CryptoProbe p;
  return p;
}

[[noreturn]] void unavailable() {
  throw StorageEncryptionError("Crypto primitives not available", Kind::UNAVAILABLE);
}

std::size_t password_length(const PasswordInput& password) {
  return password.is_text() ? utf8_length(password.view().str()) : password.view().size();
}

// HMAC-SHA256 keyed with the content tag subkey of `dek`: HKDF under a label
// of its own, so that a tag never reveals anything usable against the data key.
std::unique_ptr<crypto::PreparedHmacSha256> content_tag_mac_of(ByteView dek) {
  SecureBytes key = crypto::derive_key_hkdf(dek, STORAGE_CONTENT_TAG_CONTEXT);
  auto mac = std::make_unique<crypto::PreparedHmacSha256>(key.view());
  key.wipe();
  return mac;
}

void check_password_length(const PasswordInput& password) {
  if (password_length(password) < STORAGE_MIN_PASSWORD_LENGTH) {
    throw StorageEncryptionError("Password must be at least " + std::to_string(STORAGE_MIN_PASSWORD_LENGTH) +
                                 " characters");
  }
}

SecureBytes concat(ByteView a, ByteView b) {
  SecureBytes out(a.size() + b.size());
  std::copy(a.uchar(), a.uchar() + a.size(), out.data());
  std::copy(b.uchar(), b.uchar() + b.size(), out.data() + a.size());
  return out;
}

ByteView secret_view(const SecretBytes& s) { return ByteView(s); }

// Runs `fn`; a StorageEncryptionError and an interrupt (InterruptedError,
// no failure of the step) pass, anything else is wrapped with `prefix` and
// nested.
template <class Fn>
auto guarded(const std::string& prefix, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const StorageEncryptionError&) {
    throw;
  } catch (const InterruptedError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(prefix + e.what()));
  }
}

void check_pq_mode(std::string_view pq_mode) {
  if (pq_mode != "auto" && pq_mode != "require" && pq_mode != "off") {
    throw StorageEncryptionError("Unknown pq_mode: '" + std::string(pq_mode) + "'");
  }
}

// Decides the envelope kind: true for the hybrid one.
bool choose_pq(std::string_view pq_mode, bool log_fallback) {
  if (pq_mode == "off") return false;
  bool available = crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM);
  if (!available && pq_mode == "require") {
    throw StorageEncryptionError("pq_mode='require' but the post-quantum backend (" +
                                 std::string(STORAGE_PQ_KEM_ALGORITHM) + " via liboqs) is unavailable");
  }
  if (!available && log_fallback) {
    encryption_logger()->info(
        "[SEC-PQ] PQ backend unavailable -- creating a classical V2 envelope (install liboqs for the V3 hybrid "
        "post-quantum envelope)");
  }
  return available;
}

// The classical or hybrid wrap of `dek` under `kek`, plus the recovery wrap
// under a fresh recovery key.
struct Wrapped {
  std::string wrapped_dek;
  std::optional<PQEnvelope> pq;
  std::string wrapped_recovery;
  std::string recovery_display;
};

Wrapped wrap_all(ByteView kek, ByteView dek, bool use_pq) {
  Wrapped w;
  auto [raw_recovery, display] = StorageEncryptionManager::generate_recovery_key();
  if (use_pq) {
    auto [wrapped, envelope] = StorageEncryptionManager::_pq_wrap_dek(kek, dek);
    w.wrapped_dek = std::move(wrapped);
    w.pq = std::move(envelope);
  } else {
    w.wrapped_dek = StorageEncryptionManager::_wrap_dek(kek, dek);
  }
  w.wrapped_recovery = StorageEncryptionManager::_wrap_dek(raw_recovery, dek);
  w.recovery_display = std::move(display);
  return w;
}

std::string lower_ascii(std::string_view s) { return ascii_lower(s); }

}  // namespace

std::string unlock_refusal_words(const std::exception& error) {
  const std::string_view message = error.what();
  if (message == kUnwrapFailed) {
    return "the passphrase given is not this store's, or the store was made on another machine, or its key data "
           "was altered: check VORNA_STORAGE_PASSWORD (or the passphrase typed); on a new machine, start Vorna once "
           "with VORNA_RECOVERY_KEY set to your offline recovery key.";
  }
  if (message.starts_with(kUnwrapFailedPrefix)) {
    return "the store's key data is damaged, so no passphrase opens it: restore your latest backup (with your "
           "recovery key in VORNA_RECOVERY_KEY if the passphrase does not open it).";
  }
  return error_words(error);
}

// ---- Records ------------------------------------------------------------------

MetadataEntries PQEnvelope::metadata_entries() const {
  return {{"kem_algorithm", kem_algorithm},
          {"kem_classical_public", kem_classical_public},
          {"kem_pq_public", kem_pq_public},
          {"kem_pq_ciphertext", kem_pq_ciphertext},
          {"kem_classical_ephemeral_public", kem_classical_ephemeral_public},
          {"kem_sk_wrapped", kem_sk_wrapped}};
}

namespace {
void append_envelope(MetadataEntries& rows, const std::optional<PQEnvelope>& pq) {
  if (!pq) return;
  for (auto& row : pq->metadata_entries()) rows.push_back(std::move(row));
}
}  // namespace

MetadataEntries FirstBootResult::metadata_entries() const {
  MetadataEntries rows = {{"encrypted", "true"},
                          {"encryption_version", encryption_version},
                          {"wrapped_dek", wrapped_dek},
                          {"wrapped_dek_recovery", wrapped_dek_recovery},
                          {"hw_fingerprint_hash", hw_fingerprint_hash}};
  append_envelope(rows, pq);
  return rows;
}

MetadataEntries PQUpgradeResult::metadata_entries() const {
  MetadataEntries rows = {{"encryption_version", encryption_version}, {"wrapped_dek", wrapped_dek}};
  append_envelope(rows, pq);
  return rows;
}

MetadataEntries DEKRotationResult::metadata_entries() const {
  MetadataEntries rows = {{"encryption_version", encryption_version},
                          {"wrapped_dek", new_wrapped_dek},
                          {"wrapped_dek_recovery", new_wrapped_dek_recovery}};
  append_envelope(rows, pq);
  return rows;
}

MetadataEntries KEKRotationResult::metadata_entries() const {
  MetadataEntries rows = {{"encryption_version", encryption_version},
                          {"wrapped_dek", new_wrapped_dek},
                          {"wrapped_dek_recovery", new_wrapped_dek_recovery},
                          {"encryption_salt", new_salt},
                          {"hw_fingerprint_hash", hw_fingerprint_hash}};
  append_envelope(rows, pq);
  return rows;
}

std::optional<PQEnvelope> read_pq_envelope(
    const std::function<std::optional<std::string>(std::string_view)>& getter) {
  std::string stamp = getter("encryption_version").value_or("");
  std::vector<std::pair<std::string_view, std::optional<std::string>>> values;
  for (auto key : PQEnvelope::METADATA_KEYS) values.emplace_back(key, getter(key));
  auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  auto join = [](const std::vector<std::string_view>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + std::string(keys[i]);
    return out;
  };
  if (stamp != STORAGE_ENCRYPTION_VERSION_V3) {
    std::vector<std::string_view> carried;
    for (const auto& [key, value] : values) {
      if (present(value)) carried.push_back(key);
    }
    if (carried.empty()) return std::nullopt;
    throw StorageEncryptionError("store is stamped encryption_version='" + (stamp.empty() ? "absent" : stamp) +
                                 "' but carries post-quantum envelope material (" + join(carried) +
                                 ") -- the version stamp was flipped over a V3 store (or a downgrade was attempted "
                                 "without removing the envelope). Restore the store's metadata from a backup or "
                                 "unlock it with the recovery key and rebind it.");
  }
  std::vector<std::string_view> missing;
  for (const auto& [key, value] : values) {
    if (!present(value)) missing.push_back(key);
  }
  if (!missing.empty()) {
    throw StorageEncryptionError("V3 store is missing part of its post-quantum envelope (" + join(missing) +
                                 ") -- metadata is corrupted or was tampered with; refusing a silent downgrade to "
                                 "the classical chain");
  }
  return PQEnvelope{*values[0].second, *values[1].second, *values[2].second,
                    *values[3].second, *values[4].second, *values[5].second};
}

void _check_password_shell_artifacts(std::string_view password) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPatterns = {{
      {"\\!", "backslash-bang (bash history expansion)"},
      {"\\$", "backslash-dollar (shell variable expansion)"},
      {"\\`", "backslash-backtick (shell command substitution)"},
  }};
  for (const auto& [pattern, description] : kPatterns) {
    if (password.find(pattern) != std::string_view::npos) {
      encryption_logger()->warn(
          "[SEC-3] Password contains '{}' ({}). This may indicate shell escape corruption. Verify the password was "
          "not mangled by a shell interpreter.",
          pattern, description);
    }
  }
}

bool _check_crypto() {
  CryptoProbe& p = crypto_probe();
  std::lock_guard lock(p.mutex);
  if (p.override_value) return *p.override_value;
  if (p.cached) return *p.cached;
  bool wrap_ok = EVP_aes_256_wrap() != nullptr;
  p.cached = static_cast<bool>(crypto::symmetric::CRYPTOGRAPHY_AVAILABLE) &&
             static_cast<bool>(crypto::key_management::ARGON2_AVAILABLE) && wrap_ok;
  if (!*p.cached) encryption_logger()->warn("[SEC-3] Crypto primitives not available -- storage encryption disabled");
  return *p.cached;
}

namespace testing_hooks {
void set_crypto_available(std::optional<bool> value) {
  CryptoProbe& p = crypto_probe();
  std::lock_guard lock(p.mutex);
  p.override_value = value;
}
}  // namespace testing_hooks

// ---- Manager: state -----------------------------------------------------------

StorageEncryptionManager::StorageEncryptionManager(const Clock& clock) : _clock(&clock) {}

StorageEncryptionManager::~StorageEncryptionManager() = default;

StorageEncryptionState StorageEncryptionManager::state() const {
  std::shared_lock lock(_mutex);
  return _state;
}

std::optional<std::string> StorageEncryptionManager::envelope_version() const {
  std::shared_lock lock(_mutex);
  return _envelope_version;
}

bool StorageEncryptionManager::is_unlocked() const {
  std::shared_lock lock(_mutex);
  return _state == StorageEncryptionState::UNLOCKED;
}

bool StorageEncryptionManager::has_master_key() const {
  std::shared_lock lock(_mutex);
  return _master_key && !_master_key->wiped();
}

void StorageEncryptionManager::_activate_dek(ByteView dek, std::optional<ByteView> master_key) {
  auto new_dek = std::make_unique<ProtectedKeyMaterial>(dek);
  auto new_tag_mac = content_tag_mac_of(dek);
  std::unique_ptr<ProtectedKeyMaterial> new_master;
  if (master_key) new_master = std::make_unique<ProtectedKeyMaterial>(*master_key);
  bool locked_in_memory = new_dek->locked();
  {
    std::unique_lock lock(_mutex);
    if (_dek) _dek->wipe();
    if (_master_key) _master_key->wipe();
    _dek = std::move(new_dek);
    _master_key = std::move(new_master);
    _tag_mac = std::move(new_tag_mac);
    _key_derived_at = _clock->now();
    _state = StorageEncryptionState::UNLOCKED;
    _key_epoch.fetch_add(1, std::memory_order_acq_rel);
  }
  if (!locked_in_memory) {
    encryption_logger()->warn("[SEC-3] OS memory lock failed for DEK -- key is usable but not swap-protected");
  }
}

SecureBytes StorageEncryptionManager::get_dek_bytes() const {
  std::shared_lock lock(_mutex);
  if (_state != StorageEncryptionState::UNLOCKED || !_dek) {
    throw StorageEncryptionError("Not unlocked -- cannot get DEK", Kind::NOT_UNLOCKED);
  }
  return _dek->as_bytes();
}

void StorageEncryptionManager::lock_held() {
  _key_epoch.fetch_add(1, std::memory_order_acq_rel);
  if (_dek) {
    _dek->wipe();
    _dek.reset();
  }
  _tag_mac.reset();
  // The master key goes too: nothing can use it while the manager is not
  // unlocked, and every activation replaces it.
  if (_master_key) {
    _master_key->wipe();
    _master_key.reset();
  }
  _key_derived_at.reset();
  if (_state == StorageEncryptionState::UNLOCKED) _state = StorageEncryptionState::LOCKED;
}

void StorageEncryptionManager::lock() {
  std::unique_lock lock(_mutex);
  lock_held();
}

void StorageEncryptionManager::wipe() {
  std::unique_lock lock(_mutex);
  lock_held();
  _state = StorageEncryptionState::DISABLED;
  _envelope_version.reset();
}

bool StorageEncryptionManager::needs_revalidation() const {
  std::shared_lock lock(_mutex);
  if (!_key_derived_at) return false;
  return _clock->now().seconds_since(*_key_derived_at) > STORAGE_KEY_REVALIDATION_HOURS * 3600.0;
}

std::string StorageEncryptionManager::generate_salt() const {
  if (!_check_crypto()) unavailable();
  return crypto::generate_salt();
}

Json StorageEncryptionManager::get_status() const {
  bool crypto_ok = _check_crypto();
  bool pq_backend = crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM);
  std::shared_lock lock(_mutex);
  std::string version = _envelope_version.value_or(std::string(STORAGE_ENCRYPTION_VERSION_V2));
  bool pq = _envelope_version == STORAGE_ENCRYPTION_VERSION_V3;
  Json status = Json::object();
  status["state"] = std::string(core::to_string(_state));
  status["unlocked"] = _state == StorageEncryptionState::UNLOCKED;
  status["crypto_available"] = crypto_ok;
  status["version"] = version;
  status["post_quantum"] = pq;
  status["pq_backend_available"] = pq_backend;
  status["kem_algorithm"] = pq ? "X25519+" + std::string(STORAGE_PQ_KEM_ALGORITHM) : std::string();
  if (_dek) {
    status["key_protected"] = _dek->locked();
    status["needs_revalidation"] =
        _key_derived_at && _clock->now().seconds_since(*_key_derived_at) > STORAGE_KEY_REVALIDATION_HOURS * 3600.0;
  }
  return status;
}

// ---- Key chain ----------------------------------------------------------------

std::unique_ptr<ProtectedKeyMaterial> StorageEncryptionManager::_derive_master_key(const PasswordInput& password,
                                                                                   ByteView salt) {
  SecureBytes key = crypto::derive_key_argon2(password.view(), salt, crypto::MASTER_KEY_SIZE,
                                              crypto::ARGON2_MEMORY_COST, crypto::ARGON2_TIME_COST,
                                              crypto::ARGON2_PARALLELISM);
  return std::make_unique<ProtectedKeyMaterial>(key);
}

SecureBytes StorageEncryptionManager::_derive_kek(ByteView master_key, ByteView hw_fingerprint) {
  std::string info;
  auto u32le = [&](std::size_t v) {
    for (int i = 0; i < 4; ++i) info.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  u32le(STORAGE_HKDF_CONTEXT_V2.size());
  info.append(STORAGE_HKDF_CONTEXT_V2);
  u32le(hw_fingerprint.size());
  info.append(hw_fingerprint.str());
  return crypto::derive_key_hkdf(master_key, info);
}

SecureBytes StorageEncryptionManager::_derive_v1_key(const PasswordInput& password, ByteView salt) {
  std::unique_ptr<ProtectedKeyMaterial> master = _derive_master_key(password, salt);
  return crypto::derive_key_hkdf(master->view(), STORAGE_HKDF_CONTEXT_V1);  // `master` wipes itself on every exit
}

std::string StorageEncryptionManager::_wrap_dek(ByteView wrapping_key, ByteView dek) {
  return crypto::aes_key_wrap(wrapping_key, dek);
}

SecureBytes StorageEncryptionManager::_unwrap_dek(ByteView wrapping_key, ByteView wrapped_dek) {
  try {
    return crypto::aes_key_unwrap(wrapping_key, wrapped_dek);
  } catch (const crypto::KeyWrapIntegrityError&) {
    throw StorageEncryptionError(kUnwrapFailed);
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(std::string("DEK unwrap failed: ") + e.what()));
  }
}

std::pair<std::string, PQEnvelope> StorageEncryptionManager::_pq_wrap_dek(ByteView kek, ByteView dek) {
  if (!crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM)) {
    throw StorageEncryptionError("Post-quantum backend unavailable (" + std::string(STORAGE_PQ_KEM_ALGORITHM) +
                                     " via liboqs) -- cannot create a V3 envelope",
                                 Kind::UNAVAILABLE);
  }
  return guarded("PQ DEK wrap failed: ", [&] {
    crypto::X25519Keypair x = crypto::generate_x25519_keypair();
    crypto::KyberKeypair k = crypto::generate_kyber_keypair(STORAGE_PQ_KEM_ALGORITHM);
    crypto::HybridKEMResult enc = crypto::hybrid_encapsulate(x.public_key, k.public_key, STORAGE_PQ_KEM_ALGORITHM);
    SecureBytes wrap_key = crypto::derive_key_hkdf(concat(kek, secret_view(enc.shared_secret)),
                                                   STORAGE_PQ_DEK_WRAP_CONTEXT);
    std::string wrapped = _wrap_dek(wrap_key, dek);
    SecureBytes sealing_key = crypto::derive_key_hkdf(kek, STORAGE_PQ_KEM_SK_WRAP_CONTEXT);
    SecureBytes secrets = concat(secret_view(x.secret_key), secret_view(k.secret_key));
    std::string sealed = crypto::encrypt_aes_gcm(secrets, sealing_key, ByteView(STORAGE_PQ_KEM_SK_AAD));
    PQEnvelope envelope{std::string(STORAGE_PQ_KEM_ALGORITHM), base64_encode(x.public_key), base64_encode(k.public_key),
                        base64_encode(enc.kyber_ciphertext),       base64_encode(enc.x25519_ephemeral_public),
                        base64_encode(sealed)};
    return std::make_pair(std::move(wrapped), std::move(envelope));
  });
}

SecureBytes StorageEncryptionManager::_pq_unwrap_dek(ByteView kek, ByteView wrapped_dek, const PQEnvelope& pq) {
  if (pq.kem_algorithm != STORAGE_PQ_KEM_ALGORITHM) {
    throw StorageEncryptionError("Unsupported PQ KEM algorithm in metadata: '" + pq.kem_algorithm +
                                 "' (this build supports " + std::string(STORAGE_PQ_KEM_ALGORITHM) + ")");
  }
  if (!crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM)) {
    throw StorageEncryptionError("This store uses the V3 post-quantum envelope but the PQ backend (" +
                                     std::string(STORAGE_PQ_KEM_ALGORITHM) +
                                     " via liboqs) is not available here. Install liboqs, or unlock with the recovery "
                                     "key (VORNA_RECOVERY_KEY) which does not need it.",
                                 Kind::UNAVAILABLE);
  }
  std::string sk_wrapped, ciphertext, ephemeral;
  try {
    sk_wrapped = base64_decode_lenient(pq.kem_sk_wrapped);
    ciphertext = base64_decode_lenient(pq.kem_pq_ciphertext);
    ephemeral = base64_decode_lenient(pq.kem_classical_ephemeral_public);
  } catch (const std::exception& e) {
    std::throw_with_nested(
        StorageEncryptionError(std::string("Corrupted PQ envelope metadata (base64 decode failed): ") + e.what()));
  }
  SecureBytes sealing_key = crypto::derive_key_hkdf(kek, STORAGE_PQ_KEM_SK_WRAP_CONTEXT);
  SecureBytes secrets;
  try {
    secrets = crypto::decrypt_aes_gcm(sk_wrapped, sealing_key, ByteView(STORAGE_PQ_KEM_SK_AAD));
  } catch (const std::exception&) {
    throw StorageEncryptionError(kUnwrapFailed);
  }
  SecureBytes wrap_key = guarded("PQ decapsulation failed: ", [&] {
    ByteView all = secrets.view();
    ByteView x_secret = all.subview(0, X25519_SECRET_KEY_SIZE);
    ByteView k_secret = all.subview(std::min(all.size(), X25519_SECRET_KEY_SIZE));
    SecretBytes shared =
        crypto::hybrid_decapsulate(ciphertext, ephemeral, x_secret, k_secret, STORAGE_PQ_KEM_ALGORITHM);
    return crypto::derive_key_hkdf(concat(kek, secret_view(shared)), STORAGE_PQ_DEK_WRAP_CONTEXT);
  });
  return _unwrap_dek(wrap_key, wrapped_dek);
}

// ---- Recovery key -------------------------------------------------------------

std::pair<SecureBytes, std::string> StorageEncryptionManager::generate_recovery_key() {
  SecureBytes raw = SecureBytes::random(RECOVERY_KEY_SIZE);
  std::string encoded = base32_encode(raw.view().str());
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  std::string display;
  for (std::size_t i = 0; i < encoded.size(); i += 8) {
    if (i) display.push_back('-');
    display.append(encoded.substr(i, 8));
  }
  secure_zero(encoded.data(), encoded.size());
  return {std::move(raw), std::move(display)};
}

SecureBytes StorageEncryptionManager::decode_recovery_key(std::string_view display_string) {
  // Every buffer the key's text passes through is zeroed when it goes (the
  // allocator zeroes what growth leaves behind).
  using SecretText = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
  SecretText clean;
  clean.reserve(display_string.size() + 8);
  bool ascii = true;
  for (char c : display_string) {
    if (c == '-' || c == ' ') continue;
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    clean.push_back(ascii && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (!ascii) {
    // Full upper-casing, as the key was always read; only text that is no
    // key at all takes this way.
    std::string upper = unicode_upper(std::string_view(clean.data(), clean.size()));
    clean.assign(upper.data(), upper.size());
    secure_zero(upper.data(), upper.size());
  }
  clean.append((8 - clean.size() % 8) % 8, '=');
  std::string raw;
  try {
    raw = base32_decode(std::string_view(clean.data(), clean.size()));
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(std::string("Invalid recovery key format: ") + e.what()));
  }
  SecureBytes key = SecureBytes::take(raw);
  if (key.size() != RECOVERY_KEY_SIZE) {
    throw StorageEncryptionError("Recovery key decodes to " + std::to_string(key.size()) + " bytes, expected " +
                                 std::to_string(RECOVERY_KEY_SIZE));
  }
  return key;
}

std::optional<std::string> recovery_key_problem(std::string_view name, std::string_view display) {
  try {
    (void)StorageEncryptionManager::decode_recovery_key(display);
    return std::nullopt;
  } catch (...) {
    // The decoder's own words name bytes and base32; a user holds the key
    // as it was shown.
  }
  return std::string(name) +
         " is not a recovery key: a key is the 52 letters and digits shown once when the store was made, in groups "
         "of eight (XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXX, the dashes may be left out). Set it "
         "to the whole key as it was shown.";
}

// ---- Unlocks and set-up -------------------------------------------------------

void StorageEncryptionManager::unlock_from_password(const PasswordInput& password, ByteView salt,
                                                    ByteView hw_fingerprint, ByteView wrapped_dek,
                                                    const std::optional<PQEnvelope>& pq) {
  unlock_from_password(password, salt, [&] { return std::string(hw_fingerprint.str()); }, wrapped_dek, pq);
}

void StorageEncryptionManager::unlock_from_password(const PasswordInput& password, ByteView salt,
                                                    const std::function<std::string()>& hw_fingerprint,
                                                    ByteView wrapped_dek, const std::optional<PQEnvelope>& pq) {
  check_password_length(password);
  if (password.is_text()) _check_password_shell_artifacts(password.view().str());
  if (!_check_crypto()) unavailable();
  SecureBytes buffer = crypto::password_to_bytearray(password);
  std::unique_ptr<ProtectedKeyMaterial> master =
      guarded("Key derivation failed: ", [&] { return _derive_master_key(PasswordInput::bytes(buffer), salt); });
  const std::string fingerprint = hw_fingerprint();
  SecureBytes dek = guarded("Key derivation failed: ", [&] {
    SecureBytes kek = _derive_kek(master->view(), ByteView(fingerprint));
    return pq ? _pq_unwrap_dek(kek, wrapped_dek, *pq) : _unwrap_dek(kek, wrapped_dek);
  });
  _activate_dek(dek, master->view());
  std::unique_lock lock(_mutex);
  _envelope_version = std::string(pq ? STORAGE_ENCRYPTION_VERSION_V3 : STORAGE_ENCRYPTION_VERSION_V2);
}

void StorageEncryptionManager::unlock_from_recovery(std::string_view recovery_key_display,
                                                    ByteView wrapped_dek_recovery) {
  if (!_check_crypto()) unavailable();
  SecureBytes recovery_key = decode_recovery_key(recovery_key_display);
  SecureBytes dek;
  try {
    dek = _unwrap_dek(recovery_key, wrapped_dek_recovery);
  } catch (const StorageEncryptionError& error) {
    // The password door's advice ("set VORNA_RECOVERY_KEY") does not fit a
    // recovery key that was given and does not open this door.
    if (std::string_view(error.what()) != kUnwrapFailed) throw;
    throw StorageEncryptionError(std::string(kRecoveryUnwrapFailed));
  }
  _activate_dek(dek);
}

FirstBootResult StorageEncryptionManager::first_boot_setup(const PasswordInput& password, ByteView salt,
                                                           ByteView hw_fingerprint, std::string_view pq_mode) {
  check_pq_mode(pq_mode);
  check_password_length(password);
  if (password.is_text()) _check_password_shell_artifacts(password.view().str());
  if (!_check_crypto()) unavailable();
  SecureBytes buffer = crypto::password_to_bytearray(password);
  SecureBytes dek;
  Wrapped w = guarded("First boot setup failed: ", [&] {
    std::unique_ptr<ProtectedKeyMaterial> master = _derive_master_key(PasswordInput::bytes(buffer), salt);
    SecureBytes kek = _derive_kek(master->view(), hw_fingerprint);
    master->wipe();
    dek = SecureBytes::random(DEK_SIZE);
    bool use_pq = choose_pq(pq_mode, true);
    return wrap_all(kek, dek, use_pq);
  });
  _activate_dek(dek);
  std::string version(w.pq ? STORAGE_ENCRYPTION_VERSION_V3 : STORAGE_ENCRYPTION_VERSION_V2);
  {
    std::unique_lock lock(_mutex);
    _envelope_version = version;
  }
  return FirstBootResult{base64_encode(w.wrapped_dek), base64_encode(w.wrapped_recovery), std::move(w.recovery_display),
                         hex_encode(hw_fingerprint.str()), version, std::move(w.pq)};
}

FirstBootResult StorageEncryptionManager::rebind_after_recovery(const PasswordInput& password, ByteView salt,
                                                                ByteView new_hw_fingerprint,
                                                                std::string_view pq_mode) {
  check_pq_mode(pq_mode);
  SecureBytes dek;
  {
    std::shared_lock lock(_mutex);
    if (_state != StorageEncryptionState::UNLOCKED || !_dek) {
      throw StorageEncryptionError("Not unlocked -- call unlock_from_recovery first", Kind::NOT_UNLOCKED);
    }
    dek = _dek->as_bytes();
  }
  // The one minimum of every door that sets a passphrase: a shorter one
  // would be taken here and refused at the next unlock.
  check_password_length(password);
  SecureBytes buffer = crypto::password_to_bytearray(password);
  Wrapped w = guarded("Rebind failed: ", [&] {
    std::unique_ptr<ProtectedKeyMaterial> master = _derive_master_key(PasswordInput::bytes(buffer), salt);
    SecureBytes kek = _derive_kek(master->view(), new_hw_fingerprint);
    master->wipe();
    bool use_pq = choose_pq(pq_mode, false);
    return wrap_all(kek, dek, use_pq);
  });
  std::string version(w.pq ? STORAGE_ENCRYPTION_VERSION_V3 : STORAGE_ENCRYPTION_VERSION_V2);
  {
    std::unique_lock lock(_mutex);
    _envelope_version = version;
  }
  return FirstBootResult{base64_encode(w.wrapped_dek), base64_encode(w.wrapped_recovery), std::move(w.recovery_display),
                         hex_encode(new_hw_fingerprint.str()), version, std::move(w.pq)};
}

PQUpgradeResult StorageEncryptionManager::upgrade_wrap_to_pq(const PasswordInput& password, ByteView salt,
                                                             ByteView hw_fingerprint) {
  SecureBytes dek;
  {
    std::shared_lock lock(_mutex);
    if (_state != StorageEncryptionState::UNLOCKED || !_dek) {
      throw StorageEncryptionError("Not unlocked -- cannot upgrade the envelope", Kind::NOT_UNLOCKED);
    }
  }
  if (!_check_crypto()) unavailable();
  {
    std::shared_lock lock(_mutex);
    if (!_dek) throw StorageEncryptionError("Not unlocked -- cannot upgrade the envelope", Kind::NOT_UNLOCKED);
    dek = _dek->as_bytes();
  }
  SecureBytes buffer = crypto::password_to_bytearray(password);
  auto [wrapped, envelope] = guarded("PQ envelope upgrade failed: ", [&] {
    std::unique_ptr<ProtectedKeyMaterial> master = _derive_master_key(PasswordInput::bytes(buffer), salt);
    SecureBytes kek = _derive_kek(master->view(), hw_fingerprint);
    return _pq_wrap_dek(kek, dek);
  });
  {
    std::unique_lock lock(_mutex);
    _envelope_version = std::string(STORAGE_ENCRYPTION_VERSION_V3);
  }
  return PQUpgradeResult{base64_encode(wrapped), std::move(envelope)};
}

// ---- Rotations ----------------------------------------------------------------

std::pair<DEKRotationResult, SecureBytes> StorageEncryptionManager::prepare_dek_rotation(const PasswordInput& password,
                                                                                        ByteView salt,
                                                                                        ByteView hw_fingerprint) {
  std::optional<std::string> version;
  {
    std::shared_lock lock(_mutex);
    if (_state != StorageEncryptionState::UNLOCKED || !_dek) {
      throw StorageEncryptionError("Not unlocked -- cannot prepare DEK rotation", Kind::NOT_UNLOCKED);
    }
    version = _envelope_version;
  }
  check_password_length(password);
  if (!_check_crypto()) unavailable();
  SecureBytes buffer = crypto::password_to_bytearray(password);
  SecureBytes new_dek;
  bool use_pq = version == STORAGE_ENCRYPTION_VERSION_V3;
  Wrapped w = guarded("DEK rotation preparation failed: ", [&] {
    std::unique_ptr<ProtectedKeyMaterial> master = _derive_master_key(PasswordInput::bytes(buffer), salt);
    SecureBytes kek = _derive_kek(master->view(), hw_fingerprint);
    master->wipe();
    new_dek = SecureBytes::random(DEK_SIZE);
    return wrap_all(kek, new_dek, use_pq);
  });
  std::string v(w.pq ? STORAGE_ENCRYPTION_VERSION_V3 : STORAGE_ENCRYPTION_VERSION_V2);
  DEKRotationResult result{base64_encode(w.wrapped_dek), base64_encode(w.wrapped_recovery), std::move(w.recovery_display),
                           format_iso(_clock->now()), v, std::move(w.pq)};
  return {std::move(result), std::move(new_dek)};
}

KEKRotationResult StorageEncryptionManager::rotate_kek(const PasswordInput& password, ByteView hw_fingerprint) {
  SecureBytes dek;
  std::optional<std::string> version;
  {
    std::shared_lock lock(_mutex);
    if (_state != StorageEncryptionState::UNLOCKED || !_dek) {
      throw StorageEncryptionError("Not unlocked -- cannot rotate KEK", Kind::NOT_UNLOCKED);
    }
    version = _envelope_version;
  }
  check_password_length(password);
  if (!_check_crypto()) unavailable();
  {
    std::shared_lock lock(_mutex);
    if (!_dek) throw StorageEncryptionError("Not unlocked -- cannot rotate KEK", Kind::NOT_UNLOCKED);
    dek = _dek->as_bytes();
  }
  std::string new_salt = generate_salt();
  SecureBytes buffer = crypto::password_to_bytearray(password);
  bool use_pq = version == STORAGE_ENCRYPTION_VERSION_V3;
  Wrapped w = guarded("KEK rotation failed: ", [&] {
    std::unique_ptr<ProtectedKeyMaterial> master = _derive_master_key(PasswordInput::bytes(buffer), new_salt);
    SecureBytes kek = _derive_kek(master->view(), hw_fingerprint);
    master->wipe();
    return wrap_all(kek, dek, use_pq);
  });
  std::string v(w.pq ? STORAGE_ENCRYPTION_VERSION_V3 : STORAGE_ENCRYPTION_VERSION_V2);
  return KEKRotationResult{base64_encode(w.wrapped_dek),  base64_encode(w.wrapped_recovery), std::move(w.recovery_display),
                           hex_encode(new_salt),       hex_encode(hw_fingerprint.str()), format_iso(_clock->now()),
                           v,                          std::move(w.pq)};
}

// ---- Sealing ------------------------------------------------------------------

std::string StorageEncryptionManager::_build_aad(std::string_view record_type, std::string_view record_id) {
  std::string aad;
  _build_aad_into(aad, record_type, record_id);
  return aad;
}

void StorageEncryptionManager::_build_aad_into(std::string& aad, std::string_view record_type,
                                               std::string_view record_id) {
  aad.clear();
  aad.reserve(STORAGE_AAD_PREFIX.size() + record_type.size() + record_id.size() + 2);
  aad.append(STORAGE_AAD_PREFIX).append(":").append(record_type).append(":").append(record_id);
}

std::string StorageEncryptionManager::content_tag(std::string_view text) const {
  std::shared_lock lock(_mutex);
  if (_state != StorageEncryptionState::UNLOCKED || !_tag_mac) {
    throw StorageEncryptionError("Not unlocked -- cannot make a content tag", Kind::NOT_UNLOCKED);
  }
  static_assert(CONTENT_TAG_SIZE <= crypto::PreparedHmacSha256::DIGEST_SIZE);
  const std::optional<crypto::PreparedHmacSha256::Digest> mac = _tag_mac->digest(text);
  if (!mac) unavailable();
  return std::string(reinterpret_cast<const char*>(mac->data()), CONTENT_TAG_SIZE);
}

std::string StorageEncryptionManager::content_tag_check() const {
  return hex_encode(content_tag(STORAGE_CONTENT_TAG_CHECK_LABEL));
}

void StorageEncryptionManager::check_sealing_ready() const {
  if (_state != StorageEncryptionState::UNLOCKED || !_dek) {
    throw StorageEncryptionError("Storage encryption not unlocked -- call unlock first", Kind::NOT_UNLOCKED);
  }
  if (!_check_crypto()) unavailable();
}

std::string StorageEncryptionManager::encrypt_record(std::string_view plaintext_json, std::string_view record_type,
                                                     std::string_view record_id) const {
  std::shared_lock lock(_mutex);
  check_sealing_ready();
  std::string aad = _build_aad(record_type, record_id);
  try {
    return base64_encode(crypto::encrypt_aes_gcm(plaintext_json, _dek->view(), ByteView(aad)));
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(std::string("Encryption failed: ") + e.what()));
  }
}

core::SecureContent StorageEncryptionManager::decrypt_record(std::string_view encrypted_b64,
                                                             std::string_view record_type,
                                                             std::string_view record_id) const {
  std::shared_lock lock(_mutex);
  check_sealing_ready();
  std::string aad = _build_aad(record_type, record_id);
  std::string sealed;
  try {
    sealed = base64_decode_lenient(encrypted_b64);
    return core::SecureContent(crypto::decrypt_aes_gcm(sealed, _dek->view(), ByteView(aad)));
  } catch (const std::exception& v2_error) {
    std::string v2_text = v2_error.what();
    if (_master_key && !_master_key->wiped() && lower_ascii(v2_text).find("authentication") != std::string::npos) {
      encryption_logger()->debug("[S618] V2 decryption failed for {} -- attempting V1 fallback", record_id);
      try {
        SecureBytes v1_key = crypto::derive_key_hkdf(_master_key->view(), STORAGE_HKDF_CONTEXT_V1);
        core::SecureContent plain(crypto::decrypt_aes_gcm(sealed, v1_key, ByteView(aad)));
        encryption_logger()->info(
            "[S618] V1 fallback succeeded for {} -- database contains mixed V1/V2 encryption. Run full "
            "re-encryption pass to consolidate.",
            record_id);
        return plain;
      } catch (const std::exception& v1_error) {
        encryption_logger()->debug("[S618] V1 fallback failed for {}: {}", record_id, v1_error.what());
      }
    }
    if (dynamic_cast<const StorageEncryptionError*>(&v2_error)) throw;
    std::throw_with_nested(StorageEncryptionError("Decryption failed (wrong key or corrupted data): " + v2_text,
                                                  Kind::RECORD_FAILURE));
  }
}

std::unique_ptr<crypto::GcmOpener> StorageEncryptionManager::_keyed_opener(std::uint64_t& epoch,
                                                                          std::string_view what) const {
  std::shared_lock lock(_mutex);
  if (_state != StorageEncryptionState::UNLOCKED || !_dek || !_check_crypto()) return nullptr;
  epoch = _key_epoch.load(std::memory_order_acquire);
  try {
    return std::make_unique<crypto::GcmOpener>(_dek->view());
  } catch (const std::exception& error) {
    encryption_logger()->debug("{} opener not keyed: {}", what, error.what());
    return nullptr;
  }
}

// Without a keyed opener every record goes through decrypt_record, which
// reports what is wrong.
RecordOpener::RecordOpener(const StorageEncryptionManager& manager)
    : _manager(&manager), _opener(manager._keyed_opener(_epoch, "record")) {}

RecordOpener::~RecordOpener() = default;
RecordOpener::RecordOpener(RecordOpener&&) noexcept = default;

core::SecureContent RecordOpener::open(std::string_view encrypted_b64, std::string_view record_type,
                                       std::string_view record_id) {
  if (_opener && _manager->_key_epoch.load(std::memory_order_acquire) == _epoch) {
    try {
      base64_decode_lenient_into(encrypted_b64, _sealed);
      StorageEncryptionManager::_build_aad_into(_aad, record_type, record_id);
      return core::SecureContent(_opener->open(_sealed, ByteView(_aad)));
    } catch (const std::exception&) {
      // decrypt_record below gives this record's answer or error.
    }
  }
  return _manager->decrypt_record(encrypted_b64, record_type, record_id);
}

std::string StorageEncryptionManager::encrypt_blob(std::string_view plaintext, std::string_view record_type,
                                                   std::string_view record_id) const {
  std::shared_lock lock(_mutex);
  check_sealing_ready();
  std::string aad = _build_aad(record_type, record_id);
  try {
    return crypto::encrypt_aes_gcm(plaintext, _dek->view(), ByteView(aad));
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(std::string("Blob encryption failed: ") + e.what()));
  }
}

std::string StorageEncryptionManager::decrypt_blob(std::string_view ciphertext, std::string_view record_type,
                                                   std::string_view record_id) const {
  std::shared_lock lock(_mutex);
  check_sealing_ready();
  std::string aad = _build_aad(record_type, record_id);
  try {
    return crypto::decrypt_aes_gcm(ciphertext, _dek->view(), ByteView(aad)).copy_to_string();
  } catch (const std::exception& e) {
    std::throw_with_nested(StorageEncryptionError(
        std::string("Blob decryption failed (wrong key or corrupted data): ") + e.what(), Kind::RECORD_FAILURE));
  }
}

// A blob opener keyed as a RecordOpener is.
class KeyedBlobOpener final : public BlobOpener {
 public:
  // Without a keyed opener every blob goes through decrypt_blob.
  explicit KeyedBlobOpener(const StorageEncryptionManager& manager)
      : _manager(manager), _opener(manager._keyed_opener(_epoch, "blob")) {}

  std::string open(std::string_view ciphertext, std::string_view record_type, std::string_view record_id) override {
    if (_opener && _manager._key_epoch.load(std::memory_order_acquire) == _epoch) {
      try {
        StorageEncryptionManager::_build_aad_into(_aad, record_type, record_id);
        return _opener->open(ByteView(ciphertext), ByteView(_aad)).copy_to_string();
      } catch (const std::exception&) {
        // decrypt_blob below gives this blob's answer or error.
      }
    }
    return _manager.decrypt_blob(ciphertext, record_type, record_id);
  }

 private:
  const StorageEncryptionManager& _manager;
  std::uint64_t _epoch = 0;
  std::unique_ptr<crypto::GcmOpener> _opener;  // none when the manager held no key
  std::string _aad;
};

std::unique_ptr<BlobOpener> StorageEncryptionManager::blob_opener() const {
  return std::make_unique<KeyedBlobOpener>(*this);
}

// ---- Internals ----------------------------------------------------------------

SecureBytes EncryptionManagerInternals::dek_bytes(const StorageEncryptionManager& m) {
  std::shared_lock lock(m._mutex);
  if (!m._dek) throw StorageEncryptionError("Not unlocked -- cannot get DEK", Kind::NOT_UNLOCKED);
  return m._dek->as_bytes();
}

void EncryptionManagerInternals::install_v1_record_key(StorageEncryptionManager& m, ByteView v1_key) {
  auto holder = std::make_unique<ProtectedKeyMaterial>(v1_key);
  auto tag_mac = content_tag_mac_of(v1_key);
  std::unique_lock lock(m._mutex);
  if (m._dek) m._dek->wipe();
  m._dek = std::move(holder);
  m._tag_mac = std::move(tag_mac);
  m._state = StorageEncryptionState::UNLOCKED;
  m._key_epoch.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace vorna::storage
