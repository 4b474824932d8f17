#pragma once

#include <array>
#include <optional>
#include <string_view>

// The cryptographic package's entry. Whichever component of the package a
// process uses first, crypto_package() runs before it, once per process: it
// puts a floor of WARNING on the post-quantum library's loggers ("oqs.oqs",
// "oqs"), runs the availability probes (the first search for liboqs happens
// here), copies the components' flags and fixes the export list.
//
// Every component is linked into this library, so none can fail to load:
// the fall-backs for a missing symmetric or key-management component
// (flags false, stand-in error types) cannot occur and do not exist here. A
// missing library (liboqs, an OpenSSL primitive, page locking) is no
// failure: it shows in the flags, and the entries that depend on it are
// empty.
namespace vorna::crypto {

// The rotation-policy key-type enumeration, published under this name only
// (the package has no entry named "KeyType").
enum class KeyType;
using PolicyKeyType = KeyType;

// One name of the package: bound to the component's entry, or empty (an
// entry whose library is missing).
struct PackageEntry {
  std::string_view name;
  bool present = true;
};

inline constexpr std::size_t PACKAGE_EXPORT_COUNT = 82;

// The package as its load left it; never changed afterwards.
// Thread-safety: read-only after the load, so any thread may read it.
struct CryptoPackage {
  bool CRYPTOGRAPHY_AVAILABLE = false;
  bool ARGON2_AVAILABLE = false;
  bool KYBER_AVAILABLE = false;
  bool DILITHIUM_AVAILABLE = false;
  bool HYBRID_KEM_AVAILABLE = false;
  bool HYBRID_KEM_DEFAULT = false;
  bool MEMORY_LOCK_AVAILABLE = false;

  // The export list, in its published order.
  std::array<PackageEntry, PACKAGE_EXPORT_COUNT> exports{};

  // The package's entry of that name: one of the exports, or one of the two
  // probes reachable through the package but not exported
  // ("is_kyber_available", "is_dilithium_available"). Nothing for any other
  // name ("KeyType" among them).
  std::optional<PackageEntry> find(std::string_view name) const;
};

// The package, loaded on the first call (a concurrent first call waits for
// it). A call made by the load itself, on its own thread, returns the
// package being built. Errors of the load (an unguarded probe or floor
// step) pass through, and the next call loads again.
const CryptoPackage& crypto_package();

namespace testing_hooks {
// Tests only: the next crypto_package() loads again (the old package stays
// valid for references already handed out).
void reset_crypto_package();
}  // namespace testing_hooks

}  // namespace vorna::crypto
