/*
 * Exercises the backend factory and the offline opener for encrypted stores against real files in
 * temporary directories. The factory tests look at the concrete backend type, the file it creates
 * and the mmap_size SQLite reports. The opener tests follow its sequence: key metadata, .env file,
 * passphrase, unlock, decrypt gate, backend, and check that a refusal at one step leaves no trace
 * of the later ones. The working directory and the environment variables belong to the whole
 * process, so ScopedCwd and the ToolingEnvTest fixture manage them around each test that depends
 * on them.
 */
#include "vorna/storage/storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/encrypted_sqlite_backend.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using vorna::testing::TempDir;
using vorna::testing::read_file;
using vorna::testing::write_file;

// Runs the test body in another working directory and comes back.
class ScopedCwd {
 public:
  // The member initializer saves the old directory before the body changes it; the destructor
  // relies on that order to find its way back.
  explicit ScopedCwd(const fs::path& dir) : _old(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(_old); }

 private:
  fs::path _old;
};

// Asks SQLite itself for the value in force instead of trusting the setting passed in. -1 stands
// for no row or a value that is not an integer, which no test here expects. A backend that is not
// a SQLiteBackend makes the reference cast throw std::bad_cast.
std::int64_t pragma_mmap_size(StorageBackend& backend) {
  auto& sqlite = dynamic_cast<SQLiteBackend&>(backend);
  auto rows = sqlite.execute_raw("PRAGMA mmap_size");
  return rows.empty() ? -1 : sql_as_int(rows[0][0]).value_or(-1);
}

// ---- factory ----

TEST(StorageFactoryTest, BuildsEachTypeWithItsDefaults) {
  TempDir dir;
  // Declared after dir, so it is destroyed first and the process leaves the directory before dir's
  // own destructor runs. The default paths are relative and land inside dir only because of this
  // change.
  ScopedCwd cwd(dir.path());
  {
    auto backend = create_storage_backend();
    auto& sqlite = dynamic_cast<SQLiteBackend&>(*backend);
    EXPECT_EQ(sqlite.path(), "data/db/kelo_memory.db");
    // The temporary directory starts without data/db, so the file can exist only if the missing
    // parent directories were created too.
    EXPECT_TRUE(fs::exists(dir / "data/db/kelo_memory.db"));
    EXPECT_EQ(pragma_mmap_size(*backend), 0);
    backend->close();
  }
  {
    // The text would raise ParseError if it were converted, so a successful build shows that the
    // memory type does not even look at mmap_size. The json case below uses the same trick.
    auto backend = create_storage_backend("memory", {.path = "ignored.db", .mmap_size = std::string("not a number")});
    EXPECT_TRUE(dynamic_cast<SQLiteBackend&>(*backend).is_memory());
    EXPECT_FALSE(fs::exists(dir / "ignored.db"));
    backend->close();
  }
  {
    auto backend = create_storage_backend("json", {.mmap_size = std::string("not a number")});
    EXPECT_EQ(dynamic_cast<JSONBackend&>(*backend).path(), "kelo_memory.json");
    EXPECT_EQ(backend->get_metadata().backend_type, "json");
  }
  {
    auto backend = create_storage_backend("json", {.path = "other/place.json"});
    backend->save_node(core::get_node_class().create({{"id", "n"}, {"content", "x"}}));
    EXPECT_TRUE(fs::exists(dir / "other/place.json"));
  }
}

