// Storage key rotation: the rotation record and history, key-age
// compliance, the data-key and key-encryption-key rotations over real
// sealed stores, their failure paths, and the companion field stores.

#include "vorna/storage/rotation_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "handed_files.h"
#include "temp_dir.h"
#include "vorna/base/encoding.h"
#include "vorna/base/fd.h"
#include "vorna/base/handed_release.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/security/crypto/pq_test_support.h"
#include "vorna/storage/cold_tier.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/rotation_internal.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/unlock.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using crypto::PasswordInput;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorna::testing::TempDir;

// Sealing, unlocking and the default password provider all use this value. At 21 characters it
// clears the 8-character minimum that the rotations check, so a refusal in a test comes from the
// value that test supplies.
const std::string kPassword = "correct horse battery";
// Binary bytes, not hex: the metadata row hw_fingerprint_hash holds their hex form, as the KEK
// rotation test checks. Sealing, password unlocks and rotations must be given the same value, or
// the wrapped key does not open.
const std::string kFingerprint(32, '\x5a');
const std::string kUuid = "5b1f0a56-1d7e-4c43-9a39-0d3c5a8f2e11";

// Works on a local copy because take wants a string it may modify, while kPassword is const and
// read again by later calls.
SecureBytes secret(const std::string& text) {
  std::string copy = text;
  return SecureBytes::take(copy);
}

// Reads through a connection of its own, so it sees only what has been committed; the recovery key
// notice test relies on this to look at the store in the middle of a rotation. A missing row, a
// NULL value and an empty text all come back as "", so comparing with "" does not tell them apart.
std::string meta(const fs::path& path, const std::string& key) {
  Connection conn = Connection::open(path.string(), 1.0);
  auto v = conn.query_value("SELECT value FROM metadata WHERE key = ?", sql_params(key));
  return v ? sql_as_text(*v).value_or("") : "";
}

// Creates the table when needed, so it also works on a path that holds no store yet. Passing
// nullopt keeps the row but makes its value NULL, which the history reader treats differently from
// a row that is not there.
void set_meta(const fs::path& path, const std::string& key, const std::optional<std::string>& value) {
  Connection conn = Connection::open(path.string(), 1.0);
  conn.exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)");
  conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", sql_params(key, value));
}

// Every row of the record and metadata tables as text, for "unchanged" checks.
std::string dump(const fs::path& path) {
  Connection conn = Connection::open(path.string(), 1.0);
  std::string out;
  // The ORDER BY clauses make the text depend on the contents alone: a rewrite that moves rows
  // around inside the file but leaves their values alone gives the same dump.
  for (const char* sql : {"SELECT * FROM nodes ORDER BY id", "SELECT * FROM edges ORDER BY id",
                          "SELECT key, value FROM metadata ORDER BY key"}) {
    for (const auto& row : conn.execute_uncached(sql)) {
      for (const auto& value : row) {
        // Blobs are written as hex behind an "x", so binary vectors stay printable in a failure
        // message and a blob does not compare equal to a text holding the same bytes.
        if (const auto* blob = std::get_if<SqlBlob>(&value)) {
          out += "x" + hex_encode(blob->bytes);
        } else {
          out += sql_as_text(value).value_or("NULL");
        }
        out += "|";
      }
      out += "\n";
    }
  }
  return out;
}

// A plaintext store of `nodes` nodes ("n0000", ...), the first `vectors` with
// a vector (of `dim` values; the first three are always the same), and
// `edges` edges between neighbours; sealed in place.
// `padding`: bytes of filler added to each memory's content.
std::string build_sealed_store(const fs::path& path, int nodes, int edges, int vectors, int dim = 3,
                               std::size_t padding = 0) {
  {
    // The enclosing block ends the plaintext backend and its batches before encrypt_database opens
    // the same file.
    auto store = SQLiteBackend::open(path);
    std::vector<NodePtr> batch;
    for (int i = 0; i < nodes; ++i) {
      auto n = std::make_shared<core::MemoryNode>();
      // Four digits with leading zeros make text order equal number order: n0009 sorts before
      // n0010. That holds up to 10000 nodes, well above the sizes used here.
      n->id = fmt::format("n{:04d}", i);
      // The accented letters are two bytes each in UTF-8, so each round trip through sealing also
      // covers text that is not plain ASCII.
      n->content = fmt::format("memory number {} \xc3\xa9t\xc3\xa9", i) + std::string(padding, 'x');
      if (i < vectors) {
        // Only the first of the three fixed values depends on the node: node 2 starts with 0.5. A
        // dim below 3 still gives three values, since the loop below then adds none.
        std::vector<float> vector{0.25f * i, -1.0f, 2.0f};
        // Filler in the range from 0 up to but not including 1, the same on each run: node 2 at d
        // = 3 gives (62 + 3) % 97 = 65, so 65/97.
        for (int d = 3; d < dim; ++d) vector.push_back(static_cast<float>((i * 31 + d) % 97) / 97.0f);
        n->content_embedding = std::move(vector);
      }
      batch.push_back(n);
    }
    if (!batch.empty()) store->save_nodes_bulk(batch);
    std::vector<EdgePtr> links;
    for (int i = 0; i < edges; ++i) {
      // The edges run in a ring: with 3 nodes, edge 2 goes from n0002 back to n0000. More edges
      // than nodes go round again, so edge 3 joins the same pair as edge 0 under another id.
      // Asking for edges with zero nodes would divide by zero, so an empty store must be built
      // with zero edges.
      auto e = std::make_shared<core::MemoryEdge>(fmt::format("n{:04d}", i % nodes), fmt::format("n{:04d}", (i + 1) % nodes));
      e->id = fmt::format("e{:04d}", i);
      links.push_back(e);
    }
    if (!links.empty()) store->save_edges_bulk(links);
    store->close();
  }
  auto result = encrypt_database(path.string(), PasswordInput::text(kPassword), kFingerprint, kUuid, false);
  // This display text has to be handed back here: the store itself keeps only the data key wrapped
  // under the recovery key, not the recovery key.
  return result.recovery_key_display;
}

std::shared_ptr<StorageEncryptionManager> unlock_by_password(const fs::path& path,
                                                             const std::string& password = kPassword) {
  // The salt and wrapped key are read afresh on each call. Called after a rotation this therefore
  // tests the new metadata, and called before one it gives a manager that stays on the old key. A
  // passphrase that does not fit ends in StorageEncryptionError.
  UnlockMetadata stored = read_unlock_metadata(path.string());
  auto m = std::make_shared<StorageEncryptionManager>();
  m->unlock_from_password(PasswordInput::text(password), ByteView(stored.salt), kFingerprint,
                          ByteView(stored.wrapped_dek), stored.pq);
  return m;
}

std::shared_ptr<StorageEncryptionManager> unlock_by_recovery(const fs::path& path, const std::string& recovery) {
  // Neither salt, passphrase nor fingerprint takes part: the recovery key alone opens its own
  // envelope. A store without that envelope fails at value() below, and a recovery key that has
  // been replaced throws StorageEncryptionError.
  UnlockMetadata stored = read_unlock_metadata(path.string());
  auto m = std::make_shared<StorageEncryptionManager>();
  m->unlock_from_recovery(recovery, ByteView(stored.wrapped_dek_recovery.value()));
  return m;
}

// Every sealed value of the store opened through `m`: "nodes/<id>",
// "edges/<id>", "vector/<id>" to plaintext hex; unsealed vectors as
// "plain/<id>" to their stored bytes. Throws when one does not open.
std::map<std::string, std::string> open_everything(const fs::path& path, const StorageEncryptionManager& m) {
  std::map<std::string, std::string> out;
  // Read-only, so looking at the store cannot itself change what a later dump or byte search
  // finds.
  Connection conn = Connection::open_read_only(path.string(), 1.0);
  for (const char* table : {"nodes", "edges"}) {
    for (const auto& row : conn.execute_uncached(std::string("SELECT id, data FROM ") + table)) {
      const std::string id = *sql_as_text(row[0]);
      // The table name and the id go in along with the sealed text, as the context it was sealed
      // with. A rotation must pass the same pair when it seals again, or this call throws.
      out[std::string(table) + "/" + id] = m.decrypt_record(*sql_as_text(row[1]), table, id).get_str();
    }
  }
  for (const auto& row : conn.execute_uncached("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL")) {
    const std::string id = *sql_as_text(row[0]);
    const std::string blob = *sql_as_text(row[1]);
    // A vector may be stored unsealed, and a rotation has to leave such a one alone. The different
    // key prefix makes the map comparison notice a vector that changed from one kind to the other,
    // even if its values were kept.
    if (is_encrypted_embedding(blob)) {
      // The first 8 bytes mark the blob as sealed and are not part of the ciphertext, so they are
      // cut off before decrypting.
      out["vector/" + id] = hex_encode(m.decrypt_blob(blob.substr(8), EMBEDDING_AAD_RECORD_TYPE, id));
    } else {
      out["plain/" + id] = hex_encode(blob);
    }
  }
  return out;
}

// The rotation logger at debug level while it lives.
class DebugLines {
 public:
  // Some lines the tests look for are written at debug level and would be dropped before a
  // LogCapture could see them. The former level is kept and put back by the destructor, also when
  // an assertion leaves the test early.
  DebugLines() : _before(rotation_logger()->level()) { rotation_logger()->set_level(spdlog::level::debug); }
  ~DebugLines() { rotation_logger()->set_level(_before); }

 private:
  spdlog::level::level_enum _before;
};

// The failure text a wrapped error carries after its prefix.
std::string cause_of(const std::string& what) {
  // The exception text may carry a prefix that the failure event does not. Stripping it allows one
  // comparison for both kinds: "DEK rotation failed: database is locked" becomes "database is
  // locked", while "No encryption salt in metadata" passes through as it is.
  for (const char* prefix : {"DEK rotation failed: ", "KEK rotation failed: ", "Standard-mode KEK rotation failed: "}) {
    // With a start position of 0, rfind can match only at the beginning, so a prefix found later
    // in the text is not cut.
    if (what.rfind(prefix, 0) == 0) return what.substr(std::string(prefix).size());
  }
  return what;
}

// One call of the scheduler's event callback, kept in the order the calls came.
struct Event {
  std::string type;
  Json data;
};

// A sealed store, its manager, and a scheduler over both with recorded events.
class StoreRotationTest : public ::testing::Test {
 protected:
  // Has to run before scheduler(), which hands _enc to the constructor, and that refuses a manager
  // that is not unlocked. The manager is unlocked from the file just sealed, so both start on the
  // same data key.
  void make(int nodes, int edges, int vectors, int dim = 3, std::size_t padding = 0) {
    _recovery = build_sealed_store(path(), nodes, edges, vectors, dim, padding);
    _enc = unlock_by_password(path());
  }
  fs::path path() const { return _dir / "store.db"; }
  // Without an argument the provider returns the right passphrase; failure tests pass one that
  // throws or returns another. The event callback captures the fixture, and the manager is shared:
  // after a successful data-key rotation _enc itself is on the new key, with no fresh unlock.
  std::unique_ptr<RotationScheduler> scheduler(std::function<SecureBytes()> password = nullptr) {
    if (!password) password = [] { return secret(kPassword); };
    return std::make_unique<RotationScheduler>(
        path().string(), _enc, password, [] { return kFingerprint; }, DEFAULT_DEK_ROTATION_DAYS,
        DEFAULT_KEK_ROTATION_DAYS, [this](const std::string& type, const Json& data) { _events.push_back({type, data}); },
        _clock);
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : _events) out.push_back(e.type);
    return out;
  }

  // Declared first, so it is destroyed last, after the manager and the recorded events.
  TempDir _dir;
  FakeClock _clock{*parse_iso("2026-03-01T10:00:00+00:00")};
  std::shared_ptr<StorageEncryptionManager> _enc;
  // The recovery key from the first sealing. A rotation issues another one, so afterwards this
  // value serves to show that the old key no longer opens the store.
  std::string _recovery;
  std::vector<Event> _events;
};

