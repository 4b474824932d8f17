// The adapter over a dlopen'ed liboqs. It calls only the library's exported
// functions and reads only the leading, stable part of its mechanism
// objects (names and lengths); the layout below is our own declaration of
// that part of the library's C interface.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "vorna/base/log.h"
#include "vorna/security/crypto/pq_runtime.h"

namespace vorna::crypto {

namespace {

// Kept for the life of the process. The package load puts a warning floor on this logger name.
std::shared_ptr<spdlog::logger> oqs_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("oqs.oqs"));
  return log;
}

// The first members of liboqs's OQS_KEM and OQS_SIG objects. Later members
// (function pointers, newer fields) are never touched.
struct KemPrefix {
  // Order and types must match the library's header, since the compiler computes the offsets from
  // this declaration. A member left out here would shift the lengths, and they would be read from
  // the wrong bytes.
  const char* method_name;
  const char* alg_version;
  std::uint8_t claimed_nist_level;
  bool ind_cca;
  std::size_t length_public_key;
  std::size_t length_secret_key;
  std::size_t length_ciphertext;
  std::size_t length_shared_secret;
};
// The same leading members as the KEM object, but with three lengths. Signature length is a
// maximum, because some schemes produce shorter signatures.
struct SigPrefix {
  const char* method_name;
  const char* alg_version;
  std::uint8_t claimed_nist_level;
  bool euf_cma;
  std::size_t length_public_key;
  std::size_t length_secret_key;
  std::size_t length_signature;
};

// The library's status type is an enum, received here as int; success is zero and other values are
// failures.
constexpr int kOqsSuccess = 0;

// The library's entry points as untyped-handle functions. A DlOqs is built only after all of these
// are bound, so its methods call them without null checks. Nothing verifies the parameter lists at
// run time, so they must agree with the library's header.
struct Symbols {
  int (*kem_alg_count)() = nullptr;
  const char* (*kem_alg_identifier)(std::size_t) = nullptr;
  int (*kem_alg_is_enabled)(const char*) = nullptr;
  void* (*kem_new)(const char*) = nullptr;
  void (*kem_free)(void*) = nullptr;
  int (*kem_keypair)(const void*, std::uint8_t*, std::uint8_t*) = nullptr;
  // Outputs come first: ciphertext, shared secret, then the public key as input. The pointers have
  // the same type, so swapped arguments would compile.
  int (*kem_encaps)(const void*, std::uint8_t*, std::uint8_t*, const std::uint8_t*) = nullptr;
  // Shared secret out, then ciphertext and secret key in.
  int (*kem_decaps)(const void*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*) = nullptr;
  int (*sig_alg_count)() = nullptr;
  const char* (*sig_alg_identifier)(std::size_t) = nullptr;
  int (*sig_alg_is_enabled)(const char*) = nullptr;
  void* (*sig_new)(const char*) = nullptr;
  void (*sig_free)(void*) = nullptr;
  int (*sig_keypair)(const void*, std::uint8_t*, std::uint8_t*) = nullptr;
  // Signature and its length out, then message, message length and secret key.
  int (*sig_sign)(const void*, std::uint8_t*, std::size_t*, const std::uint8_t*, std::size_t,
                  const std::uint8_t*) = nullptr;
  int (*sig_verify)(const void*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                    const std::uint8_t*) = nullptr;
};

// An empty view may carry a null pointer. The library gets a valid address instead, so an empty
// message can be signed or verified with length zero.
const std::uint8_t* u8(ByteView v) {
  static const std::uint8_t nothing = 0;
  return v.empty() ? &nothing : reinterpret_cast<const std::uint8_t*>(v.data());
}

// The library takes no length for keys and ciphertexts and reads as many bytes as the mechanism
// defines. Without this check a short input would be read past its end.
void check_length(std::string_view what, ByteView v, std::size_t expected) {
  if (v.size() != expected) {
    throw OqsError(std::string(what) + " must be " + std::to_string(expected) + " bytes, got " +
                   std::to_string(v.size()));
  }
}