TEST(StorageFactoryTest, MmapSizeReachesTheStoreConverted) {
  TempDir dir;
  struct Case {
    const char* name;
    MmapSizeSetting value;
    std::int64_t expected;
  };
  // Each form a setting may take is represented once: an integer, a text whose surrounding blanks
  // are dropped, and a fraction cut to 65536 and not rounded up to 65537.
  const std::vector<Case> cases = {
      {"integer", std::int64_t{65536}, 65536},
      {"decimal text", std::string(" 131072 "), 131072},
      {"fraction truncated", 65536.9, 65536},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mmap_size_to_int(c.value), c.expected);
    // The counter gives each case its own file (s0.db, s1.db, s2.db), so no case opens a store
    // left by an earlier one.
    auto backend = create_storage_backend(
        "sqlite", {.path = (dir / ("s" + std::to_string(i++) + ".db")).string(), .mmap_size = c.value});
    EXPECT_EQ(pragma_mmap_size(*backend), c.expected);
    backend->close();
  }
  // A negative number tells truncation from rounding down: -3.7 gives -3, where a floor would give
  // -4.
  EXPECT_EQ(mmap_size_to_int(-3.7), -3);
  EXPECT_EQ(mmap_size_to_int(std::string("-12")), -12);
  // A text must be an integer from end to end. "1.5" is refused as text although the number 1.5
  // would be truncated to 1, and NaN has no integer value at all.
  for (const MmapSizeSetting& bad : {MmapSizeSetting(std::string("1.5")), MmapSizeSetting(std::string("")),
                                     MmapSizeSetting(std::string("12abc")), MmapSizeSetting(std::nan(""))}) {
    EXPECT_THROW(mmap_size_to_int(bad), ParseError);
  }
  try {
    create_storage_backend("sqlite", {.path = (dir / "bad.db").string(), .mmap_size = std::string("abc")});
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'abc'");
  }
  // No file appears, which shows that the setting is converted before the database is opened.
  EXPECT_FALSE(fs::exists(dir / "bad.db"));
}

TEST(StorageFactoryTest, RefusesTypesItDoesNotKnow) {
  // Names are compared exactly, so case and a leading blank matter. An empty name is refused as
  // well: the default "sqlite" applies only when the argument is left out.
  for (const char* type : {"SQLite", "Memory", " sqlite", "", "postgres"}) {
    SCOPED_TRACE(type);
    try {
      create_storage_backend(type);
      FAIL();
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported backend type: ") + type +
                                           ". Supported types: ['sqlite', 'memory', 'json', 'encrypted_sqlite']");
    }
  }
}