// ---- The record and the history values ---------------------------------------------

StorageRotationRecord sample_record(const std::string& id = "00112233aabbccdd") {
  // The fields not set here keep their defaults, success = true among them. The whole-number
  // duration shows that the JSON form writes 2.0 and not 2.
  StorageRotationRecord r;
  r.rotation_id = id;
  r.key_type = "dek";
  r.rotated_at = "2026-03-01T10:00:00+00:00";
  r.reason = "user";
  r.records_affected = 24;
  r.duration_seconds = 2.0;
  return r;
}

TEST(RotationRecordTest, TheMapFormNeverCarriesTheRecoveryKey) {
  StorageRotationRecord r = sample_record();
  r.recovery_key_display = "AAAA-BBBB";
  EXPECT_EQ(json_dump(r.to_dict()),
            "{\"rotation_id\": \"00112233aabbccdd\", \"key_type\": \"dek\", \"rotated_at\": "
            "\"2026-03-01T10:00:00+00:00\", \"reason\": \"user\", \"records_affected\": 24, \"duration_seconds\": 2.0, "
            "\"success\": true}");
  // An empty error adds no member and the notes add one: the seven members above become eight.
  r.error = "";
  r.notes = "n\xc3\xa9";
  EXPECT_EQ(r.to_dict().size(), 8u);
  // Text outside ASCII is written as an escape, so the stored form stays plain ASCII.
  EXPECT_THAT(json_dump(r.to_dict()), HasSubstr("\"notes\": \"n\\u00e9\""));
  EXPECT_THAT(r.repr(), Not(HasSubstr("AAAA")));
  EXPECT_THAT(r.repr(), HasSubstr("records_affected=24"));
}

TEST(RotationRecordTest, FromDictDefaultsAndRequiredMembers) {
  // Only the four identifying members are given, plus one that is unknown. The unknown one is
  // ignored, and the rest fall back to zero, success, no error, empty notes and no recovery key.
  auto r = StorageRotationRecord::from_dict(
      json_parse(R"({"rotation_id": "a", "key_type": "kek", "rotated_at": "t", "reason": "r", "extra": 1})"));
  EXPECT_EQ(r.records_affected, 0);
  EXPECT_EQ(r.duration_seconds, 0.0);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.notes, "");
  EXPECT_FALSE(r.recovery_key_display.has_value());
  for (const char* missing : {"rotation_id", "key_type", "rotated_at", "reason"}) {
    SCOPED_TRACE(missing);
    // Parsed again on each round, so exactly one member is missing at a time and the exception can
    // be due only to that one.
    Json entry = json_parse(R"({"rotation_id": "a", "key_type": "kek", "rotated_at": "t", "reason": "r"})");
    entry.erase(missing);
    EXPECT_THROW(StorageRotationRecord::from_dict(entry), MissingKeyError);
  }
}

TEST(RotationRecordTest, FingerprintIsOfTheDisplayTextAsGiven) {
  // The fingerprint is the first 8 hex digits of the SHA-256, that is 4 bytes, taken over the text
  // with its dashes and letter case. Anyone comparing it with a written-down key has to use the
  // same spelling, as the two inequalities below show.
  EXPECT_EQ(_recovery_key_fingerprint("ABCD-EFGH"), sha256_hex("ABCD-EFGH").substr(0, 8));
  EXPECT_EQ(_recovery_key_fingerprint("ABCD-EFGH").size(), 8u);
  EXPECT_NE(_recovery_key_fingerprint("ABCD-EFGH"), _recovery_key_fingerprint("ABCDEFGH"));
  EXPECT_NE(_recovery_key_fingerprint("ABCD-EFGH"), _recovery_key_fingerprint("abcd-efgh"));
}

TEST(RotationHistoryTest, PrependKeepsNewestFirstAndAtMostAHundred) {
  std::optional<std::string> stored;
  // 101 records with the numbers 0 to 100 go in one after the other, each put in front. The last
  // one finds 100 entries there already, so number 0 falls off the end: 100 is at the front and 1
  // at the back.
  for (int i = 0; i < 101; ++i) stored = prepend_rotation_history(stored, sample_record(fmt::format("{:016d}", i)));
  Json history = json_parse(*stored);
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front()["rotation_id"], fmt::format("{:016d}", 100));
  EXPECT_EQ(history.back()["rotation_id"], fmt::format("{:016d}", 1));
  // The stored form: one line, Python separators.
  EXPECT_THAT(*stored, StartsWith("[{\"rotation_id\": \""));
}

TEST(RotationHistoryTest, StoredValuesAppendAndRead) {
  // The closing brace is left off on purpose, so the cases below can either close the object or
  // add another member to it.
  const std::string entry = R"({"rotation_id": "a", "key_type": "kek", "rotated_at": "t", "reason": "r")";
  struct Case {
    std::optional<std::string> stored;
    std::size_t after_append;  // entries after an append; 0: the append throws
    bool reads;                // the reader takes it (else: corrupt)
  };
  // Appending and reading follow different rules. Text that is not JSON, the empty one included,
  // is replaced by a new list with one entry, but a JSON object makes the append throw. The reader
  // is stricter about entries: with {"rotation_id": "b"} or a bare 1 in the list it rejects the
  // whole value, while the append keeps such entries and adds its own, which gives 3 and 2.
  const Case cases[] = {
      {std::nullopt, 1, true},
      {"", 1, false},
      {"not json", 1, false},
      {"{\"a\": 1}", 0, false},
      {"[]", 1, true},
      {"[" + entry + ", \"zz\": [1, 2]}]", 2, true},
      {"[" + entry + "}, {\"rotation_id\": \"b\"}]", 3, false},
      {"[1]", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    // Zero stands for the refusal: no append that succeeds leaves fewer than one entry.
    if (c.after_append == 0) {
      EXPECT_THROW(prepend_rotation_history(c.stored, sample_record()), InvalidValueError);
    } else {
      const std::string out = prepend_rotation_history(c.stored, sample_record());
      EXPECT_EQ(json_parse(out).size(), c.after_append);
      // Entries already there are written back as they were read.
      if (c.stored && c.stored->find("zz") != std::string::npos) {
        EXPECT_THAT(out, HasSubstr("\"zz\": [1, 2]"));
      }
    }
    // The reader takes a text, so the case with nothing stored has only its append half checked.
    if (c.stored) {
      EXPECT_EQ(parse_rotation_history(*c.stored).has_value(), c.reads);
    }
  }
}

TEST(RotationHistoryTest, KeyTimestampsKeepTheirOffset) {
  // The fraction of a second and the offset both survive the way there and back, so a stored time
  // can be shown again exactly as it was written.
  auto utc = parse_key_timestamp("2026-03-01T10:00:00.250000+00:00");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->offset_minutes, 0);
  EXPECT_EQ(format_iso(*utc), "2026-03-01T10:00:00.250000+00:00");
  // A time without a zone does parse, but with no offset instead of an assumed UTC. The compliance
  // check refuses such a value later, since it cannot be compared with the current time.
  auto naive = parse_key_timestamp("2026-03-01T10:00:00");
  ASSERT_TRUE(naive);
  EXPECT_FALSE(naive->offset_minutes.has_value());
  EXPECT_EQ(parse_key_timestamp("2026-03-01T10:00:00Z")->offset_minutes, 0);
  // Unusable text gives an empty result and no exception, even when only the month is out of
  // range.
  for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00+00:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_key_timestamp(std::string(bad)).has_value());
  }
  EXPECT_FALSE(parse_key_timestamp(std::nullopt).has_value());
}

// ---- The store operations of the history -------------------------------------------------

class HistoryStoreTest : public ::testing::Test {
 protected:
  // These tests need no records, only a metadata table and an unlocked manager. Writing a first
  // row creates the file and the table; the setup then gives the manager its keys, without which
  // the scheduler's constructor would throw.
  void SetUp() override {
    set_meta(path(), "placeholder", "x");
    _enc->first_boot_setup(PasswordInput::text(kPassword), std::string(16, 's'), kFingerprint, "off");
  }
  fs::path path() const { return _dir / "meta.db"; }
  // The two intervals can be changed per call, which the status test uses. There is no event
  // callback: nothing here looks at events.
  RotationScheduler scheduler(int dek_days = DEFAULT_DEK_ROTATION_DAYS, int kek_days = DEFAULT_KEK_ROTATION_DAYS) {
    return RotationScheduler(path().string(), _enc, [] { return secret(kPassword); }, [] { return kFingerprint; },
                             dek_days, kek_days, nullptr, _clock);
  }
  TempDir _dir;
  FakeClock _clock{*parse_iso("2026-03-01T12:00:00+00:00")};
  std::shared_ptr<StorageEncryptionManager> _enc = std::make_shared<StorageEncryptionManager>();
};

TEST_F(HistoryStoreTest, AppendRefusesOutsideATransactionAndChangesNothing) {
  Connection conn = Connection::open(path().string(), 1.0);
  // A plain read outside BEGIN leaves no transaction open, so having used the connection before
  // does not satisfy the append.
  conn.query_value("SELECT COUNT(*) FROM metadata");
  try {
    RotationScheduler::_append_rotation_history(conn, sample_record());
    FAIL() << "no refusal";
  } catch (const StateError& error) {
    EXPECT_THAT(error.what(), StartsWith("i-0124: _append_rotation_history requires an OPEN write transaction"));
  }
  EXPECT_EQ(meta(path(), "rotation_history"), "");
  conn.exec("BEGIN IMMEDIATE");
  // Inside a transaction the append is accepted but does not commit by itself. The rollback below
  // takes the entry away again, and this is what lets a rotation write its history together with
  // the new keys, or not at all.
  RotationScheduler::_append_rotation_history(conn, sample_record());
  conn.exec("ROLLBACK");
  EXPECT_EQ(meta(path(), "rotation_history"), "");
}

TEST_F(HistoryStoreTest, ReaderWarnsOnACorruptHistoryOnly) {
  // The captured lines add up over the whole test, so the check that nothing was warned about has
  // to come before the NULL value is stored.
  LogCapture logs;
  EXPECT_TRUE(scheduler().get_rotation_history().empty());
  EXPECT_FALSE(logs.contains("Corrupt rotation history"));
  // The row exists but holds NULL. That counts as corrupt and is warned about, unlike the missing
  // row above; both give an empty list.
  set_meta(path(), "rotation_history", std::nullopt);
  EXPECT_TRUE(scheduler().get_rotation_history().empty());
  EXPECT_TRUE(logs.contains("[SEC-14] Corrupt rotation history in metadata"));
  set_meta(path(), "rotation_history", prepend_rotation_history(std::nullopt, sample_record()));
  auto history = scheduler().get_rotation_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].records_affected, 24);
}