// Implements the interface over bound function pointers. Each operation creates its own mechanism
// object, takes the buffer sizes from it and frees it on return or throw, so calls share no
// changing state within the adapter.
class DlOqs final : public OqsApi {
 public:
  DlOqs(void* handle, Symbols s) : _handle(handle), _s(s) {}
  ~DlOqs() override {
    // The library stays mapped for the life of the process: objects handed
    // out earlier may still be in use by other threads at exit.
    (void)_handle;
  }

  std::vector<std::string> enabled_kem_mechanisms() const override {
    return enabled(_s.kem_alg_count, _s.kem_alg_identifier, _s.kem_alg_is_enabled);
  }
  std::vector<std::string> enabled_sig_mechanisms() const override {
    return enabled(_s.sig_alg_count, _s.sig_alg_identifier, _s.sig_alg_is_enabled);
  }

  // The lengths live in the mechanism object, so even a size query has to create one, and it
  // throws for an unknown or disabled name.
  OqsKemSizes kem_sizes(std::string_view mechanism) const override {
    Kem kem(*this, mechanism);
    return kem.sizes();
  }

  std::pair<std::string, SecretBytes> kem_keypair(std::string_view mechanism) const override {
    Kem kem(*this, mechanism);
    OqsKemSizes z = kem.sizes();
    // The library writes straight into both buffers and is not told their sizes, so they must have
    // the full lengths it reports before the call.
    std::string pk(z.public_key, '\0');
    SecretBytes sk(z.secret_key);
    if (_s.kem_keypair(kem.get(), reinterpret_cast<std::uint8_t*>(pk.data()), sk.data()) != kOqsSuccess) {
      throw OqsError("OQS_KEM_keypair failed for " + std::string(mechanism));
    }
    return {std::move(pk), std::move(sk)};
  }

  std::pair<std::string, SecretBytes> kem_encaps(std::string_view mechanism, ByteView public_key) const override {
    Kem kem(*this, mechanism);
    OqsKemSizes z = kem.sizes();
    // Checked before the output buffers are allocated. For ML-KEM-1024 a public key of 1568 bytes
    // is required, and the call yields a ciphertext of 1568 bytes and a secret of 32.
    check_length("public key", public_key, z.public_key);
    std::string ct(z.ciphertext, '\0');
    SecretBytes ss(z.shared_secret);
    if (_s.kem_encaps(kem.get(), reinterpret_cast<std::uint8_t*>(ct.data()), ss.data(), u8(public_key)) !=
        kOqsSuccess) {
      throw OqsError("OQS_KEM_encaps failed for " + std::string(mechanism));
    }
    return {std::move(ct), std::move(ss)};
  }

  // Success does not prove that the ciphertext matches the key: ML-KEM answers a wrong ciphertext
  // of the right length with a different secret, not an error. Callers notice the mismatch when
  // they use the secret.
  SecretBytes kem_decaps(std::string_view mechanism, ByteView ciphertext, ByteView secret_key) const override {
    Kem kem(*this, mechanism);
    OqsKemSizes z = kem.sizes();
    check_length("ciphertext", ciphertext, z.ciphertext);
    check_length("secret key", secret_key, z.secret_key);
    SecretBytes ss(z.shared_secret);
    if (_s.kem_decaps(kem.get(), ss.data(), u8(ciphertext), u8(secret_key)) != kOqsSuccess) {
      throw OqsError("OQS_KEM_decaps failed for " + std::string(mechanism));
    }
    return ss;
  }

  OqsSigSizes sig_sizes(std::string_view mechanism) const override {
    Sig sig(*this, mechanism);
    return sig.sizes();
  }

  std::pair<std::string, SecretBytes> sig_keypair(std::string_view mechanism) const override {
    Sig sig(*this, mechanism);
    OqsSigSizes z = sig.sizes();
    std::string pk(z.public_key, '\0');
    SecretBytes sk(z.secret_key);
    if (_s.sig_keypair(sig.get(), reinterpret_cast<std::uint8_t*>(pk.data()), sk.data()) != kOqsSuccess) {
      throw OqsError("OQS_SIG_keypair failed for " + std::string(mechanism));
    }
    return {std::move(pk), std::move(sk)};
  }