TEST(StorageFactoryTest, EncryptedStoreWithoutAManagerIsRefusedBeforeTouchingTheDisk) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string message =
      "encrypted_sqlite backend requires 'encryption_manager' kwarg (a StorageEncryptionManager instance)";
  StorageSettings not_given{.path = "enc.db"};
  // Here the outer optional is filled but holds a null pointer, while not_given leaves the
  // optional itself empty. A check of has_value() alone would let this one through.
  StorageSettings given_as_absent{.path = "enc.db", .encryption_manager = std::shared_ptr<StorageEncryptionManager>()};
  for (const auto& settings : {not_given, given_as_absent}) {
    try {
      create_storage_backend("encrypted_sqlite", settings);
      FAIL();
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // Checks the whole directory and not just enc.db, so a stray side file or folder would fail the
  // test too.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- tooling opener: .env ----

class ToolingEnvTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv env;
  // Variables already present win over the .env file, so a value inherited from the shell that
  // runs the tests would hide what the file sets. Only the store's directory is made here; the
  // database file does not exist until a test creates it.
  void SetUp() override {
    for (std::string_view name : TOOLING_ENV_NAMES) env.unset(name);
    fs::create_directories(dir / "top/mid/store");
  }
  fs::path store() { return dir / "top/mid/store/memory.db"; }
  // The explicit chmod makes the mode exact whatever the umask. The default 0600 meets the
  // opener's permission rule, so only tests about permissions need to pass another mode.
  void write_env(const fs::path& file, const std::string& text, mode_t mode = 0600) {
    write_file(file, text);
    ::chmod(file.c_str(), mode);
  }
};

TEST_F(ToolingEnvTest, OnlyTheNearestFileIsRead) {
  write_env(dir / "top/.env", "VORNA_STORAGE_PASSWORD=from-top\n");
  write_env(dir / "top/mid/.env", "UNRELATED=1\n");
  // The file is reported as applied although it sets none of the known names. Its mere existence
  // ends the walk, so the password in top/.env stays unread.
  EXPECT_EQ(apply_tooling_env_file(store()), dir / "top/mid/.env");
  EXPECT_EQ(env_get("VORNA_STORAGE_PASSWORD"), std::nullopt);

  fs::remove(dir / "top/mid/.env");
  EXPECT_EQ(apply_tooling_env_file(store()), dir / "top/.env");
  EXPECT_EQ(env_get("VORNA_STORAGE_PASSWORD"), "from-top");
}

TEST_F(ToolingEnvTest, LinesAreTakenLiterally) {
  env.set("VORNA_STORAGE_KEY_SOURCE", "");
  // Blanks around a line and its value are trimmed, but quotes stay part of the value. An "export"
  // prefix, a blank before "=" or a leading "#" keeps a line from matching a name. Only the first
  // "=" splits, so "a=b" survives whole, and a line with nothing after "=" still creates the
  // variable, with an empty value.
  write_env(dir / "top/mid/store/.env",
            "  VORNA_STORAGE_PASSWORD=  \"quoted secret\"  \r\n"
            "VORNA_STORAGE_KEY_SOURCE=command\r"
            "export VORNA_STORAGE_KEY_COMMAND=echo no\n"
            "VORNA_STORAGE_KEY_COMMAND =echo no\n"
            "KELO_STORAGE_PASSWORD=\n"
            "KELO_STORAGE_KEY_COMMAND=a=b\n"
            "# VORNA_STORAGE_KEY_COMMAND=comment");
  EXPECT_TRUE(apply_tooling_env_file(store()).has_value());
  EXPECT_EQ(env_get("VORNA_STORAGE_PASSWORD"), "\"quoted secret\"");
  EXPECT_EQ(env_get("VORNA_STORAGE_KEY_SOURCE"), "");  // present, even empty: kept
  EXPECT_EQ(env_get("VORNA_STORAGE_KEY_COMMAND"), std::nullopt);
  EXPECT_EQ(env_get("KELO_STORAGE_PASSWORD"), "");
  EXPECT_EQ(env_get("KELO_STORAGE_KEY_COMMAND"), "a=b");
}

TEST_F(ToolingEnvTest, AFileOthersCouldWriteIsSkippedWithAWarning) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  // The first two cases differ from an accepted file by a single write bit; the third has an
  // accepted mode but the wrong owner. The added 4242 only yields a user id that is not the
  // current one.
  const std::vector<Case> cases = {
      {"group writable", 0620, ::geteuid()},
      {"world writable", 0602, ::geteuid()},
      {"owned by someone else", 0600, ::geteuid() + 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "top/mid/store/.env";
    write_env(file, "VORNA_STORAGE_PASSWORD=planted\n", c.mode);
    // Giving a file away normally needs privileges, so the owner case runs only where chown
    // succeeds. The group argument of -1 leaves the group unchanged.
    if (c.owner != ::geteuid() && ::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      continue;  // not privileged: this case cannot be set up
    }
    LogCapture logs;
    EXPECT_EQ(apply_tooling_env_file(store()), std::nullopt);
    EXPECT_EQ(env_get("VORNA_STORAGE_PASSWORD"), std::nullopt);
    EXPECT_TRUE(logs.contains("ignoring " + file.string()));
    // Removing the file lets the next case start from a newly created one, not one with this
    // case's mode or owner.
    fs::remove(file);
  }
}

TEST_F(ToolingEnvTest, NoFileAnywhereChangesNothing) {
  // The temp tree has no .env; one above it (e.g. in /tmp) would be found
  // first, so only check that nothing is set from this tree.
  auto found = apply_tooling_env_file(store());
  if (found) {
    EXPECT_FALSE(found->string().starts_with(dir.path().string()));
  }
}

// ---- tooling opener: metadata and decrypt gate ----

void make_store(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& meta) {
  // Creates a plain SQLite file with a metadata table and nothing else, which is enough for
  // refusals that happen before any node is read. The values are pasted into the SQL, so they must
  // not contain a single quote. A failed ASSERT returns from this helper only; the calling test
  // carries on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT);";
  for (const auto& [k, v] : meta) sql += "INSERT INTO metadata VALUES ('" + k + "', '" + v + "');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(ToolingEnvTest, IncompleteKeyMetadataIsRefusedBeforeAnyPassphraseSource) {
  // This file would supply a passphrase if it were applied. That the variable is still unset after
  // each refusal proves the metadata check comes first.
  write_env(dir / "top/mid/store/.env", "VORNA_STORAGE_PASSWORD=from-env-file\n");
  const std::vector<std::pair<std::string, std::string>> full = {
      {"encryption_salt", "00ff"}, {"instance_uuid", "u-1"}, {"wrapped_dek", "AAAA"}};
  // Drops each of the three keys in turn, once by leaving the row out and once by storing an empty
  // value, so six stores are tried and empty must count the same as missing.
  for (std::size_t drop = 0; drop < full.size(); ++drop) {
    for (bool empty_instead : {false, true}) {
      SCOPED_TRACE(full[drop].first + (empty_instead ? " empty" : " missing"));
      auto meta = full;
      if (empty_instead) {
        meta[drop].second = "";
      } else {
        meta.erase(meta.begin() + static_cast<std::ptrdiff_t>(drop));
      }
      // The store from the previous round has to go, or CREATE TABLE would fail on the existing
      // table. In the first round there is nothing to remove, which fs::remove accepts.
      fs::remove(store());
      make_store(store(), meta);
      try {
        open_encrypted_backend_for_tooling(store().string());
        FAIL();
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "'" + store().string() +
                                             "' is missing SEC-3 metadata (salt/uuid/wrapped_dek) -- not an "
                                             "initialized encrypted store");
      }
      EXPECT_EQ(env_get("VORNA_STORAGE_PASSWORD"), std::nullopt);
    }
  }
}