TEST_F(HistoryStoreTest, ConstructorRefusesALockedManager) {
  // A new manager that was not unlocked. The providers can stay null, since its locked state alone
  // leads to the refusal.
  auto locked = std::make_shared<StorageEncryptionManager>();
  try {
    RotationScheduler s(path().string(), locked, nullptr, nullptr);
    FAIL() << "no refusal";
  } catch (const StorageEncryptionError& error) {
    EXPECT_STREQ(error.what(), "RotationScheduler requires an unlocked encryption manager");
  }
}

TEST_F(HistoryStoreTest, ComplianceAtTheDayBoundaries) {
  // now is 2026-03-01T12:00:00Z; each case stores one rotation time.
  struct Case {
    std::string key;  // metadata key written
    std::string stored;
    std::string status;
    std::int64_t due_in;
    std::int64_t since;
    std::string message;
  };
  const Timestamp now = _clock.now();
  // Turns an age in days into a stored time. A negative age lies in the future, and 1.0 / 24 is
  // one hour, used to step just over a day boundary.
  auto ago = [&](double days) { return format_iso(now.plus_seconds(-days * 86400)); };
  // Both day counts are rounded down, also below zero. With a 90-day interval an age of 75 days
  // and 1 hour leaves 14 days and 23 hours, so 14 and a warning; an age of 74 days and 23 hours
  // leaves 15 and is compliant. Half a day too late gives -0.5, which becomes -1 and reads
  // "overdue by 1 days". The grace periods differ: at -8 a data key is critical, while a
  // key-encryption key is still only overdue and turns critical by -16.
  const Case cases[] = {
      {"dek_rotated_at", ago(75 + 1.0 / 24), "warning", 14, 75, "DEK rotation due in 14 days"},
      {"dek_rotated_at", ago(75 - 1.0 / 24), "compliant", 15, 74, "DEK rotation in 15 days"},
      {"dek_rotated_at", ago(90 - 0.5), "overdue", 0, 89, "DEK rotation overdue by 0 days (within grace period)"},
      {"dek_rotated_at", ago(90 + 0.5), "overdue", -1, 90, "DEK rotation overdue by 1 days (within grace period)"},
      {"dek_rotated_at", ago(97 + 0.5), "critical", -8, 97,
       "DEK rotation critically overdue by 8 days (past grace period)"},
      {"dek_created_at", ago(10), "compliant", 80, 10, "DEK rotation in 80 days"},
      {"dek_rotated_at", ago(-1.0 / 24), "compliant", 90, -1, "DEK rotation in 90 days"},
      {"kek_rotated_at", ago(365 - 31.5), "compliant", 31, 333, "KEK rotation in 31 days"},
      {"kek_rotated_at", ago(365 - 30.5), "warning", 30, 334, "KEK rotation due in 30 days"},
      {"kek_rotated_at", ago(372 + 0.5), "overdue", -8, 372, "KEK rotation overdue by 8 days (within grace period)"},
      {"kek_created_at", ago(380 + 0.5), "critical", -16, 380,
       "KEK rotation critically overdue by 16 days (past grace period)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.stored);
    // Clears what the case before left behind. An empty value counts as no time at all, which is
    // why the created_at cases work: with rotated_at empty the check falls back to the creation
    // time.
    for (const char* key : {"dek_rotated_at", "dek_created_at", "kek_rotated_at", "kek_created_at"}) {
      set_meta(path(), key, "");
    }
    set_meta(path(), c.key, c.stored);
    // The case's metadata key also picks the check to run, as its name starts with either dek or
    // kek.
    const bool dek = c.key.rfind("dek", 0) == 0;
    Json result = dek ? scheduler().check_dek_compliance() : scheduler().check_kek_compliance();
    EXPECT_EQ(result["key_type"], dek ? "dek" : "kek");
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(result["rotation_due_in"], c.due_in);
    EXPECT_EQ(result["days_since_rotation"], c.since);
    // The stored text is given back unchanged, not reformatted.
    EXPECT_EQ(result["last_rotation"], c.stored);
    EXPECT_EQ(result["message"], c.message);
  }
}

TEST_F(HistoryStoreTest, UnknownAgesOverallStatusAndReport) {
  Json all = scheduler().check_all_compliance();
  EXPECT_EQ(json_dump(all["dek"]),
            "{\"key_type\": \"dek\", \"status\": \"unknown\", \"days_since_rotation\": null, \"rotation_due_in\": null, "
            "\"last_rotation\": null, \"message\": \"No rotation timestamp found for DEK. Cannot determine age. Manual "
            "rotation recommended.\"}");
  EXPECT_EQ(all["overall_status"], "unknown");
  // An unknown age does not count as due: nothing is rotated, although the message recommends
  // doing it by hand.
  EXPECT_TRUE(scheduler().rotate_if_due().empty());

  const Timestamp now = _clock.now();
  set_meta(path(), "dek_rotated_at", format_iso(now.plus_seconds(-86400)));
  EXPECT_EQ(scheduler().check_all_compliance()["overall_status"], "unknown");  // compliant + unknown
  // 340 of 365 days leaves 25, inside the 30-day warning range. Next to a data key one day old the
  // overall status is the worse of the two.
  set_meta(path(), "kek_rotated_at", format_iso(now.plus_seconds(-340 * 86400.0)));
  EXPECT_EQ(scheduler().check_all_compliance()["overall_status"], "warning");
  // 5 days late is within the grace period of a data key, while 25 days late is past that of a
  // key-encryption key. The overall status again takes the worse one.
  set_meta(path(), "dek_rotated_at", format_iso(now.plus_seconds(-95 * 86400.0)));
  set_meta(path(), "kek_rotated_at", format_iso(now.plus_seconds(-390 * 86400.0)));
  all = scheduler().check_all_compliance();
  EXPECT_EQ(all["dek"]["status"], "overdue");
  EXPECT_EQ(all["overall_status"], "critical");
  EXPECT_EQ(all["dek_rotation_days"], 90);

  StorageRotationRecord kek = sample_record("k");
  kek.key_type = "kek";
  // Not a time at all: the status copies the history's text as it stands, without parsing it.
  kek.rotated_at = "K-time";
  set_meta(path(), "rotation_history", prepend_rotation_history(std::nullopt, kek));
  // The configuration part has to show the intervals this scheduler was given, not the defaults.
  // With only a KEK entry in the history, the last data-key rotation stays null.
  Json status = scheduler(30, 60).get_status();
  EXPECT_EQ(json_dump(status["config"]),
            "{\"dek_rotation_days\": 30, \"kek_rotation_days\": 60, \"db_path\": \"" + path().string() + "\"}");
  EXPECT_EQ(json_dump(status["history"]),
            "{\"total_rotations\": 1, \"last_dek_rotation\": null, \"last_kek_rotation\": \"K-time\"}");
}

TEST_F(HistoryStoreTest, AZonelessStoredTimeFailsTheCheck) {
  set_meta(path(), "dek_rotated_at", "2026-02-01T00:00:00");
  // The value parses, but without an offset its age cannot be worked out. The check throws instead
  // of assuming a zone or reporting an unknown age.
  EXPECT_THROW(scheduler().check_dek_compliance(), InvalidValueError);
}

// ---- The data-key rotation ---------------------------------------------------------------

TEST_F(StoreRotationTest, DataKeyRotationReSealsEverythingUnderANewKey) {
  make(10, 4, 10);
  // One vector stored unsealed stays as it is.
  Connection::open(path().string(), 1.0)
      .run("UPDATE nodes SET embedding = ? WHERE id = 'n0009'", sql_params(SqlBlob{std::string("\x01\x02\x03", 3)}));
  // Taken after the unsealed vector was put in, so the comparisons further down also prove that
  // its three bytes are left as they are.
  const auto before = open_everything(path(), *_enc);
  // The sealed texts of the old key are kept to search the raw file for them later. They have to
  // be read before the rotation replaces them.
  const std::string old_wrapped = meta(path(), "wrapped_dek");
  const std::string old_recovery_env = meta(path(), "wrapped_dek_recovery");
  const std::string old_data = *sql_as_text(*Connection::open(path().string(), 1.0)
                                                .query_value("SELECT data FROM nodes WHERE id = 'n0000'"));
  const std::string started = format_iso(_clock.now());

  StorageRotationRecord record = scheduler()->rotate_dek("user");
  // Ten nodes, four edges and nine vectors: the unsealed one is neither sealed nor counted.
  EXPECT_EQ(record.records_affected, 10 + 4 + 9);
  EXPECT_EQ(record.key_type, "dek");
  EXPECT_EQ(record.reason, "user");
  EXPECT_EQ(record.rotated_at, started);
  EXPECT_EQ(meta(path(), "dek_rotated_at"), started);
  // A data-key rotation makes a new key, so the creation time moves together with the rotation
  // time.
  EXPECT_EQ(meta(path(), "dek_created_at"), started);
  EXPECT_EQ(meta(path(), "encryption_version"), "2.0");
  ASSERT_TRUE(record.recovery_key_display);
  // The notes name the recovery key by its fingerprint only. They go into the stored history,
  // which must not contain the key itself, as checked next.
  EXPECT_EQ(record.notes, "Recovery key fingerprint (SHA-256[:8]): " + _recovery_key_fingerprint(*record.recovery_key_display));
  const std::string history = meta(path(), "rotation_history");
  EXPECT_THAT(history, Not(HasSubstr(*record.recovery_key_display)));
  EXPECT_EQ(json_parse(history).size(), 1u);

  // The passphrase and the new recovery key open every record; the old
  // recovery key no longer does; the manager holds the new key.
  EXPECT_EQ(open_everything(path(), *unlock_by_password(path())), before);
  EXPECT_EQ(open_everything(path(), *unlock_by_recovery(path(), *record.recovery_key_display)), before);
  // The same manager object that ran the rotation, not unlocked again: it has to have switched to
  // the new key, or the running process could no longer read its own store.
  EXPECT_EQ(open_everything(path(), *_enc), before);
  EXPECT_THROW(unlock_by_recovery(path(), _recovery), StorageEncryptionError);

  // No old wrapped key and no record sealed under the old key is left in the file.
  const std::string bytes = vorna::testing::read_file(path());
  // SQLite keeps recent pages in the -wal file, and a replaced value could survive there after the
  // main file is clear of it. The file may also be absent, which counts as empty.
  const std::string wal = fs::exists(path().string() + "-wal") ? vorna::testing::read_file(path().string() + "-wal") : "";
  // The search covers the raw bytes, not the tables: a deleted value can remain in a free page
  // where no query shows it.
  for (const std::string& old : {old_wrapped, old_recovery_env, old_data}) {
    EXPECT_EQ(bytes.find(old), std::string::npos);
    EXPECT_EQ(wal.find(old), std::string::npos);
  }

  ASSERT_EQ(event_types(), std::vector<std::string>{"STORAGE_DEK_ROTATED"});
  EXPECT_EQ(_events[0].data["records_affected"], 23);
  // The type of the event already says which key was rotated, so its data does not repeat it.
  EXPECT_FALSE(_events[0].data.contains("key_type"));
}

TEST_F(StoreRotationTest, TenNodesWithSealedVectorsAndFourEdgesAreTwentyFourRecords) {
  // The same store as in the test above but with all ten vectors sealed: 10 + 4 + 10 = 24, one
  // more than there.
  make(10, 4, 10);
  auto record = scheduler()->rotate_dek();
  EXPECT_EQ(record.records_affected, 24);
  EXPECT_EQ(_events.at(0).data["records_affected"], 24);
}

using Report = std::tuple<std::string, std::int64_t, std::int64_t>;

TEST_F(StoreRotationTest, AnEmptyStoreReportsEveryPhaseOnce) {
  make(0, 0, 0);
  // Each report is the phase, the count so far and the total.
  std::vector<Report> reports;
  auto record = scheduler()->rotate_dek("user", [&](const std::string& p, std::int64_t c, std::int64_t t) {
    reports.emplace_back(p, c, t);
  });
  EXPECT_EQ(record.records_affected, 0);
  // The order is a promise to the callers. Everything is opened before a new key is derived, so a
  // record that does not open stops the rotation before anything was sealed again; the metadata
  // follow the records, and "committed" comes only after the commit. The vector passes have no
  // begin report.
  EXPECT_THAT(reports, ElementsAre(Report{"decrypt_nodes_begin", 0, 0}, Report{"decrypt_nodes_done", 0, 0},
                                   Report{"decrypt_edges_begin", 0, 0}, Report{"decrypt_edges_done", 0, 0},
                                   Report{"decrypt_embeddings_done", 0, 0}, Report{"derive_new_dek", 0, 0},
                                   Report{"reencrypt_nodes_begin", 0, 0}, Report{"reencrypt_nodes_done", 0, 0},
                                   Report{"reencrypt_edges_begin", 0, 0}, Report{"reencrypt_edges_done", 0, 0},
                                   Report{"reencrypt_embeddings_done", 0, 0}, Report{"write_metadata", 0, 0},
                                   Report{"commit", 0, 0}, Report{"committed", 0, 0}));
  // A rotation with nothing to seal still counts as done and restarts the age of the key.
  EXPECT_NE(meta(path(), "dek_rotated_at"), "");
}

TEST_F(StoreRotationTest, StrideReportsComeAtMultiplesOfFiveHundred) {
  // One node more than two strides: the reports come at 500 and 1000, and the last row shows up
  // only in the done report. Three edges and two vectors stay below one stride.
  make(1001, 3, 2);
  std::vector<Report> reports;
  // The swallowed failures are logged at debug level, so the level has to be lowered for the count
  // at the end.
  DebugLines debug;
  LogCapture logs;
  scheduler()->rotate_dek("user", [&](const std::string& p, std::int64_t c, std::int64_t t) {
    reports.emplace_back(p, c, t);
    // Thrown on each report, after it was recorded. The rotation has to finish all the same: a
    // failing progress display must not cost the user the rotation.
    throw StateError("a printer that fails");
  });
  std::vector<Report> strides;
  for (const auto& r : reports) {
    const std::string& p = std::get<0>(r);
    // Leaves out the begin reports, the edges and the phases without a count, so that the list
    // below holds just the node strides and two totals.
    if (p == "decrypt_nodes" || p == "reencrypt_nodes" || p == "decrypt_nodes_done" || p == "decrypt_embeddings_done") {
      strides.push_back(r);
    }
  }
  EXPECT_THAT(strides, ElementsAre(Report{"decrypt_nodes", 500, 1001}, Report{"decrypt_nodes", 1000, 1001},
                                   Report{"decrypt_nodes_done", 1001, 1001}, Report{"decrypt_embeddings_done", 2, 2},
                                   Report{"reencrypt_nodes", 500, 1001}, Report{"reencrypt_nodes", 1000, 1001}));
  // Every failing report was swallowed with one debug line.
  std::size_t swallowed = 0;
  for (const auto& m : logs.messages("vorna.security.crypto.rotation_scheduler")) {
    if (m.rfind("[SEC-14] progress_callback raised at phase=", 0) == 0) ++swallowed;
  }
  EXPECT_EQ(swallowed, reports.size());
}

// The vector passes report after every PROGRESS_STRIDE rows too (without a
// begin report), so that a printer's time left can count them: the reading
// pass out of the memories, the sealing pass out of the rows it read with
// a vector.
TEST_F(StoreRotationTest, TheVectorPassesReportEveryFiveHundredRows) {
  // A hundred nodes have no vector, which keeps the two totals apart: the reading pass counts up
  // to 1200 rows, and its done report then gives the 1100 vectors it found.
  make(1200, 0, 1100);
  std::vector<Report> vector_reports;
  scheduler()->rotate_dek("user", [&](const std::string& p, std::int64_t c, std::int64_t t) {
    if (p.find("embeddings") != std::string::npos) vector_reports.emplace_back(p, c, t);
  });
  EXPECT_THAT(vector_reports,
              ElementsAre(Report{"decrypt_embeddings", 500, 1200}, Report{"decrypt_embeddings", 1000, 1200},
                          Report{"decrypt_embeddings_done", 1100, 1100}, Report{"reencrypt_embeddings", 500, 1100},
                          Report{"reencrypt_embeddings", 1000, 1100}, Report{"reencrypt_embeddings_done", 1100, 1100}));
}

// The rotation opens each record twice, once to prove it opens before a
// new key is made and once to seal it again, and keeps none opened beyond
// the chunk it is sealing: the heap it holds does not grow with the store.
// A store of many chunks (records of 16 KiB, 56 MiB in all) is sealed
// again whole, and the memory in use at any report stays far below it.
TEST_F(StoreRotationTest, TheHeapARotationHoldsDoesNotGrowWithTheStore) {
  // 3500 is seven full strides of 500. The last row is itself a multiple of the stride, so
  // "reencrypt_nodes" is expected 3500 / 500 = 7 times below.
  constexpr int kNodes = 3500;
  constexpr std::size_t kPadding = 16 * 1024;
  // The bytes handed out by the allocator, from its heap and mapped apart.
  const auto in_use = [] {
    // glibc counts large blocks, which it maps apart from the heap, in hblkhd and the rest in
    // uordblks. Only the sum shows a big buffer and many small ones alike.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  {
    // Where the allocator keeps no count (a sanitizer's), there is nothing to read.
    const std::size_t before = in_use();
    // A block of 4 MiB has to show up in the count, or the measurement says nothing. Writing to it
    // keeps the compiler from dropping the allocation.
    auto probe = std::make_unique<char[]>(4 << 20);
    probe[0] = 1;
    if (in_use() < before + (4 << 20)) GTEST_SKIP() << "the allocator keeps no count of what it hands out";
  }
  // Long vectors are included as well, so holding all of them opened would also raise the figure
  // measured below.
  make(kNodes, 3000, kNodes, 384, kPadding);
  const auto before = open_everything(path(), *_enc);
  std::size_t start = 0;
  std::size_t most = 0;
  std::vector<std::string> phases;
  const auto record = scheduler()->rotate_dek("user", [&](const std::string& p, std::int64_t, std::int64_t) {
    const std::size_t now = in_use();
    // The baseline is the first report, not zero: by then the map of all the opened values taken
    // above is already on the heap and must not be put down to the rotation.
    if (phases.empty()) start = now;
    most = std::max(most, now);
    phases.push_back(p);
  });
  EXPECT_EQ(record.records_affected, kNodes + 3000 + kNodes);
  ASSERT_EQ(phases.front(), "decrypt_nodes_begin");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "reencrypt_nodes"), kNodes / PROGRESS_STRIDE);
  const std::size_t opened_bytes = kNodes * kPadding;
  // 3500 times 16384 is 57344000 bytes, so the limit is about 19 million: far more than a chunk
  // needs, far less than a store held opened. The first report sets both figures to the same
  // value, so the subtraction cannot go below zero.
  EXPECT_LT(most - start, opened_bytes / 3) << "heap in use grew by " << (most - start) << " bytes";
  EXPECT_EQ(open_everything(path(), *unlock_by_password(path())), before);
  EXPECT_EQ(open_everything(path(), *_enc), before);
}

