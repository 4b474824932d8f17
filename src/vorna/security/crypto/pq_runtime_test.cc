/*
 * Checks which liboqs file the loader picks, what it logs and how long its outcome lasts, by
 * building temporary directory trees and pointing environment variables at them. The fixture
 * redirects the program prefix and the variables the search reads, so each test decides what can
 * be found. The loader keeps its first outcome, so a test that needs a second search calls
 * reset_pq in between. The last test skips the search and drives the adapter directly.
 */
#include "vorna/security/crypto/pq_runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/security/crypto/pq_test_support.h"

namespace vorna::crypto {
namespace {

namespace fs = std::filesystem;
using testing_support::oqs_double_dir;
using testing_support::reset_pq;
using testing_support::ScopedEnv;

// A temp tree standing in for the program's install prefix and a home
// directory; the loader is reset before and after.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_pq();
    testing_hooks::set_program_prefix(_dir.path() / "prefix");
    _level = get_logger(kLogger)->level();
    // The line for an absent library is logged at DEBUG; at a higher level it would be dropped
    // before a test could see it.
    get_logger(kLogger)->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    // Runs while the ScopedEnv members still exist, so a path the loader exported is unset before
    // they are destroyed.
    reset_pq();
    testing_hooks::set_program_prefix(std::nullopt);
    get_logger(kLogger)->set_level(_level);
  }

  // Copies the double to `dir`/`sub`/liboqs.so.
  fs::path place(const fs::path& dir, const char* sub = "lib") {
    fs::create_directories(dir / sub);
    fs::copy_file(oqs_double_dir() / "lib" / "liboqs.so", dir / sub / "liboqs.so", fs::copy_options::overwrite_existing);
    return dir / sub / "liboqs.so";
  }
  fs::path path(const char* rel) { return _dir.path() / rel; }

  static constexpr const char* kLogger = "vorna.security.crypto.pq_runtime";
  vorna::testing::TempDir _dir;
  // With these three, the configured path, the home directory and the library path offer nothing
  // until a test sets them.
  ScopedEnv _install{"OQS_INSTALL_PATH", std::nullopt};
  ScopedEnv _home{"HOME", (fs::temp_directory_path() / "no-such-home-dir").string()};
  ScopedEnv _ld{"LD_LIBRARY_PATH", std::nullopt};
  spdlog::level::level_enum _level = spdlog::level::info;
};

// Must match the loader's own message; the two change together.
const char* kAbsentLine = "[SEC-PQ] native liboqs not found (no auto-install will run) -- post-quantum KEM unavailable";

TEST_F(LoaderTest, AConfiguredPathThatHoldsNoLibraryWinsOverEverythingElse) {
  // A loadable double waits in the first own directory, so the null result shows that a non-empty
  // OQS_INSTALL_PATH ends the search even when it yields nothing.
  place(path("prefix/lib/vorna/_vendor/oqs"));
  fs::create_directories(path("elsewhere"));
  ScopedEnv install("OQS_INSTALL_PATH", path("elsewhere").string());
  LogCapture logs;
  EXPECT_EQ(get_oqs(), nullptr);
  EXPECT_TRUE(logs.contains(kAbsentLine));
  EXPECT_FALSE(is_pq_available());
}

TEST_F(LoaderTest, OwnDirectoriesAreSearchedInOrderAndExportTheirPath) {
  // An empty value counts as not configured, so the search goes on to the program's own
  // directories.
  ScopedEnv install("OQS_INSTALL_PATH", "");
  // The loader climbs from prefix/lib/vorna/security/crypto to the nearest directory named lib or
  // lib64, here prefix/lib, and appends vorna_vendor/oqs.
  place(path("prefix/lib/vorna_vendor/oqs"), "lib64");  // entry 2, lib64 only
  auto api = get_oqs();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(env_get("OQS_INSTALL_PATH"), path("prefix/lib/vorna_vendor/oqs").string());
  EXPECT_TRUE(is_pq_available("ML-KEM-1024"));
  EXPECT_FALSE(is_pq_available("ml-kem-1024"));
  EXPECT_TRUE(is_pq_available("Kyber1024"));
}