TEST_F(ToolingEnvTest, AMistypedPathCreatesNoFile) {
  const fs::path wrong = dir / "top/mid/store/typo.db";
  EXPECT_THROW(open_encrypted_backend_for_tooling(wrong.string()), SqliteError);
  EXPECT_FALSE(fs::exists(wrong));
  // SQLite takes a zero-length file for an empty database, so opening it succeeds and the failure
  // comes from reading a table that is not there. Hence SqliteError and not the message about
  // missing metadata.
  const fs::path no_table = dir / "top/mid/store/plain.db";
  write_file(no_table, "");
  EXPECT_THROW(open_encrypted_backend_for_tooling(no_table.string()), SqliteError);
}

TEST(DecryptGateTest, PassesAtTheFirstReadableRecordWithinTwentyProbes) {
  std::vector<std::string> ids;
  // There are 25 ids, more than the 20 the gate may probe, so the limit itself can be observed.
  for (int i = 0; i < 25; ++i) ids.push_back("n" + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::function<std::optional<Json>(const std::string&)> open;
    bool passes;
    int expected_probes;
  };
  // Builds an opener under which exactly one id opens. The id is captured by value because the
  // returned function outlives this call.
  auto readable_at = [](const std::string& id) {
    return [id](const std::string& asked) -> std::optional<Json> {
      if (asked == id) return Json{{"content", "real text"}};
      return std::nullopt;
    };
  };
  // Ids count from zero, so n19 is the twentieth node and the last one probed, while n20 is never
  // asked for. The two placeholder cases open to a record whose content is text but not readable
  // text. With the single id "a" the gate refuses after one probe: running out of nodes is no pass
  // unless there were none to begin with.
  const std::vector<Case> cases = {
      {"no nodes", {}, readable_at("none"), true, 0},
      {"first readable", ids, readable_at("n0"), true, 1},
      {"twentieth readable", ids, readable_at("n19"), true, 20},
      {"only the twenty-first readable", ids, readable_at("n20"), false, 20},
      {"every content sealed",
       ids,
       [](const std::string&) -> std::optional<Json> { return Json{{"content", "[ENCRYPTED]"}}; },
       false,
       20},
      {"per-node placeholders",
       ids,
       [](const std::string& id) -> std::optional<Json> { return Json{{"content", "[ENCRYPTED:" + id + "]"}}; },
       false,
       20},
      {"no content member",
       {"a"},
       [](const std::string&) -> std::optional<Json> { return Json{{"id", "a"}}; },
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int probes = 0;
    // Wraps the case's opener to count the calls, so the test sees where the gate stopped and not
    // only what it decided.
    auto counting = [&](const std::string& id) {
      ++probes;
      return c.open(id);
    };
    if (c.passes) {
      EXPECT_NO_THROW(run_decrypt_gate(c.ids, counting));
    } else {
      try {
        run_decrypt_gate(c.ids, counting);
        // ADD_FAILURE does not return, unlike FAIL, so the probe count and the remaining cases are
        // still checked.
        ADD_FAILURE() << "the gate passed";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "decrypt gate FAILED: could not decrypt any node to real plaintext -- the DEK is wrong; "
                     "refusing to write edges under a key the daemon cannot read");
      }
    }
    EXPECT_EQ(probes, c.expected_probes);
  }
}

