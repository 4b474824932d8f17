/*
 * Drives a key manager against a recording store and checks the exact entry names, texts, call
 * order and error wording it produces. Chunk and store calls go through the Peer alias, while
 * generating, loading and status changes use the manager's own methods. A stored keypair becomes
 * metadata, then key parts in hex, then a registry, and a load without a version walks back from
 * the registry's active version to those entries. The tests share the fixture's `_store` and
 * `_km`, so recorded calls and injected faults pile up within a test and are cleared before a step
 * that counts calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vorna/base/encoding.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/key_store_test_support.h"

// The key store over an in-memory credential store: chunked values, keypair
// entries and registries, generation, loading, versions and status.
namespace vorna::crypto {
namespace {

using testing_support::error_of;
using testing_support::KeyStoreFixture;
using testing_support::Op;
using testing_support::sample_kem;
using testing_support::sample_signing;
using testing_support::starts;
using Peer = KeyManagerTestPeer;

class ChunkTest : public KeyStoreFixture {};

TEST_F(ChunkTest, LongValuesAreCutAtTheChunkSize) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> parts;  // empty: stored whole
  };
  // The cases sit on both sides of the limit: 512 characters stay whole, 513 leave a second part
  // of 1, and 1024 make two full parts with no empty third. 3904 is a 1952-byte key in hex, 7 *
  // 512 + 320.
  const Case kCases[] = {
      {0, {}}, {512, {}}, {513, {512, 1}}, {1024, {512, 512}}, {3904, {512, 512, 512, 512, 512, 512, 512, 320}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    const std::string name = "v" + std::to_string(c.length);
    std::string value;
    // 512 is not a multiple of 26, so neighbouring chunks start at different letters (chunk 0 at
    // 'a', chunk 1 at 's'). Parts joined in the wrong order would therefore fail the comparison at
    // the end.
    for (std::size_t i = 0; i < c.length; ++i) value.push_back(static_cast<char>('a' + i % 26));
    Peer::set_chunked(_km, name, value);
    if (c.parts.empty()) {
      EXPECT_EQ(entry(name), value);
      EXPECT_FALSE(has(name + ":chunks"));
    } else {
      // A long value leaves no direct entry under its own name; the count entry, in decimal text,
      // is what marks it as chunked.
      EXPECT_FALSE(has(name));
      EXPECT_EQ(entry(name + ":chunks"), std::to_string(c.parts.size()));
      for (std::size_t i = 0; i < c.parts.size(); ++i) {
        EXPECT_EQ(entry(name + ":chunk:" + std::to_string(i)).size(), c.parts[i]);
      }
      // Indexes start at 0, so the entry numbered with the count itself would be one part too
      // many.
      EXPECT_FALSE(has(name + ":chunk:" + std::to_string(c.parts.size())));
    }
    EXPECT_EQ(Peer::get_chunked(_km, name), value);  // the empty value reads as text, not nothing
  }
}

TEST_F(ChunkTest, RewritesLeaveUnreadLeftoversAndTheCountDecides) {
  LogCapture logs;
  // A short write also tries to remove a chunk count left by an earlier long value. On a new name
  // there is none, and that is logged without failing the write.
  Peer::set_chunked(_km, "x", "short");
  EXPECT_EQ(logs.messages("vorna.security.crypto.key_management"),
            std::vector<std::string>{"Keyring stale chunk cleanup for x failed: entry not found"});
  // 1100 characters make parts of 512, 512 and 76 with a count of 3. The read must prefer the
  // count to the direct entry, or it would return "short".
  Peer::set_chunked(_km, "x", std::string(1100, 'L'));  // over a short value: the direct entry stays
  EXPECT_EQ(entry("x"), "short");
  EXPECT_EQ(Peer::get_chunked(_km, "x"), std::string(1100, 'L'));
  // 600 characters need two parts, so chunks 0 and 1 are overwritten and the count drops to 2. The
  // old 76-character chunk 2 is beyond the count and is not joined to the result.
  Peer::set_chunked(_km, "x", std::string(600, 'M'));  // over a longer chunked value: part 2 stays
  EXPECT_EQ(entry("x:chunk:2").size(), 76u);
  EXPECT_EQ(Peer::get_chunked(_km, "x"), std::string(600, 'M'));
  // With the count gone the read falls back to the direct entry, which this write has replaced, so
  // the leftover chunks no longer matter.
  Peer::set_chunked(_km, "x", "tiny");  // over a chunked value: only the count goes
  EXPECT_FALSE(has("x:chunks"));
  EXPECT_TRUE(has("x:chunk:0"));
  EXPECT_EQ(Peer::get_chunked(_km, "x"), "tiny");
}

TEST_F(ChunkTest, AShortWriteFailsWhenTheOldCountCannotBeRemoved) {
  Peer::set_chunked(_km, "x", std::string(700, 'L'));
  // A missing count is merely logged, but this failure means the count is still there and would
  // keep winning over the new direct value, so it has to reach the caller.
  _store->fail(Op::DELETE, "x:chunks", "the keyring is locked");
  EXPECT_EQ(error_of([&] { Peer::set_chunked(_km, "x", "short"); }), "the keyring is locked");
  // Reporting success here would leave reads returning the old value.
  EXPECT_EQ(Peer::get_chunked(_km, "x"), std::string(700, 'L'));
}

TEST_F(ChunkTest, ReadsFollowTheCount) {
  // A count of zero joins no parts and gives empty text, which is different from the nullopt of an
  // absent value.
  put("z:chunks", "0");
  EXPECT_EQ(Peer::get_chunked(_km, "z"), "");
  put("b:chunks", "two");
  EXPECT_EQ(error_of([&] { Peer::get_chunked(_km, "b"); }), "invalid literal for int() with base 10: 'two'");
  EXPECT_EQ(error_of([&] { Peer::delete_chunked(_km, "b"); }), "invalid literal for int() with base 10: 'two'");
  EXPECT_TRUE(has("b:chunks"));  // the delete failed before removing anything
  // Three parts are promised and the middle one is absent. The read stops at the first gap, so
  // chunk 2 is not requested, and it gives nothing instead of the partial text "a".
  put("m:chunks", "3");
  put("m:chunk:0", "a");
  put("m:chunk:2", "c");
  _store->clear_calls();
  EXPECT_EQ(Peer::get_chunked(_km, "m"), std::nullopt);
  EXPECT_EQ(calls(Op::GET), (std::vector<std::string>{"m:chunks", "m:chunk:0", "m:chunk:1"}));
}

TEST_F(ChunkTest, DeletesPassOverWhatIsMissing) {
  LogCapture logs;
  // 1500 characters make three parts. With chunk 1 erased, the delete must log the gap and carry
  // on to chunk 2 and the count, or the store would not end up empty.
  Peer::set_chunked(_km, "d", std::string(1500, 'q'));
  erase("d:chunk:1");
  logs.clear();
  Peer::delete_chunked(_km, "d");
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(logs.messages("vorna.security.crypto.key_management"),
            (std::vector<std::string>{"Keyring chunk delete d:chunk:1 failed: entry not found",
                                      "Keyring direct value delete d failed: entry not found"}));
  logs.clear();
  Peer::set_chunked(_km, "s", "short");
  // The short write logs a line of its own about the missing count, which would otherwise show up
  // in the comparison below.
  logs.clear();
  Peer::delete_chunked(_km, "s");
  // A name with no count and no direct entry gives one log line, for the direct value; the absent
  // count is not reported.
  Peer::delete_chunked(_km, "nothing");
  EXPECT_EQ(logs.messages("vorna.security.crypto.key_management"),
            std::vector<std::string>{"Keyring direct value delete nothing failed: entry not found"});
}

// ---- Keypair entries and registry ---------------------------------------------

class EntriesTest : public KeyStoreFixture {};

// The registry is written last, so it names a version after that version's entries are in place.
// Within a chunked value the count goes before the parts.
TEST_F(EntriesTest, AFirstStoreWritesTheVersionThenTheRegistry) {
  SigningKeypair kp = sample_signing("K");
  Peer::store(_km, kp);
  std::vector<std::string> expected = {"signing:K:v1:metadata", "signing:K:v1:ed25519_public",
                                       "signing:K:v1:ed25519_secret", "signing:K:v1:mldsa_public:chunks"};
  // The loop bounds follow from the hex lengths: 1952 bytes give 3904 characters in 8 parts, and
  // 4032 bytes give 8064 characters in 16. The 64-character Ed25519 values fit in one entry and
  // have no count.
  for (int i = 0; i < 8; ++i) expected.push_back("signing:K:v1:mldsa_public:chunk:" + std::to_string(i));
  expected.push_back("signing:K:v1:mldsa_secret:chunks");
  for (int i = 0; i < 16; ++i) expected.push_back("signing:K:v1:mldsa_secret:chunk:" + std::to_string(i));
  expected.push_back("signing:K:registry");
  EXPECT_EQ(calls(Op::SET), expected);

  const std::string created = format_iso(kp.created_at);
  // The metadata is compared as text, so member order, spacing and the explicit nulls are all part
  // of the stored format. A first version is activated at the moment it is created, hence the same
  // time twice.
  EXPECT_EQ(entry("signing:K:v1:metadata"),
            "{\"type\": \"signing\", \"key_id\": \"K\", \"version\": 1, \"full_id\": \"K:v1\", \"created_at\": \"" +
                created + "\", \"status\": \"active\", \"activated_at\": \"" + created +
                "\", \"rotated_at\": null, \"expires_at\": null, \"predecessor_id\": null, \"successor_id\": null, "
                "\"rotation_reason\": null, \"fingerprint\": \"" + kp.public_key_fingerprint() + "\"}");
  EXPECT_EQ(entry("signing:K:v1:ed25519_secret"), hex_encode(std::string(32, '\x02')));
  Json registry = json_entry("signing:K:registry");
  // Names are collected in stored order, so a registry with the same members in another order
  // would fail.
  std::vector<std::string> members;
  for (auto& [k, v] : registry.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"key_id", "type", "versions", "current_version", "active_version",
                                               "created_at", "updated_at"}));
  EXPECT_EQ(registry["versions"], Json::array({1}));
  EXPECT_EQ(registry["current_version"], 1);
  EXPECT_EQ(registry["active_version"], 1);

  // The same key id is used on purpose: the type prefix keeps the KEM entries and registry apart
  // from the signing ones.
  KEMKeypair kem = sample_kem("K");
  _store->clear_calls();
  Peer::store(_km, kem);
  EXPECT_EQ(calls(Op::SET).front(), "kem:K:v1:metadata");
  EXPECT_EQ(calls(Op::SET)[2], "kem:K:v1:x25519_secret");
  EXPECT_EQ(calls(Op::SET).back(), "kem:K:registry");
  EXPECT_EQ(json_entry("kem:K:v1:metadata")["type"], "kem");
}

TEST_F(EntriesTest, TheRegistryAddsAVersionAndMakesItActive) {
  // `version` is the one being stored and is also the expected active version; `versions` and
  // `current` are what the registry should hold afterwards.
  struct Case {
    const char* name;
    std::string stored;  // empty: nothing stored
    std::int64_t version;
    Json versions;
    std::int64_t current;
  };
  // The current version is the highest listed, while the active one is the last stored. In
  // "again", version 1 goes into [1, 2, 3]: the list gains no duplicate, current stays 3 and
  // active becomes 1. In "gap", 2 is placed between 1 and 3, so the list stays sorted.
  const Case kCases[] = {
      {"new", "", 1, {1}, 1},
      {"empty text", "\x01", 2, {2}, 2},
      {"append", R"({"key_id": "K", "type": "signing", "versions": [1, 2], "current_version": 2, "active_version": 2, "created_at": "C", "updated_at": "U"})", 3, {1, 2, 3}, 3},
      {"again", R"({"key_id": "K", "type": "signing", "versions": [1, 2, 3], "current_version": 3, "active_version": 3, "created_at": "C", "updated_at": "U"})", 1, {1, 2, 3}, 3},
      {"gap", R"({"key_id": "K", "type": "signing", "versions": [1, 3], "current_version": 3, "active_version": 3, "created_at": "C"})", 2, {1, 2, 3}, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    erase("signing:K:registry");
    // "\x01" is a marker for a registry that exists but holds empty text, because an empty
    // `stored` already means no registry at all. Such a registry is started afresh, like a missing
    // one.
    if (c.stored == "\x01") {
      put("signing:K:registry", "");
    } else if (!c.stored.empty()) {
      put("signing:K:registry", c.stored);
    }
    Peer::store(_km, sample_signing("K", c.version));
    Json registry = json_entry("signing:K:registry");
    EXPECT_EQ(registry["versions"], c.versions);
    EXPECT_EQ(registry["current_version"], c.current);
    EXPECT_EQ(registry["active_version"], c.version);
    if (!c.stored.empty() && c.stored != "\x01") {
      EXPECT_EQ(registry["created_at"], "C");
    }
    EXPECT_NE(registry["updated_at"], "U");
  }
  // Members the code does not know survive an update in their place, and members it has to add go
  // after the existing ones.
  put("signing:K:registry", R"({"key_id": "K", "note": "kept", "versions": [1]})");
  Peer::store(_km, sample_signing("K", 1));
  EXPECT_TRUE(starts(entry("signing:K:registry"), R"({"key_id": "K", "note": "kept", "versions": [1], "current_version": 1)"));
}

TEST_F(EntriesTest, FailuresCarryTheirPrefixes) {
  // The refusal comes partway through the last key value. What was already written stays, as there
  // is no rollback, but the registry is not reached and so does not name the half-written version.
  _store->fail(Op::SET, "signing:K:v1:mldsa_secret:chunk:3", "write refused");
  EXPECT_EQ(error_of([&] { Peer::store(_km, sample_signing("K")); }), "Failed to store signing keypair: write refused");
  EXPECT_TRUE(has("signing:K:v1:mldsa_public:chunks"));
  EXPECT_FALSE(has("signing:K:registry"));
  _store->clear_faults();

  // The registry is parsed after the key entries are written, so they exist although the store
  // fails. The error carries both prefixes, outer step first, and the unreadable registry is left
  // as it was.
  put("kem:K:registry", "not json");
  std::string message = error_of([&] { Peer::store(_km, sample_kem("K")); });
  EXPECT_TRUE(starts(message, "Failed to store KEM keypair: Failed to update KEM registry: ")) << message;
  EXPECT_EQ(entry("kem:K:registry"), "not json");
  EXPECT_TRUE(has("kem:K:v1:kyber_secret:chunks"));

  // Each text is valid JSON of the wrong shape: not an object, an object without `versions`, and
  // `versions` that is not a list.
  for (const char* bad : {"[1]", "{\"key_id\": \"K\"}", "{\"versions\": 3}"}) {
    SCOPED_TRACE(bad);
    put("signing:B:registry", bad);
    EXPECT_TRUE(starts(error_of([&] { Peer::store(_km, sample_signing("B")); }),
                       "Failed to store signing keypair: Failed to update signing registry: "));
  }

  // The availability check comes before the storing step that adds the prefix, so the message is
  // bare and the store sees no call.
  ScopedAvailability none(key_management::KEYRING_AVAILABLE, false);
  _store->clear_calls();
  EXPECT_EQ(error_of([&] { Peer::store(_km, sample_signing("N")); }), "keyring library not installed");
  EXPECT_TRUE(_store->calls().empty());
}

// ---- Generation ---------------------------------------------------------------

class GenerationTest : public KeyStoreFixture {};

TEST_F(GenerationTest, MakesVersionOneAndStoresItWhenAsked) {
  // The second argument says whether to store; with false the pair exists only in the returned
  // object.
  SigningKeypair a = _km.generate_signing_keypair("G", false);
  SigningKeypair b = _km.generate_signing_keypair("G", false);
  EXPECT_TRUE(_store->calls().empty());
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(a.status, KeyStatus::ACTIVE);
  EXPECT_EQ(a.activated_at, a.created_at);
  EXPECT_NE(a.ed25519_public, b.ed25519_public);

  KEMKeypair k = _km.generate_kem_keypair("G");
  Json meta = json_entry("kem:G:v1:metadata");
  EXPECT_EQ(meta["version"], 1);
  EXPECT_EQ(meta["status"], "active");
  EXPECT_EQ(meta["activated_at"], meta["created_at"]);
  EXPECT_EQ(json_entry("kem:G:registry")["versions"], Json::array({1}));
  // Loading without a version goes through the registry just written, and the equality covers the
  // key bytes and the lifecycle fields together.
  EXPECT_EQ(_km.load_kem_keypair("G"), k);
}

TEST_F(GenerationTest, RefusalsAndTheirWording) {
  {
    // The inner scope restores the flag before the liboqs checks; otherwise the keyring refusal
    // would come first and hide them.
    ScopedAvailability none(key_management::KEYRING_AVAILABLE, false);
    EXPECT_EQ(error_of([&] { _km.generate_signing_keypair("G"); }), "keyring library not installed");
    EXPECT_EQ(_km.generate_kem_keypair("G", false).version, 1);  // no store: no store needed
  }
  without_liboqs();
  EXPECT_EQ(error_of([&] { _km.generate_signing_keypair("G"); }),
            "Failed to generate signing keypair: ML-DSA-65 (liboqs) not available. Install the liboqs shared "
            "library (liboqs.so) under OQS_INSTALL_PATH or in the system's library path.");
  EXPECT_TRUE(starts(error_of([&] { _km.generate_kem_keypair("G"); }),
                     "Failed to generate KEM keypair: Kyber-1024 (liboqs) not available. "));
  // error_of compares only the text, so the type is checked here. An exception of another type
  // would escape the handler and fail the test.
  try {
    _km.generate_signing_keypair("G");
    FAIL();
  } catch (const KeyDerivationError&) {
  }
  EXPECT_TRUE(_store->calls().empty());
}

TEST_F(GenerationTest, GeneratingAgainRewritesVersionOne) {
  // Generation always writes version 1, even when later versions exist. The entries of v1 are
  // replaced and active goes back to 1, while the list and the current version 3 stay.
  for (std::int64_t v : {1, 2, 3}) Peer::store(_km, sample_signing("G", v));
  SigningKeypair again = _km.generate_signing_keypair("G");
  Json registry = json_entry("signing:G:registry");
  EXPECT_EQ(registry["versions"], Json::array({1, 2, 3}));
  EXPECT_EQ(registry["active_version"], 1);
  EXPECT_EQ(registry["current_version"], 3);
  // A load without a version follows `active_version`, not `current_version`; following the latter
  // would return version 3.
  EXPECT_EQ(_km.load_signing_keypair("G"), again);
}

// ---- Loading ------------------------------------------------------------------

class LoadTest : public KeyStoreFixture {
 public:
  // Version 2 of "L", stored, with the registry naming it.
  void SetUp() override {
    KeyStoreFixture::SetUp();
    Peer::store(_km, sample_signing("L", 2));
  }
  // Rewrites one metadata member of version 2 and puts the rest back unchanged, so a case can
  // damage a single field.
  void set_member(const char* member, const Json& value) {
    Json meta = json_entry("signing:L:v2:metadata");
    meta[member] = value;
    put_json("signing:L:v2:metadata", meta);
  }
};

TEST_F(LoadTest, AStoredVersionReadsBackFieldForField) {
  KeypairLifecycle l;
  // The microseconds end in 123456, so a text form that dropped or rounded the fraction would
  // break the equality below.
  l.created_at = Timestamp::from_micros(1767225600123456);
  l.version = 4;
  l.status = KeyStatus::ROTATED;
  l.rotated_at = Timestamp::from_micros(1767225700000000);
  l.expires_at = Timestamp::from_micros(1767225800000000);
  l.predecessor_id = "R:v3";
  l.successor_id = "R:v5";
  l.rotation_reason = RotationReason::POLICY_CHANGE;
  KEMKeypair kp = sample_kem("R", 4, 9);
  // Takes the sample's key bytes but this test's own lifecycle, so that the optional fields are
  // filled with values that must survive the round trip.
  KEMKeypair full("R", kp.x25519_public, kp.x25519_secret, kp.kyber_public, kp.kyber_secret, l);
  Peer::store(_km, full);
  // The first load finds version 4 through the registry, the second goes straight to its entries;
  // both must agree.
  EXPECT_EQ(_km.load_kem_keypair("R"), full);
  EXPECT_EQ(_km.load_kem_keypair("R", 4), full);
  EXPECT_EQ(_km.get_kem_public_keys("R"), std::pair(full.x25519_public, full.kyber_public));
  EXPECT_EQ(_km.get_kem_public_keys("nobody"), std::nullopt);
  EXPECT_EQ(_km.get_signing_public_keys("L")->second.size(), 1952u);
}

TEST_F(LoadTest, WhatIsMissingGivesNothingAndWhatIsDamagedFails) {
  // One damage per case, on version 2 of "L"; an empty `error` means the
  // load gives nothing.
  struct Case {
    const char* name;
    std::function<void(LoadTest&)> damage;
    std::string error;
  };
  const std::string kPrefix = "Failed to load signing keypair: ";
  // Broadly, absent parts and members of the wrong JSON type give nothing, while text that cannot
  // be parsed fails with the prefix. The text "None" is an exception that gives nothing, where
  // "lost" or "whim" fails. Cases that list only kPrefix leave the rest of the message unchecked.
  const Case kCases[] = {
      {"classical part missing", [](LoadTest& t) { t.erase("signing:L:v2:ed25519_secret"); }, ""},
      {"chunk missing", [](LoadTest& t) { t.erase("signing:L:v2:mldsa_secret:chunk:5"); }, ""},
      {"post-quantum value empty",
       [](LoadTest& t) {
         // With the count removed the read turns to the direct entry, so the empty value is what
         // the load sees although the chunks remain.
         t.erase("signing:L:v2:mldsa_public:chunks");
         t.put("signing:L:v2:mldsa_public", "");
       },
       ""},
      {"metadata an array", [](LoadTest& t) { t.put("signing:L:v2:metadata", "[1]"); }, ""},
      {"created_at null", [](LoadTest& t) { t.set_member("created_at", nullptr); }, ""},
      {"created_at a number", [](LoadTest& t) { t.set_member("created_at", 5); }, ""},
      {"status null", [](LoadTest& t) { t.set_member("status", nullptr); }, ""},
      {"status None", [](LoadTest& t) { t.set_member("status", "None"); }, ""},
      {"reason None", [](LoadTest& t) { t.set_member("rotation_reason", "None"); }, ""},
      {"time spelling None", [](LoadTest& t) { t.set_member("expires_at", "None"); }, ""},
      {"time not text", [](LoadTest& t) { t.set_member("rotated_at", 7); }, ""},
      {"registry null", [](LoadTest& t) { t.put("signing:L:registry", "null"); }, ""},
      {"active version null", [](LoadTest& t) { t.put("signing:L:registry", R"({"active_version": null})"); }, ""},
      {"created_at missing",
       [](LoadTest& t) {
         // The member is erased, not set to null: a missing created_at is an error naming the
         // member, whereas a null one gives nothing.
         Json meta = t.json_entry("signing:L:v2:metadata");
         meta.erase("created_at");
         t.put_json("signing:L:v2:metadata", meta);
       },
       "Failed to load signing keypair: 'created_at'"},
      {"unknown status", [](LoadTest& t) { t.set_member("status", "lost"); },
       "Failed to load signing keypair: 'lost' is not a valid KeyStatus"},
      {"unknown reason", [](LoadTest& t) { t.set_member("rotation_reason", "whim"); },
       "Failed to load signing keypair: 'whim' is not a valid RotationReason"},
      {"bad time", [](LoadTest& t) { t.set_member("activated_at", "yesterday"); },
       "Failed to load signing keypair: Invalid isoformat string: 'yesterday'"},
      {"metadata not json", [](LoadTest& t) { t.put("signing:L:v2:metadata", "{"); }, kPrefix},
      {"metadata empty text", [](LoadTest& t) { t.put("signing:L:v2:metadata", ""); }, kPrefix},
      {"registry not json", [](LoadTest& t) { t.put("signing:L:registry", "{"); }, kPrefix},
      {"registry an array", [](LoadTest& t) { t.put("signing:L:registry", "[2]"); }, kPrefix},
      {"registry true", [](LoadTest& t) { t.put("signing:L:registry", "true"); }, kPrefix},
      {"bad hex", [](LoadTest& t) { t.put("signing:L:v2:ed25519_public", std::string(64, 'g')); },
       "Failed to load signing keypair: non-hexadecimal number found in fromhex() arg"},
      {"short key", [](LoadTest& t) { t.put("signing:L:v2:ed25519_public", std::string(62, 'a')); },
       "Failed to load signing keypair: Ed25519 public key must be 32 bytes, got 31"},
      {"chunk count not a number", [](LoadTest& t) { t.put("signing:L:v2:mldsa_public:chunks", "x"); }, kPrefix},
      {"store read refused",
       [](LoadTest& t) { t._store->fail(Op::GET, "signing:L:v2:metadata", "locked"); },
       "Failed to load signing keypair: locked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new store and a manager built over it, so damage or an injected fault from
    // one case cannot affect the next. The fixture's helpers must act on this same store for the
    // damage to be seen.
    _store = std::make_shared<MemoryCredentialStore>();
    KeyManager km(_store);
    Peer::store(km, sample_signing("L", 2));
    c.damage(*this);
    if (c.error.empty()) {
      EXPECT_EQ(km.load_signing_keypair("L"), std::nullopt);
    } else {
      std::string message = error_of([&] { km.load_signing_keypair("L"); });
      EXPECT_TRUE(starts(message, c.error)) << message;
      // Checks the type after the text: an exception other than KeyStorageError would leave this
      // block and fail the test.
      try {
        km.load_signing_keypair("L");
      } catch (const KeyStorageError&) {
      }
    }
  }
}

TEST_F(LoadTest, MetadataDefaultsAndTheVersionItCarries) {
  // A missing status reads as active, a missing version as 1, and an empty rotation reason as no
  // reason.
  Json meta = json_entry("signing:L:v2:metadata");
  meta.erase("status");
  meta.erase("version");
  meta["rotation_reason"] = "";
  put_json("signing:L:v2:metadata", meta);
  std::optional<SigningKeypair> kp = _km.load_signing_keypair("L", 2);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->status, KeyStatus::ACTIVE);
  EXPECT_EQ(kp->version, 1);  // the member, not the entry name, gives the version
  EXPECT_EQ(kp->rotation_reason, std::nullopt);
  set_member("version", 5);
  set_member("status", "revoked");
  // A null activated_at stays empty in a versioned entry; it is not filled in from created_at as
  // it is for the unversioned layout.
  set_member("activated_at", nullptr);
  set_member("rotation_reason", "compromise");
  kp = _km.load_signing_keypair("L", 2);
  EXPECT_EQ(kp->version, 5);
  EXPECT_EQ(kp->activated_at, std::nullopt);
  EXPECT_EQ(kp->rotation_reason, RotationReason::COMPROMISE);
  // A given version never reads the registry.
  put("signing:L:registry", "{");
  EXPECT_TRUE(_km.load_signing_keypair("L", 2));
}

TEST_F(LoadTest, TheUnversionedLayoutServesVersionOneOnly) {
  const std::string created = "2025-03-04T05:06:07+00:00";
  // These names have no version part and there is no registry. The metadata holds just created_at,
  // so status, version and activation time must come from defaults.
  put("signing:old:metadata", "{\"created_at\": \"" + created + "\"}");
  put("signing:old:ed25519_public", hex_encode(std::string(32, 'a')));
  put("signing:old:ed25519_secret", hex_encode(std::string(32, 'b')));
  // Stored whole despite its 3904 characters: without a count entry the read takes the direct
  // value at any length.
  put("signing:old:mldsa_public", hex_encode(std::string(1952, 'c')));
  put("signing:old:mldsa_secret", hex_encode(std::string(4032, 'd')));
  std::optional<SigningKeypair> kp = _km.load_signing_keypair("old");
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->version, 1);
  EXPECT_EQ(kp->status, KeyStatus::ACTIVE);
  EXPECT_EQ(format_iso(kp->created_at), created);
  EXPECT_EQ(kp->activated_at, kp->created_at);
  EXPECT_EQ(kp->predecessor_id, std::nullopt);
  EXPECT_EQ(_km.load_signing_keypair("old", 2), std::nullopt);

  // The registry names version 3, which has no entries. The load gives nothing and does not fall
  // back to the unversioned entries, which stand for version 1.
  put("signing:old:registry", R"({"versions": [3], "active_version": 3})");
  EXPECT_EQ(_km.load_signing_keypair("old"), std::nullopt);
  put("signing:old:registry", R"({"versions": [1]})");  // no active version: 1, then the old layout
  EXPECT_TRUE(_km.load_signing_keypair("old"));

  // Damage that raises an error in a versioned entry, such as unparsable metadata, bad hex or a
  // 31-byte key, gives nothing in this layout.
  for (auto damage : {std::pair<const char*, std::string>{"signing:old:metadata", "{"},
                      {"signing:old:mldsa_secret", "zz"},
                      {"signing:old:ed25519_public", hex_encode(std::string(31, 'a'))}}) {
    SCOPED_TRACE(damage.first);
    // The good value is put back after each round, so just one entry is damaged at a time.
    std::string before = entry(damage.first);
    put(damage.first, damage.second);
    EXPECT_EQ(_km.load_signing_keypair("old"), std::nullopt);
    put(damage.first, before);
  }
  erase("signing:old:mldsa_public");
  EXPECT_EQ(_km.load_signing_keypair("old"), std::nullopt);
}

TEST_F(LoadTest, WithoutTheLibraryEveryLoadRefusesBeforeReading) {
  ScopedAvailability none(key_management::KEYRING_AVAILABLE, false);
  // SetUp has already stored a keypair, and those calls must be dropped before the check that the
  // refusals touch nothing.
  _store->clear_calls();
  EXPECT_EQ(error_of([&] { _km.load_signing_keypair("L"); }), "keyring library not installed");
  EXPECT_EQ(error_of([&] { _km.get_kem_public_keys("L"); }), "keyring library not installed");
  EXPECT_TRUE(_store->calls().empty());
}

// ---- Versions and status ------------------------------------------------------

class VersionsTest : public KeyStoreFixture {};

TEST_F(VersionsTest, UnknownLegacyAndListedKeys) {
  EXPECT_EQ(_km.get_current_version("none"), std::nullopt);
  EXPECT_TRUE(_km.get_all_versions("none").empty());
  EXPECT_EQ(_km.get_key_status("none"), std::nullopt);
  // Without a version the lookup of the current one fails first, so the message names just the
  // key. With a version given, the missing entry is reported as "none:v2".
  EXPECT_EQ(error_of([&] { _km.set_key_status("none", KeyStatus::EXPIRED); }), "Key not found: none");
  EXPECT_EQ(error_of([&] { _km.revoke_key("none", 2); }), "Key version not found: none:v2");

  // Unversioned metadata is enough to report version 1, for its own key type alone. Status changes
  // need a versioned entry, so the revoke below resolves to v1 and then fails to find it.
  put("kem:old:metadata", "{}");
  EXPECT_EQ(_km.get_current_version("old", "kem"), 1);
  EXPECT_EQ(_km.get_all_versions("old", "kem"), std::vector<std::int64_t>{1});
  EXPECT_EQ(_km.get_current_version("old", "signing"), std::nullopt);
  EXPECT_EQ(error_of([&] { _km.revoke_key("old", std::nullopt, "kem"); }), "Key version not found: old:v1");
  // Empty metadata text counts as no key at all.
  put("kem:blank:metadata", "");
  EXPECT_EQ(_km.get_current_version("blank", "kem"), std::nullopt);

  // The list comes back sorted whatever the stored order, and the current version reported is the
  // registry's `active_version`.
  put("signing:R:registry", R"({"versions": [3, 1, 2], "active_version": 2})");
  EXPECT_EQ(_km.get_all_versions("R"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(_km.get_current_version("R"), 2);
  // `current_version` does not stand in for a missing `active_version`, and missing `versions`
  // reads as an empty list.
  put("signing:R:registry", R"({"current_version": 3})");
  EXPECT_TRUE(_km.get_all_versions("R").empty());
  EXPECT_EQ(_km.get_current_version("R"), std::nullopt);
  // Here an empty registry is a parse error passed on without a prefix, although storing a keypair
  // treats the same text as a fresh start.
  put("signing:R:registry", "");
  EXPECT_THROW(_km.get_current_version("R"), JsonError);
}

TEST_F(VersionsTest, StatusChangesStampOnlyAChangeToRotated) {
  Peer::store(_km, sample_kem("S", 1));
  // Reads the entry from the store again at each call, so every check sees what was last written.
  auto meta = [&] { return json_entry("kem:S:v1:metadata"); };
  _km.set_key_status("S", KeyStatus::ROTATED, std::nullopt, "kem");
  const Json first = meta()["rotated_at"];
  ASSERT_TRUE(first.is_string());
  // The status is already rotated, so this is no change and the first stamp must stay. Going back
  // to active below does not clear it either.
  _km.set_key_status("S", KeyStatus::ROTATED, std::nullopt, "kem");
  EXPECT_EQ(meta()["rotated_at"], first);
  _km.set_key_status("S", KeyStatus::ACTIVE, 1, "kem");
  EXPECT_EQ(meta()["status"], "active");
  EXPECT_EQ(meta()["rotated_at"], first);
  EXPECT_EQ(_km.get_key_status("S", std::nullopt, "kem"), KeyStatus::ACTIVE);
  _km.revoke_key("S", std::nullopt, "kem");
  // The type text is not validated here: this one is not "signing" and is served from the KEM
  // entries.
  EXPECT_EQ(_km.get_key_status("S", 1, "anything but signing"), KeyStatus::REVOKED);
  EXPECT_EQ(_km.get_current_version("S", "kem"), 1);  // revoking moves nothing

  // With no status and a null rotated_at the entry does not count as rotated, so the next call
  // must stamp a time.
  Json bare = meta();
  bare.erase("status");
  bare["rotated_at"] = nullptr;
  put_json("kem:S:v1:metadata", bare);
  _km.set_key_status("S", KeyStatus::ROTATED, 1, "kem");
  EXPECT_TRUE(meta()["rotated_at"].is_string());
  EXPECT_TRUE(ends_with(entry("kem:S:v1:metadata"), ", \"status\": \"rotated\"}"));  // a missing member goes last

  // A version the registry does not list is still changed when named.
  Peer::store(_km, sample_kem("S", 7));
  // Storing version 7 added it to the registry, so the registry is replaced to list version 1
  // alone.
  put("kem:S:registry", R"({"versions": [1], "active_version": 1})");
  _km.set_key_status("S", KeyStatus::EXPIRED, 7, "kem");
  EXPECT_EQ(json_entry("kem:S:v7:metadata")["status"], "expired");
}

TEST_F(VersionsTest, WithoutTheLibraryTheQueriesRefuse) {
  ScopedAvailability none(key_management::KEYRING_AVAILABLE, false);
  // The queries are tried with a key that does not exist, so the library refusal has to come
  // before any "not found" answer. Nothing is stored beforehand, which is why the call list needs
  // no clearing.
  for (auto op : std::vector<std::function<void()>>{[&] { _km.get_current_version("k"); },
                                                     [&] { _km.get_all_versions("k"); },
                                                     [&] { _km.get_key_status("k"); },
                                                     [&] { _km.set_key_status("k", KeyStatus::ACTIVE, 1); },
                                                     [&] { _km.get_rotation_history("k"); }}) {
    EXPECT_EQ(error_of(op), "keyring library not installed");
  }
  EXPECT_TRUE(_store->calls().empty());
}

}  // namespace
}  // namespace vorna::crypto
