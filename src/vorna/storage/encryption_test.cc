/*
 * Exercises the storage encryption manager through its public calls, from key derivation and first
 * boot to recovery, rotation, record sealing and locking. The store tests share one pattern: a
 * setup or rotation call returns metadata entries, write_rows merges them into a map that stands
 * for the store, and a second manager unlocks from that map and must hold the expected DEK. Tests
 * of sealing alone skip the passphrase and activate a fixed DEK directly. PqScope decides whether
 * the post-quantum library can be found, and has to be in place before the manager calls that
 * depend on it.
 */
#include "vorna/storage/encryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "temp_dir.h"
#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/pq_runtime.h"
#include "vorna/security/crypto/symmetric.h"
#include "vorna/storage/embedding_crypto.h"

namespace vorna::storage {
namespace {

using crypto::PasswordInput;

const std::string kFingerprint(32, '\x42');
// Sixteen bytes, above the 8-byte minimum that the key derivation enforces.
const std::string kSalt(16, 's');
const PasswordInput kPassword = PasswordInput::text("correct horse battery");

// Turns a thrown message into a value, so a test can compare the exact wording. A call that
// returns normally gives the marker text, which makes a missing exception show up as a mismatch.
// Exceptions not derived from std::exception pass through.
template <class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Reads two digits at a time; a single digit left at the end is ignored, and std::stoi throws if
  // a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The liboqs test double's folder in the build tree, found from the test
// program's own folder.
std::string oqs_double_dir() {
  // The link /proc/self/exe names the running program, so the result does not depend on the
  // working directory. lexically_normal then folds any dot-dot parts of the joined path without
  // touching the file system.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / VORNA_OQS_DOUBLE_FROM_TEST)
      .lexically_normal()
      .string();
}

// Loader and availability flag are reset together; resetting one alone could leave an answer from
// the previous library setting beside a fresh one.
void reset_pq() {
  crypto::testing_hooks::reset_oqs_loader();
  crypto::LIBOQS_AVAILABLE.reset_for_tests();
}

// The post-quantum library for a test: the double, or nothing.
class PqScope {
 public:
  // Without the double, the install path points at an empty temporary folder, so a liboqs named by
  // the surrounding environment is not picked up through that variable. The reset comes after the
  // variable is set, so the next lookup sees the new value.
  explicit PqScope(bool with_double)
      : _env("OQS_INSTALL_PATH", with_double ? oqs_double_dir() : _empty.path().string()) {
    reset_pq();
  }
  ~PqScope() { reset_pq(); }

