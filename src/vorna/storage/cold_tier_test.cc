/*
 * Exercises the cold sidecar store, the sentinel text that stands in a node row for an archived
 * payload, and the SQL guard and audit around deleting such rows. The sidecar tests drive a
 * ColdTier on a path inside a temporary directory and check its results through the tier itself, a
 * second raw connection or the file system. The guard tests work on a separate database holding a
 * nodes table, where a row counts as archived because its data column holds a sentinel. There the
 * guard and audit are installed by each test, since several cases depend on what happens before or
 * after installation.
 */
#include "vorna/storage/cold_tier.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/base/time.h"
#include "vorna/storage/sqlite_schema.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;
namespace fs = std::filesystem;

// Compared for equality with the caught error's text, so the guard's message must reach the caller
// with nothing put before or after it.
constexpr const char* kAbortMessage =
    "refusing to delete an archived node: the payload is in the cold sidecar, so a row that will not "
    "decrypt here means a read path that did not resolve the pointer, not a corrupt belief";

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a failed stat records a test failure and then yields mode 0 instead of
  // reading indeterminate memory.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// ---- ColdTier ------------------------------------------------------------------

class ColdTierTest : public ::testing::Test {
 protected:
  // The "sub" directory is not created here; tests rely on the tier making it on first real use.
  std::string sidecar() const { return (_dir / "sub" / "store.db.cold").string(); }
  TempDir _dir;
};

TEST_F(ColdTierTest, PutChecksArgumentsBeforeTouchingTheFile) {
  ColdTier tier(sidecar());
  try {
    // Both arguments are bad here, and the id error is the one expected, which fixes the order of
    // the checks.
    tier.put("", std::nullopt);
    FAIL() << "expected InvalidValueError";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "cold tier requires a node id");
  }
  try {
    tier.put("n1", std::nullopt);
    FAIL() << "expected InvalidValueError";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "refusing to archive a null payload");
  }
  // Neither constructing the tier nor a rejected put may leave a directory behind.
  EXPECT_FALSE(fs::exists(_dir / "sub"));
}

TEST_F(ColdTierTest, PutStoresCodePointLengthAndReplaces) {
  ColdTier tier(sidecar());
  EXPECT_EQ(tier.put("empty", ""), 0);
  // The returned length counts code points, not bytes: this text is 6 bytes of UTF-8 but counts as
  // 3.
  EXPECT_EQ(tier.put("wide", "\xc3\xb1\xc3\xa9\xc3\xbc"), 3);  // three two-byte characters
  EXPECT_EQ(tier.put("n1", "first"), 5);
  EXPECT_EQ(tier.put("n1", "second payload"), 14);
  EXPECT_EQ(tier.get("n1"), "second payload");
  EXPECT_EQ(tier.get("wide"), "\xc3\xb1\xc3\xa9\xc3\xbc");
  EXPECT_EQ(tier.get("empty"), "");

  Connection raw = Connection::open(sidecar(), 1.0);
  auto rows = raw.execute("SELECT id, bytes, archived_at FROM cold_nodes ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  // Ordered by id the rows are "empty", "n1", "wide", so index 1 is the replaced row and must show
  // the second payload's length.
  EXPECT_EQ(sql_as_text(rows[1][0]), "n1");
  EXPECT_EQ(sql_as_int(rows[1][1]), 14);
  const std::string at = *sql_as_text(rows[1][2]);
  EXPECT_TRUE(at.size() > 6 && at.substr(at.size() - 6) == "+00:00") << at;
  EXPECT_EQ(at[10], 'T');
  ASSERT_TRUE(parse_iso(at).has_value()) << at;
  EXPECT_EQ(format_iso(*parse_iso(at)), at);  // no ".000000" fraction form

  auto stats = tier.stats();
  EXPECT_EQ(stats.nodes, 3);
  // 0 for "empty", 3 for "wide" and 14 for the replacement of "n1"; the 5 of the overwritten
  // payload no longer counts.
  EXPECT_EQ(stats.bytes, 17);
  EXPECT_EQ(stats.to_dict().dump(), R"({"nodes":3,"bytes":17,"path":")" + sidecar() + "\"}");
}