// An interrupt raised by the progress callback is no failure of the
// printer: before the commit it stops the rotation at that report, rolled
// back with no key issued; after the commit the rotation is done and
// returns its record.
TEST_F(StoreRotationTest, AnInterruptFromTheProgressCallbackStopsTheRotationBeforeItsCommit) {
  make(1001, 3, 2);
  const std::string unchanged = dump(path());
  const auto before = open_everything(path(), *_enc);
  // One point in each stage: reading, making the key, sealing, and after the writes but before the
  // commit. The cases share one store and one manager, so each also depends on the one before
  // having been rolled back fully.
  for (const char* at : {"decrypt_nodes", "derive_new_dek", "reencrypt_nodes", "write_metadata", "commit"}) {
    SCOPED_TRACE(at);
    std::vector<std::string> phases;
    bool noticed = false;
    auto s = scheduler();
    // Records whether a recovery key was shown. Only the interrupt at "commit" comes late enough
    // for that: the notice is given after the "write_metadata" report and before the "commit"
    // report.
    s->set_recovery_key_notice([&](const std::string&) { noticed = true; });
    LogCapture logs;
    EXPECT_THROW(s->rotate_dek("user",
                               [&](const std::string& p, std::int64_t, std::int64_t) {
                                 phases.push_back(p);
                                 if (p == at) throw InterruptedError(2);
                               }),
                 InterruptedError);
    EXPECT_EQ(phases.back(), at);  // nothing reported after the interrupt
    EXPECT_EQ(noticed, std::string(at) == "commit");
    // An interrupt is what the user asked for, so it produces neither a failure event nor the
    // failure line in the log.
    EXPECT_TRUE(_events.empty());
    EXPECT_FALSE(logs.contains("[SEC-14] DEK rotation FAILED"));
    EXPECT_EQ(dump(path()), unchanged);
    EXPECT_EQ(open_everything(path(), *_enc), before);  // the old key is in force again
  }
  auto s = scheduler();
  const auto record = s->rotate_dek("user", [](const std::string& p, std::int64_t, std::int64_t) {
    // The new key is already in the file at this point. Passing the interrupt on would lose the
    // record, and with it the recovery key the caller needs.
    if (p == "committed") throw InterruptedError(2);
  });
  EXPECT_TRUE(record.success);
  EXPECT_EQ(open_everything(path(), *unlock_by_recovery(path(), record.recovery_key_display.value())), before);
}

// What the hand-off of a rolled-back rotation's log saw, for the hook below.
struct HandedLog {
  // Counts the calls, so that a hand-off that did not happen, or happened twice, is told apart
  // from the expected one.
  int calls = 0;
  bool helper_held_it = false;
  bool was_the_log = false;
  std::string log_path;
  // A descriptor through which the end of the helper process can be awaited; the object closes it.
  UniqueFd helper_end;
};
// Shared by the hook and the test: the hook is a plain function without captures, so its findings
// have to go somewhere both can reach.
HandedLog handed_log;

// Runs at the moment of the hand-off. The questions about the helper and the log have to be
// answered here, since afterwards the helper may be gone.
void note_handed_log(pid_t helper, int fd) {
  ++handed_log.calls;
  handed_log.helper_held_it = vorna::testing::holds_file_of(helper, fd);
  struct stat handed {};
  struct stat named {};
  // Device and inode together identify a file, whatever path or descriptor it was reached by. This
  // shows that the descriptor handed over is the store's -wal file and not some other one.
  handed_log.was_the_log = ::fstat(fd, &handed) == 0 && ::stat(handed_log.log_path.c_str(), &named) == 0 &&
                           handed.st_dev == named.st_dev && handed.st_ino == named.st_ino;
  handed_log.helper_end.reset(vorna::testing::watch_end_of(helper));
}

