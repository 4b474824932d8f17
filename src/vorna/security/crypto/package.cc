/*
 * Builds, once, a table of the crypto package's names and marks which are usable with the
 * algorithms found on this machine. The first call to crypto_package sets log floors, runs the
 * availability probes and fills the table under a mutex; later calls read a published pointer
 * without locking. A call made by the loading thread itself receives the unfinished package. A
 * reset withdraws the pointer, so the next call loads again.
 */
#include "vorna/security/crypto/package.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/security/crypto/signatures.h"
#include "vorna/security/crypto/symmetric.h"

namespace vorna::crypto {

namespace {

// The post-quantum library's loggers, in the order their floors are set.
constexpr std::pair<const char*, spdlog::level::level_enum> QUIET_LOGGERS[] = {
    {"oqs.oqs", spdlog::level::warn},
    {"oqs", spdlog::level::warn},
};

// Which availability flag decides whether a name is present; ALWAYS depends on none.
enum class Governed { ALWAYS, KYBER, HYBRID_KEM, DILITHIUM };

struct ExportName {
  std::string_view name;
  Governed governed = Governed::ALWAYS;
};

// The array has a fixed size: one entry too many fails to compile, but one too few leaves an entry
// with an empty name at the end. Adding a name therefore means changing the count as well.
constexpr ExportName kExports[PACKAGE_EXPORT_COUNT] = {
    // the facade's flags
    {"CRYPTOGRAPHY_AVAILABLE"}, {"ARGON2_AVAILABLE"}, {"KYBER_AVAILABLE"}, {"DILITHIUM_AVAILABLE"},
    {"HYBRID_KEM_AVAILABLE"}, {"HYBRID_KEM_DEFAULT"},
    // symmetric
    {"AESCipher"}, {"encrypt_aes_gcm"}, {"decrypt_aes_gcm"}, {"generate_symmetric_key"}, {"SymmetricCipherError"},
    // key management
    {"KeyManager"}, {"KeyDerivationError"}, {"derive_key_argon2"}, {"derive_key_hkdf"},
    // key encapsulation
    {"KEMError"}, {"KyberKEM", Governed::KYBER}, {"encapsulate_key", Governed::KYBER},
    {"decapsulate_key", Governed::KYBER}, {"generate_kyber_keypair", Governed::KYBER}, {"FallbackKEM"},
    {"get_best_kem"}, {"is_hybrid_kem_available"}, {"is_hybrid_kem_default"}, {"get_best_hybrid_kem"},
    {"HybridKEM", Governed::HYBRID_KEM}, {"HybridKEMResult"}, {"HybridKEMError"},
    {"hybrid_encapsulate", Governed::HYBRID_KEM}, {"hybrid_decapsulate", Governed::HYBRID_KEM},
    // signatures
    {"SignatureError"}, {"DilithiumSigner", Governed::DILITHIUM}, {"sign_dilithium", Governed::DILITHIUM},
    {"verify_dilithium", Governed::DILITHIUM}, {"generate_dilithium_keypair", Governed::DILITHIUM},
    {"FallbackSigner"}, {"get_best_signer"}, {"sign_package_content"}, {"verify_package_signature"},
    {"sign_package_content_hybrid"}, {"verify_package_signature_hybrid"},
    // hybrid encryption
    {"HybridCrypto"}, {"HybridMode"}, {"HybridCryptoError"},
    // sensitivity profiles
    {"SecurityProfile"}, {"SensitivityLevel"}, {"get_profile_for_sensitivity"}, {"decide_encryption"},
    {"classify_content"}, {"SECURITY_PROFILES"},
    // rotation policy
    {"PolicyEnforcer"}, {"RotationPolicy"}, {"PolicyAction"}, {"PolicyViolation"}, {"ComplianceReport"},
    {"ComplianceStatus"}, {"PolicyKeyType"}, {"ViolationType"}, {"PolicyBlockedError"},
    {"create_default_signing_policy"}, {"create_default_kem_policy"}, {"create_default_bios_policy"},
    {"create_strict_policy"}, {"check_signing_key_before_package"},
    // in-memory content encryption
    {"InMemoryEncryptionManager"}, {"InMemoryEncryptionConfig"}, {"InMemoryEncryptionError"}, {"NoKeyError"},
    {"EntryNotFoundError"}, {"EncryptedNodeState"}, {"EncryptedContentEntry"}, {"DecryptionRecord"},
    {"InMemoryEncryptionStats"}, {"SecureContent"}, {"make_sentinel"}, {"is_sentinel"},
    {"extract_node_id_from_sentinel"},
    // key-material protection
    {"ProtectedKeyMaterial"}, {"lock_memory"}, {"unlock_memory"}, {"derive_f18_session_key"},
    {"MEMORY_LOCK_AVAILABLE"},
};

// Reachable through the package, not exported.
constexpr std::string_view kProbes[] = {"is_kyber_available", "is_dilithium_available"};

// Fills the package in a fixed order: floors, then flags, then names, since the names are judged
// by the flags. The flags are copies taken now; a later change of availability shows only after a
// reset and a new load.
void load(CryptoPackage& p) {
  for (const auto& [name, floor] : QUIET_LOGGERS) set_log_floor(name, floor);
  p.CRYPTOGRAPHY_AVAILABLE = static_cast<bool>(symmetric::CRYPTOGRAPHY_AVAILABLE);
  p.ARGON2_AVAILABLE = static_cast<bool>(key_management::ARGON2_AVAILABLE);
  // The first of these probes is where liboqs is first searched for, with
  // the floor already in place.
  p.KYBER_AVAILABLE = is_kyber_available();
  p.HYBRID_KEM_AVAILABLE = is_hybrid_kem_available();
  p.HYBRID_KEM_DEFAULT = is_hybrid_kem_default();
  p.DILITHIUM_AVAILABLE = is_dilithium_available();
  p.MEMORY_LOCK_AVAILABLE = static_cast<bool>(MEMORY_LOCK_AVAILABLE);
  for (std::size_t i = 0; i < PACKAGE_EXPORT_COUNT; ++i) {
    bool present = true;
    // A new Governed value needs a case here, otherwise its names would keep the initial value and
    // count as present.
    switch (kExports[i].governed) {
      case Governed::ALWAYS: break;
      case Governed::KYBER: present = p.KYBER_AVAILABLE; break;
      case Governed::HYBRID_KEM: present = p.HYBRID_KEM_AVAILABLE; break;
      case Governed::DILITHIUM: present = p.DILITHIUM_AVAILABLE; break;
    }
    // A name whose algorithm is missing stays in the table with a false mark, so a lookup can tell
    // it from an unknown name.
    p.exports[i] = PackageEntry{kExports[i].name, present};
  }
}

// The mutex guards loading and resetting. Readers go through `ready`, which is set only to a
// finished package, while `building` is for the thread doing the load.
struct PackageState {
  std::mutex mutex;
  std::atomic<const CryptoPackage*> ready{nullptr};
  std::unique_ptr<CryptoPackage> building;
  // Every package ever loaded: a reset keeps the old ones alive, since
  // references to them may still be held.
  std::vector<std::unique_ptr<CryptoPackage>> loaded;
};

PackageState& state() {
  static PackageState s;
  return s;
}

// The thread running the load: its own calls (a probe reaching an entry
// point) get the package being built instead of waiting for themselves.
thread_local bool t_loading = false;

}  // namespace

// Three answers are possible: an entry that is present, a listed entry that is not, and nothing
// for an unknown name. The probes are found only here and always count as present, since they can
// be called whatever they report.
std::optional<PackageEntry> CryptoPackage::find(std::string_view name) const {
  for (const PackageEntry& e : exports) {
    if (e.name == name) return e;
  }
  for (std::string_view probe : kProbes) {
    if (probe == name) return PackageEntry{probe, true};
  }
  return std::nullopt;
}

const CryptoPackage& crypto_package() {
  PackageState& s = state();
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the filled package.
  if (const CryptoPackage* p = s.ready.load(std::memory_order_acquire)) return *p;
  // Must come before the lock: the mutex is not recursive, and this thread already holds it. The
  // caller may see flags that are not set yet.
  if (t_loading) return *s.building;
  std::lock_guard lock(s.mutex);
  // Another thread may have finished the load while this one waited. The mutex already orders the
  // memory, so a relaxed read is enough.
  if (const CryptoPackage* p = s.ready.load(std::memory_order_relaxed)) return *p;
  s.building = std::make_unique<CryptoPackage>();
  // Clears the flag even when the load throws. `ready` is then still null, so the next call starts
  // over with a new package.
  struct Loading {
    Loading() noexcept { t_loading = true; }
    ~Loading() { t_loading = false; }
  } loading;
  load(*s.building);
  // Moving the owner does not move the package, so references taken during the load stay valid,
  // also when the vector grows.
  s.loaded.push_back(std::move(s.building));
  s.ready.store(s.loaded.back().get(), std::memory_order_release);
  return *s.loaded.back();
}

namespace testing_hooks {

// Waits for a running load to finish, then makes the next crypto_package call run the probes
// again.
void reset_crypto_package() {
  PackageState& s = state();
  std::lock_guard lock(s.mutex);
  s.ready.store(nullptr, std::memory_order_release);
}

}  // namespace testing_hooks

}  // namespace vorna::crypto