  std::string sig_sign(std::string_view mechanism, ByteView message, ByteView secret_key) const override {
    Sig sig(*this, mechanism);
    OqsSigSizes z = sig.sizes();
    check_length("secret key", secret_key, z.secret_key);
    std::string out(z.signature, '\0');
    // Starts as the buffer's size; the library stores the actual length here.
    std::size_t len = out.size();
    if (_s.sig_sign(sig.get(), reinterpret_cast<std::uint8_t*>(out.data()), &len, u8(message), message.size(),
                    u8(secret_key)) != kOqsSuccess) {
      throw OqsError("OQS_SIG_sign failed for " + std::string(mechanism));
    }
    // Must come before the resize, which would otherwise lengthen the string with zero bytes and
    // return it as a signature.
    if (len > out.size()) throw OqsError("OQS_SIG_sign reported a signature longer than its maximum");
    // Cuts the buffer from the maximum to the real length, so no padding is returned with the
    // signature.
    out.resize(len);
    return out;
  }

  // A public key of the wrong length is a caller's error and throws, while a signature that is too
  // long is merely invalid and answers false. Shorter signatures go to the library, and a status
  // other than success also means false.
  bool sig_verify(std::string_view mechanism, ByteView message, ByteView signature,
                  ByteView public_key) const override {
    Sig sig(*this, mechanism);
    OqsSigSizes z = sig.sizes();
    check_length("public key", public_key, z.public_key);
    if (signature.size() > z.signature) return false;
    return _s.sig_verify(sig.get(), u8(message), message.size(), u8(signature), signature.size(),
                         u8(public_key)) == kOqsSuccess;
  }

 private:
  // One library mechanism object, freed when it goes out of scope.
  template <class Prefix, bool IsKem>
  class Object {
   public:
    // Copies the name because the library expects a terminated string, which a string_view does
    // not guarantee. If creation fails, the throw leaves the constructor, so the destructor never
    // runs with a null object.
    Object(const DlOqs& api, std::string_view mechanism) : _api(api) {
      std::string name(mechanism);
      _obj = IsKem ? api._s.kem_new(name.c_str()) : api._s.sig_new(name.c_str());
      if (_obj == nullptr) throw OqsError("mechanism " + name + " is not supported or not enabled");
    }
    // The same template flag picks both the creating and the freeing function, so a KEM object
    // cannot reach the signature library's free call.
    ~Object() { IsKem ? _api._s.kem_free(_obj) : _api._s.sig_free(_obj); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    const void* get() const { return _obj; }
    const Prefix& prefix() const { return *static_cast<const Prefix*>(_obj); }

   private:
    // A reference, so the object must not outlive the adapter; the methods above keep it as a
    // local.
    const DlOqs& _api;
    void* _obj = nullptr;
  };

  class Kem : public Object<KemPrefix, true> {
   public:
    using Object::Object;
    OqsKemSizes sizes() const {
      const auto& p = prefix();
      return {p.length_public_key, p.length_secret_key, p.length_ciphertext, p.length_shared_secret};
    }
  };
  class Sig : public Object<SigPrefix, false> {
   public:
    using Object::Object;
    OqsSigSizes sizes() const {
      const auto& p = prefix();
      return {p.length_public_key, p.length_secret_key, p.length_signature};
    }
  };

  // The library's list also names mechanisms that were left out of its build, so each identifier
  // is asked for separately. A negative count or a null identifier throws instead of giving a
  // shortened list.
  static std::vector<std::string> enabled(int (*count)(), const char* (*identifier)(std::size_t),
                                          int (*is_enabled)(const char*)) {
    int n = count();
    if (n < 0) throw OqsError("the mechanism list cannot be read");
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      const char* id = identifier(static_cast<std::size_t>(i));
      if (id == nullptr) throw OqsError("the mechanism list cannot be read");
      if (is_enabled(id)) out.emplace_back(id);
    }
    return out;
  }

  void* _handle;
  Symbols _s;
};

