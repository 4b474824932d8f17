#include "vorna/security/crypto/key_management.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "vorna/base/interrupt.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/uuid.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/openssl_util.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

std::shared_ptr<spdlog::logger> key_management_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.crypto.key_management"));
  return log;
}

bool probe_hkdf() {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  bool ok = kdf != nullptr && md != nullptr;
  EVP_KDF_free(kdf);
  EVP_MD_free(md);
  return ok;
}

// libargon2 is linked into the program: its password hashing and its raw
// hash with the type selector are always there.
bool probe_argon2() { return true; }

// The key store talks to the credential store through libsecret; the probe
// asks whether the process's one load of it found every function it needs.
bool probe_keyring() { return secret_service_loadable(); }

// A failure reported by libargon2, with its own text.
class Argon2Failure : public Error {
 public:
  using Error::Error;
};

// Fixed labels mixed into the HKDF info of derived keys. They are part of
// every derived key: changing one changes every key derived with it.
constexpr std::string_view kPackageLabel = "vorna-package-key:";
constexpr std::string_view kSessionLabel = "vorna-session-key:";

constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
static_assert(kRecoveryAlphabet.size() == 31);

struct KdfFree {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

// OpenSSL's parameter API takes non-const pointers for octet strings it only
// reads; a zero-length value still needs a valid pointer.
void* param_ptr(ByteView bytes) {
  static unsigned char nothing = 0;
  return bytes.empty() ? static_cast<void*>(&nothing) : static_cast<void*>(const_cast<std::byte*>(bytes.data()));
}

SecureBytes hkdf_sha256(ByteView input_key, ByteView info, std::size_t key_size, std::optional<ByteView> salt) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) detail::throw_openssl_error("EVP_KDF_fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) detail::throw_openssl_error("EVP_KDF_CTX_new");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_ptr(input_key), input_key.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_ptr(info), info.size());
  if (salt) *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_ptr(*salt), salt->size());
  *p = OSSL_PARAM_construct_end();
  SecureBytes out(key_size);
  unsigned char placeholder = 0;
  if (EVP_KDF_derive(ctx.get(), key_size ? out.data() : &placeholder, key_size, params) != 1) {
    detail::throw_openssl_error("EVP_KDF_derive");
  }
  return out;
}

// One Argon2id run: its own copies of the password and salt, its own
// output, and the hand-over of the result. Shared by the caller and the
// thread that computes it, so that a caller who leaves (an interrupt) can
// go at once: the last owner wipes and frees it. Nothing in it reaches a
// logger, a static or OpenSSL's state, which exit may have torn down when
// a left run ends; the wipe is OPENSSL_cleanse, which keeps no state.
struct Argon2Run {
  std::unique_ptr<std::uint8_t[]> password;
  std::unique_ptr<std::uint8_t[]> salt;
  std::unique_ptr<std::uint8_t[]> out;
  std::size_t password_size = 0;
  std::size_t salt_size = 0;
  std::size_t out_size = 0;
  argon2_context ctx{};

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // under `mutex`
  int rc = ARGON2_OK;  // under `mutex`

  Argon2Run(ByteView password_in, ByteView salt_in, std::size_t key_size)
      : password(copy_of(password_in)),
        salt(copy_of(salt_in)),
        out(std::make_unique<std::uint8_t[]>(key_size ? key_size : 1)),
        password_size(password_in.size()),
        salt_size(salt_in.size()),
        out_size(key_size ? key_size : 1) {}
  ~Argon2Run() {
    secure_zero(password.get(), password_size);
    secure_zero(salt.get(), salt_size);
    secure_zero(out.get(), out_size);
  }
  Argon2Run(const Argon2Run&) = delete;
  Argon2Run& operator=(const Argon2Run&) = delete;

  static std::unique_ptr<std::uint8_t[]> copy_of(ByteView bytes) {
    if (bytes.empty()) return nullptr;
    auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
  }
};