TEST_F(ColdTierTest, MissingPayloadNamesIdAndPathAsGiven) {
  // The "/../x" detour shows that the error quotes the path as it was passed in, without
  // normalising it.
  const std::string relative_dir = (_dir / "x").string() + "/../x";
  ColdTier tier(relative_dir + "/s.db.cold");
  try {
    tier.get("abc");
    FAIL() << "expected ColdPayloadMissing";
  } catch (const ColdPayloadMissing& e) {
    EXPECT_EQ(std::string(e.what()),
              "node abc is marked archived but has no payload in " + relative_dir +
                  "/s.db.cold. The hot stub is intact and was NOT purged; restore the sidecar or "
                  "re-archive from a backup.");
  }
}

TEST_F(ColdTierTest, DropHasAndReopenAfterClose) {
  ColdTier tier(sidecar());
  tier.put("n1", "payload");
  EXPECT_TRUE(tier.has("n1"));
  EXPECT_TRUE(tier.drop("n1"));
  EXPECT_FALSE(tier.has("n1"));
  EXPECT_FALSE(tier.drop("n1"));
  EXPECT_FALSE(tier.has(""));
  tier.put("n2", "kept");
  tier.close();
  // A second close must do nothing, and the get that follows must reopen the file by itself.
  tier.close();
  EXPECT_EQ(tier.get("n2"), "kept");
  EXPECT_EQ(tier.stats().nodes, 1);
}

TEST_F(ColdTierTest, StatsAndVacuumCreateAMissingDirectory) {
  for (bool use_vacuum : {false, true}) {
    SCOPED_TRACE(use_vacuum ? "vacuum" : "stats");
    const fs::path path = _dir / (use_vacuum ? "v" : "s") / "deep" / "store.db.cold";
    ColdTier tier(path.string());
    if (use_vacuum) {
      EXPECT_TRUE(tier.vacuum());
    } else {
      auto stats = tier.stats();
      EXPECT_EQ(stats.nodes, 0);
      EXPECT_EQ(stats.bytes, 0);
      EXPECT_EQ(stats.path, path.string());
    }
    EXPECT_TRUE(fs::exists(path));
  }
}

