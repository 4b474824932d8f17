/*
 * Checks the plaintext gate on two levels: its decision table as a pure function over the whole
 * input space, and its enforcing call against real files below a temporary directory. The tests
 * arrange a store, call the gate, then compare the verdict, the marker row, file modes and
 * captured log records. The fixture first clears the opt-out variable and lowers the gate's logger
 * to debug, because both would otherwise change what a test sees. Where a test calls the gate
 * twice, the marker left by the first call decides the second.
 */
#include "vorna/storage/plaintext_gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/storage/sqlite_schema.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;
namespace fs = std::filesystem;

class PlaintextGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the environment would turn expected refusals into proceeding, and a
    // higher log level would drop the debug record of the quiet verdicts.
    _env.unset(ENV_ALLOW_PLAINTEXT);
    _logger->set_level(spdlog::level::debug);
  }
  void TearDown() override { _logger->set_level(_level); }
  // The fixture leaves the data directory uncreated, so tests can see whether the gate makes it
  // and with which mode.
  fs::path store() const { return _dir / "data" / "store.db"; }
  // A store with the metadata and nodes tables; `rows` metadata rows and `nodes` node rows.
  void make_store(const std::vector<std::pair<std::string, std::string>>& rows, int nodes) {
    fs::create_directories(store().parent_path());
    Connection conn = Connection::open(store().string(), 1.0);
    conn.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
    conn.exec(std::string(schema::CREATE_NODES));
    for (const auto& [k, v] : rows) conn.run("INSERT INTO metadata VALUES (?, ?)", sql_params(k, v));
    for (int i = 0; i < nodes; ++i) {
      conn.run("INSERT INTO nodes (id, content, data) VALUES (?, 'c', '{}')", sql_params("n" + std::to_string(i)));
    }
  }
  std::optional<std::string> marker() {
    Connection conn = Connection::open_read_only(store().string(), 1.0);
    auto v = conn.query_value("SELECT value FROM metadata WHERE key = 'plaintext_acknowledged'");
    if (!v) return std::nullopt;
    return sql_as_text(*v);
  }
  // An empty answer means the gate proceeded; an exception other than PlaintextRefused escapes and
  // fails the test. The config opt-out stays false here, so only the variable can supply one.
  std::string refusal() {
    try {
      enforce_plaintext_gate(store());
    } catch (const PlaintextRefused& e) {
      return e.what();
    }
    return "";
  }

  TempDir _dir;
  ScopedEnv _env;
  std::shared_ptr<spdlog::logger> _logger = get_logger("vorna.storage.plaintext_gate");
  // Must stay below _logger, which its initializer reads: members are initialized in declaration
  // order, and that happens before SetUp changes the level.
  spdlog::level::level_enum _level = _logger->level();
};

TEST(PlaintextGateTableTest, AllInputsFollowThePrecedence) {
  // Six bits give 64 cases. For example 42 = 32 + 8 + 2 is imported content with the opt-out and
  // no marker: the opt-out is met before the import rule, so the verdict is explicit_optout and a
  // marker is asked for.
  for (int bits = 0; bits < 64; ++bits) {
    const bool wrapped = bits & 1, content = bits & 2, marker = bits & 4, allow = bits & 8, imported = bits & 32;
    // bit 16 varies only the path: the decision must not depend on it otherwise.
    const fs::path path = (bits & 16) ? "/x/other.db" : "store.db";
    SCOPED_TRACE(bits);
    PlaintextDecision d = evaluate_plaintext_gate(path, wrapped, content, marker, allow, imported);
    std::string expected;
    if (wrapped) {
      expected = "encrypted_no_key";
    } else if (allow) {
      expected = "explicit_optout";
    } else if (marker) {
      expected = "acknowledged";
    } else if (content && imported) {
      expected = "imported_no_optout";
    } else if (content) {
      expected = "grandfathered";
    } else {
      expected = "fresh_no_optout";
    }
    EXPECT_EQ(d.reason_code, expected);
    const bool refuse =
        expected == "encrypted_no_key" || expected == "fresh_no_optout" || expected == "imported_no_optout";
    EXPECT_EQ(d.action, refuse ? "refuse" : "proceed");
    EXPECT_EQ(d.loud, expected == "grandfathered");
    // Grandfathered is reached only without a marker, so it asks for one unconditionally; an
    // opt-out asks only when none is there yet.
    EXPECT_EQ(d.write_marker, expected == "grandfathered" || (expected == "explicit_optout" && !marker));
    EXPECT_NE(d.message.find(path.string()), std::string::npos);
  }
}

