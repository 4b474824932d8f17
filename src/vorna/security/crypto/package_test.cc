/*
 * Checks the load of the crypto package from three sides: the level floor on the liboqs loggers,
 * the published names, and the flags and empty entries that follow from the liboqs in place. The
 * package is loaded once per process, so the fixture resets it and its post-quantum state before
 * loading again. A flag test first chooses a liboqs, absent or a test double with named
 * mechanisms, then reloads and compares what the package recorded. That order matters, because the
 * flags are copied during the load.
 */
#include "vorna/security/crypto/package.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/security/crypto/pq_test_support.h"
#include "vorna/security/crypto/rotation_policy.h"
#include "vorna/security/crypto/symmetric.h"

namespace vorna::crypto {
namespace {

using testing_support::PqFixture;
using testing_support::ScopedEnv;

// Stops the build if PolicyKeyType ever becomes a type of its own instead of another name for
// KeyType.
static_assert(std::is_same_v<PolicyKeyType, KeyType>);

// The package is loaded before the host configures logging, so the rows show that a later DEBUG
// setting does not lift the floor.
TEST(CryptoPackageTest, TheFloorHoldsTheLiboqsLoggersAtWarning) {
  (void)crypto_package();
  configure_logging("DEBUG");  // the host asks for everything
  struct Case {
    const char* logger;
    std::optional<spdlog::level::level_enum> host_level;
    spdlog::level::level_enum record;
    bool kept;
  };
  using L = spdlog::level::level_enum;
  // A record must pass both the floor and the host's level. With the host at err, a warn record on
  // "oqs" clears the floor but not the host; with the host at debug, a debug record clears the
  // host but not the floor.
  const Case kCases[] = {
      {"oqs.oqs", {}, L::debug, false},  {"oqs.oqs", {}, L::info, false},   {"oqs.oqs", {}, L::warn, true},
      {"oqs.oqs", {}, L::err, true},     {"oqs.oqs", {}, L::critical, true}, {"oqs", {}, L::debug, false},
      {"oqs", {}, L::info, false},       {"oqs", {}, L::warn, true},
      {"oqs", L::err, L::warn, false},   // the host's level still applies
      {"oqs", L::debug, L::debug, false},  // and cannot lower the floor
      {"oqs.oqs.adapter", {}, L::debug, true},  // a descendant is another logger
      {"vorna.security.crypto", {}, L::debug, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.logger) + " " + std::to_string(c.record));
    auto logger = get_logger(c.logger);
    configure_logging("DEBUG");
    if (c.host_level) logger->set_level(*c.host_level);
    LogCapture capture;
    logger->log(c.record, "record");
    EXPECT_EQ(capture.messages(c.logger).size(), c.kept ? 1u : 0u);
  }
  configure_logging("INFO");
}

TEST(CryptoPackageTest, ExportsEightyTwoNamesAndThePolicyKeyTypeUnderItsOwnName) {
  const CryptoPackage& p = crypto_package();
  std::set<std::string_view> names;
  for (const auto& e : p.exports) {
    EXPECT_FALSE(e.name.empty());
    names.insert(e.name);
  }
  // The array has a fixed length of 82, so the set reaches 82 names just when no two entries share
  // one.
  EXPECT_EQ(names.size(), 82u);
  EXPECT_EQ(p.exports.front().name, "CRYPTOGRAPHY_AVAILABLE");
  EXPECT_EQ(p.exports[11].name, "KeyManager");
  EXPECT_EQ(p.exports[56].name, "PolicyKeyType");
  EXPECT_EQ(p.exports.back().name, "MEMORY_LOCK_AVAILABLE");
  EXPECT_TRUE(p.find("PolicyKeyType"));
  EXPECT_FALSE(p.find("KeyType"));
  for (const char* probe : {"is_kyber_available", "is_dilithium_available"}) {
    EXPECT_TRUE(p.find(probe));
    EXPECT_EQ(names.count(probe), 0u);
  }
}

// Each test loads the package afresh over the liboqs it sets up.
class CryptoPackageFlagsTest : public PqFixture {
 protected:
  // Drops the package this test loaded, so that the next test to ask for one does not read flags
  // taken from this test's liboqs.
  void TearDown() override {
    PqFixture::TearDown();
    testing_hooks::reset_crypto_package();
  }
  // Call it after use_absent or use_double. Both resets must precede crypto_package(), which would
  // otherwise return the earlier package with its old flags.
  const CryptoPackage& reload() {
    testing_support::reset_pq();
    testing_hooks::reset_crypto_package();
    return crypto_package();
  }
  static std::set<std::string_view> empty_entries(const CryptoPackage& p) {
    std::set<std::string_view> out;
    for (const auto& e : p.exports) {
      if (!e.present) out.insert(e.name);
    }
    return out;
  }
  vorna::testing::TempDir _empty;
};

TEST_F(CryptoPackageFlagsTest, WithoutLiboqsThePackageLoadsWithElevenEmptyEntries) {
  use_absent(_empty.path());
  const CryptoPackage& p = reload();
  EXPECT_FALSE(p.KYBER_AVAILABLE);
  EXPECT_FALSE(p.HYBRID_KEM_AVAILABLE);
  EXPECT_FALSE(p.HYBRID_KEM_DEFAULT);
  EXPECT_FALSE(p.DILITHIUM_AVAILABLE);
  EXPECT_TRUE(p.CRYPTOGRAPHY_AVAILABLE);
  EXPECT_TRUE(p.ARGON2_AVAILABLE);
  // Page locking depends on the machine running the test, so the expected value is the component's
  // own flag and not a constant.
  EXPECT_EQ(p.MEMORY_LOCK_AVAILABLE, static_cast<bool>(MEMORY_LOCK_AVAILABLE));
  // The eleven are four Kyber names, three hybrid ones and four Dilithium ones.
  EXPECT_EQ(empty_entries(p),
            (std::set<std::string_view>{"KyberKEM", "encapsulate_key", "decapsulate_key", "generate_kyber_keypair",
                                        "HybridKEM", "hybrid_encapsulate", "hybrid_decapsulate", "DilithiumSigner",
                                        "sign_dilithium", "verify_dilithium", "generate_dilithium_keypair"}));
}

TEST_F(CryptoPackageFlagsTest, OverTheDoubleTheFlagsFollowTheEnabledMechanisms) {
  struct Case {
    const char* kems;
    const char* sigs;
    bool x25519;
    bool kyber, hybrid, dilithium;
  };
  // The second row shows that ML-KEM-1024 alone does not turn the Kyber flag on, which takes the
  // hybrid flag down with it. The third has Kyber1024 but no X25519, so Kyber stays on while the
  // hybrid is off.
  const Case kCases[] = {
      {"ML-KEM-1024,Kyber1024", "ML-DSA-65", true, true, true, true},
      {"ML-KEM-1024", "Dilithium3", true, false, false, true},
      {"Kyber1024", "", false, true, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.kems) + " / " + c.sigs);
    // Declared inside the loop, so the environment and the X25519 override last for one row and do
    // not leak into the next.
    ScopedEnv env;
    env.set("VORNA_TEST_OQS_KEMS", c.kems).set("VORNA_TEST_OQS_SIGS", c.sigs);
    std::optional<ScopedAvailability> no_x25519;
    if (!c.x25519) no_x25519.emplace(X25519_AVAILABLE, false);
    use_double();
    const CryptoPackage& p = reload();
    EXPECT_EQ(p.KYBER_AVAILABLE, c.kyber);
    EXPECT_EQ(p.HYBRID_KEM_AVAILABLE, c.hybrid);
    EXPECT_EQ(p.HYBRID_KEM_DEFAULT, p.HYBRID_KEM_AVAILABLE);
    EXPECT_EQ(p.DILITHIUM_AVAILABLE, c.dilithium);
    // An entry whose library is missing is still found, so the test has to read `present`; a
    // filled optional proves nothing about availability.
    EXPECT_EQ(p.find("KyberKEM")->present, c.kyber);
    EXPECT_EQ(p.find("hybrid_encapsulate")->present, c.hybrid);
    EXPECT_EQ(p.find("sign_dilithium")->present, c.dilithium);
    // For the third row this gives 0 + 3 + 4 = 7 empty entries.
    EXPECT_EQ(empty_entries(p).size(), (c.kyber ? 0u : 4u) + (c.hybrid ? 0u : 3u) + (c.dilithium ? 0u : 4u));
  }
}

TEST_F(CryptoPackageFlagsTest, AnyComponentUsedFirstLoadsThePackageAndSearchesForLiboqs) {
  // The resets are written out here because reload() would load the package itself, and the test
  // must leave that to the sealing call.
  use_absent(_empty.path());
  testing_support::reset_pq();
  testing_hooks::reset_crypto_package();
  auto pq_log = get_logger("vorna.security.crypto.pq_runtime");
  const auto level = pq_log->level();
  pq_log->set_level(spdlog::level::debug);
  LogCapture capture;
  // Symmetric sealing needs no post-quantum library, yet the package's
  // load, with its liboqs search, runs first.
  (void)encrypt_aes_gcm(std::string_view("text"), std::string_view(std::string(32, 'k')));
  pq_log->set_level(level);
  // Comparing the whole list also proves that the message was logged exactly once.
  EXPECT_EQ(capture.messages("vorna.security.crypto.pq_runtime"),
            std::vector<std::string>{
                "[SEC-PQ] native liboqs not found (no auto-install will run) -- post-quantum KEM unavailable"});
  EXPECT_EQ(log_floor("oqs"), spdlog::level::warn);
}

}  // namespace
}  // namespace vorna::crypto