TEST_F(LoaderTest, HomeDirectoryAndLibraryPathAreLaterSources) {
  {
    ScopedEnv home("HOME", path("home").string());
    place(path("home/_oqs"));
    EXPECT_NE(get_oqs(), nullptr);
    EXPECT_FALSE(env_get("OQS_INSTALL_PATH").has_value());  // left alone
  }
  reset_pq();
  // Library path entries are joined directly with the file name, without lib or lib64, so the
  // double lies in ld itself.
  place(path("ld"), ".");
  ScopedEnv ld("LD_LIBRARY_PATH", "/nonexistent:" + path("ld").string());
  EXPECT_NE(get_oqs(), nullptr);
}

TEST_F(LoaderTest, DanglingLinksAndUnsafeFilesDoNotCount) {
  fs::create_directories(path("inst/lib"));
  // The link is there but its target is not; fs::exists follows links, so the candidate counts as
  // absent.
  fs::create_symlink(path("inst/missing.so"), path("inst/lib/liboqs.so"));
  ScopedEnv install("OQS_INSTALL_PATH", path("inst").string());
  EXPECT_EQ(get_oqs(), nullptr);

  reset_pq();
  fs::path file = place(path("open"));
  ::chmod(file.c_str(), 0664);  // group-writable
  ScopedEnv open_install("OQS_INSTALL_PATH", path("open").string());
  LogCapture logs;
  EXPECT_EQ(get_oqs(), nullptr);
  bool warned = false;
  for (const auto& r : logs.records()) {
    warned |= r.level == "WARNING" && r.message.find(file.filename().string()) != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(LoaderTest, ALibraryThatFailsToLoadWarnsOnceAndTheFailureIsFinal) {
  fs::create_directories(path("bad/lib"));
  std::ofstream(path("bad/lib/liboqs.so")) << "not an ELF file";
  ScopedEnv install("OQS_INSTALL_PATH", path("bad").string());
  LogCapture logs;
  EXPECT_EQ(get_oqs(), nullptr);
  // Answered from the stored null without another load, which keeps the warnings at one.
  EXPECT_EQ(get_oqs(), nullptr);
  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.level == "WARNING") {
      ++warnings;
      EXPECT_EQ(r.message.rfind("[SEC-PQ] liboqs present but import failed: ", 0), 0u) << r.message;
    }
  }
  EXPECT_EQ(warnings, 1);
  // Repaired afterwards: still nothing until the process starts again.
  place(path("bad"));
  EXPECT_EQ(get_oqs(), nullptr);
  // The adapter's own channel is held at WARNING.
  EXPECT_EQ(log_floor("oqs.oqs"), spdlog::level::warn);
}

// The adapter stays loaded, yet is_pq_available turns the exception from reading the list into
// false.
TEST_F(LoaderTest, AnUnreadableMechanismListAnswersFalse) {
  ScopedEnv install("OQS_INSTALL_PATH", oqs_double_dir().string());
  ASSERT_NE(get_oqs(), nullptr);
  EXPECT_TRUE(is_pq_available());
  ScopedEnv broken("VORNA_TEST_OQS_BROKEN_LIST", "1");  // the list is asked anew at each call
  EXPECT_FALSE(is_pq_available());
}

TEST_F(LoaderTest, TheAdapterChecksLengthsBeforeCallingTheLibrary) {
  auto api = load_oqs_library(oqs_double_dir() / "lib" / "liboqs.so");
  auto [pk, sk] = api->kem_keypair("ML-KEM-1024");
  EXPECT_EQ(pk.size(), 1568u);
  EXPECT_EQ(sk.size(), 3168u);
  try {
    api->kem_encaps("ML-KEM-1024", std::string(1567, 'x'));
    FAIL();
  } catch (const OqsError& e) {
    EXPECT_STREQ(e.what(), "public key must be 1568 bytes, got 1567");
  }
  // 1568 bytes is also the right ciphertext length for ML-KEM-1024, so it is the 10-byte secret
  // key that is refused.
  EXPECT_THROW(api->kem_decaps("ML-KEM-1024", std::string(1568, 'x'), std::string(10, 'x')), OqsError);
  EXPECT_THROW(api->kem_keypair("ML-KEM-512"), OqsError);
  auto [spk, ssk] = api->sig_keypair("ML-DSA-65");
  std::string sig = api->sig_sign("ML-DSA-65", std::string("message"), ssk);
  EXPECT_EQ(sig.size(), 3309u);
  EXPECT_TRUE(api->sig_verify("ML-DSA-65", std::string("message"), sig, spk));
  // A signature that does not match is an answer, false, and not an OqsError.
  EXPECT_FALSE(api->sig_verify("ML-DSA-65", std::string("messagE"), sig, spk));
}

}  // namespace
}  // namespace vorna::crypto