TEST(PlaintextGateTableTest, OnlyOneTrueYesAndOnReadAsTrue) {
  // " yes " needs the trimming and "ON" the lower-casing, while "y", "enabled" and "2" show that
  // abbreviations, similar words and other non-zero numbers do not count.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},  {"1", true},        {"true", true}, {" yes ", true},
      {"ON", true},          {"y", false}, {"enabled", false}, {"2", false},   {"0", false}};
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw.value_or("<absent>"));
    EXPECT_EQ(_truthy(raw), expected);
  }
}

TEST_F(PlaintextGateTest, MissingStoreIsRefusedAndNotCreated) {
  const std::string message = refusal();
  EXPECT_EQ(message, _refuse_fresh_message(store()));
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 8);
  // Even the parent directory must be absent: a refusal has to come before anything is created.
  EXPECT_FALSE(fs::exists(store().parent_path()));
}

TEST_F(PlaintextGateTest, OptOutCreatesPrivateStoreWithMarker) {
  _env.set(ENV_ALLOW_PLAINTEXT, "1");
  LogCapture capture;
  PlaintextDecision d = enforce_plaintext_gate(store());
  EXPECT_EQ(d.reason_code, "explicit_optout");
  EXPECT_TRUE(d.write_marker);
  EXPECT_EQ(marker(), "1");
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "DEBUG");
  EXPECT_EQ(records[0].message, d.message);

  // With the variable gone, the marker in the file alone lets the store through; opting out again
  // must not ask for a second one.
  _env.unset(ENV_ALLOW_PLAINTEXT);
  EXPECT_EQ(enforce_plaintext_gate(store()).reason_code, "acknowledged");
  EXPECT_EQ(enforce_plaintext_gate(store(), true).write_marker, false);
}

TEST_F(PlaintextGateTest, GrandfatheredWritesMarkerThenBanner) {
  make_store({}, 2);
  LogCapture capture;
  PlaintextDecision d = enforce_plaintext_gate(store());
  EXPECT_EQ(d.reason_code, "grandfathered");
  EXPECT_EQ(marker(), "1");
  auto lines = capture.messages("vorna.storage.plaintext_gate");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(60, '='));
  EXPECT_EQ(lines[1], d.message);
  EXPECT_EQ(lines[2], std::string(60, '='));
  for (const auto& r : capture.records()) EXPECT_EQ(r.level, "WARNING");
  // Clearing separates the two calls: the second finds the marker, so a single record replaces the
  // banner.
  capture.clear();
  EXPECT_EQ(enforce_plaintext_gate(store()).reason_code, "acknowledged");
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST_F(PlaintextGateTest, EachStoreStateGetsItsOwnDecision) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    int nodes;
    const char* reason;  // "" for a refusal with the fresh text
  };
  // The empty wrapped key comes with content and a marker as well, and the key still wins. A
  // marker of "0" shows that its presence counts, not its value.
  const Case cases[] = {
      {"empty nodes table", {}, 0, "fresh_no_optout"},
      {"marker 0 counts", {{"plaintext_acknowledged", "0"}}, 0, "acknowledged"},
      {"empty wrapped key", {{"wrapped_dek", ""}, {"plaintext_acknowledged", "1"}}, 3, "encrypted_no_key"},
      {"password-keyed store", {{"encrypted", " True "}, {"encryption_salt", "00"}}, 3, "encrypted_no_key"},
      {"encrypted false", {{"encrypted", "false"}}, 1, "grandfathered"},
      {"written by an import", {{"written_by", "import"}}, 2, "imported_no_optout"},
      {"imported and acknowledged", {{"written_by", "import"}, {"plaintext_acknowledged", "1"}}, 2, "acknowledged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new file, as CREATE TABLE would fail on the tables of the case before.
    fs::remove_all(store().parent_path());
    make_store(c.rows, c.nodes);
    // Reading and deciding are called separately, so refusals come back as reason codes rather
    // than exceptions and no marker is written.
    PlaintextDbState state = _read_db_state(store());
    PlaintextDecision d = evaluate_plaintext_gate(store(), state.has_wrapped_dek, state.has_content,
                                                  state.marker_present, false, state.written_by_import);
    EXPECT_EQ(d.reason_code, c.reason);
  }
  // The wrapped key outranks the opt-out and the marker.
  fs::remove_all(store().parent_path());
  make_store({{"wrapped_dek", "AAAA"}, {"plaintext_acknowledged", "1"}}, 1);
  _env.set(ENV_ALLOW_PLAINTEXT, "yes");
  EXPECT_EQ(refusal(), _refuse_encrypted_message(store()));
}

