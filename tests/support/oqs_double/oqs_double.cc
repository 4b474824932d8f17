// A test double of liboqs's C interface: the exported functions the adapter
// calls, over classical primitives padded to the post-quantum sizes.
//   KEM: an X25519 key pair. Public key = the 32-byte X25519 key, zero
//   padded. Secret key = private part (the 32-byte X25519 key, zero padded),
//   the public key, SHA-256 of the public key, 32 random bytes (z), the
//   layout of ML-KEM. Ciphertext = an ephemeral X25519 public key, zero
//   padded. Shared secret = SHA-256(X25519 output || whole ciphertext), so
//   an altered ciphertext gives another secret and no error.
//   SIG: Ed25519, keys padded; the signature is the 64-byte Ed25519
//   signature followed by zeros up to the maximum length.
// Behaviour is steered by variables read at each call:
//   VORNA_TEST_OQS_KEMS  enabled KEM names, comma separated (default
//                        "ML-KEM-1024,Kyber1024")
//   VORNA_TEST_OQS_SIGS  enabled signature names (default "ML-DSA-65")
//   VORNA_TEST_OQS_FAIL  one operation that fails: kem_keypair, kem_encaps,
//                        kem_decaps, sig_keypair, sig_sign
//   VORNA_TEST_OQS_BROKEN_LIST  when set, the mechanism lists are unreadable
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// C linkage keeps the names unmangled and default visibility exports them even when the library is
// built with hidden symbols, so a caller that looks them up by name finds them.
#define OQS_API extern "C" __attribute__((visibility("default")))

namespace {

// Follows the leading fields of liboqs's OQS_KEM in order and type. Callers get it as a bare
// pointer and size their buffers from the lengths, so moving a field would shift what they read.
struct KemObject {
  const char* method_name;
  const char* alg_version;
  std::uint8_t claimed_nist_level;
  bool ind_cca;
  std::size_t length_public_key;
  std::size_t length_secret_key;
  std::size_t length_ciphertext;
  std::size_t length_shared_secret;
  void* reserved[4];
};

// The same arrangement for OQS_SIG. length_signature is both the buffer size a signer must provide
// and the exact length that verification accepts.
struct SigObject {
  const char* method_name;
  const char* alg_version;
  std::uint8_t claimed_nist_level;
  bool euf_cma;
  std::size_t length_public_key;
  std::size_t length_secret_key;
  std::size_t length_signature;
  void* reserved[4];
};

// Sizes in bytes. The key layout needs sk to be at least pk + 96 (32 private, the public key, 32
// of hash, 32 of z), and pk and ct at least 32 for an X25519 key.
struct KemSpec {
  const char* name;
  std::size_t pk, sk, ct;
};
// The index in this table is the index callers enumerate by. ML-KEM-768 is listed but not enabled
// by default, which gives tests a mechanism that is known yet switched off.
const KemSpec kKems[] = {
    {"ML-KEM-768", 1184, 2400, 1088}, {"ML-KEM-1024", 1568, 3168, 1568}, {"Kyber1024", 1568, 3168, 1568}};
struct SigSpec {
  const char* name;
  std::size_t pk, sk, sig;
};
// A row needs pk of at least 32, sk of at least 64 (private then public Ed25519 key) and sig of at
// least 64. Only ML-DSA-65 is enabled by default.
const SigSpec kSigs[] = {
    {"ML-DSA-44", 1312, 2560, 2420}, {"ML-DSA-65", 1952, 4032, 3309}, {"Dilithium3", 1952, 4000, 3293}};

// The fallback stands in for an unset variable only. One set to an empty string is returned as
// empty, which is how a test enables no mechanism.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Compares whole items, without trimming spaces, so "Kyber" does not match "Kyber1024". In
// "ML-KEM-1024,Kyber1024" the first item is 0 to 11 and the second 12 to 21; start then becomes
// 22, past the size of 21, and the loop ends.
bool listed(const std::string& list, std::string_view name) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (std::string_view(list).substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

// Unset gives an empty string, which equals no operation name. The whole value is compared, so
// only one operation can be made to fail at a time.
bool fails(std::string_view op) { return env_or("VORNA_TEST_OQS_FAIL", "") == op; }

// Writes just the first 32 bytes of each buffer, so padding the caller zeroed stays zero. On an
// early failure key is still null, which EVP_PKEY_free accepts.
bool x25519_keypair(std::uint8_t pub[32], std::uint8_t priv[32]) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  std::size_t pl = 32, sl = 32;
  ok = ok && EVP_PKEY_get_raw_public_key(key, pub, &pl) == 1 && EVP_PKEY_get_raw_private_key(key, priv, &sl) == 1;
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Besides malformed input, this fails when the peer's point is of low order: OpenSSL refuses a
// shared secret that comes out all zero.
bool x25519(const std::uint8_t priv[32], const std::uint8_t pub[32], std::uint8_t out[32]) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, 32);
  EVP_PKEY_CTX* ctx = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  std::size_t len = 32;
  bool ok = a && b && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, b) == 1 &&
            EVP_PKEY_derive(ctx, out, &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return ok;
}

