#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vorna/base/env.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/pq_runtime.h"

// Test support for the post-quantum code: every test reaches liboqs through
// the real loader and adapter, pointed at the test double or at nothing.
namespace vorna::crypto::testing_support {

// The liboqs test double's folder in the build tree, found from the test
// program's own folder.
inline std::filesystem::path oqs_double_dir() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / VORNA_OQS_DOUBLE_FROM_TEST)
      .lexically_normal();
}

using vorna::ScopedEnv;

// Forgets the loader's outcome and the availability it decided.
inline void reset_pq() {
  testing_hooks::reset_oqs_loader();
  LIBOQS_AVAILABLE.reset_for_tests();
}

// A fixture whose liboqs is the test double (or absent with `absent`).
class PqFixture : public ::testing::Test {
 protected:
  void SetUp() override { use_double(); }
  void TearDown() override {
    reset_pq();
    _install.reset();
  }
  void use_double() {
    reset_pq();
    _install.emplace("OQS_INSTALL_PATH", oqs_double_dir().string());
  }
  void use_absent(const std::filesystem::path& empty_dir) {
    reset_pq();
    _install.emplace("OQS_INSTALL_PATH", empty_dir.string());
  }

 private:
  std::optional<ScopedEnv> _install;
};

}  // namespace vorna::crypto::testing_support