TEST_F(ColdTierTest, FilesAndNewDirectoriesArePrivate) {
  ColdTier tier(sidecar());
  tier.put("n1", "payload");
  EXPECT_EQ(mode_of(_dir / "sub"), 0700u);
  EXPECT_EQ(mode_of(sidecar()), 0600u);
  // The log and shared-memory files are looked at while the tier is still open, because SQLite
  // normally removes them when the last connection closes.
  EXPECT_EQ(mode_of(sidecar() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(sidecar() + "-shm"), 0600u);
}

TEST_F(ColdTierTest, VacuumReclaimsAndEmptiesTheLog) {
  ColdTier tier(sidecar());
  const std::string big(200000, 'x');
  for (int i = 0; i < 5; ++i) tier.put("n" + std::to_string(i), big);
  for (int i = 0; i < 5; ++i) tier.drop("n" + std::to_string(i));
  EXPECT_TRUE(tier.vacuum());
  EXPECT_EQ(fs::file_size(sidecar() + "-wal"), 0u);
  // About 1,000,000 characters were written and dropped; a file smaller than even one
  // 200,000-character payload shows the free pages were given back.
  EXPECT_LT(fs::file_size(sidecar()), 100000u);
}

TEST_F(ColdTierTest, VacuumFailureIsAWarningAndFalse) {
  // With a zero busy timeout on the tier, the vacuum fails at once on the lock taken below instead
  // of waiting for it.
  ColdTier tier(sidecar(), 0.0);
  tier.put("n1", "payload");
  Connection other = Connection::open(sidecar(), 0.0);
  other.exec("BEGIN IMMEDIATE");
  LogCapture capture;
  EXPECT_FALSE(tier.vacuum());
  auto lines = capture.messages("vorna.storage.cold_tier");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 is a prefix test, so whatever text follows the fixed part is left free.
  EXPECT_EQ(lines[0].rfind("[cold-tier] VACUUM failed on " + sidecar() +
                               " -- rows are gone but their pages are NOT reclaimed",
                           0),
            0u)
      << lines[0];
  other.exec("ROLLBACK");
  EXPECT_EQ(tier.get("n1"), "payload");
}

// ---- sentinels -------------------------------------------------------------------

TEST(ColdSentinelTest, MakeRecogniseAndSplit) {
  EXPECT_EQ(make_cold_sentinel(""), "VCOLDv1:");
  EXPECT_TRUE(is_cold_sentinel(make_cold_sentinel("")));
  EXPECT_EQ(sentinel_node_id(make_cold_sentinel("")), "");
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  // 8 characters of prefix plus 36 of UUID.
  EXPECT_EQ(make_cold_sentinel(uuid).size(), 44u);
  EXPECT_EQ(sentinel_node_id(make_cold_sentinel(uuid)), uuid);

  struct Case {
    const char* name;
    SqlValue value;
    bool sentinel;
  };
  const Case cases[] = {
      {"null", std::monostate{}, false},
      {"bytes with the prefix", SqlBlob{"VCOLDv1:abc"}, false},
      {"other case", std::string("vcoldv1:abc"), false},
      {"shorter than the prefix", std::string("VCOLD"), false},
      {"number", std::int64_t{1}, false},
      {"text sentinel", std::string("VCOLDv1:abc"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_cold_sentinel(c.value), c.sentinel);
  }
  // The id is whatever follows the first 8 characters, with no check of the prefix: "not-a-se" is
  // cut off and "ntinel" remains.
  EXPECT_EQ(sentinel_node_id("not-a-sentinel"), "ntinel");
  EXPECT_EQ(sentinel_node_id("short"), "");
  // The cut counts characters, not bytes: eight two-byte letters (16 bytes) are skipped, leaving
  // "z".
  EXPECT_EQ(sentinel_node_id("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9z"), "z");
}

// ---- delete guard and audit against the store schema ------------------------------

class ColdGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _conn = Connection::open((_dir / "store.db").string(), 1.0);
    _conn.exec(std::string(schema::CREATE_NODES));
    insert("hot", "{\"sealed\": true}");
    insert("cold", make_cold_sentinel("cold"));
  }
  void insert(const std::string& id, SqlValue data) {
    _conn.run("INSERT INTO nodes (id, content, state, data) VALUES (?, ?, 'active', ?)", sql_params(id, "c", data));
  }
  bool exists(const std::string& id) {
    return _conn.query_one("SELECT 1 FROM nodes WHERE id = ?", sql_params(id)).has_value();
  }
  // The failure message of deleting `id`, or "" when it was deleted.
  std::string delete_row(const std::string& id) {
    try {
      _conn.run("DELETE FROM nodes WHERE id = ?", sql_params(id));
      return "";
    } catch (const SqliteError& e) {
      return e.what();
    }
  }

  // Declared before the connection, so it is destroyed after it and the database is closed before
  // its directory goes.
  TempDir _dir;
  Connection _conn;
};

TEST_F(ColdGuardTest, GuardRefusesArchivedRowsUnlessPermitted) {
  install_delete_guard(_conn);
  EXPECT_TRUE(delete_guard_is_installed(_conn));
  EXPECT_EQ(delete_row("hot"), "");
  EXPECT_EQ(delete_row("cold"), kAbortMessage);
  EXPECT_TRUE(exists("cold"));
  // The refused delete must not leave a transaction open on the connection.
  EXPECT_FALSE(_conn.in_transaction());

  permit_delete(_conn, "cold");
  revoke_delete_permit(_conn, "cold");
  EXPECT_EQ(delete_row("cold"), kAbortMessage);

  // Permitting the same id twice must be harmless.
  permit_delete(_conn, "cold");
  permit_delete(_conn, "cold");
  EXPECT_EQ(delete_row("cold"), "");
  EXPECT_FALSE(exists("cold"));
}

