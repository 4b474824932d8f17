/*
 * Checks unlocking against small SQLite stores whose metadata rows are written by hand, and
 * against managers called directly. A first boot supplies real key rows and a sealed record, and
 * an unlock counts as good when the reopened manager decrypts that record. Refusals are compared
 * by their message, with an empty string standing for success, so one table of cases can hold both
 * outcomes. GoogleTest builds a new fixture for each test, so no store is carried from one test to
 * the next.
 */
#include "vorna/storage/unlock.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/encoding.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {
namespace {

using crypto::PasswordInput;
using vorna::testing::TempDir;
namespace fs = std::filesystem;

// The raw salt bytes: managers take them as they are, while the metadata row holds them
// hex-encoded.
const std::string kSalt = "0123456789abcdef";

class UnlockTest : public ::testing::Test {
 protected:
  std::string store() const { return (_dir / "store.db").string(); }
  // Creates the store on first use. Later calls replace rows of the same key and keep the others,
  // so a test can build up a store in steps.
  void write_rows(const MetadataEntries& rows) {
    Connection conn = Connection::open(store(), 1.0);
    conn.exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)");
    for (const auto& [k, v] : rows) conn.run("INSERT OR REPLACE INTO metadata VALUES (?, ?)", sql_params(k, v));
  }
  // Returns the message of what `fn` throws, or "" when it returns normally.
  std::string read_error(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  TempDir _dir;
};

TEST_F(UnlockTest, UnlocksAStoreFirstBootedOnThisMachine) {
  const std::string uuid = "5b1f0a56-1d7e-4c43-9a39-0d3c5a8f2e11";
  StorageEncryptionManager boot;
  // The fingerprint is computed from the same UUID that is stored below, because
  // unlock_from_db_metadata hashes the stored one and must arrive at the same value.
  FirstBootResult fb =
      boot.first_boot_setup(PasswordInput::text("correct horse"), kSalt, crypto::collect_and_hash(uuid), "off");
  MetadataEntries rows = fb.metadata_entries();
  // Appended after the boot's own entries, so on a shared key these values would win. The schema
  // version plays no part in unlocking and only shows that `raw` keeps unrelated rows.
  rows.emplace_back("encryption_salt", hex_encode(kSalt));
  rows.emplace_back("instance_uuid", uuid);
  rows.emplace_back("schema_version", "2.1.0");
  write_rows(rows);
  const std::string sealed = boot.encrypt_record("{\"id\": \"n1\"}", "nodes", "n1");

  UnlockMetadata meta = read_unlock_metadata(store());
  EXPECT_EQ(meta.salt, kSalt);
  // The boot result holds the wrapped key as base64 text, the metadata holds it decoded.
  EXPECT_EQ(meta.wrapped_dek, base64_decode_lenient(fb.wrapped_dek));
  EXPECT_EQ(meta.instance_uuid, uuid);
  EXPECT_FALSE(meta.pq.has_value());
  ASSERT_TRUE(meta.wrapped_dek_recovery.has_value());
  EXPECT_EQ(meta.raw.at("schema_version"), "2.1.0");

  auto given = std::make_shared<StorageEncryptionManager>();
  // The same manager takes the wrong password first and the right one after, which shows that a
  // failed attempt neither changes its state nor spoils it for the next.
  EXPECT_THROW(unlock_from_db_metadata(store(), PasswordInput::text("wrong horse"), given), StorageEncryptionError);
  EXPECT_EQ(given->state(), StorageEncryptionState::DISABLED);

  auto manager = unlock_from_db_metadata(store(), PasswordInput::text("correct horse"), given);
  EXPECT_EQ(manager, given);
  EXPECT_TRUE(manager->is_unlocked());
  // Decrypting what the boot manager sealed proves that the same data key came back, which
  // is_unlocked alone would not.
  EXPECT_EQ(manager->decrypt_record(sealed, "nodes", "n1").get_str(), "{\"id\": \"n1\"}");
}

TEST_F(UnlockTest, MissingOrDamagedMetadataIsRefusedWithItsReason) {
  const std::string missing_text =
      "DB metadata missing encryption_salt / wrapped_dek -- this store is not envelope-encrypted (or the metadata "
      "table is damaged).";
  struct Case {
    const char* name;
    MetadataEntries rows;
    std::string error;  // "" when the read succeeds
  };
  // The first case pairs an empty salt with a malformed wrapped key and expects the missing-rows
  // text, which pins the check for absence ahead of any decoding. "*" accepts any message, as long
  // as there is one.
  const Case cases[] = {
      {"empty salt before decoding", {{"encryption_salt", ""}, {"wrapped_dek", "!!"}}, missing_text},
      {"no wrapped key", {{"encryption_salt", "00ff"}}, missing_text},
      {"salt not hex", {{"encryption_salt", "zz"}, {"wrapped_dek", "AAAA"}},
       "non-hexadecimal number found in fromhex() arg"},
      {"2.0 with an envelope row",
       {{"encryption_salt", "00"}, {"wrapped_dek", "AAAA"}, {"encryption_version", "2.0"}, {"kem_algorithm", "x"}},
       "*"},
      {"empty recovery row", {{"encryption_salt", "00fF"}, {"wrapped_dek", "AAAA"}, {"wrapped_dek_recovery", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // write_rows keeps rows it is not given, so without the removal a salt or wrapped key from the
    // previous case would leak into this one.
    fs::remove(store());
    write_rows(c.rows);
    std::optional<UnlockMetadata> meta;
    std::string error = read_error([&] { meta = read_unlock_metadata(store()); });
    if (c.error == "*") {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, c.error);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(meta.has_value());
      // "00fF" decodes to the two bytes 00 and ff, so hex digits of either case pass. The explicit
      // length is needed because the literal starts with a NUL and would otherwise make an empty
      // string.
      EXPECT_EQ(meta->salt, std::string("\x00\xff", 2));
      EXPECT_FALSE(meta->wrapped_dek_recovery.has_value());
      EXPECT_EQ(meta->instance_uuid, "");
    }
  }
}

// The fingerprint may be collected beside the key derivation: it is asked
// for once, only after the password's checks, and what it answers or throws
// decides as a fingerprint given up front does.
TEST_F(UnlockTest, AFingerprintAskedForLateDecidesAsOneGivenUpFront) {
  const std::string fingerprint = crypto::collect_and_hash("5b1f0a56-1d7e-4c43-9a39-0d3c5a8f2e11");
  StorageEncryptionManager boot;
  const FirstBootResult fb = boot.first_boot_setup(PasswordInput::text("correct horse"), kSalt, fingerprint, "off");
  const std::string wrapped = base64_decode_lenient(fb.wrapped_dek);
  const std::string sealed = boot.encrypt_record("{\"id\": \"n1\"}", "nodes", "n1");
  // Records the message of an unlock given its fingerprint as a plain value, the yardstick for the
  // late-answer cases below.
  auto refusal_up_front = [&](const std::string& password, const std::string& given) {
    StorageEncryptionManager manager;
    return read_error([&] {
      manager.unlock_from_password(PasswordInput::text(password), kSalt, ByteView(given), ByteView(wrapped));
    });
  };
  struct Case {
    const char* name;
    std::string password;
    std::function<std::string()> answer;
    std::string error;  // "" when it unlocks
    int asked;
  };
  const std::string wrong_machine = refusal_up_front("correct horse", "another machine");
  // An empty reference message would read as "it unlocks" in the table, so each one is required to
  // be a real refusal first.
  ASSERT_FALSE(wrong_machine.empty());
  const std::string wrong_password = refusal_up_front("wrong horse", fingerprint);
  ASSERT_FALSE(wrong_password.empty());
  const std::string short_password = refusal_up_front("short", fingerprint);
  ASSERT_FALSE(short_password.empty());
  // The short password expects no call at all, as it is refused before the fingerprint matters.
  // The wrong password expects one, since that refusal comes only after the fingerprint was asked
  // for.
  const Case cases[] = {
      {"this machine", "correct horse", [&] { return fingerprint; }, "", 1},
      {"another machine", "correct horse", [] { return std::string("another machine"); }, wrong_machine, 1},
      {"wrong password", "wrong horse", [&] { return fingerprint; }, wrong_password, 1},
      {"password refused before deriving", "short", [&] { return fingerprint; }, short_password, 0},
      {"the probe fails", "correct horse", []() -> std::string { throw InvalidValueError("probe broke"); },
       "probe broke", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorageEncryptionManager manager;
    int asked = 0;
    const std::string error = read_error([&] {
      manager.unlock_from_password(
          PasswordInput::text(c.password), kSalt,
          [&] {
            // Counted before answering, so that a probe that throws is counted too.
            ++asked;
            return c.answer();
          },
          ByteView(wrapped));
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(manager.is_unlocked(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(manager.decrypt_record(sealed, "nodes", "n1").get_str(), "{\"id\": \"n1\"}");
    }
  }
}

TEST_F(UnlockTest, MissingStoreIsNotCreated) {
  EXPECT_THROW(read_unlock_metadata(store()), SqliteError);
  // The missing file is reported before the password is looked at, and neither call may leave a
  // new file behind.
  EXPECT_THROW(unlock_from_db_metadata(store(), PasswordInput::text("whatever1")), SqliteError);
  EXPECT_FALSE(fs::exists(store()));
}

TEST(EnvelopeStaleKeysTest, KeysOfAnIncompleteEnvelopeAreStale) {
  const std::vector<std::string> all(PQEnvelope::METADATA_KEYS.begin(), PQEnvelope::METADATA_KEYS.end());
  // Leaves out the first key, so the "2.0 with algorithm" case relies on kem_algorithm standing
  // first in METADATA_KEYS.
  const std::vector<std::string> five(all.begin() + 1, all.end());
  struct Case {
    const char* name;
    MetadataEntries entries;
    std::vector<std::string> expected;
  };
  // In the last case the 2.0 pair replaces the 3.0 one before the version is judged, so every
  // envelope key is stale.
  const Case cases[] = {
      {"empty", {}, all},
      {"3.0", {{"encryption_version", "3.0"}}, {}},
      {"2.0 with algorithm", {{"encryption_version", "2.0"}, {"kem_algorithm", "X25519+ML-KEM-768"}}, five},
      {"3.0 with a blank", {{"encryption_version", "3.0 "}}, all},
      {"later pair wins", {{"encryption_version", "3.0"}, {"encryption_version", "2.0"}}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope_stale_key_deletions(c.entries), c.expected);
  }
}

TEST_F(UnlockTest, OnlyAnEncryptedStoreWithoutAWrappedKeyIsPasswordKeyed) {
  // The marker test accepts a leading blank and capitals here, and "1" and "yes" below.
  EXPECT_TRUE(is_password_keyed_store(std::string(" TRUE"), std::nullopt));
  EXPECT_TRUE(is_password_keyed_store(std::string("1"), std::string("")));
  EXPECT_FALSE(is_password_keyed_store(std::string("true"), std::string("AAAA")));
  EXPECT_FALSE(is_password_keyed_store(std::string("false"), std::nullopt));
  EXPECT_FALSE(is_password_keyed_store(std::nullopt, std::nullopt));

  write_rows({{"encrypted", "yes"}, {"encryption_salt", "00"}});
  EXPECT_TRUE(is_password_keyed_store(store()));
  // The "encrypted" row from the first write is still there, so the wrapped key alone turns the
  // answer to false.
  write_rows({{"wrapped_dek", "AAAA"}});
  EXPECT_FALSE(is_password_keyed_store(store()));
  try {
    refuse_password_keyed_store(store());
  } catch (const StorageEncryptionError& e) {
    EXPECT_NE(std::string(e.what()).find("upgrade_to_envelope"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorna::storage
