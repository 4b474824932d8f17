/*
 * Drives KeyManager against a memory-backed store and checks both what its calls return and which
 * entries they leave behind. Tests seed the store by generating and rotating keys, through
 * Peer::store or with raw puts, then read entries back by name. Where a failure must not write, a
 * snapshot from entries() is taken first and compared afterwards. Error texts, log lines and entry
 * names are compared literally, so a changed message or naming scheme in the manager shows up
 * here. ScopedAvailability turns a library off until the end of its scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorna/base/encoding.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/key_store_test_support.h"
#include "vorna/security/crypto/rotation_policy.h"
#include "vorna/security/crypto/symmetric.h"

// The key store's lifecycle over an in-memory credential store: rotation
// and its history, deletion, the master key, export and import, and the
// policy enforcer's state.
namespace vorna::crypto {
namespace {

using namespace std::string_view_literals;

using testing_support::error_of;
using testing_support::KeyStoreFixture;
using testing_support::Op;
using testing_support::sample_kem;
using testing_support::sample_signing;
using testing_support::starts;
using Peer = KeyManagerTestPeer;

// The keypair records log under this same name, so a line from them would be counted together with
// the manager's own.
const char* kLog = "vorna.security.crypto.key_management";

// ---- Rotation -----------------------------------------------------------------

class RotationTest : public KeyStoreFixture {};

// The first rotation uses the defaults and the second passes a reason, notes and an expiry, so
// each default is seen beside a given value.
TEST_F(RotationTest, ANewVersionReplacesAndLinksTheActiveOne) {
  SigningKeypair first = _km.generate_signing_keypair("K");
  SigningKeypair second = _km.rotate_signing_keypair("K");
  EXPECT_EQ(second.version, 2);
  EXPECT_EQ(second.status, KeyStatus::ACTIVE);
  EXPECT_EQ(second.predecessor_id, "K:v1");
  EXPECT_EQ(second.rotation_reason, RotationReason::MANUAL);
  EXPECT_EQ(second.expires_at, std::nullopt);
  EXPECT_EQ(second.activated_at, second.created_at);
  // The old version is read back from the store because first is a value returned before the
  // rotation and does not follow the change.
  Json old = json_entry("signing:K:v1:metadata");
  EXPECT_EQ(old["status"], "rotated");
  EXPECT_EQ(old["successor_id"], "K:v2");
  EXPECT_TRUE(old["rotated_at"].is_string());
  Json registry = json_entry("signing:K:registry");
  EXPECT_EQ(registry["versions"], Json::array({1, 2}));
  EXPECT_EQ(registry["active_version"], 2);
  EXPECT_EQ(_km.load_signing_keypair("K"), second);

  const Timestamp expiry = Timestamp::from_micros(1893456000000000);
  SigningKeypair third = _km.rotate_signing_keypair("K", RotationReason::SCHEDULED, "quarterly", expiry);
  EXPECT_EQ(third.predecessor_id, "K:v2");
  // The expiry belongs to the new version only; the version it replaces keeps its null.
  EXPECT_EQ(json_entry("signing:K:v3:metadata")["expires_at"], format_iso(expiry));
  EXPECT_EQ(json_entry("signing:K:v2:metadata")["expires_at"], nullptr);

  // Each rotation adds one record, oldest first: three versions come from two rotations, 1 to 2
  // and 2 to 3.
  std::vector<RotationRecord> history = _km.get_rotation_history("K");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].old_version, 1);
  EXPECT_EQ(history[0].new_version, 2);
  EXPECT_EQ(history[0].reason, RotationReason::MANUAL);
  EXPECT_EQ(history[0].notes, "");
  EXPECT_EQ(history[0].old_fingerprint, first.public_key_fingerprint());
  EXPECT_EQ(history[0].new_fingerprint, second.public_key_fingerprint());
  EXPECT_NE(history[0].old_fingerprint, history[0].new_fingerprint);
  EXPECT_EQ(history[1].notes, "quarterly");
  EXPECT_NE(history[0].rotation_id, history[1].rotation_id);
  // Comparing the id with its own lower-cased form rules out upper-case digits, so an id is 32
  // lower-case hex digits.
  for (const auto& r : history) EXPECT_TRUE(is_hex(r.rotation_id, 32) && ascii_lower(r.rotation_id) == r.rotation_id);
  // History is kept per key type, so the same id under "kem" has none.
  EXPECT_TRUE(_km.get_rotation_history("K", "kem").empty());
}

// The new pair has to be generated before the old version is marked. In the other order a failed
// generation would leave the key with a rotated version and no successor.
TEST_F(RotationTest, AFailedGenerationWritesNothing) {
  _km.generate_kem_keypair("K");
  const auto before = entries();
  without_liboqs();
  EXPECT_THROW(_km.rotate_kem_keypair("K"), KEMNotAvailableError);
  EXPECT_EQ(entries(), before);  // the current version is still active and unmarked
  use_double();
  // The failed attempt used up no number: the next successful rotation still gives version 2.
  EXPECT_EQ(_km.rotate_kem_keypair("K").version, 2);
}

TEST_F(RotationTest, RefusalsWriteNothing) {
  EXPECT_EQ(error_of([&] { _km.rotate_signing_keypair("none"); }), "Signing keypair not found: none");
  EXPECT_EQ(error_of([&] { _km.rotate_kem_keypair("none"); }), "KEM keypair not found: none");
  // The type word gets a capital first letter in this message, so "kem" becomes "Kem", while
  // rotate_kem_keypair spells it "KEM".
  EXPECT_EQ(error_of([&] { _km.emergency_rotate("none", "kem"); }), "Kem keypair not found: none");
  EXPECT_EQ(error_of([&] { _km.emergency_rotate("none", "Signing"); }), "Signing keypair not found: none");
  EXPECT_TRUE(entries().empty());

  // A complete keypair in the unversioned layout, with key lengths that pass the constructor
  // checks. It can be found as version 1, but its status would have to change in
  // signing:old:v1:metadata, which does not exist, so the rotation stops before writing.
  put("signing:old:metadata", "{\"created_at\": \"2025-01-01T00:00:00+00:00\"}");
  put("signing:old:ed25519_public", hex_encode(std::string(32, 'a')));
  put("signing:old:ed25519_secret", hex_encode(std::string(32, 'b')));
  put("signing:old:mldsa_public", hex_encode(std::string(1952, 'c')));
  put("signing:old:mldsa_secret", hex_encode(std::string(4032, 'd')));
  const auto before = entries();
  EXPECT_EQ(error_of([&] { _km.rotate_signing_keypair("old"); }), "Key version not found: old:v1");
  EXPECT_EQ(entries(), before);
}

// The new number must clear the listed versions, not just follow the active one. With 1 active and
// 1, 2, 3 listed, counting from the active version would give 2 and overwrite an existing key; the
// result has to be 4.
TEST_F(RotationTest, ANewVersionNeverLandsOnAListedOne) {
  _km.generate_signing_keypair("K");
  _km.rotate_signing_keypair("K");
  _km.rotate_signing_keypair("K");
  SigningKeypair v3 = *_km.load_signing_keypair("K", 3);
  _km.generate_signing_keypair("K");  // version 1 again, active
  SigningKeypair next = _km.rotate_signing_keypair("K");
  EXPECT_EQ(next.version, 4);
  // The link names the version that was active, not the one numbered just below: 4 follows 1 here.
  EXPECT_EQ(next.predecessor_id, "K:v1");
  EXPECT_EQ(_km.load_signing_keypair("K", 3), v3);
  EXPECT_EQ(json_entry("signing:K:registry")["versions"], Json::array({1, 2, 3, 4}));
}

TEST_F(RotationTest, EmergencyRotationRevokesAndRecordsACompromise) {
  _km.generate_kem_keypair("E");
  auto result = _km.emergency_rotate("E", "kem", "leaked");
  ASSERT_TRUE(std::holds_alternative<KEMKeypair>(result));
  EXPECT_EQ(std::get<KEMKeypair>(result).version, 2);
  EXPECT_EQ(std::get<KEMKeypair>(result).rotation_reason, RotationReason::COMPROMISE);
  Json old = json_entry("kem:E:v1:metadata");
  // The old version ends as revoked yet carries a rotated_at time. Setting the status to REVOKED
  // alone does not stamp one, so the rotation has to supply it.
  EXPECT_EQ(old["status"], "revoked");
  EXPECT_EQ(old["successor_id"], "E:v2");
  EXPECT_TRUE(old["rotated_at"].is_string());
  std::vector<RotationRecord> history = _km.get_rotation_history("E", "kem");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].reason, RotationReason::COMPROMISE);
  EXPECT_EQ(history[0].notes, "leaked");

  // A word other than "signing" takes the KEM path under its own spelling.
  const auto before = entries();
  // The current version 2 is found, as the message shows, but its entries are named with "kem" and
  // nothing exists under "KEM". The call must fail before a new version is written.
  EXPECT_EQ(error_of([&] { _km.emergency_rotate("E", "KEM"); }), "Key version not found: E:v2");
  EXPECT_EQ(entries(), before);
}

TEST_F(RotationTest, HistoryReadsAndItsFailures) {
  // An empty array is a valid history without rotations, while the empty text below is not JSON
  // and makes the read throw.
  put("signing:H:history", "[]");
  EXPECT_TRUE(_km.get_rotation_history("H").empty());
  put("signing:H:history", "");
  EXPECT_THROW(_km.get_rotation_history("H"), JsonError);
  put("signing:H:history",
      R"([{"rotation_id": "r", "key_id": "H", "old_version": 1, "new_version": 2, "rotated_at": "2026-01-02T03:04:05.250000+00:00", "reason": "scheduled"}])");
  std::vector<RotationRecord> history = _km.get_rotation_history("H");
  ASSERT_EQ(history.size(), 1u);
  // Missing notes and fingerprints read as empty strings. A missing reason, tested below, is an
  // error whose whole text is the quoted member name.
  EXPECT_EQ(history[0].notes, "");
  EXPECT_EQ(history[0].old_fingerprint, "");
  EXPECT_EQ(format_iso(history[0].rotated_at), "2026-01-02T03:04:05.250000+00:00");
  put("signing:H:history", R"([{"rotation_id": "r", "key_id": "H", "old_version": 1, "new_version": 2, "rotated_at": "2026-01-02"}])");
  EXPECT_EQ(error_of([&] { _km.get_rotation_history("H"); }), "'reason'");

  // The next rotation replaces an empty history.
  put("signing:H:history", "");
  _km.generate_signing_keypair("H");
  _km.rotate_signing_keypair("H");
  EXPECT_EQ(json_entry("signing:H:history").size(), 1u);
}

// ---- Deletion -----------------------------------------------------------------

class DeletionTest : public KeyStoreFixture {};

TEST_F(DeletionTest, AnAbsentKeyLogsElevenLinesAndReturns) {
  LogCapture logs;
  _km.delete_signing_keypair("none");
  std::vector<std::string> lines = logs.messages(kLog);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Signing keypair component delete signing:none:v1:metadata failed: entry not found");
  EXPECT_EQ(lines[3], "Keyring direct value delete signing:none:v1:mldsa_public failed: entry not found");
  EXPECT_EQ(lines[5], "Signing keypair registry delete for none failed: entry not found");
  EXPECT_EQ(lines[6], "Signing keypair legacy delete none:metadata failed: entry not found");
  {
    // With the library off, deletion returns before it reaches the store or the log.
    ScopedAvailability none(key_management::KEYRING_AVAILABLE, false);
    logs.clear();
    _store->clear_calls();
    _km.delete_kem_keypair("none");
    EXPECT_TRUE(_store->calls().empty());
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST_F(DeletionTest, EveryListedVersionGoesInOrderAndTheHistoryStays) {
  _km.generate_signing_keypair("D");
  _km.rotate_signing_keypair("D");
  _km.rotate_signing_keypair("D");
  put("kem:D:registry", "{}");  // another key type is not touched
  _store->clear_calls();
  LogCapture logs;
  _km.delete_signing_keypair("D");
  std::vector<std::string> deletes = calls(Op::DELETE);
  // A name that was never deleted gets deletes.size(), which is past the last real index, so it
  // fails when it stands on the left of EXPECT_LT.
  auto position = [&](const std::string& name) {
    return std::find(deletes.begin(), deletes.end(), name) - deletes.begin();
  };
  // Versions go in ascending order, then the registry, then the unversioned names. Because the
  // registry goes after the versions it lists, a deletion that stops midway can still find them
  // when it is run again.
  EXPECT_LT(position("signing:D:v1:mldsa_secret"), position("signing:D:v2:metadata"));
  EXPECT_LT(position("signing:D:v2:ed25519_secret"), position("signing:D:v2:mldsa_public:chunk:0"));
  EXPECT_LT(position("signing:D:v3:mldsa_secret"), position("signing:D:registry"));
  EXPECT_LT(position("signing:D:registry"), position("signing:D:metadata"));
  EXPECT_EQ(deletes.back(), "signing:D:mldsa_secret");
  const auto left = entries();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.count("signing:D:history"));
  EXPECT_TRUE(left.count("kem:D:registry"));
  // Two direct-value lines per version and five legacy lines.
  EXPECT_EQ(logs.messages(kLog).size(), 3u * 2u + 5u);
  EXPECT_EQ(_km.get_rotation_history("D").size(), 2u);
}

TEST_F(DeletionTest, TheRegistryDecidesWhichVersionsAreWalked) {
  // The flag deletes_v1 says whether the entries of version 1 must be gone afterwards, and
  // parse_lines how many parse failures must be logged.
  struct Case {
    const char* name;
    std::string registry;
    bool deletes_v1;
    int parse_lines;
  };
  // When the registry yields no list, deletion falls back to version 1. An empty list is taken as
  // it stands: the entries of version 1 stay although the registry itself is deleted. Empty text
  // is treated like an absent registry and logs nothing, while text that is not a JSON object logs
  // one line.
  const Case kCases[] = {
      {"no versions member", R"({"key_id": "D"})", true, 0},
      {"empty versions", R"({"versions": []})", false, 0},
      {"empty text", "", true, 0},
      {"not json", "{", true, 1},
      {"an array", "[1]", true, 1},
      {"null", "null", true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryCredentialStore>();
    KeyManager km(store);
    Peer::store(km, sample_kem("D", 1));
    // This replaces the registry that storing the key has just written, so it has to come second.
    store->put("vorna-memory", "kem:D:registry", c.registry);
    LogCapture logs;
    km.delete_kem_keypair("D");
    EXPECT_EQ(store->peek("vorna-memory", "kem:D:v1:metadata").has_value(), !c.deletes_v1);
    EXPECT_FALSE(store->peek("vorna-memory", "kem:D:registry").has_value());
    int parse = 0;
    for (const auto& m : logs.messages(kLog)) parse += starts(m, "KEM keypair registry parse for D failed: ");
    EXPECT_EQ(parse, c.parse_lines);
  }
  Peer::store(_km, sample_kem("D", 1));
  // A null list neither falls back nor logs: it throws before the first deletion, so the key stays
  // whole.
  put("kem:D:registry", R"({"versions": null})");
  const auto before = entries();
  EXPECT_THROW(_km.delete_kem_keypair("D"), WrongTypeError);
  EXPECT_EQ(entries(), before);
}

// ---- Master key ---------------------------------------------------------------

class MasterKeyTest : public KeyStoreFixture {};

// The cache goes by id and does not notice a new master key, so a derived key stays in use until
// it is invalidated or everything is wiped.
TEST_F(MasterKeyTest, DerivedKeysAreCachedPerIdAcrossMasterKeys) {
  EXPECT_FALSE(_km.has_master_key());
  EXPECT_EQ(error_of([&] { _km.get_package_key("p"); }), "Master key not set");
  // Invalidating a session that was never derived does nothing, and it needs no master key.
  _km.invalidate_session_key("s");
  // One byte short and one byte long, the nearest wrong lengths on either side of 32.
  for (std::size_t n : {31u, 33u}) {
    EXPECT_EQ(error_of([&] { _km.set_master_key(std::string(n, 'k')); }), "Master key must be 32 bytes");
  }
  EXPECT_FALSE(_km.has_master_key());
  _km.set_master_key(std::string(32, '\x01'));
  SecureBytes p1 = _km.get_package_key("p");
  EXPECT_EQ(_km.get_package_key("p"), p1);
  // Package and session keys are derived separately, so the same id gives two different keys.
  EXPECT_FALSE(_km.get_session_key("p") == p1);
  EXPECT_EQ(p1, derive_package_key(std::string(32, '\x01'), "p").key());
  EXPECT_THROW(_km.set_master_key(std::string(31, 'k')), KeyDerivationError);
  EXPECT_EQ(_km.get_package_key("p"), p1);  // the earlier key still serves

  _km.set_master_key(std::string(32, '\x02'));
  EXPECT_EQ(_km.get_package_key("p"), p1);  // cached from the first master key
  // No key for "q" was cached under the first master key, so this one comes from the second.
  EXPECT_EQ(_km.get_package_key("q"), derive_package_key(std::string(32, '\x02'), "q").key());
  SecureBytes s1 = _km.get_session_key("s");
  _km.invalidate_session_key("s");
  SecureBytes s2 = _km.get_session_key("s");
  EXPECT_EQ(s2, derive_session_key(std::string(32, '\x02'), "s").key());
  EXPECT_EQ(s1.size(), 32u);  // copies handed out stay as they were

  // Wiping drops the cache along with the master key. That is why "p" follows the third master key
  // below instead of returning the value cached under the first.
  _km.wipe_all();
  EXPECT_FALSE(_km.has_master_key());
  EXPECT_FALSE(Peer::has_cached_keys(_km));
  EXPECT_EQ(error_of([&] { _km.get_session_key("s"); }), "Master key not set");
  _km.set_master_key(std::string(32, '\x03'));
  EXPECT_EQ(_km.get_package_key("p"), derive_package_key(std::string(32, '\x03'), "p").key());
}

TEST_F(MasterKeyTest, AFailedDerivationLeavesNoMasterKey) {
  _km.set_master_key(std::string(32, '\x01'));
  // Seven bytes of salt, one too few. Unlike a refused set_master_key, which keeps the earlier
  // key, a failed derivation leaves none, although one was set just above.
  EXPECT_EQ(error_of([&] { _km.derive_master_key("pass"sv, "1234567"sv); }), "Salt must be at least 8 bytes");
  EXPECT_FALSE(_km.has_master_key());
  // The last two arguments, 64 and 1, are repeated in the direct derive_key_argon2 call below;
  // both places must agree or the expected key differs.
  _km.derive_master_key("pass"sv, "12345678"sv, 64, 1);
  EXPECT_TRUE(_km.has_master_key());
  EXPECT_EQ(_km.get_package_key("p"),
            derive_package_key(derive_key_argon2("pass"sv, "12345678"sv, 32, 64, 1), "p").key());
  EXPECT_TRUE(_store->calls().empty());  // none of it touches the credential store
}

// ---- Export and import --------------------------------------------------------

class ExportTest : public KeyStoreFixture {};

TEST_F(ExportTest, ABlobRoundTripsAsAFreshVersionOne) {
  // The third argument sets the bytes the sample keys are filled with. Version 3 gets 30, or 0x1e,
  // and its two secrets then consist of 0x1f and 0x21, the bytes written out in the expected
  // backup below.
  for (std::int64_t v : {1, 2, 3}) Peer::store(_km, sample_signing("X", v, static_cast<unsigned char>(10 * v)));
  const SigningKeypair v3 = *_km.load_signing_keypair("X");
  const std::string blob = _km.export_keypair_encrypted("X", "pw"sv);
  const std::string again = _km.export_keypair_encrypted("X", "pw"sv);
  // The same key and password give a different blob on each export, so comparing blobs does not
  // tell whether two backups hold the same key.
  EXPECT_NE(blob, again);
  EXPECT_EQ(blob[0], '\x01');
  // The backup object: 7 members, the keys as hex.
  const std::string backup = "{\"type\": \"signing\", \"key_id\": \"X\", \"ed25519_public\": \"" +
                             hex_encode(v3.ed25519_public) + "\", \"ed25519_secret\": \"" +
                             hex_encode(std::string(32, '\x1f')) + "\", \"mldsa_public\": \"" +
                             hex_encode(v3.mldsa_public) + "\", \"mldsa_secret\": \"" +
                             hex_encode(std::string(4032, '\x21')) + "\", \"created_at\": \"" +
                             format_iso(v3.created_at) + "\"}";
  // The blob adds 45 bytes to the plaintext: 1 for the format version, 16 for the salt and 28 for
  // the nonce and tag. The ciphertext is as long as the plaintext, so a change to the backup's
  // member names or spacing shows up here.
  EXPECT_EQ(blob.size(), 45 + backup.size());

  auto fresh = std::make_shared<MemoryCredentialStore>();
  KeyManager other(fresh);
  // With false as the last argument the blob is opened and its key id returned, but nothing is
  // stored.
  EXPECT_EQ(other.import_keypair_encrypted(blob, "pw"sv, false), "X");
  EXPECT_TRUE(fresh->calls().empty());
  EXPECT_EQ(other.import_keypair_encrypted(again, "pw"sv), "X");
  std::optional<SigningKeypair> imported = other.load_signing_keypair("X");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->version, 1);
  EXPECT_EQ(imported->status, KeyStatus::ACTIVE);
  // The backup carries a creation time but no activation time, so the record constructor falls
  // back to created_at for this active key.
  EXPECT_EQ(imported->activated_at, v3.created_at);
  EXPECT_EQ(imported->predecessor_id, std::nullopt);
  EXPECT_EQ(imported->mldsa_secret, v3.mldsa_secret);
  EXPECT_EQ(imported->created_at, v3.created_at);

  // Over the key's own store: version 1 again, the others still listed.
  EXPECT_EQ(_km.import_keypair_encrypted(blob, "pw"sv), "X");
  EXPECT_EQ(json_entry("signing:X:registry")["versions"], Json::array({1, 2, 3}));
  // The import makes version 1 the active one again, although 3 was active before it.
  EXPECT_EQ(json_entry("signing:X:registry")["active_version"], 1);
}

TEST_F(ExportTest, ExportRefusals) {
  _store->clear_calls();
  // The type word is matched by exact case and checked before the store is read.
  EXPECT_EQ(error_of([&] { _km.export_keypair_encrypted("X", "pw"sv, "KEM"); }), "Unknown keypair type: KEM");
  EXPECT_TRUE(_store->calls().empty());
  EXPECT_EQ(error_of([&] { _km.export_keypair_encrypted("X", "pw"sv); }), "Signing keypair 'X' not found");
  EXPECT_EQ(error_of([&] { _km.export_keypair_encrypted("X", "pw"sv, "kem"); }), "KEM keypair 'X' not found");
}

TEST_F(ExportTest, AnyAlteredByteOrAWrongPasswordFailsToOpen) {
  Peer::store(_km, sample_kem("X"));
  const std::string blob = _km.export_keypair_encrypted("X", "pw"sv, "kem");
  const std::string kWrong = "Failed to decrypt keypair backup. Wrong password?";
  EXPECT_EQ(error_of([&] { _km.import_keypair_encrypted(blob, "other"sv); }), kWrong);
  // One bit in the salt, the nonce, the ciphertext and the tag.
  for (std::size_t at : {std::size_t{5}, std::size_t{20}, std::size_t{100}, blob.size() - 3}) {
    SCOPED_TRACE(at);
    // Each round starts from the intact blob, so exactly one bit is wrong at a time.
    std::string flipped = blob;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    EXPECT_EQ(error_of([&] { _km.import_keypair_encrypted(flipped, "pw"sv); }), kWrong);
  }
  try {
    // These 17 bytes are the format version and the salt with nothing after them. That passes the
    // length check, so the failure comes from decryption and has to arrive nested inside the
    // KeyStorageError.
    _km.import_keypair_encrypted(blob.substr(0, 17), "pw"sv);
    FAIL();
  } catch (const KeyStorageError& e) {
    EXPECT_EQ(std::string(e.what()), kWrong);
    try {
      // rethrow_if_nested simply returns when the exception carries no cause, and the FAIL after
      // it catches that case.
      std::rethrow_if_nested(e);
      FAIL();
    } catch (const DecryptionError&) {
    }
  }
}

TEST_F(ExportTest, ShortBlobsAndOtherFormatsFailBeforeAnyDerivation) {
  struct Case {
    std::string blob;
    const char* error;
  };
  // Length is checked before the format version. Five bytes starting with 2 are reported as too
  // short, while 17 bytes starting with 2 reach the version check; 16 is the longest length still
  // refused as too short.
  const Case kCases[] = {
      {"", "Encrypted data too short"},
      {std::string(16, '\x01'), "Encrypted data too short"},
      {"\x02" + std::string(4, 'a'), "Encrypted data too short"},
      {"\x02" + std::string(16, 'a'), "Unsupported backup version: 2"},
      {std::string(1, '\0') + std::string(40, 'a'), "Unsupported backup version: 0"},
  };
  ScopedAvailability no_argon2(key_management::ARGON2_AVAILABLE, false);  // a derivation would say so
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { _km.import_keypair_encrypted(c.blob, "pw"sv); }), c.error);
  }
}

TEST_F(ExportTest, TheBackupObjectIsReadStrictly) {
  // The keys all have valid lengths, so in the cases that use them a failure comes from the head
  // or from a missing member, not from the key material.
  const std::string keys = "\"x25519_public\": \"" + hex_encode(std::string(32, 'a')) + "\", \"x25519_secret\": \"" +
                           hex_encode(std::string(32, 'b')) + "\", \"kyber_public\": \"" +
                           hex_encode(std::string(1568, 'c')) + "\", \"kyber_secret\": \"" +
                           hex_encode(std::string(3168, 'd')) + "\"";
  auto backup = [&](const std::string& head) {
    return "{" + head + keys + ", \"created_at\": \"2026-01-02T03:04:05.250000+00:00\"}";
  };
  std::variant<SigningKeypair, KEMKeypair> read = read_keypair_backup(backup("\"type\": \"kem\", \"key_id\": \"K\", "));
  ASSERT_TRUE(std::holds_alternative<KEMKeypair>(read));
  EXPECT_EQ(format_iso(std::get<KEMKeypair>(read).created_at), "2026-01-02T03:04:05.250000+00:00");
  struct Case {
    std::string plaintext;
    const char* error;
  };
  // Unreadable text and a missing, empty or non-string key_id are reported as corrupted. A missing
  // type reads as None, and a missing key or creation time is reported by its quoted name. The
  // signing case carries KEM keys, so it fails at its first missing member, ed25519_public.
  const Case kCases[] = {
      {"not json", "Corrupted keypair backup"},
      {"\xff\xfe", "Corrupted keypair backup"},
      {backup("\"key_id\": \"K\", "), "Unknown keypair type in backup: None"},
      {backup("\"type\": \"KEM\", \"key_id\": \"K\", "), "Unknown keypair type in backup: KEM"},
      {backup("\"type\": \"kem\", "), "Corrupted keypair backup"},
      {backup("\"type\": \"kem\", \"key_id\": \"\", "), "Corrupted keypair backup"},
      {backup("\"type\": \"kem\", \"key_id\": 7, "), "Corrupted keypair backup"},
      {backup("\"type\": \"signing\", \"key_id\": \"K\", "), "'ed25519_public'"},
      {"{\"type\": \"kem\", \"key_id\": \"K\", " + keys + "}", "'created_at'"},
  };
  for (const auto& c : kCases) {
    // Cut to 40 characters because the key material runs to thousands of hex digits.
    SCOPED_TRACE(c.plaintext.substr(0, 40));
    EXPECT_EQ(error_of([&] { read_keypair_backup(c.plaintext); }), std::string(c.error));
  }
  // An array is valid JSON but not an object, and it raises a different error type from the
  // corrupted cases above.
  EXPECT_THROW(read_keypair_backup("[1]"sv), WrongTypeError);
}

// ---- Policy enforcer ----------------------------------------------------------

class PolicyStateTest : public KeyStoreFixture {};

TEST_F(PolicyStateTest, NothingStoredGivesANewEnforcerWithTheDefaults) {
  EXPECT_EQ(_km.load_policy_enforcer(), nullptr);
  EXPECT_FALSE(_km.has_stored_policies());
  // Creating an enforcer neither stores nor caches it: at the end of this test the state entry is
  // still absent and the cache still empty.
  std::shared_ptr<PolicyEnforcer> made = _km.get_or_create_policy_enforcer();
  std::vector<std::string> ids;
  for (const auto& p : made->list_policies()) ids.push_back(p->policy_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"default-signing", "default-kem", "default-bios"}));
  // Passing false leaves out the three default policies.
  EXPECT_TRUE(_km.get_or_create_policy_enforcer(false)->list_policies().empty());
  EXPECT_FALSE(has("policy:enforcer:state"));
  EXPECT_EQ(_km.get_cached_policy_enforcer(), nullptr);
}

TEST_F(PolicyStateTest, StoredStateRoundTripsAndSyncCaches) {
  auto enforcer = std::make_shared<PolicyEnforcer>();
  _km.sync_policy_enforcer(enforcer);
  // The cache holds the same shared object, not a copy. A policy added to enforcer is therefore
  // seen through the cache at once, while the stored text changes only with the next store call.
  EXPECT_EQ(_km.get_cached_policy_enforcer(), enforcer);
  EXPECT_EQ(entry("policy:enforcer:state"), enforcer->to_json());
  EXPECT_TRUE(_km.get_or_create_policy_enforcer()->list_policies().empty());  // stored: no defaults added
  enforcer->add_policy(create_default_kem_policy());
  EXPECT_EQ(_km.get_cached_policy_enforcer()->list_policies().size(), 1u);
  EXPECT_TRUE(_km.load_policy_enforcer()->list_policies().empty());  // reaches the entry only when stored
  _km.store_policy_enforcer(*enforcer);
  EXPECT_EQ(_km.load_policy_enforcer()->to_json(), enforcer->to_json());

  // With true as its second argument the constructor loads the stored state into the cache.
  KeyManager auto_loaded(_store, true);
  ASSERT_NE(auto_loaded.get_cached_policy_enforcer(), nullptr);
  EXPECT_EQ(auto_loaded.get_cached_policy_enforcer()->to_json(), enforcer->to_json());

  LogCapture logs;
  // The first call removes the entry and logs nothing; the second finds none and logs the single
  // expected line without throwing.
  _km.delete_policy_enforcer();
  _km.delete_policy_enforcer();
  EXPECT_EQ(logs.messages(kLog),
            std::vector<std::string>{"Policy enforcer state delete failed (may not exist): entry not found"});
  // Deleting removes the stored entry only, and the cached enforcer stays in use.
  EXPECT_EQ(_km.get_cached_policy_enforcer(), enforcer);
}

TEST_F(PolicyStateTest, DamagedStateAndRefusedWrites) {
  put("policy:enforcer:state", "");
  // Only the presence of the entry counts here, so empty text is still stored state even though
  // loading it fails.
  EXPECT_TRUE(_km.has_stored_policies());
  EXPECT_TRUE(starts(error_of([&] { _km.load_policy_enforcer(); }), "Corrupted policy enforcer data: "));
  // Damaged state is reported rather than replaced by a new enforcer with the defaults.
  EXPECT_TRUE(starts(error_of([&] { _km.get_or_create_policy_enforcer(); }), "Corrupted policy enforcer data: "));
  // This is valid JSON of the wrong shape, which is reported as a failed load and not as corrupted
  // data.
  put("policy:enforcer:state", "{\"policies\": 5}");
  EXPECT_TRUE(starts(error_of([&] { _km.load_policy_enforcer(); }), "Failed to load policy enforcer: "));
  {
    LogCapture logs;
    // Loading during construction swallows the failure: the object is usable, its cache is empty
    // and nothing is logged.
    KeyManager quiet(_store, true);
    EXPECT_EQ(quiet.get_cached_policy_enforcer(), nullptr);
    EXPECT_TRUE(logs.records().empty());
  }
  put("policy:enforcer:state", "{}");
  EXPECT_TRUE(_km.load_policy_enforcer()->list_policies().empty());

  auto first = std::make_shared<PolicyEnforcer>();
  _km.sync_policy_enforcer(first);
  _store->fail(Op::SET, "policy:enforcer:state", "write refused");
  // The store has to be written before the cache is replaced. In the other order the refused write
  // would leave an enforcer cached that was never stored.
  EXPECT_EQ(error_of([&] { _km.sync_policy_enforcer(std::make_shared<PolicyEnforcer>()); }),
            "Failed to store policy enforcer: write refused");
  EXPECT_EQ(_km.get_cached_policy_enforcer(), first);
  _store->fail(Op::GET, "policy:enforcer:state", "locked");
  // A failing read counts as having no stored policies, while loading passes the store's own
  // message on.
  EXPECT_FALSE(_km.has_stored_policies());
  EXPECT_EQ(error_of([&] { _km.load_policy_enforcer(); }), "Failed to load policy enforcer: locked");
}

TEST_F(PolicyStateTest, WithoutTheLibrary) {
  ScopedAvailability none(key_management::KEYRING_AVAILABLE, false);
  // Without the library, construction, the presence check and deletion pass quietly, while
  // loading, creating and storing throw. None of them reaches the store.
  KeyManager km(_store, true);
  EXPECT_EQ(km.get_cached_policy_enforcer(), nullptr);
  EXPECT_EQ(error_of([&] { km.load_policy_enforcer(); }), "keyring library not installed");
  EXPECT_EQ(error_of([&] { km.get_or_create_policy_enforcer(); }), "keyring library not installed");
  EXPECT_EQ(error_of([&] { km.store_policy_enforcer(PolicyEnforcer()); }), "keyring library not installed");
  EXPECT_FALSE(km.has_stored_policies());
  km.delete_policy_enforcer();
  EXPECT_TRUE(_store->calls().empty());
}

TEST_F(PolicyStateTest, TheComplianceReportCoversStoredKeysOnly) {
  // A signing version 1 counts from its creation, a KEM version 3 from its
  // activation: with a strict 30-day policy and both created long ago,
  // only the first is overdue.
  KeypairLifecycle old_l;
  // A negative offset of 400 days in seconds, far beyond the 30 days the policy allows.
  old_l.created_at = Timestamp::now().plus_seconds(-400.0 * 86400);
  SigningKeypair s = sample_signing("K");
  // The sample's key material is put into a new record because the lifecycle is passed at
  // construction.
  Peer::store(_km, SigningKeypair("K", s.ed25519_public, s.ed25519_secret, s.mldsa_public, s.mldsa_secret, old_l));
  KEMKeypair k = sample_kem("K");
  KeypairLifecycle v3 = old_l;
  v3.version = 3;
  v3.activated_at = Timestamp::now();
  Peer::store(_km, KEMKeypair("K", k.x25519_public, k.x25519_secret, k.kyber_public, k.kyber_secret, v3));
  PolicyEnforcer enforcer;
  enforcer.add_policy(create_strict_policy("strict", "Strict", KeyType::ALL, 30));
  // K is stored under both key types and counts twice; nobody is stored under neither and adds
  // nothing, so the total is 2.
  ComplianceReport report = _km.generate_compliance_report({"K", "nobody"}, enforcer);
  EXPECT_EQ(report.total_keys, 2);
  EXPECT_EQ(report.compliant_keys, 1);
  ASSERT_EQ(report.active_violations.size(), 1u);
  // The report adds the key type to the id, which keeps the signing and KEM keys named K apart.
  EXPECT_EQ(report.active_violations[0].key_id, "K:signing");
  EXPECT_EQ(_km.generate_compliance_report({}, enforcer).total_keys, 0);
  EXPECT_TRUE(enforcer.get_violations().empty());  // nothing recorded
}

}  // namespace
}  // namespace vorna::crypto