TEST_F(ColdGuardTest, OneStatementOverManyRowsFailsAsAWhole) {
  insert("hot2", "{}");
  install_delete_guard(_conn);
  try {
    _conn.run("DELETE FROM nodes");
    FAIL() << "expected the guard to refuse";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), kAbortMessage);
  }
  // "hot" and "hot2" could be deleted on their own, but the abort undoes the whole statement, so
  // all three rows remain.
  EXPECT_EQ(sql_as_int(*_conn.query_value("SELECT COUNT(*) FROM nodes")), 3);
}

// The trigger casts a wider net than is_cold_sentinel, which accepts neither a lower-case prefix
// nor a blob; such rows are still refused.
TEST_F(ColdGuardTest, TriggerMatchesCaseInsensitivelyAndBlobsAsText) {
  insert("lower", std::string("vcoldv1:lower"));
  insert("blob", SqlBlob{"VCOLDv1:blob"});
  install_delete_guard(_conn);
  EXPECT_FALSE(is_cold_sentinel(std::string("vcoldv1:lower")));
  EXPECT_EQ(delete_row("lower"), kAbortMessage);
  EXPECT_EQ(delete_row("blob"), kAbortMessage);
}

TEST_F(ColdGuardTest, ReinstallAndUninstallKeepPermitsAndAuditRows) {
  // Reading the audit before it has been installed gives an empty list, not an error.
  EXPECT_TRUE(read_delete_audit(_conn).empty());
  install_delete_guard(_conn);
  install_delete_audit(_conn);
  EXPECT_TRUE(read_delete_audit(_conn).empty());
  permit_delete(_conn, "cold");
  ASSERT_EQ(delete_row("cold"), "");
  install_delete_guard(_conn);
  install_delete_audit(_conn);
  // The permit outlives both the delete it allowed and the reinstall; it is not used up.
  EXPECT_EQ(_conn.query_one("SELECT 1 FROM cold_delete_permit WHERE node_id = 'cold'").has_value(), true);
  uninstall_delete_guard(_conn);
  uninstall_delete_audit(_conn);
  EXPECT_FALSE(delete_guard_is_installed(_conn));
  EXPECT_FALSE(delete_audit_is_installed(_conn));
  auto audit = read_delete_audit(_conn);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].first, "cold");
  EXPECT_EQ(audit[0].second.size(), 19u);  // YYYY-MM-DD HH:MM:SS
}

TEST_F(ColdGuardTest, AuditRecordsPermittedDeletesOnly) {
  insert("cold2", make_cold_sentinel("cold2"));
  install_delete_guard(_conn);
  install_delete_audit(_conn);
  EXPECT_TRUE(delete_audit_is_installed(_conn));
  EXPECT_EQ(delete_row("cold2"), kAbortMessage);
  EXPECT_EQ(delete_row("hot"), "");
  permit_delete(_conn, "cold");
  EXPECT_EQ(delete_row("cold"), "");
  auto audit = read_delete_audit(_conn);
  // The refused delete of "cold2" and the delete of the unarchived "hot" leave no entry.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].first, "cold");
}

TEST_F(ColdGuardTest, PermitInsideCallerTransactionDoesNotCommitIt) {
  _conn.exec("BEGIN IMMEDIATE");
  insert("inside", "{}");
  permit_delete(_conn, "cold");
  EXPECT_TRUE(_conn.in_transaction());
  _conn.exec("ROLLBACK");
  EXPECT_FALSE(exists("inside"));
  // The permit table was created inside the caller's transaction, so the rollback removes it along
  // with the permit, and the later delete is refused.
  EXPECT_FALSE(_conn.query_one("SELECT 1 FROM sqlite_master WHERE name = 'cold_delete_permit'").has_value());
  install_delete_guard(_conn);
  EXPECT_EQ(delete_row("cold"), kAbortMessage);
}

}  // namespace
}  // namespace vorna::storage