TEST(DecryptGateTest, NodeIdsAreListedReadOnly) {
  TempDir dir;
  const fs::path path = dir / "s.db";
  {
    auto backend = create_storage_backend("sqlite", {.path = path.string()});
    for (int i = 0; i < 3; ++i) {
      backend->save_node(core::get_node_class().create({{"id", "n" + std::to_string(i)}, {"content", "text"}}));
    }
    // Closed before the timestamp is taken, so that the backend's own writes cannot be mistaken
    // for one made by the listing.
    backend->close();
  }
  const auto before = fs::last_write_time(path);
  // A limit of 2 cuts the three nodes short, while a limit above the number stored returns just
  // what is there.
  EXPECT_EQ(list_node_ids_read_only(path.string(), 2).size(), 2u);
  EXPECT_EQ(list_node_ids_read_only(path.string(), 20).size(), 3u);
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_THROW(list_node_ids_read_only((dir / "missing.db").string(), 20), SqliteError);
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}


// ---- tooling opener: unlock, gate and backend ----

class ToolingOpenTest : public ToolingEnvTest {
 protected:
  // The same id goes into the hardware fingerprint at first boot and into the instance_uuid entry.
  // If the two differed, the fingerprint the key was wrapped under could not be derived again from
  // the store.
  static constexpr const char* kUuid = "5b1f0a56-1d7e-4c43-9a39-0d3c5a8f2e11";
  static constexpr const char* kSaltBytes = "0123456789abcdef";

