/*
 * Checks the X25519, ML-KEM and hybrid key exchange, together with the signing and KEM key records
 * built on them, by round trips, fixed vectors and exact error texts. Plain TEST cases need no
 * post-quantum library; the PqFixture cases run either against an empty library directory or
 * against a test double steered by environment variables. The hybrid cases recompute the shared
 * secret with derive_key_hkdf from key_management.cc, so the byte order of the two legs and the
 * info label are part of what is pinned. Error texts are compared literally: rewording a message
 * in the library means changing it here too.
 */
#include "vorna/security/crypto/key_encapsulation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/crypto_test_support.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/pq_test_support.h"

namespace vorna::crypto {
namespace {

using testing_support::PqFixture;
using testing_support::ScopedEnv;
using testing_support::unhex;

std::string str(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Runs `fn` and copies the text out before the exception object dies. A call that throws nothing
// yields "<no error>", so a missing refusal shows up as a readable mismatch. Anything not derived
// from std::exception passes through and fails the test.
template <class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(X25519Test, Rfc7748VectorsAndSymmetry) {
  const std::string alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string alice_pub = unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string bob_pub = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Kept as hex because the results are hex-encoded before comparing; the four keys above are raw
  // bytes. Either side's secret with the other side's public key has to reach this one value.
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex_encode(str(x25519_key_exchange(alice, bob_pub))), shared);
  EXPECT_EQ(hex_encode(str(x25519_key_exchange(bob, alice_pub))), shared);

  X25519Keypair a = generate_x25519_keypair(), b = generate_x25519_keypair();
  EXPECT_EQ(a.public_key.size(), 32u);
  EXPECT_EQ(a.secret_key.size(), 32u);
  // Fresh pairs prove only that both directions agree. A consistently wrong computation would pass
  // here, which is why the fixed vectors come first.
  EXPECT_EQ(x25519_key_exchange(a.secret_key, b.public_key), x25519_key_exchange(b.secret_key, a.public_key));
  EXPECT_THROW(x25519_key_exchange(a.secret_key, std::string(31, 'x')), X25519Error);
}

TEST(X25519Test, WithoutX25519KeyExchangeIsRefused) {
  ScopedAvailability off(X25519_AVAILABLE, false);
  EXPECT_EQ(message_of([] { generate_x25519_keypair(); }),
            "Neither liboqs nor cryptography available for key exchange");
  // Both arguments have the right length of 32 bytes, so the refusal can only come from the
  // switched-off flag.
  EXPECT_EQ(message_of([] { x25519_key_exchange(std::string(32, 'a'), std::string(32, 'b')); }),
            "cryptography not available");
  EXPECT_FALSE(is_hybrid_kem_available("ML-KEM-1024"));
}

TEST(HybridSecretTest, TheCombinationIsFixed) {
  // The hybrid KEM secret for an X25519 leg of 32 x 0x11 and an ML-KEM leg
  // of 32 x 0x22: HKDF-SHA256, no salt, info "kelo:hybrid-kem:v1".
  std::string legs = std::string(32, '\x11') + std::string(32, '\x22');
  // The 64 input bytes are the X25519 leg followed by the ML-KEM leg. This pins the derivation
  // alone; HybridRoundTripAndItsSecretFormula shows that hybrid_encapsulate really uses it. A
  // changed label, hash or leg order gives another digest, and with it secrets that no longer
  // match those of a peer using the old formula.
  EXPECT_EQ(hex_encode(derive_key_hkdf(legs, std::string("kelo:hybrid-kem:v1"), 32).copy_to_string()),
            "2a80e92ac7a6c741b3564edca9a0c7316bd8f75d9db268d78c01ecf865e85810");
}

class KemWithoutLiboqsTest : public PqFixture {
 protected:
  // Runs before each test body and points the fixture at a directory with nothing in it. The
  // directory is a fixture member, so it exists for the whole body.
  void SetUp() override { use_absent(_empty.path()); }
  vorna::testing::TempDir _empty;
};

TEST_F(KemWithoutLiboqsTest, RefusesWithTheInstallationHintAndFallsBack) {
  EXPECT_FALSE(LIBOQS_AVAILABLE);
  EXPECT_FALSE(is_kyber_available());
  EXPECT_FALSE(is_kem_algorithm_available("ML-KEM-1024"));
  try {
    generate_kyber_keypair();
    FAIL();
  } catch (const KEMNotAvailableError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("\nNote: liboqs requires additional system dependencies."), std::string::npos) << msg;
  }
  // 1568 and 3168 are the valid Kyber-1024 lengths, so what is refused here is the absent library
  // and not the size of an argument.
  EXPECT_THROW(encapsulate_key(std::string(1568, 'x')), KEMNotAvailableError);
  EXPECT_THROW(decapsulate_key(std::string(1568, 'x'), std::string(3168, 'x')), KEMError);
  // Availability is tested before lengths.
  EXPECT_EQ(message_of([] { hybrid_encapsulate(std::string(31, 'x'), std::string(7, 'x'), "ML-KEM-1024"); }),
            "Hybrid KEM requires both X25519 and ML-KEM-1024. Install liboqs (the liboqs shared library) for the "
            "post-quantum leg.");
  EXPECT_EQ(get_best_kem(), KemKind::FALLBACK_KEM);
  EXPECT_EQ(get_best_hybrid_kem(), KemKind::FALLBACK_KEM);
  FallbackKEM fallback;
  EXPECT_EQ(fallback.public_key().size(), 32u);
  EXPECT_FALSE(fallback.is_post_quantum());
  EXPECT_THROW(KyberKEM(), KEMNotAvailableError);

