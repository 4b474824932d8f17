/*
 * Checks key derivation against published vectors and pins down limits, error texts, interrupt
 * behaviour, recovery codes, record defaults and constants. Small helpers turn keys into hex and
 * exceptions into text so that cases compare as plain strings. The library availability flags and
 * the interrupt flag are state shared between tests: the former are switched through scoped
 * objects, while tests that request an interrupt reset the flag themselves. The interrupt tests
 * also wait for running Argon2 threads to reach zero before they rely on that count.
 */
#include "vorna/security/crypto/key_management.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/crypto_test_support.h"

namespace vorna::crypto {
namespace {

using testing_support::unhex;

std::string hex(const SecureBytes& b) { return hex_encode(b.copy_to_string()); }

// Returns a marker text when nothing is thrown, so a missing error shows up as a failed
// comparison.
template <class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Both ends are included: 0x00 to 0x0c gives 13 bytes. The int counter lets a range end at 0xff,
// which a byte-wide counter could not step past.
std::string range_bytes(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// ---- HKDF ---------------------------------------------------------------------

TEST(HkdfTest, ReproducesRfc5869Sha256Cases) {
  // The expected output is hex, so 42 bytes are 84 digits. The 82-byte case needs three 32-byte
  // blocks and so covers chaining between blocks; the last case passes a salt that is present but
  // empty.
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {std::string(22, '\x0b'), range_bytes(0x00, 0x0c), range_bytes(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0x00, 0x4f), range_bytes(0x60, 0xaf), range_bytes(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.okm);
    EXPECT_EQ(hex(derive_key_hkdf(c.ikm, c.info, c.length, ByteView(c.salt))), c.okm);
  }
}

TEST(HkdfTest, DefaultsLimitsAndPrefixes) {
  const std::string ikm = "input key material", ctx = "context";
  const std::string zeros(32, '\0');
  // Leaving the salt out must equal passing 32 zero bytes, the hash length of SHA-256.
  EXPECT_EQ(derive_key_hkdf(ikm, ctx), derive_key_hkdf(ikm, ctx, 32, ByteView(zeros)));
  EXPECT_EQ(derive_key_hkdf(ikm, ctx).size(), PACKAGE_KEY_SIZE);
  // HKDF output of 16 bytes is a prefix of the 32-byte output.
  EXPECT_EQ(hex(derive_key_hkdf(ikm, ctx, 16)), hex(derive_key_hkdf(ikm, ctx, 32)).substr(0, 32));
  EXPECT_NE(derive_key_hkdf(ikm, ctx), derive_key_hkdf(ikm, std::string("context2")));
  EXPECT_EQ(derive_key_hkdf(std::string(), std::string()).size(), 32u);  // nothing refused by us

  // HKDF can give at most 255 blocks of hash length: 255 * 32 = 8160 bytes with SHA-256. One byte
  // more has to fail.
  EXPECT_EQ(derive_key_hkdf(ikm, ctx, 255 * 32).size(), 8160u);
  // A try block is used instead of EXPECT_THROW because the message and the nested exception are
  // both inspected.
  try {
    derive_key_hkdf(ikm, ctx, 255 * 32 + 1);
    FAIL();
  } catch (const KeyDerivationError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("HKDF key derivation failed: ", 0), 0u) << e.what();
    EXPECT_THROW(std::rethrow_if_nested(e), Error);  // the library's failure is attached
  }
}

TEST(HkdfTest, UnavailableLibraryRefusesWhateverTheArguments) {
  ScopedAvailability off(key_management::CRYPTOGRAPHY_AVAILABLE, false);
  // The length 99999 is itself beyond the limit of 8160, so this message proves that availability
  // is checked before the arguments.
  EXPECT_EQ(message_of([] { derive_key_hkdf(std::string("k"), std::string("c"), 99999); }),
            "cryptography library not installed.");
  // Argon2 does not need it.
  EXPECT_EQ(derive_key_argon2(std::string("pw"), std::string(8, 's'), 32, 8, 1, 1).size(), 32u);
}

// ---- Argon2id -----------------------------------------------------------------

// Vectors of the Argon2 reference implementation's own tests (Argon2id,
// version 0x13, password and salt only).
TEST(Argon2Test, ReproducesTheReferenceVectors) {
  struct Case {
    std::uint32_t t, m_log2, p;
    const char* password;
    const char* salt;
    const char* tag;
  };
  const Case cases[] = {
      {2, 16, 1, "password", "somesalt", "093a517b09e7ff154925f8ea3645fdfbe942c8f3ed907bdfc041cb6e4fda7f72"},
      {2, 8, 1, "password", "somesalt", "9df9e31b1f804a4bd52962bf2012318671234e654f516c614978564a3079865c"},
      {2, 8, 2, "password", "somesalt", "6d0037e0a588dfe0c03f59ea5f1d3af8bda6384b126b27c37b6f3aabda35baad"},
      {1, 16, 1, "password", "somesalt", "f6a8406857c092d236e8cedb15d681a50a804be07c4538a28c64388e6cf989b0"},
      {2, 16, 1, "differentpassword", "somesalt", "0b807ff47deae569cf0f25431034f7a6bd0c63aee42b35217d48193df41383ce"},
      {2, 16, 1, "password", "diffsalt", "bdf070763ea38bcdd7a2d0e36c61814e8116d857a70f144ee53e03d4cdd95361"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // The table holds memory as a power of two: 16 means 1 << 16 = 65536 KiB, and 8 means 256 KiB.
    EXPECT_EQ(hex(derive_key_argon2(std::string(c.password), std::string(c.salt), 32, 1u << c.m_log2, c.t, c.p)),
              c.tag);
  }
}

TEST(Argon2Test, SaltAndParameterRefusals) {
  const std::string pw = "pw";
  EXPECT_EQ(derive_key_argon2(pw, std::string(8, 's'), 32, 64, 1, 1).size(), 32u);
  EXPECT_EQ(derive_key_argon2(std::string(), std::string(8, 's'), 32, 64, 1, 1).size(), 32u);
  // Seven bytes is the longest refused salt; the calls above show that eight are accepted, with an
  // empty password as well.
  for (std::size_t len : {0u, 7u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(message_of([&] { derive_key_argon2(pw, std::string(len, 's'), 32, 64, 1, 1); }),
              "Salt must be at least 8 bytes");
  }
  struct Bad {
    std::size_t key_size;
    std::uint32_t memory, time, lanes;
  };
  // In order: a tag below Argon2's minimum of 4 bytes, 16 KiB for 4 lanes where 8 KiB per lane
  // makes 32 the minimum, zero passes, and zero lanes.
  for (const Bad& b : {Bad{3, 64, 1, 1}, Bad{32, 16, 1, 4}, Bad{32, 64, 0, 1}, Bad{32, 64, 1, 0}}) {
    SCOPED_TRACE(b.key_size * 1000 + b.memory);
    try {
      derive_key_argon2(pw, std::string(8, 's'), b.key_size, b.memory, b.time, b.lanes);
      ADD_FAILURE() << "no error";
    } catch (const KeyDerivationError& e) {
      std::string msg = e.what();
      EXPECT_EQ(msg.rfind("Argon2 key derivation failed: ", 0), 0u) << msg;
      // Some detail has to follow the prefix, so an empty library message would fail here.
      EXPECT_GT(msg.size(), std::string("Argon2 key derivation failed: ").size());
      EXPECT_THROW(std::rethrow_if_nested(e), Error);
    }
  }
  ScopedAvailability off(key_management::ARGON2_AVAILABLE, false);
  // The seven-byte salt would be refused too, so finding the library message shows that
  // availability is checked first.
  std::string msg = message_of([&] { derive_key_argon2(pw, std::string(7, 's')); });
  EXPECT_NE(msg.find("Argon2 library not installed"), std::string::npos) << msg;
  EXPECT_EQ(derive_key_hkdf(pw, pw).size(), 32u);  // HKDF does not need it
}

TEST(Argon2Test, TagLengthEntersTheHashAndDefaultCostsRun) {
  const std::string pw = "correct horse", salt = "0123456789abcdef";
  SecureBytes k32 = derive_key_argon2(pw, salt, 32, 256, 2, 2);
  SecureBytes k16 = derive_key_argon2(pw, salt, 16, 256, 2, 2);
  EXPECT_EQ(k16.size(), 16u);
  // Argon2 hashes the requested length, so the 16-byte key is no prefix of the 32-byte one, unlike
  // HKDF output. The 32 hex digits compared stand for 16 bytes.
  EXPECT_NE(hex(k16), hex(k32).substr(0, 32));
  EXPECT_EQ(derive_key_argon2(pw, salt, 64, 256, 2, 2).size(), 64u);
  EXPECT_EQ(derive_key_argon2(pw, salt, 32, 256, 2, 2), k32);
  EXPECT_NE(derive_key_argon2(pw, salt, 32, 256, 3, 2), k32);
  EXPECT_NE(derive_key_argon2(pw, std::string("fedcba9876543210"), 32, 256, 2, 2), k32);
  // One derivation at the default costs (64 MiB, 3 passes, 4 lanes).
  EXPECT_EQ(derive_key_argon2(pw, salt).size(), MASTER_KEY_SIZE);
}

// Polls `done` until it holds; the test's own time limit bounds the wait.
void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Costs that keep one lane busy for about a second, and for a few on two
// busy cores: long enough to be interrupted while it runs, short enough
// for the run a caller left to end soon after.
constexpr std::uint32_t kSlowMemory = 32 * 1024;  // KiB
constexpr std::uint32_t kSlowPasses = 16;

// An interrupt while the derivation runs ends the caller's wait with
// InterruptedError, not a key and not a failure of the derivation; the
// run it left goes on to its end on its own thread, and afterwards a
// derivation gives the same key as ever.
TEST(Argon2Test, AnInterruptWhileADerivationRunsEndsItWithoutAKey) {
  const std::string pw = "correct horse", salt = "0123456789abcdef";
  const SecureBytes expected = derive_key_argon2(pw, salt, 32, 256, 2, 2);
  reset_interrupt_for_testing();
  // A thread left from an earlier test would make the interrupter fire before this derivation has
  // started.
  wait_until([] { return testing_hooks::argon2_threads_running() == 0; });
  // Requests the interrupt once a derivation thread is seen. The stop token ends the polling if
  // the derivation finishes unseen, so the join below cannot hang; the interrupt is requested in
  // that case too.
  std::jthread interrupter([](std::stop_token stop) {
    while (!stop.stop_requested() && testing_hooks::argon2_threads_running() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    request_interrupt(SIGINT);
  });
  try {
    derive_key_argon2(pw, salt, 32, kSlowMemory, kSlowPasses, 1);
    // ADD_FAILURE lets the test go on, so the interrupter is still joined and the flag reset; FAIL
    // would return at once.
    ADD_FAILURE() << "the interrupted derivation returned a key";
  } catch (const InterruptedError& interrupted) {
    EXPECT_EQ(interrupted.signal_number(), SIGINT);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the interrupt came out as a failure: " << error.what();
  }
  interrupter.request_stop();
  interrupter.join();
  // The reset has to follow the join, otherwise a late request could set the flag again and end
  // the derivation below.
  reset_interrupt_for_testing();
  // The abandoned run may still be working, so wait for it before checking that a fresh derivation
  // gives the earlier key.
  wait_until([] { return testing_hooks::argon2_threads_running() == 0; });
  EXPECT_EQ(derive_key_argon2(pw, salt, 32, 256, 2, 2), expected);
}

// An interrupt requested before the derivation ends it before any run
// starts, whatever the costs (the flag is no refusal of the parameters).
TEST(Argon2Test, AnInterruptRequestedBeforeADerivationStartsNoRun) {
  // Cheap and default costs are both tried, so the result cannot depend on how long a run would
  // take.
  struct Case {
    const char* name;
    std::uint32_t memory, passes, lanes;
  } const cases[] = {{"cheap", 256, 2, 2}, {"the default costs", ARGON2_MEMORY_COST, ARGON2_TIME_COST, ARGON2_PARALLELISM}};
  wait_until([] { return testing_hooks::argon2_threads_running() == 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a cleared flag and makes its own request, so neither relies on what
    // the one before left.
    reset_interrupt_for_testing();
    request_interrupt(SIGTERM);
    EXPECT_THROW(derive_key_argon2(std::string("correct horse"), std::string(16, 's'), 32, c.memory, c.passes, c.lanes),
                 InterruptedError);
    // The count was zero before the loop, so zero here shows that no run was left behind.
    EXPECT_EQ(testing_hooks::argon2_threads_running(), 0);
  }
  reset_interrupt_for_testing();
}

// Inside a DerivationsFinishDespiteInterrupts scope (the check after work
// already done) the derivation ends with its key, and the interrupt stays
// requested for what comes after; the scope's end gives the flag back its
// say.
TEST(Argon2Test, AScopeThatFinishesDerivationsKeepsTheKeyAndTheInterrupt) {
  const std::string pw = "correct horse", salt = "0123456789abcdef";
  const SecureBytes expected = derive_key_argon2(pw, salt, 32, 256, 2, 2);
  reset_interrupt_for_testing();
  request_interrupt(SIGINT);
  {
    DerivationsFinishDespiteInterrupts finish;
    {
      // The inner scope ends before the derivation, which must still finish: leaving a nested
      // scope may not cancel the outer one.
      DerivationsFinishDespiteInterrupts nested;
    }
    EXPECT_EQ(derive_key_argon2(pw, salt, 32, 256, 2, 2), expected);
  }
  EXPECT_EQ(interrupt_requested(), SIGINT);
  // The same request that was held back inside the scope now ends a derivation, without being made
  // again.
  EXPECT_THROW(derive_key_argon2(pw, salt, 32, 256, 2, 2), InterruptedError);
  reset_interrupt_for_testing();
}

TEST(SaltTest, SizesAndFreshness) {
  EXPECT_EQ(generate_salt().size(), 16u);
  EXPECT_EQ(generate_salt(32).size(), 32u);
  EXPECT_EQ(generate_salt(0).size(), 0u);
  // Two random 16-byte salts are equal with a chance of 1 in 2^128, so equality here would mean
  // the generator repeats itself.
  EXPECT_NE(generate_salt(), generate_salt());
}

// ---- Derived keys -------------------------------------------------------------

TEST(DerivedKeyTest, HoldsACopyAndWipesIt) {
  std::string source = "0123456789abcdef0123456789abcdef";
  DerivedKey dk(source, KeyPurpose::PACKAGE, "pkg", std::string("salt"));
  // Changing the source after construction shows that the key does not refer to the caller's
  // buffer.
  source[0] = 'X';
  EXPECT_EQ(dk.key().copy_to_string(), "0123456789abcdef0123456789abcdef");
  SecureBytes handed_out = dk.key();

  LogCapture logs;
  dk.secure_wipe();
  EXPECT_TRUE(dk.key().empty());
  EXPECT_EQ(dk.purpose, KeyPurpose::PACKAGE);
  EXPECT_EQ(dk.context, "pkg");
  EXPECT_EQ(dk.salt, std::optional<std::string>("salt"));
  EXPECT_EQ(handed_out.size(), 32u);  // a copy handed out is its holder's
  // A second wipe must be harmless, and neither wipe may write to the key management log.
  dk.secure_wipe();
  EXPECT_TRUE(logs.messages("vorna.security.crypto.key_management").empty());

  // A wiped object can take a new key, which then must not appear in the description; purpose,
  // context and salt do.
  dk.set_key(std::string("new key"));
  EXPECT_EQ(dk.key().copy_to_string(), "new key");

  std::string text = dk.describe();
  EXPECT_EQ(text, "DerivedKey(purpose=package, context='pkg', salt=bytes.fromhex('73616c74'))");
  EXPECT_EQ(text.find("new key"), std::string::npos);
}

TEST(DerivedKeyTest, PackageAndSessionDerivation) {
  const std::string master(32, 'm');
  DerivedKey p1 = derive_package_key(master, "pkg-1");
  DerivedKey p2 = derive_package_key(master, "pkg-1");
  DerivedKey s1 = derive_session_key(master, "pkg-1");
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1.key().size(), 32u);
  // Same master key and same id, but the two purposes use different labels, so the keys must
  // differ.
  EXPECT_NE(p1.key(), s1.key());
  EXPECT_EQ(p1.purpose, KeyPurpose::PACKAGE);
  EXPECT_EQ(s1.purpose, KeyPurpose::SESSION);
  EXPECT_EQ(p1.context, "pkg-1");
  EXPECT_FALSE(p1.salt.has_value());
  EXPECT_NE(derive_package_key(master, "pkg-2").key(), p1.key());
  // A shorter package key is the start of the longer one: 16 bytes match the first 32 hex digits.
  EXPECT_EQ(hex(derive_package_key(master, "pkg-1", 16).key()), hex(p1.key()).substr(0, 32));
  // The info is the label followed by the id's UTF-8 bytes, nothing else.
  const std::string id = "caf\xc3\xa9";
  EXPECT_EQ(derive_package_key(master, id).key(),
            derive_key_hkdf(master, std::string("vorna-package-key:") + id, 32));
  EXPECT_EQ(derive_session_key(master, "").key(), derive_key_hkdf(master, std::string("vorna-session-key:"), 32));
  // 8161 is one byte above the HKDF limit of 8160, so the limit also holds through this wrapper.
  EXPECT_THROW(derive_package_key(master, "x", 8161), KeyDerivationError);
}

// ---- Recovery codes -----------------------------------------------------------

TEST(RecoveryCodeTest, FormatsByLength) {
  // The alphabet leaves out I, L, O, 0 and 1, which are easily confused when a code is copied by
  // hand.
  const std::string alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  auto codes = generate_recovery_codes();
  ASSERT_EQ(codes.size(), 10u);
  for (const auto& code : codes) {
    // The default code has eight characters plus a hyphen in the middle, at index 4.
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i != 4) {
        EXPECT_NE(alphabet.find(code[i]), std::string::npos) << code;
      }
    }
  }
  struct Case {
    std::size_t length;
    std::size_t hyphen_at;
  };
  // The length does not count the hyphen, which sits at length / 2 rounded down: 7 gives index 3,
  // while 1 and 0 give index 0. Length 0 yields a hyphen alone.
  for (const Case& c : {Case{7, 3}, Case{1, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.length);
    auto one = generate_recovery_codes(3, c.length);
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0].size(), c.length + 1);
    EXPECT_EQ(one[0].find('-'), c.hyphen_at);
  }
  EXPECT_TRUE(generate_recovery_codes(0).empty());
  // A negative count gives an empty list, not an error.
  EXPECT_TRUE(generate_recovery_codes(-3).empty());
}

TEST(RecoveryCodeTest, DigestIgnoresCaseAndDashesOnly) {
  const std::string canonical = hash_recovery_code("ABCD-EFGH");
  EXPECT_EQ(canonical, sha256_hex("ABCDEFGH"));
  for (const char* same : {"abcd-efgh", "ABCDEFGH", "-AB-CD--EFGH-", "aBcD-eFgH"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(hash_recovery_code(same), canonical);
  }
  // Spaces and underscores are kept and so change the digest; the last code differs in a real
  // character.
  for (const char* other : {" ABCD-EFGH", "ABCD-EFGH ", "ABCD_EFGH", "ABCD-EFG0"}) {
    SCOPED_TRACE(other);
    EXPECT_NE(hash_recovery_code(other), canonical);
  }
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(hash_recovery_code(""), empty_digest);
  // Once the dashes are removed nothing is left, so this equals the digest of an empty code.
  EXPECT_EQ(hash_recovery_code("---"), empty_digest);
  for (const auto& code : generate_recovery_codes(5)) {
    std::string d = hash_recovery_code(code);
    EXPECT_EQ(d.size(), 64u);
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// ---- Records and enumerations -------------------------------------------------

SecretBytes secret(std::size_t n, std::uint8_t fill) { return SecretBytes(n, fill); }

// A record created as ACTIVE without an activation time takes its creation time; one created with
// another status, here ROTATED, has none.
TEST(KeypairRecordTest, DefaultsAndTheActivationRule) {
  Timestamp before = Timestamp::now();
  SigningKeypair s("sig", std::string(32, 'p'), secret(32, 1), std::string(1952, 'q'), secret(4032, 2));
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.status, KeyStatus::ACTIVE);
  EXPECT_GE(s.created_at, before);
  EXPECT_EQ(s.activated_at, std::optional<Timestamp>(s.created_at));
  EXPECT_FALSE(s.rotated_at || s.expires_at || s.predecessor_id || s.successor_id || s.rotation_reason);

  KEMKeypair rotated("kem", std::string(32, 'x'), secret(32, 3), std::string(1568, 'y'), secret(3168, 4),
                     {.status = KeyStatus::ROTATED});
  EXPECT_FALSE(rotated.activated_at.has_value());

  Timestamp fixed = Timestamp::from_micros(1'700'000'000'000'000);
  KEMKeypair dated("kem", std::string(32, 'x'), secret(32, 3), std::string(1568, 'y'), secret(3168, 4),
                   {.created_at = fixed, .version = 3, .rotation_reason = RotationReason::SCHEDULED});
  EXPECT_EQ(dated.created_at, fixed);
  // The activation time follows the given creation time, not the clock, and does so for version 3
  // as well.
  EXPECT_EQ(dated.activated_at, std::optional<Timestamp>(fixed));
  EXPECT_EQ(dated.version, 3);

  KEMKeypair copy = dated;
  EXPECT_EQ(copy, dated);
  // Flipping one bit in the copy's secret must break equality, which shows that comparison covers
  // secrets and that the copy owns its own bytes.
  copy.kyber_secret[0] ^= 1;
  EXPECT_NE(copy, dated);

  RotationRecord r{"0123456789abcdef0123456789abcdef", "sig", 1, 2, fixed, RotationReason::MANUAL};
  EXPECT_EQ(r.notes, "");
  EXPECT_EQ(r.old_fingerprint, "");
  EXPECT_EQ(r.new_fingerprint, "");
}

TEST(KeypairRecordTest, EachRecordTakesItsOwnCreationTime) {
  SigningKeypair a("a", std::string(32, 'p'), secret(32, 1), std::string(1952, 'q'), secret(4032, 2));
  SigningKeypair b("b", std::string(32, 'p'), secret(32, 1), std::string(1952, 'q'), secret(4032, 2));
  // Less-or-equal, because two records made in quick succession can read the same clock value.
  EXPECT_LE(a.created_at, b.created_at);
}

TEST(KeyEnumTest, ValuesRoundTrip) {
  // Looping over the enumerators means one added later is checked without changing this test.
  for (auto e : core::enum_members<KeyPurpose>()) EXPECT_EQ(parse<KeyPurpose>(to_string(e)), e);
  for (auto e : core::enum_members<KeyStatus>()) EXPECT_EQ(parse<KeyStatus>(to_string(e)), e);
  for (auto e : core::enum_members<RotationReason>()) EXPECT_EQ(parse<RotationReason>(to_string(e)), e);
  EXPECT_EQ(parse<RotationReason>("algorithm_update"), RotationReason::ALGORITHM_UPDATE);
  // Parsing is case-sensitive, and an unknown word gives an empty optional instead of throwing.
  EXPECT_FALSE(parse<RotationReason>("ALGORITHM_UPDATE").has_value());
  EXPECT_EQ(to_string(KeyPurpose::SESSION), "session");
}

// Entries are looked up under the service name and the costs enter the Argon2 hash, so a changed
// value would miss stored entries or derive a different master key from the same password.
TEST(KeyManagerSurfaceTest, StoredFormatConstantsKeepTheirValues) {
  EXPECT_EQ(KeyManager::KEYRING_SERVICE, "vorna-memory");
  EXPECT_EQ(KeyManager::KEYRING_CHUNK_SIZE, 512u);
  EXPECT_EQ(MASTER_KEY_SIZE, 32u);
  EXPECT_EQ(SALT_SIZE, 16u);
  EXPECT_EQ(ARGON2_MEMORY_COST, 65536u);
  EXPECT_EQ(ARGON2_TIME_COST, 3u);
  EXPECT_EQ(ARGON2_PARALLELISM, 4u);
  EXPECT_TRUE(key_management::CRYPTOGRAPHY_AVAILABLE);
  EXPECT_TRUE(key_management::ARGON2_AVAILABLE);
}

}  // namespace
}  // namespace vorna::crypto