// Hashes a followed by b with no separator or length between them. With blen 0, b is not touched
// and may be null.
void sha256(const std::uint8_t* a, std::size_t alen, const std::uint8_t* b, std::size_t blen, std::uint8_t out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a, alen);
  if (blen) EVP_DigestUpdate(ctx, b, blen);
  unsigned int len = 32;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
}

}  // namespace

OQS_API void OQS_init() {}

// Not affected by VORNA_TEST_OQS_BROKEN_LIST: the count stays positive while each identifier comes
// back null, and that pair is what makes the list unreadable.
OQS_API int OQS_KEM_alg_count() { return static_cast<int>(sizeof(kKems) / sizeof(kKems[0])); }

// Names every mechanism in the table, enabled or not; a caller has to ask OQS_KEM_alg_is_enabled
// separately.
OQS_API const char* OQS_KEM_alg_identifier(std::size_t i) {
  if (std::getenv("VORNA_TEST_OQS_BROKEN_LIST")) return nullptr;
  return i < sizeof(kKems) / sizeof(kKems[0]) ? kKems[i].name : nullptr;
}

// Answers from the variable alone, read afresh at each call. A name that is missing from kKems can
// therefore count as enabled here and still get null from OQS_KEM_new.
OQS_API int OQS_KEM_alg_is_enabled(const char* name) {
  return name && listed(env_or("VORNA_TEST_OQS_KEMS", "ML-KEM-1024,Kyber1024"), name) ? 1 : 0;
}

OQS_API void* OQS_KEM_new(const char* name) {
  // Also turns away a null name, before strcmp would read it.
  if (!OQS_KEM_alg_is_enabled(name)) return nullptr;
  for (const auto& k : kKems) {
    if (std::strcmp(k.name, name) == 0) {
      auto* obj = new KemObject{};
      *obj = KemObject{k.name, "double", 5, true, k.pk, k.sk, k.ct, 32, {}};
      return obj;
    }
  }
  return nullptr;
}

// The cast back matters, as deleting through a void pointer is undefined. Null is accepted.
OQS_API void OQS_KEM_free(void* kem) { delete static_cast<KemObject*>(kem); }

OQS_API int OQS_KEM_keypair(const void* kem, std::uint8_t* pk, std::uint8_t* sk) {
  const auto* k = static_cast<const KemObject*>(kem);
  if (fails("kem_keypair")) return -1;
  std::memset(pk, 0, k->length_public_key);
  std::memset(sk, 0, k->length_secret_key);
  if (!x25519_keypair(pk, sk)) return -1;
  // For ML-KEM-1024 this is 3168 - 1568 - 64 = 1536: the public key goes to 1536, its hash to 3104
  // and z to 3136, ending exactly at 3168.
  std::size_t priv_len = k->length_secret_key - k->length_public_key - 64;
  std::memcpy(sk + priv_len, pk, k->length_public_key);
  sha256(pk, k->length_public_key, nullptr, 0, sk + priv_len + k->length_public_key);
  RAND_bytes(sk + priv_len + k->length_public_key + 32, 32);
  return 0;
}

// The ephemeral public key is written straight into the start of ct, and its private half is used
// once for the exchange with pk. Both sides then hash the same exchange output and ciphertext, so
// they agree on ss.
OQS_API int OQS_KEM_encaps(const void* kem, std::uint8_t* ct, std::uint8_t* ss, const std::uint8_t* pk) {
  const auto* k = static_cast<const KemObject*>(kem);
  if (fails("kem_encaps")) return -1;
  std::uint8_t eph_priv[32], dh[32];
  std::memset(ct, 0, k->length_ciphertext);
  if (!x25519_keypair(ct, eph_priv) || !x25519(eph_priv, pk, dh)) return -1;
  sha256(dh, 32, ct, k->length_ciphertext, ss);
  return 0;
}