 private:
  // Members are built in declaration order, and the initializer of _env reads _empty.path(), so
  // _empty must stay first. On destruction the order reverses, and the folder outlives the
  // variable's scope object.
  vorna::testing::TempDir _empty;
  ScopedEnv _env;
};

// ---- State and lifecycle ----------------------------------------------------

TEST(EncryptionManagerTest, NewManagerAndLifecycleWithAFakeClock) {
  // The fake clock lets the test step over the revalidation period without waiting.
  FakeClock clock;
  StorageEncryptionManager m(clock);
  EXPECT_EQ(m.state(), StorageEncryptionState::DISABLED);
  EXPECT_FALSE(m.is_unlocked());
  EXPECT_FALSE(m.envelope_version().has_value());
  EXPECT_FALSE(m.needs_revalidation());
  // Asking for the DEK without an unlock throws; there is no empty key returned in its place.
  EXPECT_EQ(message_of([&] { m.get_dek_bytes(); }), "Not unlocked -- cannot get DEK");
  Json status = m.get_status();
  EXPECT_EQ(status["version"], "2.0");
  EXPECT_EQ(status["post_quantum"], false);
  EXPECT_EQ(status["kem_algorithm"], "");
  EXPECT_FALSE(status.contains("key_protected"));
  // Seven entries while no key is held. The exact count makes a newly added status field fail here
  // until the test is adapted.
  EXPECT_EQ(status.size(), 7u);

  // Locking a manager that never held a DEK leaves it DISABLED; LOCKED is reached only from an
  // unlocked state in this test.
  m.lock();
  EXPECT_EQ(m.state(), StorageEncryptionState::DISABLED);

  const std::string dek1(32, '1'), dek2(32, '2');
  EncryptionManagerInternals::activate_dek(m, dek1);
  // Activating over an active DEK replaces it, so the second key is the one handed out.
  EncryptionManagerInternals::activate_dek(m, dek2);
  EXPECT_EQ(m.get_dek_bytes().copy_to_string(), dek2);
  EXPECT_EQ(m.get_status()["state"], "unlocked");
  EXPECT_TRUE(m.get_status().contains("needs_revalidation"));

  // The limit is strict: at exactly 24 hours no revalidation is due, and one microsecond later it
  // is.
  clock.advance(24 * 3600.0);
  EXPECT_FALSE(m.needs_revalidation());
  clock.set(clock.now().plus_seconds(1e-6));
  EXPECT_TRUE(m.needs_revalidation());

  m.lock();
  EXPECT_EQ(m.state(), StorageEncryptionState::LOCKED);
  // Without a key there is nothing to revalidate, even though the clock still stands past the
  // limit.
  EXPECT_FALSE(m.needs_revalidation());
  EXPECT_THROW(m.get_dek_bytes(), StorageEncryptionError);

  EncryptionManagerInternals::activate_dek(m, dek1);
  // Unlike lock, wipe goes back to DISABLED. The manager object stays usable and can take a DEK
  // again.
  m.wipe();
  EXPECT_EQ(m.state(), StorageEncryptionState::DISABLED);
  EncryptionManagerInternals::activate_dek(m, dek1);
  EXPECT_TRUE(m.is_unlocked());
}

// ---- Key chain ----------------------------------------------------------------

TEST(KeyChainTest, KekInfoAndKeyWrap) {
  const std::string master(32, 'm');
  // The HKDF info is two length-prefixed fields, the context and the fingerprint, with 4-byte
  // little-endian lengths: 0x1f is 31 and 0x20 is 32, so 4 + 31 + 4 + 32 = 71 bytes. The explicit
  // size of 4 is needed because the string constructor would otherwise stop at the first zero
  // byte.
  std::string info = std::string("\x1f\0\0\0", 4) + std::string(STORAGE_HKDF_CONTEXT_V2) +
                     std::string("\x20\0\0\0", 4) + kFingerprint;
  EXPECT_EQ(info.size(), 71u);
  EXPECT_EQ(StorageEncryptionManager::_derive_kek(master, kFingerprint), crypto::derive_key_hkdf(master, info));
  // The fingerprint takes part in the KEK, so the same master key gives a different KEK on another
  // machine.
  EXPECT_FALSE(StorageEncryptionManager::_derive_kek(master, std::string(32, 'x')) ==
               StorageEncryptionManager::_derive_kek(master, kFingerprint));

  // RFC 3394 section 4.6.
  const std::string kek = unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  const std::string key = unhex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
  std::string wrapped = StorageEncryptionManager::_wrap_dek(kek, key);
  // A wrapped key is 8 bytes longer than the key itself: 32 + 8 = 40 bytes, or 80 hex digits.
  EXPECT_EQ(hex_encode(wrapped), "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
  EXPECT_EQ(StorageEncryptionManager::_unwrap_dek(kek, wrapped).copy_to_string(), key);
  EXPECT_EQ(message_of([&] { StorageEncryptionManager::_unwrap_dek(std::string(32, 'z'), wrapped); }),
            "DEK unwrap failed -- wrong password, hardware changed, or data tampered. If hardware changed, set "
            "VORNA_RECOVERY_KEY env var to recover.");
  // 39 bytes is not a multiple of 8, so this is malformed input and not a failed integrity check,
  // and the message takes another form. Calling rfind with position 0 tests for a prefix: it can
  // match only at the start.
  EXPECT_EQ(message_of([&] { StorageEncryptionManager::_unwrap_dek(kek, std::string(39, 'w')); })
                .rfind("DEK unwrap failed: ", 0),
            0u);
}

TEST(KeyChainTest, ShellArtifactsWarnInOrder) {
  LogCapture logs;
  // The password holds the backtick first, then the bang, then the dollar. The warnings come out
  // as bang, dollar, backtick, so their order follows the list of checks and not the position in
  // the password.
  _check_password_shell_artifacts("a\\`b\\!c\\$");
  auto lines = logs.messages("vorna.storage.encryption");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[SEC-3] Password contains '\\!' (backslash-bang (bash history expansion)). This may indicate shell "
            "escape corruption. Verify the password was not mangled by a shell interpreter.");
  EXPECT_NE(lines[1].find("backslash-dollar"), std::string::npos);
  EXPECT_NE(lines[2].find("backslash-backtick"), std::string::npos);
}

// ---- Recovery key -------------------------------------------------------------

TEST(RecoveryKeyTest, DisplayFormAndDecodeTable) {
  auto [raw, display] = StorageEncryptionManager::generate_recovery_key();
  // 52 base32 digits and 6 dashes.
  ASSERT_EQ(display.size(), 58u);
  // 32 bytes are 256 bits, while 52 digits hold 260. The last digit therefore has one key bit
  // followed by four zero bits, which gives value 0 or 16, the letters A and Q.
  EXPECT_TRUE(display.back() == 'A' || display.back() == 'Q');
  EXPECT_EQ(StorageEncryptionManager::decode_recovery_key(display), raw);
  std::string bare;
  for (char c : display) {
    if (c != '-') bare.push_back(c);
  }
  std::string spaced = display;
  for (char& c : spaced) {
    if (c == '-') c = ' ';
  }
  // Spellings that must all decode to the same key: no dashes, lower case, spaces for dashes,
  // explicit padding (52 + 4 = 56, a multiple of 8), and dashes in unusual places.
  for (const std::string& ok : {bare, ascii_lower(display), spaced, bare + "====", "-" + bare.substr(0, 3) + "-" + bare.substr(3)}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(StorageEncryptionManager::decode_recovery_key(ok), raw);
    EXPECT_EQ(recovery_key_problem("VORNA_RECOVERY_KEY", ok), std::nullopt);
  }
  // Builds well-formed base32 for a key of n bytes, without padding. Such text passes the format
  // check and so reaches the check of the decoded length: 31 bytes give 50 digits, 33 bytes give
  // 53.
  auto b32_of = [](std::size_t n) {
    std::string t = base32_encode(std::string(n, '\x07'));
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
  };
  struct Bad {
    std::string text;
    std::string prefix;
  };
  // A blank is tolerated inside a key, but a tab or a line break is not. The lengths 49, 51 and 54
  // leave 1, 3 and 6 digits over a multiple of 8, which no whole number of bytes encodes to, so
  // these fail as format errors before the length of the key is looked at.
  for (const Bad& b : {Bad{bare + "\t", "Invalid recovery key format: "}, Bad{display + "\n", "Invalid recovery key format: "},
                       Bad{bare.substr(0, 49), "Invalid recovery key format: "},
                       Bad{bare.substr(0, 51), "Invalid recovery key format: "},
                       Bad{bare + "AB", "Invalid recovery key format: "},
                       Bad{b32_of(31), "Recovery key decodes to 31 bytes, expected 32"},
                       Bad{b32_of(33), "Recovery key decodes to 33 bytes, expected 32"}}) {
    SCOPED_TRACE(b.text);
    std::string msg = message_of([&] { StorageEncryptionManager::decode_recovery_key(b.text); });
    EXPECT_EQ(msg.rfind(b.prefix, 0), 0u) << msg;
    // A command says it in the words of the key as the user holds it.
    EXPECT_THAT(recovery_key_problem("VORNA_RECOVERY_KEY", b.text),
                ::testing::Optional(::testing::StartsWith("VORNA_RECOVERY_KEY is not a recovery key: a key is the 52 "
                                                          "letters and digits shown once when the store was made")));
  }
  // Each call draws new key material, so a second key must differ from the first.
  EXPECT_FALSE(StorageEncryptionManager::generate_recovery_key().first == raw);
}

// ---- Envelope rows ------------------------------------------------------------

TEST(EnvelopeRowsTest, ReadPqEnvelopeTable) {
  // Plain words serve as values because reading the envelope compares and copies the stored text
  // without decoding it.
  PQEnvelope full{"ML-KEM-1024", "cpub", "pqpub", "pqct", "eph", "skw"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> rows;
    std::optional<std::string> error_prefix;  // nothing: expect no error
    bool expect_envelope;
  };
  std::map<std::string, std::string> v3;
  // The rows come from metadata_entries, so the complete case below also proves that the reader
  // looks for the same names that the writer uses.
  for (const auto& [k, v] : full.metadata_entries()) v3[k] = v;
  v3["encryption_version"] = "3.0";
  // Both helpers take the map by value and return the changed copy, which leaves v3 intact for the
  // next case.
  auto with = [&](std::map<std::string, std::string> rows, std::string key, std::string value) {
    rows[key] = value;
    return rows;
  };
  auto without = [&](std::map<std::string, std::string> rows, std::string key) {
    rows.erase(key);
    return rows;
  };
  // The stamp has to be exactly 3.0 to count as V3. With another stamp or none, a store without
  // envelope rows reads as having no envelope, while a single envelope row is enough for a
  // refusal. With the 3.0 stamp all six rows must be present and not empty, and the message lists
  // the ones that fail.
  const std::vector<Case> cases = {
      {"nothing at all", {}, std::nullopt, false},
      {"2.0 without envelope", {{"encryption_version", "2.0"}}, std::nullopt, false},
      {"1.0 without envelope", {{"encryption_version", "1.0"}}, std::nullopt, false},
      {"2.0 with one row", {{"encryption_version", "2.0"}, {"kem_sk_wrapped", "x"}},
       "store is stamped encryption_version='2.0' but carries post-quantum envelope material (kem_sk_wrapped) -- the "
       "version stamp was flipped over a V3 store (or a downgrade was attempted without removing the envelope).",
       false},
      {"absent stamp with rows", {{"kem_algorithm", "x"}, {"kem_sk_wrapped", "y"}},
       "store is stamped encryption_version='absent' but carries post-quantum envelope material (kem_algorithm, "
       "kem_sk_wrapped)",
       false},
      {"'3.0 ' is not V3", with(without(v3, "encryption_version"), "encryption_version", "3.0 "),
       "store is stamped encryption_version='3.0 '", false},
      {"'3' without rows", {{"encryption_version", "3"}}, std::nullopt, false},
      {"3.0 with an empty value", with(v3, "kem_pq_public", ""),
       "V3 store is missing part of its post-quantum envelope (kem_pq_public) -- metadata is corrupted or was "
       "tampered with; refusing a silent downgrade to the classical chain",
       false},
      {"3.0 with no envelope",
       {{"encryption_version", "3.0"}},
       "V3 store is missing part of its post-quantum envelope (kem_algorithm, kem_classical_public, kem_pq_public, "
       "kem_pq_ciphertext, kem_classical_ephemeral_public, kem_sk_wrapped)",
       false},
      {"3.0 complete", v3, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records which keys the reader asks for, beside answering from the rows of the case.
    std::vector<std::string> asked;
    auto getter = [&](std::string_view key) -> std::optional<std::string> {
      asked.emplace_back(key);
      auto it = c.rows.find(std::string(key));
      return it == c.rows.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    if (c.error_prefix) {
      EXPECT_EQ(message_of([&] { read_pq_envelope(getter); }).rfind(*c.error_prefix, 0), 0u)
          << message_of([&] { read_pq_envelope(getter); });
    } else {
      auto env = read_pq_envelope(getter);
      EXPECT_EQ(env.has_value(), c.expect_envelope);
      if (env) {
        EXPECT_EQ(*env, full);
      }
      // The stamp and the six envelope rows are looked up even when the stamp is absent or old;
      // stopping early would miss stray envelope rows.
      EXPECT_EQ(asked.size(), 7u);
    }
  }
}

TEST(EnvelopeRowsTest, FirstBootWritesFiveRowsAndElevenWithAPostQuantumEnvelope) {
  PQEnvelope pq{"ML-KEM-1024", "a", "b", "c", "d", "e"};
  FirstBootResult fb{"w", "r", "display", "hex"};
  // Five rows without an envelope; the optional pq member adds its six, which makes 11.
  EXPECT_EQ(fb.metadata_entries().size(), 5u);
  EXPECT_EQ(fb.metadata_entries()[0], (std::pair<std::string, std::string>{"encrypted", "true"}));
  EXPECT_EQ(fb.encryption_version, "2.0");
  fb.pq = pq;
  EXPECT_EQ(fb.metadata_entries().size(), 11u);
  // The envelope rows come after the others, in the envelope's own order.
  EXPECT_EQ(fb.metadata_entries().back().first, "kem_sk_wrapped");
  PQUpgradeResult up{"w", pq};
  // Six envelope rows and two more. An upgrade leaves the recovery wrap alone, so it writes fewer
  // rows than a first boot.
  EXPECT_EQ(up.metadata_entries().size(), 8u);
  EXPECT_EQ(up.encryption_version, "3.0");
  DEKRotationResult dek{"w", "r", "d", "t"};
  // Three rows, and nine with the envelope.
  EXPECT_EQ(dek.metadata_entries().size(), 3u);
  dek.pq = pq;
  EXPECT_EQ(dek.metadata_entries().size(), 9u);
  KEKRotationResult kek{"w", "r", "d", "salt", "hw", "t"};
  // A KEK rotation writes five rows, among them the new salt, because the passphrase no longer
  // derives the right key with the old one. The indexes below also fix the order of the rows.
  EXPECT_EQ(kek.metadata_entries().size(), 5u);
  EXPECT_EQ(kek.metadata_entries()[3].first, "encryption_salt");
  EXPECT_EQ(kek.metadata_entries()[1].first, "wrapped_dek");
  kek.pq = pq;
  EXPECT_EQ(kek.metadata_entries().size(), 11u);
}

// ---- A classical store end to end ---------------------------------------------

// A store's metadata rows as the storage boot would write them.
using Rows = std::map<std::string, std::string>;

// Entries replace rows of the same name, and other rows stay. The map is taken by value, so
// callers keep the earlier state of the store and can branch from it more than once.
Rows write_rows(Rows rows, const MetadataEntries& entries) {
  for (const auto& [k, v] : entries) rows[k] = v;
  return rows;
}

// Answers the reader from a map, with nullopt for an absent row so that it stays distinct from a
// row holding an empty value.
std::optional<PQEnvelope> envelope_of(const Rows& rows) {
  return read_pq_envelope([&](std::string_view key) -> std::optional<std::string> {
    auto it = rows.find(std::string(key));
    return it == rows.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

// Derives with kSalt in every case and ignores a salt row, so it fits stores whose salt was not
// changed. After a KEK rotation the test calls unlock_from_password itself. A map without
// wrapped_dek throws std::out_of_range from at().
void unlock_from_rows(StorageEncryptionManager& m, const Rows& rows, const PasswordInput& password = kPassword,
                      const std::string& fingerprint = kFingerprint) {
  m.unlock_from_password(password, kSalt, fingerprint, base64_decode_lenient(rows.at("wrapped_dek")), envelope_of(rows));
}

TEST(ClassicalStoreTest, FirstBootUnlockRecoveryRebindAndSealing) {
  // With no library to be found, the default mode falls back to the classical envelope and logs a
  // warning instead of failing.
  PqScope no_pq(false);
  StorageEncryptionManager boot;
  LogCapture logs;
  FirstBootResult fb = boot.first_boot_setup(kPassword, kSalt, kFingerprint);
  EXPECT_TRUE(logs.contains("[SEC-PQ] PQ backend unavailable -- creating a classical V2 envelope (install liboqs for "
                            "the V3 hybrid post-quantum envelope)"));
  EXPECT_EQ(fb.encryption_version, "2.0");
  EXPECT_FALSE(fb.pq.has_value());
  // The 32-byte DEK wraps to 40 bytes, and base64 makes (40 + 2) / 3 * 4 = 56 characters of them.
  EXPECT_EQ(fb.wrapped_dek.size(), 56u);
  EXPECT_EQ(fb.hw_fingerprint_hash, hex_encode(kFingerprint));
  EXPECT_EQ(boot.envelope_version(), "2.0");
  // The master key is not kept after a first boot; V1TestFallback behaviour that needs it is
  // tested with a manager unlocked by passphrase.
  EXPECT_FALSE(boot.has_master_key());
  Rows rows = write_rows({}, fb.metadata_entries());
  // Sealed by the first manager, and used below as evidence that managers opened by other ways
  // hold the same DEK.
  std::string sealed = boot.encrypt_record("{\"id\": \"n1\"}", "nodes", "n1");

  StorageEncryptionManager m;
  unlock_from_rows(m, rows);
  EXPECT_EQ(m.envelope_version(), "2.0");
  EXPECT_EQ(m.decrypt_record(sealed, "nodes", "n1").get_str(), "{\"id\": \"n1\"}");
  EXPECT_EQ(m.get_dek_bytes(), boot.get_dek_bytes());

  // Wrong passphrase, other machine: the same refusal; a failed unlock keeps the DEK.
  const std::string unwrap_failed =
      "DEK unwrap failed -- wrong password, hardware changed, or data tampered. If hardware changed, set "
      "VORNA_RECOVERY_KEY env var to recover.";
  EXPECT_EQ(message_of([&] { unlock_from_rows(m, rows, PasswordInput::text("wrong password!")); }), unwrap_failed);
  EXPECT_EQ(message_of([&] { unlock_from_rows(m, rows, kPassword, std::string(32, 'o')); }), unwrap_failed);
  EXPECT_TRUE(m.is_unlocked());
  EXPECT_EQ(m.get_dek_bytes(), boot.get_dek_bytes());
  // The wrapped DEK is empty here, yet the message is about the password: its length is checked
  // before the wrap is used. The next case does the same for a salt of 5 bytes.
  EXPECT_EQ(message_of([&] { m.unlock_from_password(PasswordInput::text("seven77"), kSalt, kFingerprint, ByteView()); }),
            "Password must be at least 8 characters");
  EXPECT_EQ(message_of([&] { m.unlock_from_password(kPassword, std::string("short"), kFingerprint, ByteView()); }),
            "Key derivation failed: Salt must be at least 8 bytes");

  // The recovery key opens it anywhere; after that no master key is held.
  StorageEncryptionManager rec;
  // Recovery takes neither passphrase, salt nor fingerprint, which is why it still works after a
  // hardware change.
  rec.unlock_from_recovery(fb.recovery_key_display, base64_decode_lenient(rows.at("wrapped_dek_recovery")));
  EXPECT_TRUE(rec.is_unlocked());
  // The recovery wrap does not tell which envelope the password path uses, so the version stays
  // unset.
  EXPECT_FALSE(rec.envelope_version().has_value());
  EXPECT_EQ(rec.decrypt_record(sealed, "nodes", "n1").get_str(), "{\"id\": \"n1\"}");

  // Rebind on a new machine: same DEK, new wraps, old recovery key refused.
  const std::string new_fp(32, '\x77');
  FirstBootResult rb = rec.rebind_after_recovery(PasswordInput::text("another passphrase"), kSalt, new_fp);
  EXPECT_EQ(rb.hw_fingerprint_hash, hex_encode(new_fp));
  EXPECT_NE(rb.wrapped_dek, fb.wrapped_dek);
  // The new entries overwrite both wraps, so the store opens with the new passphrase and the new
  // fingerprint.
  Rows rebound = write_rows(rows, rb.metadata_entries());
  StorageEncryptionManager after;
  unlock_from_rows(after, rebound, PasswordInput::text("another passphrase"), new_fp);
  EXPECT_EQ(after.get_dek_bytes(), boot.get_dek_bytes());
  // The old key is tried against the new recovery wrap; rebinding issues a new recovery key and
  // replaces that row.
  EXPECT_EQ(message_of([&] {
              StorageEncryptionManager old;
              old.unlock_from_recovery(fb.recovery_key_display, base64_decode_lenient(rebound.at("wrapped_dek_recovery")));
            }),
            "the recovery key does not open this store -- check VORNA_RECOVERY_KEY for a typo, and that it is the "
            "key shown for this store (a later rebind or key rotation replaced the earlier ones), or the data was "
            "tampered with.");
  EXPECT_EQ(message_of([&] { StorageEncryptionManager().rebind_after_recovery(kPassword, kSalt, new_fp); }),
            "Not unlocked -- call unlock_from_recovery first");
  // The manager is still unlocked, so a refusal here can only come from the password check.
  for (const char* too_short : {"", "x", "seven77"}) {
    SCOPED_TRACE(too_short);
    EXPECT_EQ(message_of([&] { rec.rebind_after_recovery(PasswordInput::text(too_short), kSalt, new_fp); }),
              "Password must be at least 8 characters");
  }
}

TEST(ClassicalStoreTest, PqModeChecksComeFirst) {
  PqScope no_pq(false);
  StorageEncryptionManager m;
  // Mode names are case-sensitive, and an empty mode is not taken as the default. The password is
  // too short as well, so the message shows that the mode is checked before it.
  for (std::string mode : {"AUTO", ""}) {
    EXPECT_EQ(message_of([&] { m.first_boot_setup(PasswordInput::text("short"), kSalt, kFingerprint, mode); }),
              "Unknown pq_mode: '" + mode + "'");
  }
  EXPECT_EQ(message_of([&] { m.first_boot_setup(PasswordInput::text("seven77"), kSalt, kFingerprint); }),
            "Password must be at least 8 characters");
  // The mode that demands the envelope fails without the library, where the default mode falls
  // back.
  EXPECT_EQ(message_of([&] { m.first_boot_setup(kPassword, kSalt, kFingerprint, "require"); }),
            "pq_mode='require' but the post-quantum backend (ML-KEM-1024 via liboqs) is unavailable");
  // The refused setups left no key and no state behind.
  EXPECT_EQ(m.state(), StorageEncryptionState::DISABLED);
  // Eight characters pass even when their UTF-8 form is longer; bytes count bytes.
  EXPECT_EQ(m.first_boot_setup(PasswordInput::text("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
                               kSalt, kFingerprint, "off")
                .encryption_version,
            "2.0");
  // Three two-byte characters make 6 bytes, below the minimum of 8.
  EXPECT_EQ(message_of([&] { m.first_boot_setup(PasswordInput::bytes(std::string("\xc3\xa9\xc3\xa9\xc3\xa9")), kSalt, kFingerprint); }),
            "Password must be at least 8 characters");
}

// ---- Sealing ------------------------------------------------------------------

class SealingTest : public ::testing::Test {
 protected:
  // Activates a fixed DEK, which spares each sealing test the slow derivation from a passphrase.
  void SetUp() override { EncryptionManagerInternals::activate_dek(_m, std::string(32, 'D')); }
  StorageEncryptionManager _m;
};

TEST_F(SealingTest, BindsTypeAndIdAndRefusesShortInput) {
  std::string a = _m.encrypt_record("payload", "nodes", "A");
  // Sealing draws a new nonce each time, so equal input does not give equal text.
  EXPECT_NE(a, _m.encrypt_record("payload", "nodes", "A"));
  EXPECT_EQ(_m.decrypt_record(a, "nodes", "A").get_str(), "payload");
  std::string empty = _m.encrypt_record("", "nodes", "A");
  // An empty payload still carries a 12-byte nonce and a 16-byte tag. Those 28 bytes become 40
  // base64 characters in a record, while a blob keeps them raw.
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(_m.decrypt_record(empty, "nodes", "A").size(), 0u);
  EXPECT_EQ(_m.encrypt_blob("", "nodes.embedding", "A").size(), 28u);
  // Type and id are authenticated with the payload, so a record moved to another id or another
  // type does not open.
  for (auto [type, id] : {std::pair{"nodes", "B"}, std::pair{"edges", "A"}}) {
    EXPECT_EQ(message_of([&] { _m.decrypt_record(a, type, id); }),
              "Decryption failed (wrong key or corrupted data): Decryption failed: authentication error");
  }
  // One byte below the minimum of nonce and tag. The length is checked first, so the message
  // differs from an authentication failure.
  EXPECT_EQ(message_of([&] { _m.decrypt_record(base64_encode(std::string(27, 'x')), "nodes", "A"); }),
            "Decryption failed (wrong key or corrupted data): Ciphertext too short: minimum 28 bytes, got 27");
  std::string blob = _m.encrypt_blob("vector bytes", "nodes.embedding", "A");
  EXPECT_EQ(_m.decrypt_blob(blob, "nodes.embedding", "A"), "vector bytes");
  EXPECT_EQ(message_of([&] { _m.decrypt_blob(blob, "nodes.embedding", "B"); }),
            "Blob decryption failed (wrong key or corrupted data): Decryption failed: authentication error");
  // Line breaks in the stored text are skipped.
  std::string broken = a.substr(0, 10) + "\n" + a.substr(10);
  EXPECT_EQ(_m.decrypt_record(broken, "nodes", "A").get_str(), "payload");

  _m.lock();
  // Two of the inputs are malformed, yet they give the same answer as the others: the lock is
  // checked before the input is decoded. std::function is needed because each lambda has a type of
  // its own.
  for (auto call : std::vector<std::function<void()>>{[&] { _m.encrypt_record("x", "nodes", "A"); },
                                                      [&] { _m.decrypt_record("!!", "nodes", "A"); },
                                                      [&] { _m.encrypt_blob("x", "nodes", "A"); },
                                                      [&] { _m.decrypt_blob("", "nodes", "A"); }}) {
    EXPECT_EQ(message_of(call), "Storage encryption not unlocked -- call unlock first");
  }
}

TEST_F(SealingTest, RecordOpenerAnswersAsDecryptRecordAcrossFailuresAndKeyChanges) {
  const std::string a = _m.encrypt_record("payload", "nodes", "A");
  const std::string e = _m.encrypt_record("{\"id\": \"e\"}", "edges", "e");
  // Made once and kept through the key change and the lock below, so the test would catch an
  // opener that holds on to an outdated key.
  RecordOpener opener(_m);
  // A failed opening in between leaves the next ones as they were.
  struct Case {
    const char* what;
    std::string text;
    const char* type;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"node", a, "nodes", "A"},
      {"other id", a, "nodes", "B"},
      {"edge", e, "edges", "e"},
      {"other type", e, "nodes", "e"},
      {"line break", a.substr(0, 10) + "\n" + a.substr(10), "nodes", "A"},
      {"short", base64_encode(std::string(27, 'x')), "nodes", "A"},
      {"not base64", "!!", "nodes", "A"},
      {"node again", a, "nodes", "A"},
  };
  // Folds result and exception into one string, so a single comparison covers both. The different
  // prefixes keep a payload that reads like an error message from matching an error.
  auto outcome = [](const std::function<core::SecureContent()>& open) {
    try {
      return "opened: " + open().get_str();
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
  };
  // The order of the cases matters: good records follow failing ones, which would expose state
  // left behind by a failed opening.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome([&] { return opener.open(c.text, c.type, c.id); }),
              outcome([&] { return _m.decrypt_record(c.text, c.type, c.id); }));
  }
  // Equality with the manager would also hold if both failed alike, so this pins the actual
  // payload.
  EXPECT_EQ(outcome([&] { return opener.open(a, "nodes", "A"); }), "opened: payload");

  // A new data key: records sealed under it open, those of the old one no
  // longer do, as with the manager itself.
  EncryptionManagerInternals::activate_dek(_m, std::string(32, 'N'));
  const std::string renewed = _m.encrypt_record("renewed", "nodes", "A");
  EXPECT_EQ(outcome([&] { return opener.open(renewed, "nodes", "A"); }), "opened: renewed");
  EXPECT_EQ(outcome([&] { return opener.open(a, "nodes", "A"); }),
            outcome([&] { return _m.decrypt_record(a, "nodes", "A"); }));
  // Guards the comparison above: both sides agreeing must mean that both refuse the old record.
  EXPECT_NE(outcome([&] { return opener.open(a, "nodes", "A"); }), "opened: payload");

  // Locked: the opener made before refuses as the manager does, and so does one made after.
  _m.lock();
  // Building an opener on a locked manager does not throw; the refusal comes when open is called.
  RecordOpener locked(_m);
  for (RecordOpener* o : {&opener, &locked}) {
    EXPECT_EQ(message_of([&] { o->open(renewed, "nodes", "A"); }),
              "Storage encryption not unlocked -- call unlock first");
  }
}

TEST_F(SealingTest, BlobOpenerAnswersAsDecryptBlobAcrossFailuresAndKeyChanges) {
  const std::string blob = _m.encrypt_blob("vector bytes", "nodes.embedding", "A");
  const std::string empty = _m.encrypt_blob("", "nodes.embedding", "A");
  std::string tampered = blob;
  // Flips a single bit in the middle: 12 payload bytes and 28 bytes of overhead make 40, so the
  // byte at index 20 changes and the length does not.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 1);
  // As with the record opener, one object lives through the failures, the new key and the lock.
  std::unique_ptr<BlobOpener> opener = _m.blob_opener();
  // A failed opening in between leaves the next ones as they were.
  struct Case {
    const char* what;
    std::string bytes;
    const char* type;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"blob", blob, "nodes.embedding", "A"},
      {"other id", blob, "nodes.embedding", "B"},
      {"other type", blob, "nodes", "A"},
      {"tampered", tampered, "nodes.embedding", "A"},
      {"short", std::string(27, 'x'), "nodes.embedding", "A"},
      {"nothing", "", "nodes.embedding", "A"},
      {"empty plaintext", empty, "nodes.embedding", "A"},
      {"blob again", blob, "nodes.embedding", "A"},
  };
  // Like the helper of the record test, but for openings that return a plain string.
  auto outcome = [](const std::function<std::string()>& open) {
    try {
      return "opened: " + open();
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome([&] { return opener->open(c.bytes, c.type, c.id); }),
              outcome([&] { return _m.decrypt_blob(c.bytes, c.type, c.id); }));
  }
  // Rules out that opener and manager agree merely because both fail.
  EXPECT_EQ(outcome([&] { return opener->open(blob, "nodes.embedding", "A"); }), "opened: vector bytes");

  // A new data key: blobs sealed under it open, those of the old one no
  // longer do, as with the manager itself.
  EncryptionManagerInternals::activate_dek(_m, std::string(32, 'N'));
  const std::string renewed = _m.encrypt_blob("renewed", "nodes.embedding", "A");
  EXPECT_EQ(outcome([&] { return opener->open(renewed, "nodes.embedding", "A"); }), "opened: renewed");
  EXPECT_EQ(outcome([&] { return opener->open(blob, "nodes.embedding", "A"); }),
            outcome([&] { return _m.decrypt_blob(blob, "nodes.embedding", "A"); }));
  // The old blob has to be refused, not just answered alike by both.
  EXPECT_NE(outcome([&] { return opener->open(blob, "nodes.embedding", "A"); }), "opened: vector bytes");

  // Locked: the opener made before refuses as the manager does, and so does one made after.
  _m.lock();
  // A locked manager still returns an opener, which then refuses at open.
  std::unique_ptr<BlobOpener> locked = _m.blob_opener();
  for (BlobOpener* o : {opener.get(), locked.get()}) {
    EXPECT_EQ(message_of([&] { o->open(renewed, "nodes.embedding", "A"); }),
              "Storage encryption not unlocked -- call unlock first");
  }
}

TEST_F(SealingTest, EmbeddingsSealThroughTheManagerAsBlobCipher) {
  // These values are exact in binary floating point, so the comparison after the round trip can
  // use plain equality.
  std::vector<float> v = {0.25f, -1.5f, 3.0f};
  // The manager is passed as the cipher and the node id goes into the seal.
  std::string packed = pack_embedding(std::span<const float>(v), &_m, "node-7");
  EXPECT_TRUE(is_encrypted_embedding(packed));
  auto back = unpack_embedding(std::optional<std::string>(packed), &_m, "node-7");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
  // A wrong id yields an empty optional here, while decrypt_blob throws for the same mistake.
  EXPECT_FALSE(unpack_embedding(std::optional<std::string>(packed), &_m, "node-8").has_value());
}

TEST(V1FallbackTest, OpensOldRecordsOnlyWithAMasterKey) {
  PqScope no_pq(false);
  StorageEncryptionManager boot;
  FirstBootResult fb = boot.first_boot_setup(kPassword, kSalt, kFingerprint, "off");
  Rows rows = write_rows({}, fb.metadata_entries());
  // A "1.0" record: sealed straight under the V1 record key.
  SecureBytes v1 = StorageEncryptionManager::_derive_v1_key(kPassword, kSalt);
  std::string aad = StorageEncryptionManager::_build_aad("nodes", "old-1");
  // The outer form matches that of newer records, base64 over AES-GCM with the same associated
  // data, so nothing but the key sets the two apart.
  std::string old = base64_encode(crypto::encrypt_aes_gcm(std::string("legacy"), v1, ByteView(aad)));

  // Unlocking by passphrase leaves this manager able to derive the V1 key, which the fallback
  // needs.
  StorageEncryptionManager m;
  unlock_from_rows(m, rows);
  auto logger = get_logger("vorna.storage.encryption");
  auto level = logger->level();
  // The level is lowered so that the message about the first failed attempt is logged at all.
  logger->set_level(spdlog::level::debug);
  LogCapture logs;
  EXPECT_EQ(m.decrypt_record(old, "nodes", "old-1").get_str(), "legacy");
  // The logger is shared by the whole test program, so its earlier level is put back for the tests
  // that follow.
  logger->set_level(level);
  EXPECT_TRUE(logs.contains("[S618] V2 decryption failed for old-1 -- attempting V1 fallback"));
  EXPECT_TRUE(logs.contains("[S618] V1 fallback succeeded for old-1 -- database contains mixed V1/V2 encryption. Run "
                            "full re-encryption pass to consolidate."));

  // Opened by the recovery key, a manager has no master key, so no fallback is tried and the error
  // of the first attempt is what the caller sees.
  StorageEncryptionManager rec;
  rec.unlock_from_recovery(fb.recovery_key_display, base64_decode_lenient(rows.at("wrapped_dek_recovery")));
  EXPECT_EQ(message_of([&] { rec.decrypt_record(old, "nodes", "old-1"); }),
            "Decryption failed (wrong key or corrupted data): Decryption failed: authentication error");
}

// ---- Post-quantum store over the liboqs test double ----------------------------

TEST(PqStoreTest, FirstBootUnlockTamperAndUpgrade) {
  PqScope pq(true);
  StorageEncryptionManager boot;
  FirstBootResult fb = boot.first_boot_setup(kPassword, kSalt, kFingerprint);
  ASSERT_EQ(fb.encryption_version, "3.0");
  ASSERT_TRUE(fb.pq.has_value());
  // The sealed secrets are the 3168-byte ML-KEM-1024 key and the 32-byte X25519 key, with 28 bytes
  // of nonce and tag: 3228 bytes, or 4304 base64 characters.
  EXPECT_EQ(fb.pq->kem_sk_wrapped.size(), 4304u);
  // The ML-KEM-1024 public key has 1568 bytes, which takes 523 groups of four characters.
  EXPECT_EQ(fb.pq->kem_pq_public.size(), 2092u);
  EXPECT_EQ(fb.metadata_entries().size(), 11u);
  Rows rows = write_rows({}, fb.metadata_entries());
  StorageEncryptionManager m;
  unlock_from_rows(m, rows);
  EXPECT_EQ(m.envelope_version(), "3.0");
  EXPECT_EQ(m.get_dek_bytes(), boot.get_dek_bytes());
  EXPECT_EQ(m.get_status()["kem_algorithm"], "X25519+ML-KEM-1024");

  const std::string unwrap_failed =
      "DEK unwrap failed -- wrong password, hardware changed, or data tampered. If hardware changed, set "
      "VORNA_RECOVERY_KEY env var to recover.";
  // Changes one bit and keeps the length, so the ciphertext passes the size check. ML-KEM answers
  // such a ciphertext with a different shared secret instead of an error, so the damage shows only
  // when the DEK fails to unwrap.
  auto flip_bit = [](const std::string& b64) {
    std::string raw = base64_decode_lenient(b64);
    raw[100] ^= 1;
    return base64_encode(raw);
  };
  auto cut = [](const std::string& b64, std::size_t n) { return base64_encode(base64_decode_lenient(b64).substr(0, n)); };
  struct Tamper {
    const char* name;
    std::string key, value, prefix;
  };
  // Each case replaces one row. An empty prefix means that the store must still open: line breaks
  // are skipped in decoding, and the public key row is not used for unlocking. Sealed secrets of
  // 20 bytes are shorter than nonce and tag, and are reported just like a wrong password.
  const std::vector<Tamper> tampers = {
      {"flipped ciphertext bit", "kem_pq_ciphertext", flip_bit(rows["kem_pq_ciphertext"]), unwrap_failed},
      {"1567-byte ciphertext", "kem_pq_ciphertext", cut(rows["kem_pq_ciphertext"], 1567),
       "PQ decapsulation failed: Kyber ciphertext must be 1568 bytes, got 1567"},
      {"padding removed", "kem_classical_ephemeral_public",
       rows["kem_classical_ephemeral_public"].substr(0, rows["kem_classical_ephemeral_public"].size() - 1),
       "Corrupted PQ envelope metadata (base64 decode failed): "},
      {"line breaks", "kem_pq_ciphertext", rows["kem_pq_ciphertext"].substr(0, 50) + "\n" + rows["kem_pq_ciphertext"].substr(50), ""},
      {"Kyber1024", "kem_algorithm", "Kyber1024",
       "Unsupported PQ KEM algorithm in metadata: 'Kyber1024' (this build supports ML-KEM-1024)"},
      {"public keys ignored", "kem_pq_public", "anything", ""},
      {"sealed secrets too short", "kem_sk_wrapped", base64_encode(std::string(20, 'x')), unwrap_failed},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    // A fresh copy of the rows and a fresh manager, so the cases do not add up.
    Rows bad = rows;
    bad[t.key] = t.value;
    StorageEncryptionManager other;
    std::string msg = message_of([&] { unlock_from_rows(other, bad); });
    if (t.prefix.empty()) {
      EXPECT_EQ(msg, "<no error>");
    } else {
      EXPECT_EQ(msg.rfind(t.prefix, 0), 0u) << msg;
    }
  }

  // The recovery key needs no post-quantum library.
  {
    // Shadows the outer scope and hides the double, so the same store is now opened as if on a
    // machine without the library.
    PqScope none(false);
    StorageEncryptionManager rec;
    rec.unlock_from_recovery(fb.recovery_key_display, base64_decode_lenient(rows.at("wrapped_dek_recovery")));
    EXPECT_EQ(rec.get_dek_bytes(), boot.get_dek_bytes());
    StorageEncryptionManager pw;
    EXPECT_EQ(message_of([&] { unlock_from_rows(pw, rows); }),
              "This store uses the V3 post-quantum envelope but the PQ backend (ML-KEM-1024 via liboqs) is not "
              "available here. Install liboqs, or unlock with the recovery key (VORNA_RECOVERY_KEY) which does not "
              "need it.");
  }
}

TEST(PqStoreTest, UpgradeAClassicalStore) {
  PqScope pq(true);
  StorageEncryptionManager boot;
  FirstBootResult fb = boot.first_boot_setup(kPassword, kSalt, kFingerprint, "off");
  Rows rows = write_rows({}, fb.metadata_entries());
  // A manager that holds no DEK has nothing to wrap anew, so the upgrade is refused.
  EXPECT_EQ(message_of([&] { StorageEncryptionManager().upgrade_wrap_to_pq(kPassword, kSalt, kFingerprint); }),
            "Not unlocked -- cannot upgrade the envelope");
  StorageEncryptionManager m;
  unlock_from_rows(m, rows);
  // Wraps the DEK already held under a new hybrid envelope. The DEK does not change, so sealed
  // records need no rewriting.
  PQUpgradeResult up = m.upgrade_wrap_to_pq(kPassword, kSalt, kFingerprint);
  EXPECT_EQ(m.envelope_version(), "3.0");
  Rows upgraded = write_rows(rows, up.metadata_entries());
  StorageEncryptionManager fresh;
  unlock_from_rows(fresh, upgraded);
  EXPECT_EQ(fresh.get_dek_bytes(), boot.get_dek_bytes());
  // The old recovery row still opens it.
  StorageEncryptionManager rec;
  // The upgrade entries carry no recovery wrap, so the row from the first boot survives the merge,
  // and so does the key that was shown for it.
  rec.unlock_from_recovery(fb.recovery_key_display, base64_decode_lenient(upgraded.at("wrapped_dek_recovery")));
  EXPECT_EQ(rec.get_dek_bytes(), boot.get_dek_bytes());
}

// ---- Rotations ----------------------------------------------------------------

TEST(RotationTest, DekAndKekRotationsOnBothEnvelopes) {
  for (bool with_pq : {false, true}) {
    SCOPED_TRACE(with_pq ? "3.0" : "2.0");
    // Declared inside the loop, so that each round looks for the library anew.
    PqScope pq(with_pq);
    FakeClock clock;
    StorageEncryptionManager m(clock);
    // The empty passphrase would be refused too; the message shows that the lock state is checked
    // first.
    EXPECT_EQ(message_of([&] { m.prepare_dek_rotation(PasswordInput::text(""), kSalt, kFingerprint); }),
              "Not unlocked -- cannot prepare DEK rotation");
    EXPECT_EQ(message_of([&] { m.rotate_kek(PasswordInput::text(""), kFingerprint); }),
              "Not unlocked -- cannot rotate KEK");
    FirstBootResult fb = m.first_boot_setup(kPassword, kSalt, kFingerprint);
    EXPECT_EQ(fb.encryption_version, with_pq ? "3.0" : "2.0");
    Rows rows = write_rows({}, fb.metadata_entries());
    std::string before = m.encrypt_record("rec", "nodes", "n");
    SecureBytes old_dek = m.get_dek_bytes();

    // Returns the new key beside its rows and does not activate it, so records sealed under the
    // old key remain readable through this manager.
    auto [dek_result, new_dek] = m.prepare_dek_rotation(kPassword, kSalt, kFingerprint);
    EXPECT_EQ(dek_result.encryption_version, with_pq ? "3.0" : "2.0");
    EXPECT_EQ(dek_result.pq.has_value(), with_pq);
    // The fake clock stands still, so the time stamp can be compared exactly.
    EXPECT_EQ(dek_result.rotated_at, format_iso(clock.now()));
    EXPECT_EQ(m.get_dek_bytes(), old_dek);  // the manager stays on the old key
    EXPECT_EQ(m.decrypt_record(before, "nodes", "n").get_str(), "rec");
    // Merged into a copy. The map named rows keeps the wraps of the old DEK and is used again for
    // the KEK rotation below.
    Rows rotated = write_rows(rows, dek_result.metadata_entries());
    StorageEncryptionManager after;
    unlock_from_rows(after, rotated);
    EXPECT_EQ(after.get_dek_bytes(), new_dek);
    // The rotation also issued a new recovery key, and that one has to lead to the new DEK.
    StorageEncryptionManager rec;
    rec.unlock_from_recovery(dek_result.recovery_key_display, base64_decode_lenient(rotated.at("wrapped_dek_recovery")));
    EXPECT_EQ(rec.get_dek_bytes(), new_dek);
    // The manager is unlocked by now, so these calls get as far as the password check.
    for (const char* too_short : {"", "x", "seven77"}) {
      SCOPED_TRACE(too_short);
      EXPECT_EQ(message_of([&] { m.prepare_dek_rotation(PasswordInput::text(too_short), kSalt, kFingerprint); }),
                "Password must be at least 8 characters");
      EXPECT_EQ(message_of([&] { m.rotate_kek(PasswordInput::text(too_short), kFingerprint); }),
                "Password must be at least 8 characters");
    }

    // Changes the passphrase and the salt around the same DEK. The manager still holds the old
    // DEK, since the rotation prepared above was not activated.
    KEKRotationResult kek_result = m.rotate_kek(PasswordInput::text("a new passphrase"), kFingerprint);
    EXPECT_EQ(kek_result.new_salt.size(), 32u);
    EXPECT_EQ(kek_result.hw_fingerprint_hash, hex_encode(kFingerprint));
    Rows rekeyed = write_rows(rows, kek_result.metadata_entries());
    StorageEncryptionManager changed;
    // The salt row is hex text and must be decoded before use. unlock_from_rows would derive with
    // kSalt and fail here.
    changed.unlock_from_password(PasswordInput::text("a new passphrase"), unhex(rekeyed.at("encryption_salt")),
                                 kFingerprint, base64_decode_lenient(rekeyed.at("wrapped_dek")), envelope_of(rekeyed));
    EXPECT_EQ(changed.get_dek_bytes(), old_dek);
    // Each rotation draws a fresh salt.
    EXPECT_NE(m.rotate_kek(kPassword, kFingerprint).new_salt, kek_result.new_salt);
  }
}

// Every door that derives a key from a passphrase answers an interrupt
// with InterruptedError as it came, not wrapped as a failed derivation or
// a wrong passphrase, and leaves the manager as it was.
TEST(InterruptTest, EveryPassphraseDoorPassesAnInterruptAndChangesNothing) {
  PqScope no_pq(false);
  StorageEncryptionManager boot;
  FirstBootResult fb = boot.first_boot_setup(kPassword, kSalt, kFingerprint);
  const Rows rows = write_rows({}, fb.metadata_entries());
  const SecureBytes dek = boot.get_dek_bytes();
  // unlocked_before marks the doors that need a DEK to start from. The same flag is the state
  // expected after the interrupt.
  struct Case {
    const char* door;
    bool unlocked_before;
    std::function<void(StorageEncryptionManager&)> call;
  };
  const Case cases[] = {
      {"unlock", false, [&](StorageEncryptionManager& m) { unlock_from_rows(m, rows); }},
      {"first boot", false, [](StorageEncryptionManager& m) { m.first_boot_setup(kPassword, kSalt, kFingerprint); }},
      {"rebind", true,
       [](StorageEncryptionManager& m) { m.rebind_after_recovery(kPassword, kSalt, std::string(32, '\x77')); }},
      {"DEK rotation", true, [](StorageEncryptionManager& m) { m.prepare_dek_rotation(kPassword, kSalt, kFingerprint); }},
      {"KEK rotation", true, [](StorageEncryptionManager& m) { m.rotate_kek(kPassword, kFingerprint); }},
      {"PQ upgrade", true, [](StorageEncryptionManager& m) { m.upgrade_wrap_to_pq(kPassword, kSalt, kFingerprint); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.door);
    StorageEncryptionManager m;
    // The unlock derives a key itself, so it has to finish before the interrupt is requested.
    if (c.unlocked_before) unlock_from_rows(m, rows);
    const auto version = m.envelope_version();
    // The interrupt request is process-wide state; clearing it first keeps an earlier one from
    // deciding this case.
    reset_interrupt_for_testing();
    request_interrupt(SIGINT);
    // Handlers are tried in order, so the specific one stands before std::exception. Reaching the
    // general one means that a door wrapped the interrupt in an error of its own.
    try {
      c.call(m);
      ADD_FAILURE() << "the door derived its key despite the interrupt";
    } catch (const InterruptedError& interrupted) {
      EXPECT_EQ(interrupted.signal_number(), SIGINT);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the interrupt came out as: " << error.what();
    }
    // Cleared before the next case, whose unlock would otherwise be stopped by this request.
    reset_interrupt_for_testing();
    EXPECT_EQ(m.is_unlocked(), c.unlocked_before);
    EXPECT_EQ(m.envelope_version(), version);
    if (c.unlocked_before) {
      // A still unlocked manager must hold the same DEK, not one half replaced by the interrupted
      // call.
      EXPECT_EQ(m.get_dek_bytes(), dek);
    }
  }
}

// ---- Concurrency --------------------------------------------------------------

TEST(EncryptionConcurrencyTest, OpensRacingALockEitherSucceedOrRefuse) {
  StorageEncryptionManager m;
  EncryptionManagerInternals::activate_dek(m, std::string(32, 'k'));
  std::string sealed = m.encrypt_record("concurrent", "nodes", "n");
  // Eight threads count into these, hence the atomics; the expectations run on the main thread
  // after the joins.
  std::atomic<int> opened{0}, refused{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          if (m.decrypt_record(sealed, "nodes", "n").get_str() == "concurrent") {
            ++opened;
          } else {
            ++wrong;
          }
        } catch (const StorageEncryptionError& e) {
          // Being locked is the one refusal allowed here. A decryption failure counts as wrong,
          // because it would mean that a reader worked with a key that was being cleared.
          if (e.kind() == StorageEncryptionErrorKind::NOT_UNLOCKED) {
            ++refused;
          } else {
            ++wrong;
          }
        }
      }
    });
  }
  // Starts after the readers, so the lock may fall before, between or after their calls. The test
  // therefore sets no expectation on how many openings succeed.
  std::thread closer([&] { m.lock(); });
  // Joining comes before the counters are read, and destroying a thread that is still joinable
  // would end the program.
  for (auto& r : readers) r.join();
  closer.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads with 200 rounds each make 1600, so every opening ended in one of the two permitted
  // ways.
  EXPECT_EQ(opened + refused, 1600);
}

}  // namespace
}  // namespace vorna::storage