TEST_F(PlaintextGateTest, NodesWithoutMetadataTableAreGrandfathered) {
  // A missing metadata table must read as having no rows, not as an unreadable store, and the
  // marker write then has to create it. The inner scope ends the connection before the gate opens
  // the file.
  fs::create_directories(store().parent_path());
  {
    Connection conn = Connection::open(store().string(), 1.0);
    conn.exec(std::string(schema::CREATE_NODES));
    conn.run("INSERT INTO nodes (id, content, data) VALUES ('a', 'c', '{}')");
  }
  EXPECT_EQ(enforce_plaintext_gate(store()).reason_code, "grandfathered");
  EXPECT_EQ(marker(), "1");
}

TEST_F(PlaintextGateTest, UnreadableStoreIsRefusedEvenWithOptOut) {
  fs::create_directories(store().parent_path());
  // SQLite rejects a non-empty file without its header as not a database, so the state is unknown
  // rather than fresh.
  vorna::testing::write_file(store(), std::string(4096, 'z'));
  _env.set(ENV_ALLOW_PLAINTEXT, "1");
  LogCapture capture;
  const std::string message = refusal();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // what follows the path is left open.
  EXPECT_EQ(message.rfind("[FAIL-CLOSED] Could not read " + store().string(), 0), 0u) << message;
  EXPECT_TRUE(capture.contains("[plaintext-gate] could not read " + store().string() + " for gate evaluation: "));
  EXPECT_EQ(vorna::testing::read_file(store()), std::string(4096, 'z'));
}

TEST_F(PlaintextGateTest, EmptyFileCountsAsMissing) {
  fs::create_directories(store().parent_path());
  vorna::testing::write_file(store(), "");
  EXPECT_EQ(refusal(), _refuse_fresh_message(store()));
  // SQLite would accept a zero-byte file as an empty database, so the unchanged size shows that
  // the refusal wrote nothing into it.
  EXPECT_EQ(fs::file_size(store()), 0u);
  EXPECT_EQ(enforce_plaintext_gate(store(), true).reason_code, "explicit_optout");
  EXPECT_EQ(marker(), "1");
}

TEST_F(PlaintextGateTest, OptOutUnderAFileLogsTheMarkerFailure) {
  // A regular file where the directory belongs makes the store impossible to create, yet the
  // verdict stands and the failure is logged ahead of it.
  vorna::testing::write_file(_dir / "data", "not a directory");
  LogCapture capture;
  PlaintextDecision d = enforce_plaintext_gate(store(), true);
  EXPECT_EQ(d.reason_code, "explicit_optout");
  auto lines = capture.messages("vorna.storage.plaintext_gate");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[plaintext-gate] could not persist plaintext marker on " + store().string() + ": ", 0),
            0u);
  EXPECT_EQ(lines[1], d.message);
}

TEST_F(PlaintextGateTest, MarkerFailureStillReturnsTheDecision) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  make_store({}, 1);
  // Without write permission on the directory SQLite cannot create its journal beside the store,
  // so the state can be read but the marker write fails.
  fs::permissions(store().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture capture;
  PlaintextDecision d = enforce_plaintext_gate(store());
  // Restored before the checks, since a failing ASSERT leaves the test at once and the directory
  // must still be removable.
  fs::permissions(store().parent_path(), fs::perms::owner_all);
  EXPECT_EQ(d.reason_code, "grandfathered");
  auto lines = capture.messages("vorna.storage.plaintext_gate");
  // One failure record plus the three banner lines: the marker is attempted before the banner is
  // logged.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[plaintext-gate] could not persist plaintext marker on " + store().string(), 0), 0u);
  EXPECT_EQ(lines[1], std::string(60, '='));
}

}  // namespace
}  // namespace vorna::storage
