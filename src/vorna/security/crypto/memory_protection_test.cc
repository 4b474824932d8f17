#include "vorna/security/crypto/memory_protection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "vorna/base/log.h"
#include "vorna/security/crypto/key_management.h"

namespace vorna::crypto {
namespace {

// Global because the hooks are plain function pointers, which cannot carry state of their own.
// SetUp resets both counters.
std::atomic<int> g_lock_calls{0};
std::atomic<int> g_unlock_calls{0};
// Answers as mlock does on refusal: -1, which lock_memory turns into false.
int refuse_lock(const void*, std::size_t) {
  ++g_lock_calls;
  return -1;
}
int accept_lock(const void*, std::size_t) {
  ++g_lock_calls;
  return 0;
}
int count_unlock(const void*, std::size_t) {
  ++g_unlock_calls;
  return 0;
}

// Swaps in counting lock functions for one test.
class MemoryLockTest : public ::testing::Test {
 protected:
  // A refused lock is logged at debug level, so the logger must be opened to that level for the
  // captures to see it.
  void SetUp() override {
    g_lock_calls = 0;
    g_unlock_calls = 0;
    _level = get_logger(kLogger)->level();
    get_logger(kLogger)->set_level(spdlog::level::debug);
  }
  // Hooks and log level are process-wide, so leaving them changed would leak into later tests.
  void TearDown() override {
    testing_hooks::reset_memory_lock_functions();
    get_logger(kLogger)->set_level(_level);
  }
  static constexpr const char* kLogger = "vorna.security.crypto.memory_protection";
  spdlog::level::level_enum _level = spdlog::level::info;
  // Unlocking is counted whichever lock function is chosen, so a test can also prove that no
  // unlock happened.
  void use(testing_hooks::MemoryLockFn lock) { testing_hooks::set_memory_lock_functions(lock, &count_unlock); }
};

TEST_F(MemoryLockTest, EmptyBuffersCostNoCallAndUnavailableLockingAnswersFalseSilently) {
  use(&accept_lock);
  EXPECT_TRUE(MEMORY_LOCK_AVAILABLE);  // this machine is Linux
  EXPECT_TRUE(lock_memory({}));
  EXPECT_TRUE(unlock_memory({}));
  // The sum is zero only if neither counter moved, since both can only grow from zero.
  EXPECT_EQ(g_lock_calls + g_unlock_calls, 0);

  LogCapture logs;
  ScopedAvailability off(MEMORY_LOCK_AVAILABLE, false);  // an unsupported platform
  std::string buf = "abcd";
  EXPECT_FALSE(lock_memory(std::as_bytes(std::span(buf))));
  EXPECT_FALSE(lock_memory({}));
  EXPECT_FALSE(unlock_memory({}));
  EXPECT_EQ(g_lock_calls, 0);
  // Built while locking is switched off: the holder must work unlocked and, as the check on the
  // records shows, without a warning or even a debug line.
  ProtectedKeyMaterial key(buf);
  EXPECT_FALSE(key.locked());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(MemoryLockTest, ARefusedLockLogsOneWarningAndTheHolderStillWorks) {
  use(&refuse_lock);
  LogCapture logs;
  ProtectedKeyMaterial key(std::string(4096, 'k'));
  EXPECT_FALSE(key.locked());
  EXPECT_EQ(key.as_bytes().size(), 4096u);
  EXPECT_EQ(key.describe(), "ProtectedKeyMaterial(4096 bytes, unlocked)");
  auto warnings = 0;
  // One refusal gives two lines, a debug line from lock_memory and a warning from the constructor.
  // Counting by level keeps the first from being taken for a second warning.
  for (const auto& r : logs.records()) {
    if (r.level == "WARNING") {
      ++warnings;
      EXPECT_EQ(r.message, "[F18] Could not lock 4096 bytes of key material in memory (swap protection unavailable)");
    }
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(logs.contains("[F18] Memory lock failed for 4096 bytes (insufficient privilege or quota)"));
  key.wipe();
  EXPECT_EQ(g_unlock_calls, 0);  // never unlocks what was not locked
}

TEST_F(MemoryLockTest, AHolderCopiesLocksAndWipesItsKey) {
  use(&accept_lock);
  std::string source(32, 'k');
  ProtectedKeyMaterial key(source);
  // Changing the source after construction shows that the holder keeps its own copy: the later
  // comparison still expects 32 times 'k'.
  source[0] = 'X';
  EXPECT_TRUE(key.locked());
  EXPECT_FALSE(key.wiped());
  EXPECT_EQ(key.size(), 32u);
  EXPECT_TRUE(static_cast<bool>(key));
  EXPECT_EQ(key.describe(), "ProtectedKeyMaterial(32 bytes, locked)");
  EXPECT_EQ(key.as_bytes().copy_to_string(), std::string(32, 'k'));
  SecureBytes before = key.as_bytearray();
  before.data()[0] = 'Z';
  EXPECT_EQ(key.as_bytes().copy_to_string(), std::string(32, 'k'));  // copies are independent

  // The second wipe must do nothing, which the unlock count of exactly one confirms.
  key.wipe();
  key.wipe();
  EXPECT_EQ(g_unlock_calls, 1);
  EXPECT_TRUE(key.wiped());
  EXPECT_FALSE(key.locked());
  EXPECT_EQ(key.size(), 0u);
  EXPECT_FALSE(static_cast<bool>(key));
  EXPECT_EQ(key.describe(), "ProtectedKeyMaterial(wiped)");
  // A copy handed out earlier outlives the wipe of its holder.
  EXPECT_EQ(before.size(), 32u);
  try {
    key.as_bytes();
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Key material has been wiped");
  }
  EXPECT_THROW(key.view(), InvalidValueError);

  try {
    ProtectedKeyMaterial empty{ByteView()};
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Key material cannot be empty");
  }
}

TEST_F(MemoryLockTest, NoTwoHoldersShareAPage) {
  use(&accept_lock);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Two keys far smaller than a page, and one that is a single byte too long for one page and so
  // occupies two.
  ProtectedKeyMaterial a(std::string(32, 'a')), b(std::string(32, 'b')), c(std::string(page + 1, 'c'));
  for (const ProtectedKeyMaterial* k : {&a, &b, &c}) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(k->view().data()) % page, 0u);
  }
  // Dividing the address by the page size gives a page number, so equal results would mean a
  // shared page.
  auto first_page = [&](const ProtectedKeyMaterial& k) { return reinterpret_cast<std::uintptr_t>(k.view().data()) / page; };
  EXPECT_NE(first_page(a), first_page(b));
  EXPECT_NE(first_page(a), first_page(c));
  EXPECT_NE(first_page(b), first_page(c));
  // The third holder's second page is checked too, as it could otherwise overlap the first holder.
  EXPECT_NE(first_page(a), first_page(c) + 1);
}

// The VmFlags line of the mapping of this process that holds `address`.
std::string mapping_flags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    // A mapping starts with a line such as "7f00-8f00 rw-p", which parses as hex, dash, hex.
    // Attribute lines fail this: "Size:" has no hex digit in front, and "AnonHugePages:" yields A,
    // then 'n' where the dash should be.
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      // The end address is exclusive; it may already belong to the next mapping.
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return {};
}

TEST_F(MemoryLockTest, KeyPagesAreLeftOutOfCoreDumps) {
  use(&accept_lock);
  ProtectedKeyMaterial key(std::string(32, 'k'));
  const std::string flags = mapping_flags(key.view().data());
  ASSERT_FALSE(flags.empty());
  // "dd" is the kernel's mark for memory left out of dumps. The added space lets the search match
  // it as a whole word even at the end of the line.
  EXPECT_NE((flags + " ").find(" dd "), std::string::npos) << flags;
}

TEST(PasswordTest, ConvertsTextAndBytesAndRefusesEmpty) {
  // The accented letter takes two bytes in UTF-8, so two characters become three bytes.
  SecureBytes text = password_to_bytearray(PasswordInput::text("p\xc3\xa9"));
  EXPECT_EQ(text.size(), 3u);
  std::string raw = "raw";
  SecureBytes bytes = password_to_bytearray(PasswordInput::bytes(raw));
  secure_wipe_bytes(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(raw, "raw");  // the caller's buffer is its own
  for (const PasswordInput& empty : {PasswordInput::text(""), PasswordInput::bytes(ByteView())}) {
    try {
      password_to_bytearray(empty);
      // Records the failure without leaving the test, so the second kind of input is still tried.
      ADD_FAILURE();
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "Password cannot be empty");
    }
  }
}

TEST(SessionKeyTest, DerivesWithTheLabelledInfoIntoAHolder) {
  const std::string master(32, 'm');
  auto key = derive_f18_session_key(master, "abc");
  EXPECT_EQ(key->size(), 32u);
  // Compares with a direct HKDF call on the spelled-out info, which pins both the label and the
  // order of its parts.
  EXPECT_EQ(key->as_bytes(), derive_key_hkdf(master, std::string("kelo:memory-encryption:v1:abc"), 32));
  EXPECT_EQ(derive_f18_session_key(master, "")->as_bytes(),
            derive_key_hkdf(master, std::string("kelo:memory-encryption:v1:"), 32));
  // Session ids that differ in one letter must give different keys.
  EXPECT_FALSE(derive_f18_session_key(master, "abd")->as_bytes() == key->as_bytes());
  EXPECT_EQ(derive_f18_session_key(master, "abc", 16)->size(), 16u);
}

}  // namespace
}  // namespace vorna::crypto
