/*
 * Exercises Ed25519, ML-DSA and hybrid package signatures under three conditions: plain Ed25519,
 * no liboqs to load, and a test double standing in for liboqs. Both fixtures reset the remembered
 * Dilithium algorithm name before and after a test, because the name depends on the library in
 * force. Much of what is pinned down is which error wins, and whether a failed check throws or
 * returns false.
 */
#include "vorna/security/crypto/signatures.h"

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/crypto_test_support.h"
#include "vorna/security/crypto/pq_test_support.h"

namespace vorna::crypto {
namespace {

using testing_support::PqFixture;
using testing_support::ScopedEnv;
using testing_support::unhex;

// Turns an expected throw into a string, so a test can compare the exact text. When nothing is
// thrown it gives "<no error>", which shows up in the failed comparison.
template <class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}


TEST(Ed25519Test, Rfc8032TestOneAndRefusals) {
  const std::string sk = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pk = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig = sign_ed25519(std::string(), sk);
  EXPECT_EQ(hex_encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f05"
            "95bbe24655141438e7a100b");
  EXPECT_TRUE(verify_ed25519(std::string(), sig, pk));
  // A changed message, a 63-byte signature and a 31-byte key are refused with false; verification
  // does not throw for malformed lengths.
  EXPECT_FALSE(verify_ed25519(std::string("x"), sig, pk));
  EXPECT_FALSE(verify_ed25519(std::string(), sig.substr(0, 63), pk));
  EXPECT_FALSE(verify_ed25519(std::string(), sig, pk.substr(0, 31)));
  // One length below and one above the required 32 bytes. The SignatureError handler comes first,
  // so the test also fails if the error thrown is a kind of SignatureError.
  for (std::size_t n : {31u, 64u}) {
    try {
      sign_ed25519(std::string("m"), std::string(n, 'k'));
      ADD_FAILURE();
    } catch (const SignatureError&) {
      ADD_FAILURE() << "a wrong key is the primitive's own error";
    } catch (const Ed25519Error&) {
    }
  }
  Ed25519Keypair kp = generate_ed25519_keypair();
  EXPECT_EQ(kp.public_key.size(), 32u);
  EXPECT_EQ(kp.algorithm, "Ed25519");
  // Ed25519 derives its per-signature value from key and message, so signing twice must give
  // identical bytes.
  EXPECT_EQ(sign_ed25519(std::string("m"), kp.secret_key), sign_ed25519(std::string("m"), kp.secret_key));

  // Comes last because everything above needs working Ed25519. Generating and verifying report its
  // absence with different messages.
  ScopedAvailability off(ED25519_AVAILABLE, false);
  EXPECT_EQ(message_of([] { generate_ed25519_keypair(); }), "Neither liboqs nor cryptography available for signatures");
  EXPECT_EQ(message_of([&] { verify_ed25519(std::string(), sig, pk); }), "cryptography not available");
}

// Skips the base SetUp and points the loader at an empty directory instead, so that no liboqs is
// found there.
class SignaturesWithoutLiboqsTest : public PqFixture {
 protected:
  void SetUp() override {
    use_absent(_empty.path());
    testing_hooks::reset_dilithium_algorithm();
  }
  void TearDown() override {
    PqFixture::TearDown();
    testing_hooks::reset_dilithium_algorithm();
  }
  // A member, not a local of SetUp, so the directory outlives the test body and TearDown.
  vorna::testing::TempDir _empty;
};

TEST_F(SignaturesWithoutLiboqsTest, FallbacksAndErrors) {
  EXPECT_EQ(DILITHIUM_ALGORITHM(), "ML-DSA-65");
  EXPECT_FALSE(is_dilithium_available());
  // With the library absent, even verification throws; a plain false would look like a bad
  // signature.
  EXPECT_THROW(generate_dilithium_keypair(), SignatureNotAvailableError);
  EXPECT_THROW(sign_dilithium(std::string("m"), std::string(4032, 'k')), SignatureNotAvailableError);
  EXPECT_THROW(verify_dilithium(std::string("m"), std::string("s"), std::string("p")), SignatureNotAvailableError);
  // Ed25519 still works here, so the choice falls to the fallback signer.
  EXPECT_EQ(get_best_signer(), SignerKind::FALLBACK_SIGNER);
  EXPECT_THROW(DilithiumSigner::from_secret_key(std::string("x")), SignatureNotAvailableError);
  // A public-only signer can be built without the library, and signing with it complains about the
  // missing secret key, not about the missing library.
  DilithiumSigner pub = DilithiumSigner::from_public_key(std::string("p"));
  EXPECT_EQ(message_of([&] { pub.sign(std::string("m")); }), "Cannot sign in public-key-only mode");

  Ed25519Keypair kp = generate_ed25519_keypair();
  // The signature covers the two parts joined: "ab" + "c" and "a" + "bc" both give "abc", which
  // also verifies directly.
  std::string sig = sign_package_content(std::string("ab"), std::string("c"), kp.secret_key);
  EXPECT_TRUE(verify_package_signature(std::string("a"), std::string("bc"), sig, kp.public_key));
  EXPECT_TRUE(verify_ed25519(std::string("abc"), sig, kp.public_key));
  // Both keys have wrong lengths (31 and 1), yet the message is about liboqs: availability is
  // checked before key sizes.
  std::string msg = message_of(
      [&] { sign_package_content_hybrid(std::string("a"), std::string("b"), std::string(31, 'k'), std::string(1, 'k')); });
  EXPECT_EQ(msg.rfind("Hybrid signatures require ML-DSA-65 (liboqs).", 0), 0u) << msg;
  // Hybrid verification answers false here, unlike verify_dilithium above, which throws.
  EXPECT_FALSE(verify_package_signature_hybrid(std::string("a"), std::string("b"), sig, sig, kp.public_key,
                                               kp.public_key));
  ScopedAvailability off(ED25519_AVAILABLE, false);
  EXPECT_EQ(message_of([] { get_best_signer(); }), "No signature mechanism available");
}

// Runs the base SetUp first and resets afterwards, so the algorithm name is chosen again under the
// double.
class SignaturesOverDoubleTest : public PqFixture {
 protected:
  void SetUp() override {
    PqFixture::SetUp();
    testing_hooks::reset_dilithium_algorithm();
  }
  void TearDown() override {
    PqFixture::TearDown();
    testing_hooks::reset_dilithium_algorithm();
  }
};

// The double offers the mechanisms listed in VORNA_TEST_OQS_SIGS. With both names ML-DSA-65 wins,
// Dilithium3 serves when alone, and with neither the name stays ML-DSA-65 but counts as
// unavailable.
TEST_F(SignaturesOverDoubleTest, TheFirstEnabledMechanismIsChosen) {
  struct Case {
    const char* sigs;
    const char* algorithm;
    bool available;
  };
  for (const Case& c : {Case{"ML-DSA-65,Dilithium3", "ML-DSA-65", true}, Case{"Dilithium3", "Dilithium3", true},
                        Case{"ML-DSA-44", "ML-DSA-65", false}}) {
    SCOPED_TRACE(c.sigs);
    ScopedEnv sigs("VORNA_TEST_OQS_SIGS", c.sigs);
    // Must follow the change of the variable, otherwise the name settled earlier would still be
    // reported.
    testing_hooks::reset_dilithium_algorithm();
    EXPECT_EQ(DILITHIUM_ALGORITHM(), c.algorithm);
    EXPECT_EQ(is_dilithium_available(), c.available);
    EXPECT_EQ(DilithiumKeypair{}.algorithm, c.algorithm);
  }
  ScopedEnv sigs("VORNA_TEST_OQS_SIGS", "ML-DSA-44");
  testing_hooks::reset_dilithium_algorithm();
  // A library that loads but lacks the mechanism behaves differently from a missing one:
  // generation fails with its own prefix, and verification returns false.
  EXPECT_EQ(message_of([] { generate_dilithium_keypair(); }).rfind("Dilithium key generation failed: ", 0), 0u);
  EXPECT_FALSE(verify_dilithium(std::string("m"), std::string("s"), std::string("p")));
}

TEST_F(SignaturesOverDoubleTest, SignersAndHybridPackages) {
  DilithiumKeypair pq = generate_dilithium_keypair();
  EXPECT_EQ(pq.public_key_size(), 1952u);
  EXPECT_EQ(pq.secret_key_size(), 4032u);
  DilithiumSigner signer(pq);
  std::string sig = signer.sign(std::string("message"));
  EXPECT_EQ(sig.size(), 3309u);
  DilithiumSigner verifier = DilithiumSigner::from_public_key(pq.public_key);
  EXPECT_FALSE(verifier.has_secret_key());
  EXPECT_TRUE(verifier.verify(std::string("message"), sig));
  EXPECT_FALSE(verifier.verify(std::string("messagf"), sig));
  EXPECT_EQ(message_of([&] { verifier.secret_key(); }), "Secret key not available in public-key-only mode");
  EXPECT_EQ(message_of([&] { verifier.export_keypair(); }), "Cannot export full keypair in public-key-only mode");
  // Without liboqs the same call throws SignatureNotAvailableError, so availability is tested
  // before this refusal.
  EXPECT_THROW(DilithiumSigner::from_secret_key(pq.secret_key), NotImplementedError);
  EXPECT_EQ(get_best_signer(), SignerKind::DILITHIUM_SIGNER);
  FallbackSigner fb = FallbackSigner::from_public_key(std::string(32, 'p'));
  EXPECT_EQ(message_of([&] { fb.secret_key(); }), "Secret key not available");
  EXPECT_FALSE(fb.is_post_quantum());

  Ed25519Keypair ed = generate_ed25519_keypair();
  const std::string m = "manifest", c = "content";
  // Both keys are wrong, and the Ed25519 one is reported. Only once it is right does the 4031-byte
  // ML-DSA key get its turn.
  EXPECT_EQ(message_of([&] { sign_package_content_hybrid(m, c, std::string(31, 'k'), std::string(1, 'k')); }),
            "Ed25519 secret key must be 32 bytes, got 31");
  EXPECT_EQ(message_of([&] { sign_package_content_hybrid(m, c, ed.secret_key, std::string(4031, 'k')); }),
            "ML-DSA-65 secret key must be 4032 bytes, got 4031");
  auto [ed_sig, pq_sig] = sign_package_content_hybrid(m, c, ed.secret_key, pq.secret_key);
  EXPECT_TRUE(verify_package_signature_hybrid(m, c, ed_sig, pq_sig, ed.public_key, pq.public_key));
  std::string bad_ed = ed_sig, bad_pq = pq_sig;
  // One flipped bit in either signature is enough to refuse the pair, as is swapping the two: both
  // halves must verify.
  bad_ed[3] ^= 1;
  bad_pq[3] ^= 1;
  EXPECT_FALSE(verify_package_signature_hybrid(m, c, bad_ed, pq_sig, ed.public_key, pq.public_key));
  EXPECT_FALSE(verify_package_signature_hybrid(m, c, ed_sig, bad_pq, ed.public_key, pq.public_key));
  EXPECT_FALSE(verify_package_signature_hybrid(m, c, pq_sig, ed_sig, ed.public_key, pq.public_key));

  // ML-DSA is used when available unless the fallback is asked for.
  std::string pq_pkg = sign_package_content(m, c, pq.secret_key);
  EXPECT_TRUE(verify_dilithium(m + c, pq_pkg, pq.public_key));
  // The trailing true asks for the fallback, and the verifier is given the same choice.
  std::string ed_pkg = sign_package_content(m, c, ed.secret_key, true);
  EXPECT_TRUE(verify_package_signature(m, c, ed_pkg, ed.public_key, true));
  EXPECT_TRUE(verify_package_signature(std::string(), std::string(),
                                       sign_package_content(std::string(), std::string(), pq.secret_key), pq.public_key));
}

}  // namespace
}  // namespace vorna::crypto
