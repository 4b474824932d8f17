/*
 * Runs the facade as two parties: a recipient publishes keys, a sender encapsulates to them, and
 * both must reach the same secret. The exchange is tried with both legs, with the post-quantum leg
 * alone, and with the classical leg alone once liboqs is absent. Refusals are compared by exact
 * message, so rewording an exception in the facade breaks these tests.
 */
#include "vorna/security/crypto/hybrid.h"

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/pq_test_support.h"

namespace vorna::crypto {
namespace {

using testing_support::PqFixture;

// Gives the exception's text, or a marker when nothing is thrown, so a missing refusal shows up as
// a readable mismatch. An exception not derived from std::exception passes through.
template <class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

class HybridFacadeTest : public PqFixture {};

TEST_F(HybridFacadeTest, HybridExchangeAgreesAndDiffersFromTheKemCombination) {
  HybridCrypto recipient;
  EXPECT_EQ(recipient.mode(), HybridMode::AUTO);
  EXPECT_EQ(recipient.effective_mode(), HybridMode::HYBRID);
  EXPECT_TRUE(recipient.is_post_quantum_secure());
  auto keys = recipient.get_public_keys();
  // The order is fixed: pq, pq_algorithm, classical, classical_algorithm. The indexes 0 and 2 used
  // below for the key bytes depend on it.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].first, "pq");
  EXPECT_EQ(keys[1].second, "Kyber1024");
  EXPECT_EQ(keys[3].second, "X25519");
  EXPECT_EQ(recipient.get_public_keys(), keys);  // same keypair until regenerated

  HybridCrypto sender(HybridMode::HYBRID);
  HybridEncapsulation enc = sender.encapsulate(ByteView(keys[0].second), ByteView(keys[2].second));
  EXPECT_TRUE(enc.is_hybrid());
  EXPECT_EQ(enc.pq_ciphertext->size(), 1568u);
  EXPECT_EQ(enc.shared_secret.size(), 32u);
  EXPECT_EQ(recipient.decapsulate(ByteView(*enc.pq_ciphertext), ByteView(*enc.classical_public_key)),
            enc.shared_secret);
  // Same recipient keys, yet a new ephemeral X25519 key goes into each call, so the secret must
  // change.
  HybridEncapsulation enc2 = sender.encapsulate(ByteView(keys[0].second), ByteView(keys[2].second));
  EXPECT_NE(enc2.shared_secret, enc.shared_secret);

  EXPECT_EQ(message_of([&] { sender.encapsulate(); }), "PQ mode requires recipient PQ public key");
  // The post-quantum key is supplied so that the first leg passes and the classical check is
  // reached.
  EXPECT_EQ(message_of([&] { sender.encapsulate(ByteView(keys[0].second)); }),
            "Classical mode requires recipient classical public key");
  // The keypair is checked before the arguments, so this message wins over the one for a missing
  // ciphertext.
  EXPECT_EQ(message_of([&] { HybridCrypto(HybridMode::PQ_ONLY).decapsulate(); }), "No keypair generated");

  std::string a(32, 'a'), b(32, 'b');
  EXPECT_NE(combine_secrets(a, b), combine_secrets(b, a));
  EXPECT_NE(combine_secrets(a, b), combine_secrets(a, b, std::string_view("kelo:hybrid-kem:v1")));
}

TEST_F(HybridFacadeTest, PqOnlyUsesTheRawSecret) {
  HybridCrypto recipient(HybridMode::PQ_ONLY);
  auto kp = recipient.generate_keypair();
  HybridEncapsulation enc = HybridCrypto(HybridMode::PQ_ONLY).encapsulate(ByteView(*kp->pq_public_key));
  EXPECT_FALSE(enc.classical_public_key.has_value());
  EXPECT_FALSE(enc.is_hybrid());
  // Opening the ciphertext with the KEM function directly must give the facade's secret, which
  // shows that a single leg skips HKDF.
  EXPECT_EQ(decapsulate_key(*enc.pq_ciphertext, *kp->pq_secret_key), enc.shared_secret);
  EXPECT_EQ(recipient.decapsulate(ByteView(*enc.pq_ciphertext)), enc.shared_secret);
}

class HybridFacadeWithoutLiboqsTest : public PqFixture {
 protected:
  // Replaces the inherited SetUp without calling it.
  void SetUp() override { use_absent(_empty.path()); }
  vorna::testing::TempDir _empty;
};

TEST_F(HybridFacadeWithoutLiboqsTest, FallsBackToClassicalOrRefuses) {
  HybridCrypto facade;
  EXPECT_EQ(facade.effective_mode(), HybridMode::CLASSICAL_ONLY);
  EXPECT_FALSE(facade.is_post_quantum_secure());
  auto keys = facade.get_public_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].first, "classical");
  EXPECT_EQ(keys[0].second.size(), 32u);
  HybridEncapsulation enc = HybridCrypto(HybridMode::CLASSICAL_ONLY).encapsulate(std::nullopt, ByteView(keys[0].second));
  EXPECT_EQ(facade.decapsulate(std::nullopt, ByteView(*enc.classical_public_key)), enc.shared_secret);

  EXPECT_EQ(message_of([] { HybridCrypto(HybridMode::PQ_ONLY); }), "PQ_ONLY mode requested but liboqs not available");
  EXPECT_EQ(message_of([] { HybridCrypto(HybridMode::HYBRID); }), "HYBRID mode requested but liboqs not available");
  // This must come after the exchange above, which needs X25519; from here neither leg is
  // available.
  ScopedAvailability no_x25519(X25519_AVAILABLE, false);
  EXPECT_EQ(message_of([] { HybridCrypto(); }), "No crypto algorithms available");
  EXPECT_EQ(message_of([] { HybridCrypto(HybridMode::CLASSICAL_ONLY); }),
            "CLASSICAL_ONLY mode requested but cryptography not available");
}

TEST(HybridRecordsTest, FlagsFollowWhichKeysArePresent) {
  HybridKeypair kp;
  // An empty string still counts as present, because has_pq() tests has_value(); get_public_keys,
  // by contrast, leaves out empty keys.
  kp.pq_public_key = "";
  EXPECT_TRUE(kp.has_pq());
  EXPECT_FALSE(kp.has_classical());
  EXPECT_EQ(parse<HybridMode>("hybrid"), HybridMode::HYBRID);
  HybridSignature sig;
  EXPECT_FALSE(sig.is_hybrid());
}

}  // namespace
}  // namespace vorna::crypto