// Reads the X25519 private key from the first 32 bytes of sk. Hashing the full ciphertext means
// that a change in its padding, which the exchange itself does not see, still alters the secret.
OQS_API int OQS_KEM_decaps(const void* kem, std::uint8_t* ss, const std::uint8_t* ct, const std::uint8_t* sk) {
  const auto* k = static_cast<const KemObject*>(kem);
  if (fails("kem_decaps")) return -1;
  std::uint8_t dh[32];
  if (!x25519(sk, ct, dh)) {
    // Implicit rejection: a secret from z and the ciphertext, no error.
    std::size_t z = k->length_secret_key - 32;
    sha256(sk + z, 32, ct, k->length_ciphertext, ss);
    return 0;
  }
  sha256(dh, 32, ct, k->length_ciphertext, ss);
  return 0;
}

OQS_API int OQS_SIG_alg_count() { return static_cast<int>(sizeof(kSigs) / sizeof(kSigs[0])); }

OQS_API const char* OQS_SIG_alg_identifier(std::size_t i) {
  if (std::getenv("VORNA_TEST_OQS_BROKEN_LIST")) return nullptr;
  return i < sizeof(kSigs) / sizeof(kSigs[0]) ? kSigs[i].name : nullptr;
}

// Works as OQS_KEM_alg_is_enabled does, from its own variable.
OQS_API int OQS_SIG_alg_is_enabled(const char* name) {
  return name && listed(env_or("VORNA_TEST_OQS_SIGS", "ML-DSA-65"), name) ? 1 : 0;
}

OQS_API void* OQS_SIG_new(const char* name) {
  // Availability is decided when the object is made; an object already handed out keeps working if
  // the variable changes later.
  if (!OQS_SIG_alg_is_enabled(name)) return nullptr;
  for (const auto& s : kSigs) {
    if (std::strcmp(s.name, name) == 0) {
      auto* obj = new SigObject{};
      *obj = SigObject{s.name, "double", 3, true, s.pk, s.sk, s.sig, {}};
      return obj;
    }
  }
  return nullptr;
}

OQS_API void OQS_SIG_free(void* sig) { delete static_cast<SigObject*>(sig); }

OQS_API int OQS_SIG_keypair(const void* sig, std::uint8_t* pk, std::uint8_t* sk) {
  const auto* s = static_cast<const SigObject*>(sig);
  if (fails("sig_keypair")) return -1;
  std::memset(pk, 0, s->length_public_key);
  std::memset(sk, 0, s->length_secret_key);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  std::size_t pl = 32, sl = 32;
  ok = ok && EVP_PKEY_get_raw_public_key(key, pk, &pl) == 1 && EVP_PKEY_get_raw_private_key(key, sk, &sl) == 1;
  // Bytes 32 to 63 hold a copy of the public key, after the private key. Signing reads only the
  // first 32 bytes.
  if (ok) std::memcpy(sk + 32, pk, 32);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return ok ? 0 : -1;
}

OQS_API int OQS_SIG_sign(const void* sig, std::uint8_t* signature, std::size_t* signature_len,
                         const std::uint8_t* message, std::size_t message_len, const std::uint8_t* sk) {
  const auto* s = static_cast<const SigObject*>(sig);
  if (fails("sig_sign")) return -1;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Zeroes the whole buffer first, since OQS_SIG_verify rejects a signature with a nonzero byte
  // after the first 64.
  std::memset(signature, 0, s->length_signature);
  std::size_t len = 64;
  // Ed25519 does its own hashing, so the digest argument must be null and the message has to be
  // signed in a single call.
  bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, signature, &len, message, message_len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  *signature_len = s->length_signature;
  return ok ? 0 : -1;
}

OQS_API int OQS_SIG_verify(const void* sig, const std::uint8_t* message, std::size_t message_len,
                           const std::uint8_t* signature, std::size_t signature_len, const std::uint8_t* pk) {
  const auto* s = static_cast<const SigObject*>(sig);
  // Length and padding are checked before the Ed25519 signature. For ML-DSA-65 that means exactly
  // 3309 bytes with 64 to 3308 all zero, so altering a padding byte is caught although Ed25519
  // never covers it.
  if (signature_len != s->length_signature) return -1;
  for (std::size_t i = 64; i < signature_len; ++i) {
    if (signature[i] != 0) return -1;
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature, 64, message, message_len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? 0 : -1;
}