// Runs whose thread has not ended yet (those a caller left included). A
// lock-free atomic: it has no destructor for exit to run under a left run.
std::atomic<int> g_argon2_threads{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Scopes of DerivationsFinishDespiteInterrupts the thread is in.
thread_local int t_finish_despite_interrupts = 0;

// The interrupt a derivation of this thread answers, or 0.
int derivation_interrupt() noexcept { return t_finish_despite_interrupts > 0 ? 0 : interrupt_requested(); }

// How often a caller waiting for its run looks at the interrupt flag.
constexpr auto kInterruptCheck = std::chrono::milliseconds(10);

// Starts `run` on a thread of its own with every signal blocked there (a
// ^C goes to a thread that answers it). False when no thread can be had.
bool start_argon2_thread(const std::shared_ptr<Argon2Run>& run) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return false;
  bool started = false;
  g_argon2_threads.fetch_add(1);
  try {
    std::thread([own = run]() mutable noexcept {
      (void)::pthread_setname_np(::pthread_self(), "vorna-argon2");
      const int rc = argon2_ctx(&own->ctx, Argon2_id);
      {
        std::lock_guard lock(own->mutex);
        own->rc = rc;
        own->done = true;
      }
      own->finished.notify_all();
      own.reset();  // the last owner wipes the run here
      g_argon2_threads.fetch_sub(1);
    }).detach();
    started = true;
  } catch (const std::system_error&) {
    g_argon2_threads.fetch_sub(1);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

// Argon2id of `password` and `salt`. libargon2 cannot stop a run part-way,
// so the run goes on a thread of its own and the caller waits for it in
// short slices: when an interrupt is requested (before the run or during
// it) the caller throws InterruptedError at once and leaves the run to end
// and wipe itself; its key is never handed out. Every derivation takes
// this road, whether or not the program answers interrupts: a thread costs
// microseconds beside a run of a few hundred milliseconds, and a program
// that never sets the flag (the daemon, a host) just waits for the run as
// before. Without a thread to be had the run is the caller's own.
SecureBytes argon2id_raw(ByteView password, ByteView salt, std::size_t key_size, std::uint32_t memory_cost,
                         std::uint32_t time_cost, std::uint32_t parallelism) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (key_size > kMax) throw Argon2Failure(argon2_error_message(ARGON2_OUTPUT_TOO_LONG));
  if (password.size() > kMax) throw Argon2Failure(argon2_error_message(ARGON2_PWD_TOO_LONG));
  if (salt.size() > kMax) throw Argon2Failure(argon2_error_message(ARGON2_SALT_TOO_LONG));
  if (const int signal_number = derivation_interrupt()) throw InterruptedError(signal_number);
  auto run = std::make_shared<Argon2Run>(password, salt, key_size);
  argon2_context& ctx = run->ctx;
  ctx.out = run->out.get();
  ctx.outlen = static_cast<std::uint32_t>(key_size);
  // With flags 0 libargon2 only reads the password and salt.
  ctx.pwd = run->password.get();
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = run->salt.get();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = time_cost;
  ctx.m_cost = memory_cost;
  ctx.lanes = parallelism;
  ctx.threads = parallelism;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.version = ARGON2_VERSION_13;
  int rc = ARGON2_OK;
  if (start_argon2_thread(run)) {
    std::unique_lock lock(run->mutex);
    while (!run->done) {
      if (const int signal_number = derivation_interrupt()) throw InterruptedError(signal_number);
      run->finished.wait_for(lock, kInterruptCheck);
    }
    rc = run->rc;
  } else {
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  if (rc != ARGON2_OK) throw Argon2Failure(argon2_error_message(rc));
  return SecureBytes(ByteView(reinterpret_cast<const std::byte*>(run->out.get()), key_size));
}

DerivedKey derive_labelled(ByteView master_key, std::string_view label, std::string_view id, std::size_t key_size,
                           KeyPurpose purpose) {
  std::string info;
  info.reserve(label.size() + id.size());
  info.append(label).append(id);
  SecureBytes key = derive_key_hkdf(master_key, info, key_size);
  return DerivedKey(key, purpose, std::string(id));
}

}  // namespace

namespace key_management {
constinit AvailabilityFlag CRYPTOGRAPHY_AVAILABLE{&probe_hkdf};
constinit AvailabilityFlag ARGON2_AVAILABLE{&probe_argon2};
constinit AvailabilityFlag KEYRING_AVAILABLE{&probe_keyring};
}  // namespace key_management

// ---- Derived keys -------------------------------------------------------------

DerivedKey::DerivedKey(ByteView key, KeyPurpose purpose_, std::string context_, std::optional<std::string> salt_)
    : _key_data(key), purpose(purpose_), context(std::move(context_)), salt(std::move(salt_)) {}

void DerivedKey::secure_wipe() noexcept {
  if (!_key_data.wipe()) {
    try {
      key_management_logger()->debug("DerivedKey secure wipe failed: {}", "the random source failed");
    } catch (...) {
      // Logging itself failed; a wipe never throws.
    }
  }
}

std::string DerivedKey::describe() const {
  std::string out = "DerivedKey(purpose=" + std::string(to_string(purpose)) +
                    ", context=" + python_repr(Json(context)) + ", salt=";
  out += salt ? "bytes.fromhex('" + hex_encode(*salt) + "')" : std::string("None");
  out += ")";
  return out;
}

// ---- Derivation primitives ----------------------------------------------------

std::string generate_salt(std::size_t size) {
  (void)crypto_package();
  return random_bytes(size);
}

SecureBytes derive_key_argon2(ByteView password, ByteView salt, std::size_t key_size, std::uint32_t memory_cost,
                              std::uint32_t time_cost, std::uint32_t parallelism) {
  (void)crypto_package();
  if (!key_management::ARGON2_AVAILABLE) {
    throw KeyDerivationError("Argon2 library not installed. Install libargon2 (Debian package libargon2-1).");
  }
  if (salt.size() < 8) throw KeyDerivationError("Salt must be at least 8 bytes");
  try {
    return argon2id_raw(password, salt, key_size, memory_cost, time_cost, parallelism);
  } catch (const InterruptedError&) {
    throw;  // the caller asked to stop: no failure of the derivation
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyDerivationError(std::string("Argon2 key derivation failed: ") + e.what()));
  }
}