  // An encrypted store first-booted on this machine with passphrase
  // "correct horse" holding two nodes and an edge; the manager it was
  // sealed with is returned (still unlocked).
  std::shared_ptr<StorageEncryptionManager> make_encrypted_store() {
    auto manager = std::make_shared<StorageEncryptionManager>();
    FirstBootResult fb = manager->first_boot_setup(crypto::PasswordInput::text("correct horse"), std::string(kSaltBytes),
                                                   crypto::collect_and_hash(kUuid), "off");
    // The backend gets a second manager that carries the same data key, so closing the store
    // cannot affect the manager returned to the test.
    auto dek = std::make_shared<StorageEncryptionManager>();
    EncryptionManagerInternals::activate_dek(*dek, EncryptionManagerInternals::dek_bytes(*manager));
    auto store = EncryptedSQLiteBackend::open(store_path(), dek);
    // The entries from the first boot do not stand alone here: the salt and the instance id are
    // written separately below, and the opener refuses a store that lacks either.
    for (const auto& [key, value] : fb.metadata_entries()) store->set_meta_value(key, value);
    store->set_meta_value("encryption_salt", hex_encode(kSaltBytes));
    store->set_meta_value("instance_uuid", kUuid);
    store->save_node(core::get_node_class().create({{"id", "n1"}, {"content", "first memory"}}));
    store->save_node(core::get_node_class().create({{"id", "n2"}, {"content", "second memory"}}));
    auto e = std::make_shared<core::MemoryEdge>("n1", "n2");
    e->id = "e1";
    store->save_edge(e);
    // Moves the write-ahead log into the main file and empties it. Tests compare the bytes of the
    // main file alone, so pending log content would make those comparisons meaningless.
    store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
    store->close();
    return manager;
  }
  // make_encrypted_store has a local variable named store that hides the fixture's method, so it
  // reaches the path through this one.
  std::string store_path() { return store().string(); }
};

TEST_F(ToolingOpenTest, UnlocksWithThePassphraseFromTheEnvironmentOrTheEnvFile) {
  // The returned manager is dropped on purpose: the opener has to unlock from the passphrase and
  // the metadata in the file.
  make_encrypted_store();
  struct Case {
    const char* name;
    bool from_file;
  };
  for (const Case& c : {Case{"environment", false}, Case{".env file", true}}) {
    SCOPED_TRACE(c.name);
    // The environment case leaves the variable set. Without this reset the second round would pass
    // on that value and never depend on the .env file.
    env.unset("VORNA_STORAGE_PASSWORD");
    if (c.from_file) {
      write_env(dir / "top/mid/store/.env", "VORNA_STORAGE_PASSWORD=correct horse\n");
    } else {
      env.set("VORNA_STORAGE_PASSWORD", "correct horse");
    }
    auto backend = open_encrypted_backend_for_tooling(store_path());
    ASSERT_NE(std::dynamic_pointer_cast<EncryptedSQLiteBackend>(backend), nullptr);
    // Reading the original text back shows that the right data key was recovered, not merely that
    // the store opened.
    EXPECT_EQ(backend->load_node("n1")->content, "first memory");
    EXPECT_EQ(backend->load_all_edges().size(), 1u);
    backend->close();
    fs::remove(dir / "top/mid/store/.env");
  }
}

TEST_F(ToolingOpenTest, AWrongPassphraseOrAFailedGateChangesNothing) {
  make_encrypted_store();
  // A byte copy of the file catches changes that a later read through the backend might not show.
  const std::string before = read_file(store());
  env.set("VORNA_STORAGE_PASSWORD", "wrong horse");
  EXPECT_THROW(open_encrypted_backend_for_tooling(store_path()), StorageEncryptionError);
  EXPECT_EQ(read_file(store()), before);

  env.unset("VORNA_STORAGE_PASSWORD");
  EXPECT_THROW(open_encrypted_backend_for_tooling(store_path()), StorageEncryptionError);

  // Records that no longer open under the store's key: the gate refuses
  // before the backend exists, so nothing is stamped, migrated or purged.
  {
    Connection db = Connection::open(store_path(), 5.0);
    // Overwrites the first four characters of each stored record and keeps its length. The key
    // metadata is untouched, so the unlock still succeeds and the refusal has to come from the
    // gate.
    db.run("UPDATE nodes SET data = 'AAAA' || substr(data, 5)");
    // Puts the damage into the main file before its bytes are read as the new reference; the
    // enclosing block also ends the connection first.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string damaged = read_file(store());
  env.set("VORNA_STORAGE_PASSWORD", "correct horse");
  try {
    open_encrypted_backend_for_tooling(store_path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("decrypt gate FAILED")) << e.what();
  }
  EXPECT_EQ(read_file(store()), damaged);
}
}  // namespace
}  // namespace vorna::storage
