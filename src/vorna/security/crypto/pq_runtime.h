#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"

// The post-quantum runtime: liboqs is not linked; when its shared library is
// found on this machine it is loaded once per process with dlopen and
// reached through OqsApi, our own adapter over the library's exported C
// functions. When it is absent every user falls back to classical
// algorithms or reports the mechanism as unavailable. Logs through
// "vorna.security.crypto.pq_runtime"; the adapter's own lines go to "oqs.oqs",
// which is held at WARNING.
namespace vorna::crypto {

// A failure inside the post-quantum library or a refusal of the adapter
// (an input of the wrong length, a mechanism that is not enabled).
class OqsError : public Error {
 public:
  using Error::Error;
};

struct OqsKemSizes {
  std::size_t public_key = 0, secret_key = 0, ciphertext = 0, shared_secret = 0;
};
struct OqsSigSizes {
  std::size_t public_key = 0, secret_key = 0, signature = 0;
};

// The facilities of a loaded liboqs. Every operation creates its own
// library object for the mechanism and frees it before returning, checks
// the lengths of its inputs against the mechanism's before the call, and
// throws OqsError on any failure. Thread-safe (no shared mutable state).
class OqsApi {
 public:
  virtual ~OqsApi() = default;

  // The enabled mechanism names, in the library's order. Throws OqsError
  // when the list cannot be read.
  virtual std::vector<std::string> enabled_kem_mechanisms() const = 0;
  virtual std::vector<std::string> enabled_sig_mechanisms() const = 0;

  virtual OqsKemSizes kem_sizes(std::string_view mechanism) const = 0;
  // (public key, secret key).
  virtual std::pair<std::string, SecretBytes> kem_keypair(std::string_view mechanism) const = 0;
  // (ciphertext, shared secret).
  virtual std::pair<std::string, SecretBytes> kem_encaps(std::string_view mechanism, ByteView public_key) const = 0;
  virtual SecretBytes kem_decaps(std::string_view mechanism, ByteView ciphertext, ByteView secret_key) const = 0;

  virtual OqsSigSizes sig_sizes(std::string_view mechanism) const = 0;
  virtual std::pair<std::string, SecretBytes> sig_keypair(std::string_view mechanism) const = 0;
  virtual std::string sig_sign(std::string_view mechanism, ByteView message, ByteView secret_key) const = 0;
  virtual bool sig_verify(std::string_view mechanism, ByteView message, ByteView signature,
                          ByteView public_key) const = 0;
};

// The process's liboqs adapter, or null. The first call searches (in
// order: OQS_INSTALL_PATH, the program's own library directories, ~/_oqs,
// LD_LIBRARY_PATH and the system's library cache) and loads the file it
// found; every later call returns the first outcome without searching. It
// loads the cryptographic package first (crypto_package()), so the first
// search of a process happens inside that load. An
// absent library logs at DEBUG, a library that fails to load at WARNING;
// neither throws. A concurrent first call waits for the one in progress.
std::shared_ptr<const OqsApi> get_oqs();

// get_oqs without loading the cryptographic package first: for the liboqs
// availability flag, whose probe runs under the flag's own lock (the
// package's load reads that flag, so waiting for the load there could
// deadlock). Everything else calls get_oqs.
std::shared_ptr<const OqsApi> load_oqs_once();

// Whether liboqs is loaded and enables the key-encapsulation mechanism
// `algorithm` (exact text). Never throws.
bool is_pq_available(std::string_view algorithm = "ML-KEM-1024");

// Loads the liboqs at `path` into a new adapter (no search, no caching).
// Throws OqsError when the file cannot be loaded, lacks a function the
// adapter needs, or reports sizes that differ from ML-KEM-1024, Kyber1024
// or ML-DSA-65's.
std::shared_ptr<const OqsApi> load_oqs_library(const std::filesystem::path& path);

namespace testing_hooks {
// Tests only: forgets the loader's outcome so the next get_oqs() searches
// again, and removes what it wrote to OQS_INSTALL_PATH.
void reset_oqs_loader();
// Tests only: the program's own library directories are taken under this
// prefix instead of the one /proc/self/exe lies in (nothing: the real one).
void set_program_prefix(std::optional<std::filesystem::path> prefix);
}  // namespace testing_hooks

}  // namespace vorna::crypto