  // Building a public-key-only object succeeds even from an empty key and without the library. The
  // calls that need a secret then report the public-key-only mode, not the absent library;
  // encapsulate, which needs no secret, is the one that reports the library.
  KyberKEM peer = KyberKEM::from_public_key(std::string());
  EXPECT_FALSE(peer.has_secret_key());
  EXPECT_EQ(message_of([&] { peer.secret_key(); }), "Secret key not available in public-key-only mode");
  EXPECT_EQ(message_of([&] { peer.decapsulate(std::string(1568, 'x')); }), "Cannot decapsulate in public-key-only mode");
  EXPECT_EQ(message_of([&] { peer.export_keypair(); }), "Cannot export full keypair in public-key-only mode");
  EXPECT_THROW(peer.encapsulate(), KEMNotAvailableError);

  // Declared this late because the checks above need X25519: with it, both get_best functions
  // settle on FALLBACK_KEM. Taking it away leaves them nothing to return, so they throw.
  ScopedAvailability no_x25519(X25519_AVAILABLE, false);
  EXPECT_EQ(message_of([] { get_best_kem(); }), "No key exchange mechanism available");
  EXPECT_EQ(message_of([] { get_best_hybrid_kem(); }), "No key exchange mechanism available");
}

class KemOverDoubleTest : public PqFixture {};

TEST_F(KemOverDoubleTest, MlKemRoundTripUnderEitherName) {
  for (std::string_view name : {ML_KEM_1024_ALGORITHM, KYBER_ALGORITHM}) {
    SCOPED_TRACE(name);
    // The same name goes to all three calls, and the key and ciphertext sizes are equal under both
    // names.
    KyberKeypair kp = generate_kyber_keypair(name);
    EXPECT_EQ(kp.public_key_size(), 1568u);
    EXPECT_EQ(kp.secret_key_size(), 3168u);
    EXPECT_EQ(kp.algorithm, name);
    EncapsulationResult enc = encapsulate_key(kp.public_key, name);
    EXPECT_EQ(enc.ciphertext.size(), 1568u);
    EXPECT_EQ(enc.shared_secret.size(), 32u);
    EXPECT_EQ(decapsulate_key(enc.ciphertext, kp.secret_key, name), enc.shared_secret);
    // Implicit rejection: another key's secret differs, without an error.
    KyberKeypair other = generate_kyber_keypair(name);
    EXPECT_NE(decapsulate_key(enc.ciphertext, other.secret_key, name), enc.shared_secret);
  }
  // Without a name the older one is used. That default explains why the unnamed calls fail in
  // OnlyMlKemEnabled.
  EXPECT_EQ(generate_kyber_keypair().algorithm, "Kyber1024");
}

TEST_F(KemOverDoubleTest, OnlyMlKemEnabled) {
  // Leaves just one of the two names enabled. Calls that rely on the default "Kyber1024" must fail
  // or fall back, while those naming "ML-KEM-1024" still work.
  ScopedEnv kems("VORNA_TEST_OQS_KEMS", "ML-KEM-1024");
  EXPECT_FALSE(is_kyber_available());
  EXPECT_TRUE(is_kem_algorithm_available("ML-KEM-1024"));
  // Algorithm names are matched with regard to case.
  EXPECT_FALSE(is_kem_algorithm_available("ml-kem-1024"));
  EXPECT_FALSE(is_hybrid_kem_default());
  EXPECT_TRUE(is_hybrid_kem_available("ML-KEM-1024"));
  // rfind(prefix, 0) looks at position 0 only, so a result of 0 means "starts with". A call that
  // did not throw gives "<no error>", hence npos, and fails the check.
  EXPECT_EQ(message_of([] { generate_kyber_keypair(); }).rfind("Kyber key generation failed: ", 0), 0u);
  // The hybrid is available when ML-KEM-1024 is named, yet both selectors still choose the
  // classical fallback: that availability alone does not move them.
  EXPECT_EQ(get_best_kem(), KemKind::FALLBACK_KEM);
  EXPECT_EQ(get_best_hybrid_kem(), KemKind::FALLBACK_KEM);
  EXPECT_EQ(message_of([] { KyberKEM(); }).rfind("Kyber key generation failed: ", 0), 0u);
  EXPECT_THROW(KyberKEM::from_secret_key(std::string(3168, 'x')), OqsError);
}

TEST_F(KemOverDoubleTest, HybridRoundTripAndItsSecretFormula) {
  X25519Keypair recipient = generate_x25519_keypair();
  KyberKeypair pq = generate_kyber_keypair("ML-KEM-1024");
  HybridKEMResult r = hybrid_encapsulate(recipient.public_key, pq.public_key, "ML-KEM-1024");
  EXPECT_EQ(r.kyber_ciphertext.size(), 1568u);
  EXPECT_EQ(r.x25519_ephemeral_public.size(), 32u);
  EXPECT_EQ(r.shared_secret.size(), 32u);
  // 1568 bytes of ML-KEM ciphertext plus the 32-byte ephemeral X25519 key make 1600.
  EXPECT_EQ(r.total_ciphertext_size(), 1600u);
  SecretBytes opened =
      hybrid_decapsulate(r.kyber_ciphertext, r.x25519_ephemeral_public, recipient.secret_key, pq.secret_key,
                         "ML-KEM-1024");
  EXPECT_EQ(opened, r.shared_secret);

  // Recomputes both legs from the recipient's side and combines them by hand, X25519 first. The
  // swapped order further down must give something else, so the test cannot pass with the legs
  // exchanged.
  std::string x_leg = str(x25519_key_exchange(recipient.secret_key, r.x25519_ephemeral_public));
  std::string pq_leg = str(decapsulate_key(r.kyber_ciphertext, pq.secret_key, "ML-KEM-1024"));
  EXPECT_EQ(derive_key_hkdf(x_leg + pq_leg, std::string("kelo:hybrid-kem:v1"), 32).copy_to_string(),
            str(r.shared_secret));
  EXPECT_NE(derive_key_hkdf(pq_leg + x_leg, std::string("kelo:hybrid-kem:v1"), 32).copy_to_string(),
            str(r.shared_secret));

  // Same recipient keys, second call: a new ephemeral key is drawn, so the secret differs as well.
  HybridKEMResult again = hybrid_encapsulate(recipient.public_key, pq.public_key, "ML-KEM-1024");
  EXPECT_NE(again.x25519_ephemeral_public, r.x25519_ephemeral_public);
  EXPECT_NE(again.shared_secret, r.shared_secret);
  X25519Keypair stranger = generate_x25519_keypair();
  // One wrong leg is enough to change the result, and it does so without an error. Callers notice
  // a wrong key only when the secrets fail to match.
  EXPECT_NE(hybrid_decapsulate(r.kyber_ciphertext, r.x25519_ephemeral_public, stranger.secret_key, pq.secret_key,
                               "ML-KEM-1024"),
            r.shared_secret);
}

TEST_F(KemOverDoubleTest, HybridLengthChecksInOrder) {
  const std::string x31(31, 'x'), x32(32, 'x'), k1567(1567, 'k'), k1568(1568, 'k'), k1184(1184, 'k'),
      s3168(3168, 's'), s100(100, 's');
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // Each decapsulation row corrects the fault the row before it reported, which exposes the next
  // check: ephemeral key, ciphertext, X25519 secret, Kyber secret. This is not the argument order,
  // since the ciphertext is passed first but checked second. The lambdas hold references to the
  // strings above, which outlive the loop.
  const std::vector<Case> cases = {
      {"encaps both wrong", [&] { hybrid_encapsulate(x31, k1567); }, "X25519 public key must be 32 bytes, got 31"},
      {"encaps kyber wrong", [&] { hybrid_encapsulate(x32, k1567); }, "Kyber public key must be 1568 bytes, got 1567"},
      {"encaps ML-KEM-768 key", [&] { hybrid_encapsulate(x32, k1184); },
       "Kyber public key must be 1568 bytes, got 1184"},
      {"decaps all wrong", [&] { hybrid_decapsulate(k1567, x31, x31, s100); },
       "X25519 ephemeral public key must be 32 bytes, got 31"},
      {"decaps ciphertext", [&] { hybrid_decapsulate(k1567, x32, x31, s100); },
       "Kyber ciphertext must be 1568 bytes, got 1567"},
      {"decaps x25519 secret", [&] { hybrid_decapsulate(k1568, x32, x31, s100); },
       "X25519 secret key must be 32 bytes, got 31"},
      {"decaps kyber secret", [&] { hybrid_decapsulate(k1568, x32, x32, s100); },
       "Kyber secret key must be 3168 bytes, got 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // ADD_FAILURE records the miss and lets the loop go on to the remaining rows; FAIL would
      // return from the test.
      ADD_FAILURE() << "no error";
    } catch (const HybridKEMError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(KemOverDoubleTest, LibraryFailuresKeepTheirPrefixChain) {
  X25519Keypair recipient = generate_x25519_keypair();
  KyberKeypair pq = generate_kyber_keypair("ML-KEM-1024");
  // Set after the keys are made, and it names the encapsulation step only.
  ScopedEnv fail("VORNA_TEST_OQS_FAIL", "kem_encaps");
  try {
    hybrid_encapsulate(recipient.public_key, pq.public_key, "ML-KEM-1024");
    FAIL();
  } catch (const HybridKEMError& e) {
    // Each layer puts its own prefix before the text of its cause: hybrid, then encapsulation,
    // then the library call.
    EXPECT_STREQ(e.what(),
                 "Hybrid encapsulation failed: Key encapsulation failed: OQS_KEM_encaps failed for ML-KEM-1024");
    try {
      // Rethrows the wrapped cause, whose text is the same chain without the outermost prefix. If
      // nothing were nested the call would simply return and reach FAIL.
      std::rethrow_if_nested(e);
      FAIL();
    } catch (const EncapsulationError& cause) {
      EXPECT_STREQ(cause.what(), "Key encapsulation failed: OQS_KEM_encaps failed for ML-KEM-1024");
    }
  }
  ScopedEnv fail2("VORNA_TEST_OQS_FAIL", "kem_decaps");
  EXPECT_EQ(message_of([&] {
              // The ciphertext is filler, but all lengths are valid, so the call gets past the
              // length checks and reaches the failing library step.
              hybrid_decapsulate(std::string(1568, 'c'), recipient.public_key, recipient.secret_key, pq.secret_key,
                                 "ML-KEM-1024");
            }),
            "Hybrid decapsulation failed: Key decapsulation failed: OQS_KEM_decaps failed for ML-KEM-1024");
}

TEST_F(KemOverDoubleTest, KeysRebuiltFromTheirBytesDecapsulateAlike) {
  KyberKEM a;
  KyberKEM b = KyberKEM::from_public_key(a.public_key());
  EncapsulationResult enc = b.encapsulate();
  EXPECT_EQ(enc.ciphertext.size(), 1568u);
  EXPECT_EQ(a.decapsulate(enc.ciphertext), enc.shared_secret);

  // The secret key alone is enough to restore the pair, because an ML-KEM secret key contains the
  // public key: 1536 + 1568 + 32 + 32 = 3168 bytes.
  KyberKEM rebuilt = KyberKEM::from_secret_key(a.secret_key());
  EXPECT_EQ(rebuilt.public_key(), a.public_key());
  EXPECT_EQ(rebuilt.secret_key(), a.secret_key());
  EXPECT_EQ(rebuilt.export_keypair().algorithm, "Kyber1024");
  EXPECT_EQ(get_best_kem(), KemKind::KYBER_KEM);
  EXPECT_EQ(get_best_hybrid_kem(), KemKind::HYBRID_KEM);

  KyberKeypair named = generate_kyber_keypair("ML-KEM-1024");
  named.algorithm = "ML-KEM-1024";
  KyberKEM under_kyber(named);  // still works under "Kyber1024"
  EncapsulationResult e2 = under_kyber.encapsulate();
  EXPECT_EQ(under_kyber.decapsulate(e2.ciphertext), e2.shared_secret);
}

SecretBytes secret(std::size_t n, std::uint8_t fill) { return SecretBytes(n, fill); }

// Makes real keys for both legs, so it needs a working KEM and the round trips can use its
// records. Tests without the library build their record from filler bytes instead.
std::shared_ptr<KEMKeypair> fresh_kem_record() {
  X25519Keypair x = generate_x25519_keypair();
  KyberKeypair k = generate_kyber_keypair();
  return std::make_shared<KEMKeypair>("kem", x.public_key, x.secret_key, k.public_key, k.secret_key);
}

TEST_F(KemOverDoubleTest, HybridKemObjectKinds) {
  HybridKEM empty;
  EXPECT_FALSE(empty.has_secret_keys());
  // True even with no keys set: the answer concerns the scheme, not what this object holds.
  EXPECT_TRUE(empty.is_post_quantum_secure());
  EXPECT_EQ(message_of([&] { empty.get_public_keys(); }), "Public keys not available");
  EXPECT_EQ(message_of([&] { empty.encapsulate(); }), "Cannot encapsulate: public keys not set");
  // The views are empty, yet the missing keypair is what gets reported, so that check comes before
  // the lengths.
  EXPECT_EQ(message_of([&] { empty.decapsulate(ByteView(), ByteView()); }), "Cannot decapsulate: no keypair (public keys only mode)");

  auto record = fresh_kem_record();
  HybridKEM over = HybridKEM::from_keypair(record);
  EXPECT_TRUE(over.has_secret_keys());
  HybridKEMResult r = over.encapsulate();
  EXPECT_EQ(over.decapsulate(r.kyber_ciphertext, r.x25519_ephemeral_public), r.shared_secret);

  HybridKEM pub = HybridKEM::from_public_keys(record->x25519_public, record->kyber_public);
  EXPECT_FALSE(pub.has_secret_keys());
  EXPECT_EQ(pub.get_public_keys().first, record->x25519_public);
  HybridKEMResult r2 = pub.encapsulate();
  EXPECT_EQ(record->decapsulate_hybrid(r2.kyber_ciphertext, r2.x25519_ephemeral_public), r2.shared_secret);
  EXPECT_EQ(message_of([&] { pub.decapsulate(r2.kyber_ciphertext, r2.x25519_ephemeral_public); }),
            "Cannot decapsulate: no keypair (public keys only mode)");
  // The lambda covers construction and encapsulation together, so the test fixes the message but
  // not which of the two steps refuses.
  EXPECT_EQ(message_of([] { HybridKEM::from_public_keys(std::string(31, 'x'), std::string(1568, 'k')).encapsulate(); }),
            "X25519 public key must be 32 bytes, got 31");

  HybridKEMResult r3 = record->encapsulate_hybrid();
  EXPECT_EQ(record->create_hybrid_kem().decapsulate(r3.kyber_ciphertext, r3.x25519_ephemeral_public),
            r3.shared_secret);
}

TEST_F(KemOverDoubleTest, KeypairRecordValidationAndQueries) {
  try {
    // Two fields are wrong here, the 31-byte public key and the 1-byte last secret. The expected
    // text shows that the Ed25519 key is checked first.
    SigningKeypair bad("s", std::string(31, 'p'), secret(32, 1), std::string(1952, 'q'), secret(1, 2));
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Ed25519 public key must be 32 bytes, got 31");
  }
  try {
    KEMKeypair bad("k", std::string(32, 'x'), secret(32, 1), std::string(1568, 'y'), secret(3200, 2));
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Kyber-1024 secret key must be 3168 bytes, got 3200");
  }

  FakeClock clock;
  SigningKeypair s("ns:key", std::string(32, 'p'), secret(32, 1), std::string(1952, 'q'), secret(4032, 2),
                   {.version = 12});
  EXPECT_EQ(s.full_id(), "ns:key:v12");
  std::string fp = s.public_key_fingerprint();
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The fingerprint is the first 16 of 64 hex digits, or 8 bytes, of SHA-256 over the Ed25519 key
  // followed by the second public key. No secret enters it, so the public-only copy has the same
  // one.
  EXPECT_EQ(fp, sha256_hex(std::string(32, 'p') + std::string(1952, 'q')).substr(0, 16));
  SigningKeypair pub = s.public_keys_only();
  EXPECT_EQ(pub.public_key_fingerprint(), fp);
  // Secrets in the public-only copy are zeros of full length rather than empty, and the source
  // record keeps its own.
  EXPECT_EQ(pub.mldsa_secret, SecretBytes(4032, 0));
  EXPECT_EQ(s.mldsa_secret, secret(4032, 2));
  EXPECT_EQ(pub.version, 12);

  struct Validity {
    KeyStatus status;
    std::optional<double> expires_in;  // seconds from now
    bool new_work, existing_work;
  };
  // Expiry is strict: a key one second past its time may not sign, while one expiring exactly now
  // still may. ROTATED refuses new signatures even with 100 seconds left. Verification outlasts
  // both expiry and rotation, and of these rows only REVOKED ends it.
  for (const Validity& v : {Validity{KeyStatus::ACTIVE, std::nullopt, true, true},
                            Validity{KeyStatus::ACTIVE, -1.0, false, true}, Validity{KeyStatus::ACTIVE, 0.0, true, true},
                            Validity{KeyStatus::ROTATED, 100.0, false, true},
                            Validity{KeyStatus::EXPIRED, std::nullopt, false, true},
                            Validity{KeyStatus::REVOKED, std::nullopt, false, false}}) {
    SCOPED_TRACE(std::string(to_string(v.status)) + (v.expires_in ? std::to_string(*v.expires_in) : ""));
    // A copy for each row, so that a status or expiry time set for one does not carry over into
    // the next.
    SigningKeypair sk = s;
    sk.status = v.status;
    if (v.expires_in) sk.expires_at = clock.now().plus_seconds(*v.expires_in);
    EXPECT_EQ(sk.is_valid_for_signing(clock), v.new_work);
    EXPECT_EQ(sk.is_valid_for_verification(), v.existing_work);
  }

  auto k = fresh_kem_record();
  // Emptied first to show that wiping restores the full 3168 zero bytes instead of clearing
  // whatever length is left. The second wipe must change nothing.
  k->kyber_secret = SecretBytes{};
  k->wipe_secrets();
  k->wipe_secrets();
  EXPECT_EQ(k->x25519_secret, SecretBytes(32, 0));
  EXPECT_EQ(k->kyber_secret, SecretBytes(3168, 0));
  EXPECT_EQ(k->kyber_secret, k->public_keys_only().kyber_secret);
  s.wipe_secrets();
  EXPECT_EQ(s.ed25519_secret, SecretBytes(32, 0));
  EXPECT_EQ(s.ed25519_public, std::string(32, 'p'));
}

TEST_F(KemWithoutLiboqsTest, KeypairHybridOperationsRefuse) {
  // Filler keys with valid lengths: the constructor checks sizes, and the calls below are meant to
  // fail for want of the library.
  KEMKeypair k("k", std::string(32, 'x'), secret(32, 1), std::string(1568, 'y'), secret(3168, 2));
  for (auto call : std::vector<std::function<void()>>{[&] { k.create_hybrid_kem(); }, [&] { k.encapsulate_hybrid(); },
                                                      [&] { k.decapsulate_hybrid(ByteView(), ByteView()); }}) {
    std::string msg = message_of(call);
    EXPECT_EQ(msg.rfind("Hybrid KEM requires both X25519 and Kyber-1024.", 0), 0u) << msg;
  }
}

// Runs once per fresh process as its own ctest entry (see CMakeLists.txt):
// without OQS_INSTALL_PATH this machine's real state (no liboqs: classical
// fallback), with it the test double.
TEST(PqProcessTest, FirstLoadOfTheProcess) {
  if (!env_get("VORNA_PQ_PROCESS_TEST")) GTEST_SKIP() << "run by its own ctest entries";
  // Only the presence of the variable counts here; its value is not looked at.
  bool expect_pq = env_get("OQS_INSTALL_PATH").has_value();
  EXPECT_EQ(static_cast<bool>(LIBOQS_AVAILABLE), expect_pq);
  EXPECT_EQ(is_pq_available(), expect_pq);
  EXPECT_EQ(get_best_kem(), expect_pq ? KemKind::KYBER_KEM : KemKind::FALLBACK_KEM);
  if (expect_pq) {
    auto record = fresh_kem_record();
    HybridKEMResult r = record->encapsulate_hybrid();
    EXPECT_EQ(record->decapsulate_hybrid(r.kyber_ciphertext, r.x25519_ephemeral_public), r.shared_secret);
  }
}

}  // namespace
}  // namespace vorna::crypto