TEST_F(StoreRotationTest, ARotationInterruptedAfterItsWritesLeavesTheLastCloseOfItsLogToAHelper) {
  make(200, 3, 2);
  const std::string unchanged = dump(path());
  // Starts from a clean state, as the object outlives a single test run. The log's path is set
  // next because the hook compares against it.
  handed_log = {};
  handed_log.log_path = path().string() + "-wal";
  HandedRelease::set_handed_hook_for_tests(note_handed_log);
  EXPECT_THROW(scheduler()->rotate_dek("user",
                                       [&](const std::string& p, std::int64_t, std::int64_t) {
                                         // By now the records sealed again have been written in
                                         // the open transaction, so there is a log to give up;
                                         // nothing has been committed yet.
                                         if (p == "write_metadata") throw InterruptedError(2);
                                       }),
               InterruptedError);
  // The hook is process-wide and has to go, or rotations in later tests would write into
  // handed_log too.
  HandedRelease::set_handed_hook_for_tests(nullptr);
  EXPECT_EQ(handed_log.calls, 1);
  EXPECT_TRUE(handed_log.was_the_log);
  EXPECT_TRUE(handed_log.helper_held_it);
  // Checked before the descriptor is used on the next line; the helper must come to an end by
  // itself and not linger.
  ASSERT_TRUE(handed_log.helper_end);
  EXPECT_TRUE(vorna::testing::ended(handed_log.helper_end.get()));
  EXPECT_EQ(dump(path()), unchanged);
}

// The vector passes have no reports of their own, yet an interrupt asked
// for (as ^C does) just before one of them stops the rotation inside it,
// rolled back, instead of after the whole pass (or not at all).
TEST_F(StoreRotationTest, AnInterruptAskedForBeforeAVectorPassStopsTheRotationInsideIt) {
  make(1200, 0, 1200);
  const std::string unchanged = dump(path());
  for (const char* at : {"decrypt_edges_done", "reencrypt_edges_done"}) {
    SCOPED_TRACE(at);
    std::vector<std::string> phases;
    // The request is a process-wide flag that stays set until it is reset. Left over from the
    // round before, it would stop this rotation ahead of the point under test.
    reset_interrupt_for_testing();
    EXPECT_THROW(scheduler()->rotate_dek("user",
                                         [&](const std::string& p, std::int64_t, std::int64_t) {
                                           phases.push_back(p);
                                           // Sets the flag without throwing from the callback. The
                                           // rotation has to notice it by itself, which tells this
                                           // case apart from the callback interrupts above.
                                           if (p == at) request_interrupt(SIGINT);
                                         }),
                 InterruptedError);
    reset_interrupt_for_testing();
    ASSERT_FALSE(phases.empty());
    // With 1200 vectors the first stride report would come at 500, so this also shows that the
    // pass stopped before its first 500 rows.
    EXPECT_EQ(phases.back(), at);  // the pass after it was not finished
    EXPECT_EQ(dump(path()), unchanged);
  }
}