DerivationsFinishDespiteInterrupts::DerivationsFinishDespiteInterrupts() noexcept { ++t_finish_despite_interrupts; }
DerivationsFinishDespiteInterrupts::~DerivationsFinishDespiteInterrupts() { --t_finish_despite_interrupts; }

namespace testing_hooks {
int argon2_threads_running() noexcept { return g_argon2_threads.load(); }
}  // namespace testing_hooks

SecureBytes derive_key_hkdf(ByteView input_key, ByteView context, std::size_t key_size,
                            std::optional<ByteView> salt) {
  (void)crypto_package();
  if (!key_management::CRYPTOGRAPHY_AVAILABLE) throw KeyDerivationError("cryptography library not installed.");
  try {
    return hkdf_sha256(input_key, context, key_size, salt);
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyDerivationError(std::string("HKDF key derivation failed: ") + e.what()));
  }
}

DerivedKey derive_package_key(ByteView master_key, std::string_view package_id, std::size_t key_size) {
  return derive_labelled(master_key, kPackageLabel, package_id, key_size, KeyPurpose::PACKAGE);
}

DerivedKey derive_session_key(ByteView master_key, std::string_view session_id, std::size_t key_size) {
  return derive_labelled(master_key, kSessionLabel, session_id, key_size, KeyPurpose::SESSION);
}

// ---- Recovery codes -----------------------------------------------------------

std::vector<std::string> generate_recovery_codes(int count, std::size_t length) {
  std::vector<std::string> codes;
  if (count <= 0) return codes;
  codes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    SecureBytes raw = SecureBytes::random(length);
    std::string chars;
    chars.reserve(length + 1);
    for (std::size_t k = 0; k < length; ++k) chars.push_back(kRecoveryAlphabet[raw.data()[k] % 31]);
    chars.insert(length / 2, 1, '-');
    codes.push_back(std::move(chars));
  }
  return codes;
}

std::string hash_recovery_code(std::string_view code) {
  std::string bare;
  bare.reserve(code.size());
  for (char c : code) {
    if (c != '-') bare.push_back(c);
  }
  return sha256_hex(unicode_upper(bare));
}

}  // namespace vorna::crypto