template <class Fn>
void bind(void* handle, const char* name, Fn& slot) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) throw OqsError(std::string("liboqs lacks the function ") + name);
  // The target type comes from the slot, so the declaration in Symbols decides how the function is
  // called; the cast itself checks nothing.
  slot = reinterpret_cast<Fn>(sym);
}

// Tests the declared layout against published sizes: had the struct offsets been wrong, the
// lengths read through them would not match. Mechanisms that the library does not enable are
// skipped, so a reduced build still loads.
void cross_check(const DlOqs& api) {
  // In the order public key, secret key, ciphertext, shared secret. Both names below share these
  // sizes.
  const OqsKemSizes kem1024{1568, 3168, 1568, 32};
  std::vector<std::string> kems = api.enabled_kem_mechanisms();
  for (const char* name : {"ML-KEM-1024", "Kyber1024"}) {
    if (std::find(kems.begin(), kems.end(), name) == kems.end()) continue;
    OqsKemSizes z = api.kem_sizes(name);
    if (z.public_key != kem1024.public_key || z.secret_key != kem1024.secret_key ||
        z.ciphertext != kem1024.ciphertext || z.shared_secret != kem1024.shared_secret) {
      throw OqsError(std::string("liboqs reports unexpected sizes for ") + name);
    }
  }
  std::vector<std::string> sigs = api.enabled_sig_mechanisms();
  if (std::find(sigs.begin(), sigs.end(), "ML-DSA-65") != sigs.end()) {
    OqsSigSizes z = api.sig_sizes("ML-DSA-65");
    if (z.public_key != 1952 || z.secret_key != 4032 || z.signature != 3309) {
      throw OqsError("liboqs reports unexpected sizes for ML-DSA-65");
    }
  }
}

}  // namespace

std::shared_ptr<const OqsApi> load_oqs_library(const std::filesystem::path& path) {
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later operation;
  // RTLD_LOCAL keeps the library's symbols from serving other libraries.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once and kept, because dlerror clears its message when it is called.
    const char* why = dlerror();
    throw OqsError(why ? why : ("cannot load " + path.string()));
  }
  try {
    Symbols s;
    bind(handle, "OQS_KEM_alg_count", s.kem_alg_count);
    bind(handle, "OQS_KEM_alg_identifier", s.kem_alg_identifier);
    bind(handle, "OQS_KEM_alg_is_enabled", s.kem_alg_is_enabled);
    bind(handle, "OQS_KEM_new", s.kem_new);
    bind(handle, "OQS_KEM_free", s.kem_free);
    bind(handle, "OQS_KEM_keypair", s.kem_keypair);
    bind(handle, "OQS_KEM_encaps", s.kem_encaps);
    bind(handle, "OQS_KEM_decaps", s.kem_decaps);
    bind(handle, "OQS_SIG_alg_count", s.sig_alg_count);
    bind(handle, "OQS_SIG_alg_identifier", s.sig_alg_identifier);
    bind(handle, "OQS_SIG_alg_is_enabled", s.sig_alg_is_enabled);
    bind(handle, "OQS_SIG_new", s.sig_new);
    bind(handle, "OQS_SIG_free", s.sig_free);
    bind(handle, "OQS_SIG_keypair", s.sig_keypair);
    bind(handle, "OQS_SIG_sign", s.sig_sign);
    bind(handle, "OQS_SIG_verify", s.sig_verify);
    // Optional, unlike the functions above: a library without it is accepted. It runs before the
    // cross-check, which makes the first calls into mechanisms.
    if (void* init = dlsym(handle, "OQS_init")) reinterpret_cast<void (*)()>(init)();
    auto api = std::make_shared<DlOqs>(handle, s);
    // Runs before the adapter is returned, so a library with unexpected sizes never reaches a
    // caller.
    cross_check(*api);
    oqs_logger()->debug("liboqs adapter bound to {}", path.string());
    return api;
  } catch (...) {
    // By now unwinding has destroyed the adapter, whose destructor leaves the handle open, so this
    // is the one place that closes it. After success the library stays loaded.
    dlclose(handle);
    throw;
  }
}

}  // namespace vorna::crypto