// The bytes this process has read from files so far (what the kernel
// counts in /proc/self/io), or nothing where it does not say.
std::optional<std::int64_t> bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  // The file holds pairs of a name and a number, one to a line, so reading a word and then a
  // number steps through it. Anything that does not fit ends the loop with no result.
  for (std::string key; io >> key;) {
    std::int64_t value = 0;
    if (!(io >> value)) break;
    // This counter covers what was asked for by read calls, also when the data came from the page
    // cache, so the measurement does not depend on whether the file was read before.
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// ^C during one of the reading passes is answered within a few rows of it,
// not once the pass has read its whole table: on a large store a pass read
// in one piece keeps the user waiting for seconds. Measured in the bytes
// read between the request and the answer, against the bytes a whole pass
// reads (from a rotation that runs to its end first).
TEST_F(StoreRotationTest, AnInterruptDuringAReadingPassIsAnsweredBeforeThePassReadsItsTable) {
  // Each table has to be large enough for a quarter of its pass to stand out clearly from the few
  // rows read before an interrupt is noticed. Six thousand edges on three thousand nodes go round
  // the ring twice.
  make(3000, 6000, 3000, 384);
  if (!bytes_read_so_far()) GTEST_SKIP() << "this system does not count the bytes a process reads";
  const std::string unchanged = dump(path());
  struct Pass {
    const char* name;
    const char* before;  // the report just before the pass (none: the rotation's start)
    const char* after;   // the report that ends it
  };
  const Pass kPasses[] = {
      {"memories", nullptr, "decrypt_nodes_done"},
      {"links", "decrypt_nodes_done", "decrypt_edges_done"},
      {"vectors", "decrypt_edges_done", "decrypt_embeddings_done"},
  };
  // Where each report came, in bytes read, in a rotation that is rolled
  // back at its commit (so the same store serves every case).
  std::map<std::string, std::int64_t> at;
  // The counter covers the whole process since its start, so each report is taken relative to this
  // point.
  const std::int64_t start = *bytes_read_so_far();
  EXPECT_THROW(scheduler()->rotate_dek("user",
                                       [&](const std::string& p, std::int64_t, std::int64_t) {
                                         at[p] = *bytes_read_so_far() - start;
                                         // Stops as late as possible: all the passes have been
                                         // measured, yet the store is rolled back and serves the
                                         // cases below unchanged.
                                         if (p == "commit") throw InterruptedError(SIGINT);
                                       }),
               InterruptedError);
  for (const Pass& pass : kPasses) {
    SCOPED_TRACE(pass.name);
    ASSERT_TRUE(at.count(pass.after));
    // The pass lies between two reports. For the first one there is no report in front, so it is
    // counted from the start of the rotation.
    const std::int64_t whole = at[pass.after] - (pass.before ? at[pass.before] : 0);
    // Stays empty when the report that should set off the request did not come, and the assertion
    // below then fails instead of comparing with a made-up number.
    std::optional<std::int64_t> asked;
    reset_interrupt_for_testing();
    // No report comes before the first pass, so the request is made ahead of the call and has to
    // be noticed once the reading has begun.
    if (!pass.before) {
      request_interrupt(SIGINT);
      asked = *bytes_read_so_far();
    }
    std::vector<std::string> phases;
    EXPECT_THROW(scheduler()->rotate_dek("user",
                                         [&](const std::string& p, std::int64_t, std::int64_t) {
                                           phases.push_back(p);
                                           if (pass.before && p == pass.before) {
                                             request_interrupt(SIGINT);
                                             asked = *bytes_read_so_far();
                                           }
                                         }),
                 InterruptedError);
    // Read straight after the exception and before the dump below, whose own reading would
    // otherwise be counted in.
    const std::int64_t answered = *bytes_read_so_far();
    // Done before the assertions, so that one that leaves the test early does not pass the request
    // on to the next test.
    reset_interrupt_for_testing();
    ASSERT_TRUE(asked.has_value());
    EXPECT_THAT(phases, ::testing::Not(::testing::Contains(pass.after)));
    // A quarter leaves room for the rows read up to the next check of the flag and for the
    // rollback, but not for a pass that reads its table in one piece.
    EXPECT_LT(answered - *asked, whole / 4) << "a whole pass reads " << whole << " bytes";
    EXPECT_EQ(dump(path()), unchanged);
  }
}

// Each key derivation takes a noticeable moment and runs to its end once
// begun; an interrupt asked for while the first of a rotation's two runs
// (here: as the machine fingerprint is read, just before them) is answered
// before the second begins, and the rotation is rolled back, also for a
// caller that takes no reports.
TEST_F(StoreRotationTest, AnInterruptDuringTheKeyDerivationsStopsTheRotationBeforeTheSecond) {
  make(20, 4, 20);
  const std::string unchanged = dump(path());
  const auto before = open_everything(path(), *_enc);
  struct Case {
    const char* name;
    std::function<void(RotationScheduler&)> rotate;
  };
  const Case kCases[] = {
      {"data key", [](RotationScheduler& s) { s.rotate_dek("user"); }},
      {"passphrase", [](RotationScheduler& s) {
         s.rotate_kek_with_new_password(PasswordInput::text("a brand new passphrase"), "user", 8);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reset_interrupt_for_testing();
    // Built by hand and not with scheduler(), because the fingerprint provider is what sets the
    // flag here.
    RotationScheduler s(
        path().string(), _enc, [] { return secret(kPassword); },
        [] {
          // The provider is asked just before the derivations, so the request is there when the
          // first one begins. Neither case passes a progress callback, so the stop has to come
          // from the rotation's own check.
          request_interrupt(SIGINT);
          return kFingerprint;
        },
        DEFAULT_DEK_ROTATION_DAYS, DEFAULT_KEK_ROTATION_DAYS,
        [this](const std::string& type, const Json& data) { _events.push_back({type, data}); }, _clock);
    EXPECT_THROW(c.rotate(s), InterruptedError);
    reset_interrupt_for_testing();
    EXPECT_TRUE(_events.empty());
    EXPECT_EQ(dump(path()), unchanged);
    // Unlocks with the old passphrase: for the second case this also shows that the new one did
    // not come into force.
    EXPECT_EQ(open_everything(path(), *unlock_by_password(path())), before);
  }
}

// A copy of one sealed store per failure case, all opened by one manager.
TEST_F(StoreRotationTest, AFailedRotationLeavesStoreAndKeyAsTheyWere) {
  make(6, 3, 6);
  // The copies below take only the main file. Without moving the contents of the -wal file into it
  // first, a copy could miss the latest rows.
  Connection::open(path().string(), 1.0).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The case with the held lock waits for this time to run out, so it is made short. The setting
  // is process-wide and is put back at the end.
  testing_hooks::set_rotation_busy_timeout(0.2);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::function<SecureBytes()> password;
    std::string error_start;
  };
  // A case without a provider uses the right passphrase, and one without damage uses an intact
  // copy. Some messages carry the rotation's prefix and some do not: an error that already is an
  // encryption error keeps its own words, and others are wrapped.
  const Case cases[] = {
      {"no salt", [](const fs::path& p) { Connection::open(p.string(), 1.0).exec("DELETE FROM metadata WHERE key='encryption_salt'"); },
       nullptr, "No encryption salt in metadata"},
      {"one bad row", [](const fs::path& p) { Connection::open(p.string(), 1.0).exec("UPDATE edges SET data = 'garbage' WHERE id = 'e0001'"); },
       nullptr, "Decryption failed (wrong key or corrupted data): "},
      {"a throwing provider", nullptr, [] () -> SecureBytes { throw StateError("no passphrase today"); },
       "DEK rotation failed: no passphrase today"},
      {"a wrong provider passphrase", nullptr, [] { return secret("not the passphrase"); },
       "the rotation's passphrase and machine fingerprint do not open this store's current data key"},
      {"a damaged history", [](const fs::path& p) { set_meta(p, "rotation_history", "{\"an\": \"object\"}"); },
       nullptr, "DEK rotation failed: the stored rotation history is JSON but not an array"},
      {"the lock held", nullptr, nullptr, "DEK rotation failed: database is locked"},
  };
  const auto original = open_everything(path(), *_enc);
  int copy = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = _dir / fmt::format("copy{}.db", copy++);
    fs::copy_file(path(), target);
    if (c.damage) c.damage(target);
    std::optional<Connection> holder;
    if (c.name == "the lock held") {
      // A second connection takes the write lock, which lets others read but not write. It has to
      // be held for the whole rotation and is let go only afterwards.
      holder = Connection::open(target.string(), 1.0);
      holder->exec("BEGIN IMMEDIATE");
    }
    // Taken after the damage, so the comparison asks whether the rotation changed anything and not
    // whether the store is whole.
    const std::string before = dump(target);
    _events.clear();
    LogCapture logs;
    std::vector<std::string> phases;
    RotationScheduler s(target.string(), _enc, c.password ? c.password : [] { return secret(kPassword); },
                        [] { return kFingerprint; }, 90, 365,
                        [this](const std::string& type, const Json& data) { _events.push_back({type, data}); }, _clock);
    try {
      s.rotate_dek("user", [&](const std::string& p, std::int64_t, std::int64_t) { phases.push_back(p); });
      ADD_FAILURE() << "the rotation did not fail";
    } catch (const StorageEncryptionError& error) {
      EXPECT_THAT(error.what(), StartsWith(c.error_start));
      ASSERT_EQ(event_types(), std::vector<std::string>{"STORAGE_ROTATION_FAILED"});
      // The event carries the bare cause, without the prefix of the exception; the log line below
      // does the same.
      EXPECT_EQ(_events[0].data["error"], cause_of(error.what()));
      EXPECT_EQ(_events[0].data["key_type"], "dek");
      EXPECT_TRUE(logs.contains("[SEC-14] DEK rotation FAILED (rolled back): " + cause_of(error.what())));
    }
    holder.reset();
    EXPECT_EQ(dump(target), before);
    // Checked on the original store: the copy may be damaged, but both share a data key, so this
    // shows whether the shared manager went back to it.
    EXPECT_EQ(open_everything(path(), *_enc), original);  // the old key is in force again
    // A missing salt is noticed before the first report, so before any record is read.
    if (c.name == "no salt") {
      EXPECT_TRUE(phases.empty());
    }
  }
  testing_hooks::set_rotation_busy_timeout(std::nullopt);
}

// ---- Archived memories -------------------------------------------------------------

// A sealed store whose nodes n0001 and n0003 are archived into the sidecar.
class ArchivedRotationTest : public StoreRotationTest {
 protected:
  void SetUp() override {
    make(6, 3, 6);
    // Uses a manager of its own, so that the archiving does not touch the one the rotation is
    // tested with.
    auto store = EncryptedSQLiteBackend::open(path(), unlock_by_password(path()));
    for (const char* id : {"n0001", "n0003"}) {
      ASSERT_GT(store->archive_node(id), 0) << id;
    }
    store->close();
    // The node's row now holds a marker in place of its sealed data. The tests below depend on the
    // payload being in the sidecar alone.
    ASSERT_TRUE(is_cold_sentinel(row_data("n0001")));
  }
  std::string cold() const { return path().string() + ".cold"; }
  std::string row_data(const std::string& id) const {
    // The id has to exist: both results are used without a check.
    return *sql_as_text(*Connection::open(path().string(), 1.0)
                             .query_value("SELECT data FROM nodes WHERE id = ?", sql_params(id)));
  }
  // id to sealed payload of every row of the sidecar at `file`.
  static std::map<std::string, std::string> payloads(const std::string& file) {
    std::map<std::string, std::string> out;
    for (const auto& row : Connection::open_read_only(file, 1.0).execute_uncached("SELECT id, data FROM cold_nodes")) {
      out[*sql_as_text(row[0])] = *sql_as_text(row[1]);
    }
    return out;
  }
  // The content of every node read through the store as the daemon opens it.
  std::map<std::string, std::string> contents() const {
    // Goes through the full backend and not through plain SQL, because opening it also settles
    // what an interrupted rotation left beside the sidecar. The unlock reads the metadata on each
    // call, so this follows the store from key to key.
    auto store = EncryptedSQLiteBackend::open(path(), unlock_by_password(path()));
    std::map<std::string, std::string> out;
    for (int i = 0; i < 6; ++i) {
      const std::string id = fmt::format("n{:04d}", i);
      const NodePtr node = store->load_node(id);
      // A node that cannot be loaded gets a text of its own, so a comparison names the node
      // instead of crashing on a null pointer.
      out[id] = node ? node->content : "<does not open>";
    }
    store->close();
    return out;
  }
};

TEST_F(ArchivedRotationTest, TheArchivedPayloadsAreSealedAgainAndStayArchived) {
  const auto before = contents();
  ASSERT_EQ(before.at("n0001"), "memory number 1 \xc3\xa9t\xc3\xa9");
  const auto old_payloads = payloads(cold());
  ASSERT_EQ(old_payloads.size(), 2u);
  // Has to be made before the rotation, while the metadata still hold the old wrapped key. It
  // stays on that key, since the rotation switches only the manager it was given.
  const auto old_key = unlock_by_password(path());

  const StorageRotationRecord record = scheduler()->rotate_dek("user");

  // Six nodes, three edges, six vectors: an archived node counts once, not once for its marker and
  // again for its payload.
  EXPECT_EQ(record.records_affected, 6 + 3 + 6);
  EXPECT_EQ(contents(), before);
  // Still archived, the payloads in the sidecar under the new key only.
  for (const char* id : {"n0001", "n0003"}) {
    SCOPED_TRACE(id);
    // The marker is the same as before: it depends on the id and not on the key, so only the
    // sidecar had to change for these nodes.
    EXPECT_EQ(row_data(id), make_cold_sentinel(id));
  }
  const auto new_payloads = payloads(cold());
  ASSERT_EQ(new_payloads.size(), 2u);
  const auto new_key = unlock_by_password(path());
  for (const auto& [id, sealed] : new_payloads) {
    SCOPED_TRACE(id);
    EXPECT_NO_THROW(new_key->decrypt_record(sealed, "nodes", id));
    // Both directions are needed. Opening under the new key alone would not show that the old one
    // has lost access.
    EXPECT_THROW(old_key->decrypt_record(sealed, "nodes", id), StorageEncryptionError);
    // Searches the raw sidecar, since a replaced payload could otherwise live on in a free page.
    EXPECT_EQ(vorna::testing::read_file(cold()).find(old_payloads.at(id)), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(rekeyed_cold_path(cold())));
  EXPECT_EQ(meta(path(), std::string(COLD_REKEYED_KEY)), "");
  // The archived nodes' content tags were made under the new key too.
  auto store = EncryptedSQLiteBackend::open(path(), unlock_by_password(path()));
  EXPECT_THAT(store->stored_content_holders(harvested_content_fingerprint(before.at("n0003")).value()),
              ::testing::Optional(ElementsAre("n0003")));
  store->close();
}

TEST_F(ArchivedRotationTest, AStoreOpensRightWhereverAKillLeftTheReSealedSidecar) {
  const auto before = contents();
  // One copy from before the rotation and one from after it are enough to build each state a kill
  // can leave behind, without killing a process.
  const std::string saved_old = (_dir / "old.cold").string();
  fs::copy_file(cold(), saved_old);
  scheduler()->rotate_dek("user");
  const std::string saved_new = (_dir / "new.cold").string();
  fs::copy_file(cold(), saved_new);

  struct Case {
    std::string name;
    bool old_in_place, rekeyed_beside;
  };
  const Case cases[] = {
      // Committed, the re-sealed sidecar not yet put in place.
      {"after the commit", true, true},
      // Put in place, the metadata row not yet removed.
      {"after the rename", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The main store is on the new key in both cases; only the sidecar files and the metadata row
    // are set back. With the old sidecar in place the archived nodes would not open, so opening
    // the store has to put the new one there first.
    fs::copy_file(c.old_in_place ? saved_old : saved_new, cold(), fs::copy_options::overwrite_existing);
    if (c.rekeyed_beside) fs::copy_file(saved_new, rekeyed_cold_path(cold()));
    // This row is what tells a committed rotation from one that was not: while it is there, the
    // re-sealed file beside the sidecar belongs to the store.
    set_meta(path(), std::string(COLD_REKEYED_KEY), "1");
    EXPECT_EQ(contents(), before);
    EXPECT_FALSE(fs::exists(rekeyed_cold_path(cold())));
    EXPECT_EQ(meta(path(), std::string(COLD_REKEYED_KEY)), "");
  }

  // Killed before its commit: the store is on the old key, and what the
  // rotation had written beside the sidecar is no store's and goes.
  fs::copy_file(saved_old, rekeyed_cold_path(cold()));
  // The row was removed when the last case was opened, so the file beside the sidecar has nothing
  // to vouch for it. The old copy plays that part here: had it been put in place, the archived
  // nodes would not open.
  EXPECT_EQ(contents(), before);
  EXPECT_FALSE(fs::exists(rekeyed_cold_path(cold())));
  // The sidecar that was in place is still the one in use.
  EXPECT_EQ(payloads(cold()), payloads(saved_new));
}

TEST_F(ArchivedRotationTest, AnArchivedPayloadThatDoesNotOpenStopsTheRotationWithTheRecordsOwnWords) {
  Connection::open(path().string(), 1.0).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  struct Case {
    std::string name;
    std::string sql;  // run on the sidecar
    std::string error;
  };
  // Both are found while the records are being opened. The first ends like a damaged row in the
  // main store, and the second names the node, since without a payload there is nothing to
  // decrypt.
  const Case cases[] = {
      {"a damaged payload", "UPDATE cold_nodes SET data = 'garbage' WHERE id = 'n0003'",
       "Decryption failed (wrong key or corrupted data): "},
      {"a missing payload", "DELETE FROM cold_nodes WHERE id = 'n0003'",
       "DEK rotation failed: node n0003 is marked archived but has no payload in "},
  };
  const std::string pristine = (_dir / "pristine.cold").string();
  {
    auto tier = Connection::open(cold(), 1.0);
    // Moves everything into the main file of the sidecar, because only that file is copied as the
    // pristine one.
    tier.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::copy_file(cold(), pristine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the undamaged sidecar, so the damage of the one before does not decide
    // its outcome.
    fs::copy_file(pristine, cold(), fs::copy_options::overwrite_existing);
    Connection::open(cold(), 1.0).exec(c.sql);
    const auto damaged = payloads(cold());
    const std::string before = dump(path());
    try {
      scheduler()->rotate_dek("user");
      ADD_FAILURE() << "the rotation did not fail";
    } catch (const StorageEncryptionError& error) {
      EXPECT_THAT(error.what(), StartsWith(c.error));
    }
    EXPECT_EQ(dump(path()), before);
    // The failed rotation must leave the sidecar as it found it, the damage included.
    EXPECT_EQ(payloads(cold()), damaged);
    EXPECT_FALSE(fs::exists(rekeyed_cold_path(cold())));
  }
}

TEST_F(StoreRotationTest, ALockedManagerFailsBeforeAnythingIsOpened) {
  make(1, 0, 0);
  // The order matters: the constructor wants an unlocked manager, so the scheduler is made first
  // and the manager locked afterwards.
  auto s = scheduler();
  _enc->lock();
  EXPECT_THROW(s->rotate_dek(), StorageEncryptionError);
  // No failure event here, unlike rotate_kek on a locked manager, which does send one.
  EXPECT_TRUE(_events.empty());
}

TEST_F(StoreRotationTest, AManagerUnlockedByTheRecoveryKeyAloneIsRefused) {
  make(2, 1, 1);
  // Such a manager holds the data key and can read the records, but it was unlocked without the
  // passphrase and fingerprint that the new wrapping depends on. Both rotations are refused and
  // leave the store as it was.
  _enc = unlock_by_recovery(path(), _recovery);
  const std::string before = dump(path());
  EXPECT_THROW(scheduler()->rotate_dek(), StorageEncryptionError);
  EXPECT_THROW(scheduler()->rotate_kek(), StorageEncryptionError);
  EXPECT_EQ(dump(path()), before);
}

// ---- The key-encryption-key rotations ---------------------------------------------------

TEST_F(StoreRotationTest, KekRotationRewrapsTheSameKeyUnderANewSalt) {
  make(3, 1, 3);
  const auto before = open_everything(path(), *_enc);
  // Read before the rotation, which replaces them both.
  const std::string old_salt = meta(path(), "encryption_salt");
  const std::string old_wrapped = meta(path(), "wrapped_dek");
  const std::string old_records = dump(path());
  auto record = scheduler()->rotate_kek();
  EXPECT_EQ(record.key_type, "kek");
  // The reason when the caller gives none.
  EXPECT_EQ(record.reason, "scheduled");
  // The data key stays the same, so no record has to be sealed again.
  EXPECT_EQ(record.records_affected, 0);
  EXPECT_NE(meta(path(), "encryption_salt"), old_salt);
  EXPECT_EQ(meta(path(), "kek_rotated_at"), record.rotated_at);
  EXPECT_EQ(meta(path(), "kek_created_at"), record.rotated_at);
  EXPECT_EQ(meta(path(), "hw_fingerprint_hash"), hex_encode(kFingerprint));
  EXPECT_EQ(open_everything(path(), *unlock_by_password(path())), before);
  EXPECT_EQ(open_everything(path(), *unlock_by_recovery(path(), *record.recovery_key_display)), before);
  // A new recovery key is issued here too, although the data key is unchanged, and the former one
  // stops working.
  EXPECT_THROW(unlock_by_recovery(path(), _recovery), StorageEncryptionError);
  EXPECT_THAT(meta(path(), "rotation_history"), Not(HasSubstr(*record.recovery_key_display)));
  const std::string bytes = vorna::testing::read_file(path());
  EXPECT_EQ(bytes.find(old_wrapped), std::string::npos);
  ASSERT_EQ(event_types(), std::vector<std::string>{"STORAGE_KEK_ROTATED"});
  // Compares the whole object: no count of records, and no "mode" either, which only the rotation
  // to a new passphrase adds.
  EXPECT_EQ(json_dump(_events[0].data),
            json_dump(Json{{"rotation_id", record.rotation_id}, {"duration_seconds", record.duration_seconds},
                           {"reason", "scheduled"}}));
}

TEST_F(StoreRotationTest, NewPassphraseChecksRefuseBeforeAnythingIsOpened) {
  make(1, 0, 0);
  struct Case {
    PasswordInput given;
    std::optional<int> min;
    std::string message;
  };
  // The comparison with the current passphrase ignores blanks around it, so this counts as the
  // same one.
  const std::string spaced_current = "  " + kPassword + "\t";
  // The length is counted after trimming and in characters, not bytes: "  abc  " counts as 3, and
  // seven accented letters count as 7 although they take 14 bytes. A caller can raise the minimum,
  // as with 12, but not lower it: asking for 4 still demands 8.
  const Case cases[] = {
      {PasswordInput::bytes(std::string_view("bytes-passphrase")), std::nullopt, "new_password must be a string"},
      {PasswordInput::text("      "), std::nullopt, "new_password must not be empty or whitespace-only"},
      {PasswordInput::text("  abc  "), std::nullopt, "new_password must be at least 8 characters (received 3)"},
      {PasswordInput::text("0123456789"), 12, "new_password must be at least 12 characters (received 10)"},
      {PasswordInput::text("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 4,
       "new_password must be at least 8 characters (received 7)"},
      {PasswordInput::text(spaced_current), std::nullopt,
       "new_password must differ from the current password (received identical value -- would be a no-op rotation "
       "that still costs a recovery-key regeneration)"},
  };
  const std::string before = dump(path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      scheduler()->rotate_kek_with_new_password(c.given, "user", c.min);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  EXPECT_EQ(dump(path()), before);
  // A refused passphrase is a mistake in the call and not a failed rotation, so no failure event
  // is sent.
  EXPECT_TRUE(_events.empty());
}

TEST_F(StoreRotationTest, NewPassphraseIsKeptAsTyped) {
  make(2, 1, 2);
  const auto before = open_everything(path(), *_enc);
  // Trimming serves the checks alone. The blanks at both ends are part of the passphrase that gets
  // set.
  const std::string typed = "  Correct Horse Battery ";
  auto record = scheduler()->rotate_kek_with_new_password(PasswordInput::text(typed), "user", 8);
  EXPECT_THAT(record.notes, StartsWith("Standard mode (new password). Recovery key fingerprint (SHA-256[:8]): "));
  // Unlock keeps every byte, so the passphrase opens only as it was typed.
  EXPECT_EQ(open_everything(path(), *unlock_by_password(path(), typed)), before);
  EXPECT_THROW(unlock_by_password(path(), "Correct Horse Battery"), StorageEncryptionError);
  // The former passphrase no longer opens the store either.
  EXPECT_THROW(unlock_by_password(path()), StorageEncryptionError);
  EXPECT_EQ(_events.at(0).data["mode"], "standard");
  EXPECT_EQ(_events.at(0).data["reason"], "user");
}

TEST_F(StoreRotationTest, TheRecoveryKeyNoticeComesBeforeTheCommit) {
  make(2, 1, 2);
  const auto before = open_everything(path(), *_enc);
  std::string old_wrapped = meta(path(), "wrapped_dek");
  // Both kinds of rotation run in turn on the same store, so the second starts from the keys the
  // first one left.
  for (bool dek : {true, false}) {
    SCOPED_TRACE(dek ? "data key" : "key-encryption key");
    // What the notice sees: the key it is given, and the store still on its old key.
    std::string noticed;
    auto s = scheduler();
    s->set_recovery_key_notice([&](const std::string& key) {
      noticed = key;
      // Reads through another connection, which sees only committed data: the old wrapped key is
      // still there while the user is shown the new recovery key. A key shown only after the
      // commit could be lost if the process ended in between.
      EXPECT_EQ(meta(path(), "wrapped_dek"), old_wrapped);
    });
    auto record = dek ? s->rotate_dek("user") : s->rotate_kek("user");
    EXPECT_EQ(noticed, record.recovery_key_display.value_or("?"));
    EXPECT_EQ(open_everything(path(), *unlock_by_recovery(path(), noticed)), before);
    // Starts the second round from a fresh unlock, and the wrapped key to compare with has to
    // follow, since the first round has just replaced it.
    _enc = unlock_by_password(path());
    old_wrapped = meta(path(), "wrapped_dek");
  }
  // A notice that fails, or an interrupt while it shows the key, leaves the
  // store on its old key; the interrupt reaches the caller as it came.
  const std::string unchanged = dump(path());
  auto failing = scheduler();
  // An ordinary error from the notice counts as a failure of the rotation and arrives wrapped; the
  // interrupt further down is passed on as its own type.
  failing->set_recovery_key_notice([](const std::string&) { throw Error("the terminal went away"); });
  EXPECT_THROW(failing->rotate_dek("user"), StorageEncryptionError);
  EXPECT_THROW(failing->rotate_kek("user"), StorageEncryptionError);
  auto interrupted = scheduler();
  interrupted->set_recovery_key_notice([](const std::string&) { throw InterruptedError(2); });
  EXPECT_THROW(interrupted->rotate_dek("user"), InterruptedError);
  EXPECT_THROW(interrupted->rotate_kek_with_new_password(PasswordInput::text("a new passphrase")), InterruptedError);
  EXPECT_EQ(dump(path()), unchanged);
  // The original passphrase still works, so the last attempt did not leave the new passphrase
  // behind.
  EXPECT_EQ(open_everything(path(), *unlock_by_password(path())), before);
}

TEST_F(StoreRotationTest, KekRotationFailuresRollBack) {
  make(1, 0, 0);
  const std::string before = dump(path());
  LogCapture logs;
  try {
    scheduler([] { return secret(""); })->rotate_kek();
    ADD_FAILURE() << "accepted";
  } catch (const StorageEncryptionError& error) {
    // The passphrase minimum of every door refuses it before anything is derived.
    EXPECT_STREQ(error.what(), "Password must be at least 8 characters");
  }
  try {
    // The new passphrase is acceptable, so the failure can only come from the current one the
    // provider returns. It is checked against the store before a new wrapping is trusted.
    scheduler([] { return secret("not the passphrase"); })->rotate_kek_with_new_password(PasswordInput::text("brand new pass"));
    ADD_FAILURE() << "accepted";
  } catch (const StorageEncryptionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("do not open this store's current data key"));
  }
  EXPECT_TRUE(logs.contains("[SEC-14] Standard-mode KEK rotation FAILED (rolled back): "));
  // Made before the lock, as the constructor would refuse a locked manager.
  auto s = scheduler();
  _enc->lock();
  try {
    s->rotate_kek();
    ADD_FAILURE() << "accepted";
  } catch (const StorageEncryptionError& error) {
    EXPECT_STREQ(error.what(), "Not unlocked -- cannot rotate KEK");
  }
  // One event for each of the three failures above, in that order: the second is the one with a
  // new passphrase, the third the one on the locked manager.
  ASSERT_EQ(_events.size(), 3u);
  EXPECT_EQ(_events[2].data["error"], "Not unlocked -- cannot rotate KEK");
  EXPECT_EQ(_events[1].data["mode"], "standard");
  EXPECT_EQ(dump(path()), before);
}

class PqRotationTest : public crypto::testing_support::PqFixture {
 protected:
  TempDir _dir;
};

// A rotation must not fall back to the older format: the version stays at 3.0 through both kinds.
TEST_F(PqRotationTest, APostQuantumStoreStaysPostQuantum) {
  const fs::path path = _dir / "pq.db";
  build_sealed_store(path, 3, 2, 3);  // the hybrid key exchange is there: a "3.0" store
  ASSERT_EQ(meta(path, "encryption_version"), "3.0");
  auto enc = unlock_by_password(path);
  // Kept from before both rotations, so the later comparisons also cover the second one, which
  // works on what the first one wrote.
  const auto before = open_everything(path, *enc);
  RotationScheduler s(path.string(), enc, [] { return secret(kPassword); }, [] { return kFingerprint; });
  const std::string old_kem = meta(path, "kem_pq_ciphertext");
  auto dek = s.rotate_dek("user");
  EXPECT_EQ(meta(path, "encryption_version"), "3.0");
  // The data-key rotation makes a new key exchange as well; keeping the old ciphertext would tie
  // the new key to the old exchange.
  EXPECT_NE(meta(path, "kem_pq_ciphertext"), old_kem);
  EXPECT_EQ(open_everything(path, *unlock_by_password(path)), before);
  auto kek = s.rotate_kek("user");
  EXPECT_EQ(meta(path, "encryption_version"), "3.0");
  EXPECT_EQ(open_everything(path, *unlock_by_password(path)), before);
  EXPECT_EQ(open_everything(path, *unlock_by_recovery(path, *kek.recovery_key_display)), before);
  EXPECT_EQ(s.get_rotation_history().size(), 2u);
  // The newest entry comes first, so the KEK rotation that ran second is at index 0.
  EXPECT_EQ(s.get_rotation_history()[0].key_type, "kek");
}

// ---- Scheduled rotation ---------------------------------------------------------------------

TEST_F(StoreRotationTest, RotateIfDueRotatesTheKekFirstAndSurvivesItsFailure) {
  make(2, 1, 2);
  // 400 days is past both intervals, 90 and 365, so both keys are due at once.
  const Timestamp old = _clock.now().plus_seconds(-400 * 86400.0);
  set_meta(path(), "dek_rotated_at", format_iso(old));
  set_meta(path(), "kek_rotated_at", format_iso(old));
  auto records = scheduler()->rotate_if_due();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key_type, "kek");
  EXPECT_EQ(records[1].key_type, "dek");
  EXPECT_EQ(records[1].reason, "scheduled");

  // The rotations above set both times to now. They are set back again, or nothing would be due in
  // the second half.
  set_meta(path(), "dek_rotated_at", format_iso(old));
  set_meta(path(), "kek_rotated_at", format_iso(old));
  int calls = 0;
  LogCapture logs;
  records = scheduler([&calls]() -> SecureBytes {
              // The KEK rotation is first to ask for the passphrase, so only that one fails; the
              // data-key rotation asks later and gets it.
              if (calls++ == 0) throw StateError("first call fails");
              return secret(kPassword);
            })->rotate_if_due();
  // The failure is logged and not passed on, and the list holds only the rotation that worked.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].key_type, "dek");
  EXPECT_TRUE(logs.contains("[SEC-14] Scheduled KEK rotation failed (non-critical)"));
}

TEST_F(StoreRotationTest, ARaisingEventCallbackChangesNothing) {
  make(1, 0, 0);
  DebugLines debug;
  LogCapture logs;
  RotationScheduler s(path().string(), _enc, [] { return secret(kPassword); }, [] { return kFingerprint; }, 90, 365,
                      [](const std::string&, const Json&) { throw StateError("callback broke"); });
  // The callback runs for a rotation that is already done, so its exception must not turn that
  // into a failure: the record still comes back.
  EXPECT_EQ(s.rotate_kek("user").reason, "user");
  EXPECT_TRUE(logs.contains("[SEC-14] Event callback failed for STORAGE_KEK_ROTATED"));
}

// ---- Companion field stores ---------------------------------------------------------------

struct FakeItems : SiblingItems {
  // The number of values is what size() reports, and with none the scheduler does not call the
  // registry's write function at all.
  std::vector<SecureBytes> values;
  std::size_t size() const override { return values.size(); }
};

// Writes its commits and closes to a list shared by all the connections of a test, so that their
// order across the stores can be checked. The list has to outlive them.
struct FakeSibling : SiblingConnection {
  std::string label;
  bool fail;
  std::vector<std::string>* log;
  FakeSibling(std::string l, bool f, std::vector<std::string>* lg) : label(std::move(l)), fail(f), log(lg) {}
  std::string name() const override { return label; }
  void commit() override {
    // Noted before the throw, so a commit that failed appears in the list too.
    log->push_back("commit " + label);
    if (fail) throw StateError("disk full");
  }
  void close() noexcept override { log->push_back("close " + label); }
};

class SiblingTest : public StoreRotationTest {
 protected:
  // The registry is process-wide. Without this, the functions of one test, which refer to its
  // local variables, would still be called by the next.
  void TearDown() override { install_sibling_field_stores(std::nullopt); }
};

TEST_F(SiblingTest, AnEmptyRegistryReportsZeroAndWritesNothing) {
  make(1, 0, 0);
  bool wrote = false;
  // Two functions make up a registry: the first opens the companion values with the old key, the
  // second seals them again and returns connections that have not been committed yet.
  install_sibling_field_stores(SiblingFieldStores{
      [](const fs::path&, const SiblingDecrypt&) { return std::make_unique<FakeItems>(); },
      [&wrote](const fs::path&, SiblingItems&, const SiblingEncrypt&, const SiblingDecrypt&) {
        wrote = true;
        return std::vector<std::unique_ptr<SiblingConnection>>{};
      }});
  std::vector<Report> reports;
  DebugLines debug;
  LogCapture logs;
  scheduler()->rotate_dek("user", [&](const std::string& p, std::int64_t c, std::int64_t t) {
    if (p.find("sibling") != std::string::npos) reports.emplace_back(p, c, t);
  });
  EXPECT_FALSE(wrote);
  // Only the reading side reports. With nothing found, the sealing side is skipped along with its
  // reports.
  EXPECT_THAT(reports, ElementsAre(Report{"decrypt_siblings_done", 0, 0}));
  EXPECT_TRUE(logs.contains("[SEC-14] sibling field-encrypted rows to re-key: 0"));
}

TEST_F(SiblingTest, ACompanionCommitFailingAfterTheStoreKeepsTheNewKey) {
  make(2, 0, 0);
  // Sealed under the key in force before the rotation, with the marker in front that the companion
  // stores use.
  const std::string sealed = std::string(SIB_PREFIX) + _enc->encrypt_record("companion text", "notes", "7");
  std::vector<std::string> log;
  install_sibling_field_stores(SiblingFieldStores{
      [&](const fs::path&, const SiblingDecrypt& decrypt) {
        auto items = std::make_unique<FakeItems>();
        items->values.push_back(decrypt("notes", "7", sealed));
        return items;
      },
      [&](const fs::path&, SiblingItems& items, const SiblingEncrypt& encrypt, const SiblingDecrypt& verify) {
        // Allowed because the items passed here are the ones made by the first function just
        // above.
        auto& fake = static_cast<FakeItems&>(items);
        const std::string resealed = encrypt("notes", "7", fake.values[0].view().str());
        // The new text is opened again at once. After the commit the old key is gone, so a value
        // that was sealed wrongly has to be found here.
        EXPECT_EQ(verify("notes", "7", resealed).copy_to_string(), "companion text");
        std::vector<std::unique_ptr<SiblingConnection>> conns;
        // Three stores with the failure in the middle: one is done before it, and one is still
        // waiting after it.
        conns.push_back(std::make_unique<FakeSibling>("a.db", false, &log));
        conns.push_back(std::make_unique<FakeSibling>("b.db", true, &log));
        conns.push_back(std::make_unique<FakeSibling>("c.db", false, &log));
        return conns;
      }});
  try {
    scheduler()->rotate_dek("user");
    FAIL() << "no failure";
  } catch (const SiblingCommitError& error) {
    EXPECT_THAT(error.what(), HasSubstr("'b.db' did not commit (disk full)"));
    // The store that failed and those after it are left over; a.db had committed and is not named.
    EXPECT_EQ(error.stores_left(), (std::vector<std::string>{"b.db", "c.db"}));
    ASSERT_TRUE(error.record().recovery_key_display);
    // The store is on the new key, and the record's recovery key opens it.
    unlock_by_recovery(path(), *error.record().recovery_key_display);
  }
  // Each one is closed right after its commit, and the ones after a failure are closed without a
  // commit, so that no connection stays open.
  EXPECT_EQ(log, (std::vector<std::string>{"commit a.db", "close a.db", "commit b.db", "close b.db", "close c.db"}));
  // Two nodes without edges or vectors. The main store commits before its companions and cannot go
  // back, so the manager has to keep the new key even though the call failed.
  EXPECT_EQ(open_everything(path(), *_enc).size(), 2u);  // the manager kept the new key
  // Reported as a failure although the main store did change, since some companion values are
  // still under the old key.
  EXPECT_EQ(event_types(), std::vector<std::string>{"STORAGE_ROTATION_FAILED"});
}

void companion_store(const fs::path& path, const std::string& table, const std::string& column,
                     const std::vector<std::string>& values) {
  Connection conn = Connection::open(path.string(), 1.0);
  // Quotes a name for SQL by doubling the quotes inside it: my "table" becomes "my ""table""". The
  // odd names below would otherwise break the statements.
  auto q = [](const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  conn.exec("CREATE TABLE IF NOT EXISTS " + q(table) + " (" + q(column) + " TEXT, other TEXT)");
  // The second column holds a plain text, so the scan has to pick out the right column and not
  // just the table.
  for (const auto& v : values) conn.run("INSERT INTO " + q(table) + " VALUES (?, 'x')", sql_params(v));
}

TEST_F(SiblingTest, TheScanCountsCompanionValuesInOddlyNamedFilesOnly) {
  // The characters # ? and % have a meaning of their own in a file URI. A path put into one
  // without escaping would be cut short or decoded into another name.
  const fs::path dir = _dir / "odd #?% dir";
  fs::create_directories(dir);
  const fs::path store = dir / "vorna_memory.db";
  // The store under rotation lies in the same directory and has to be skipped: its own values are
  // handled by the rotation itself.
  companion_store(store, "t", "c", {"encv1:own store, never counted"});
  // The prefix counts in either letter case, so two of these three values are found.
  companion_store(dir / "a#b.db", "my \"table\"", "col umn", {"encv1:x", "ENCV1:y", "plain"});
  companion_store(dir / "q?.db", "t", "c", {"encv1:z"});
  // Decoded by mistake, this name would become pA.db. Opening that one could create a new file,
  // which the comparison of the listings would show.
  companion_store(dir / "p%41.db", "t", "c", {"nothing here"});
  // A file with the right ending that is no database is passed over without failing the scan.
  vorna::testing::write_file(dir / "junk.db", "this is not a database at all, just some bytes");
  vorna::testing::write_file(dir / "notes.txt", "encv1:not a candidate");
  // Sorted, because a directory can be listed in a different order each time.
  const auto listing_before = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }();
  const auto found = _scan_for_sibling_ciphertext(store);
  // Each entry is named by file, table and column, with the names as they are and not quoted.
  // Columns without any such value, as in p%41.db, get no entry.
  EXPECT_EQ(found, (std::map<std::string, std::int64_t>{{"a#b.db:my \"table\".col umn", 2}, {"q?.db:t.c", 1}}));
  const auto listing_after = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }();
  EXPECT_EQ(listing_after, listing_before);  // nothing created beside them
}

TEST_F(SiblingTest, WithoutARegistryCompanionValuesRefuseTheRotation) {
  make(2, 0, 0);
  // Three values here and one in the next store give the 4 in the message. The message lists them
  // by name, so b.db comes first although it was created later.
  companion_store(_dir / "notes.db", "t", "c", {"encv1:1", "encv1:2", "encv1:3"});
  companion_store(_dir / "b.db", "u", "d", {"encv1:4"});
  const std::string before = dump(path());
  try {
    scheduler()->rotate_dek("user");
    FAIL() << "no refusal";
  } catch (const StorageEncryptionError& error) {
    EXPECT_STREQ(error.what(),
                 "[SEC-14] the sibling field-store registry could not be imported, but 4 field-encrypted value(s) were "
                 "found in ['b.db:u.d', 'notes.db:t.c']. Refusing to rotate: discarding the old DEK would make them "
                 "permanently unreadable.");
  }
  EXPECT_EQ(dump(path()), before);
  // A registry that cannot load its parts counts as none.
  install_sibling_field_stores(SiblingFieldStores{
      [](const fs::path&, const SiblingDecrypt&) -> std::unique_ptr<SiblingItems> {
        // This exception stands for a registry that is installed but cannot work. The same values
        // are then found by the scan, and the rotation is refused in the same way.
        throw SiblingRegistryUnavailable("its driver is missing");
      },
      [](const fs::path&, SiblingItems&, const SiblingEncrypt&, const SiblingDecrypt&) {
        return std::vector<std::unique_ptr<SiblingConnection>>{};
      }});
  EXPECT_THROW(scheduler()->rotate_dek("user"), StorageEncryptionError);
  EXPECT_EQ(dump(path()), before);
}

}  // namespace
}  // namespace vorna::storage
