#include <gtest/gtest.h>

#include <string>

#include "sanitizers.h"
#include "temp_dir.h"
#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/pq_test_support.h"
#include "vorna/security/crypto/rotation_policy.h"

// The key store against a real Secret Service. These tests run only under
// scripts/with-test-keyring (ctest's "keyring" label), which gives them a
// private, unlocked gnome-keyring on a throw-away session bus; elsewhere
// they skip and never reach a developer's own keyring.
namespace vorna::crypto {
namespace {

using testing_support::PqFixture;

constexpr std::string_view kService = "vorna-memory";

std::string unique(std::string_view base) { return std::string(base) + "-" + hex_encode(generate_salt(6)); }

class SecretServiceTest : public PqFixture {
 protected:
  void SetUp() override {
    if (!env_get("VORNA_TEST_SECRET_SERVICE")) GTEST_SKIP() << "runs under scripts/with-test-keyring";
    // libsecret answers on glib's own threads, and glib is not built with
    // the sanitizer: it cannot see glib's locks and reports their work as
    // races, hundreds of them, none in this project's code.
    if (vorna::testing::UNDER_THREAD_SANITIZER) {
      GTEST_SKIP() << "the Secret Service is reached through libsecret and glib, which are not built with "
                      "ThreadSanitizer: it would report races inside them that it cannot see are ordered";
    }
    ASSERT_TRUE(secret_service_loadable());
    PqFixture::SetUp();
  }
};

TEST_F(SecretServiceTest, SetGetAndDeleteAnEntry) {
  SecretServiceStore store;
  const std::string name = unique("entry");
  EXPECT_EQ(store.get_password(kService, name), std::nullopt);
  store.set_password(kService, name, "first");
  store.set_password(kService, name, std::string(3000, 'x'));
  EXPECT_EQ(store.get_password(kService, name), std::string(3000, 'x'));
  EXPECT_EQ(store.get_password("another-service", name), std::nullopt);
  store.delete_password(kService, name);
  EXPECT_EQ(store.get_password(kService, name), std::nullopt);
  EXPECT_THROW(store.delete_password(kService, name), CredentialStoreError);
}

TEST_F(SecretServiceTest, AKeyLivesAndDiesInTheDaemon) {
  KeyManager km;
  const std::string id = unique("key");
  SigningKeypair first = km.generate_signing_keypair(id);
  EXPECT_EQ(km.load_signing_keypair(id), first);
  SigningKeypair second = km.rotate_signing_keypair(id);
  EXPECT_EQ(km.get_all_versions(id), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(km.load_signing_keypair(id), second);
  km.delete_signing_keypair(id);
  EXPECT_EQ(km.load_signing_keypair(id), std::nullopt);
  EXPECT_EQ(km.get_rotation_history(id).size(), 1u);  // kept
  SecretServiceStore().delete_password(kService, "signing:" + id + ":history");
}

TEST_F(SecretServiceTest, WithoutASessionBusEveryCallFailsFast) {
  vorna::testing::TempDir runtime;
  ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS").set("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string kNoBus = "no D-Bus session bus (no Secret Service)";
  SecretServiceStore store;
  try {
    store.get_password(kService, "x");
    FAIL();
  } catch (const CredentialStoreError& e) {
    EXPECT_EQ(std::string(e.what()), kNoBus);
  }
  KeyManager km;
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const KeyStorageError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(message([&] { km.generate_signing_keypair("k"); }), "Failed to store signing keypair: " + kNoBus);
  EXPECT_EQ(message([&] { km.load_kem_keypair("k"); }), "Failed to load KEM keypair: " + kNoBus);
  EXPECT_EQ(message([&] { km.load_policy_enforcer(); }), "Failed to load policy enforcer: " + kNoBus);
  EXPECT_FALSE(km.has_stored_policies());
  km.delete_policy_enforcer();
  KeyManager auto_loading(true);
  EXPECT_EQ(auto_loading.get_cached_policy_enforcer(), nullptr);
}

}  // namespace
}  // namespace vorna::crypto
