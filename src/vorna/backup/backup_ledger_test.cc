/*
 * Checks the backup ledger against real files in temporary directories: appending and reading
 * rows, pruning containers, computing the health verdict and reaping what killed runs left behind.
 * Time is fixed at kNow, passed in as an argument or through a FakeClock, and file ages are set
 * relative to it, so limits can be tested to a fraction of a second. Tests usually write rows or
 * files first, call one ledger function, then compare its result, the directory and the captured
 * log. Broken states are made with plain files and directories, such as a directory standing where
 * a file is expected.
 */
#include "vorna/backup/backup_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Ages in these tests count back from this instant; a reading of the real clock in its place would
// make the expected hours and seconds drift.
const Timestamp kNow = *parse_iso("2026-03-07T12:00:00+00:00");

// A minimal run record. Start and finish share one time, and "error" is present only on a failure,
// so a success has no such key.
Json row(bool ok, const std::string& finished_at) {
  Json r = Json::object();
  r["ok"] = ok;
  r["label"] = "scheduled";
  r["started_at"] = finished_at;
  r["finished_at"] = finished_at;
  if (!ok) r["error"] = "RuntimeError: boom";
  return r;
}

// A negative argument gives a future time: -0.5 yields 12:30 on the day of kNow.
std::string hours_before_now(double hours) { return format_iso(kNow.plus_seconds(-hours * 3600.0)); }

// Sets the file's modification time to `seconds` before kNow.
void age_file(const fs::path& path, double seconds) {
  // The cast cuts toward zero, which for times after 1970 is rounding down, so the remainder is
  // never negative and fits tv_nsec. An age of 1800.1 leaves about 0.9 s, stored as roughly
  // 900000000 ns.
  double when = kNow.seconds() - seconds;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((when - static_cast<double>(times[0].tv_sec)) * 1e9);
  // A fatal assertion needs a void function and leaves only this helper; the calling test runs on
  // with the file's time unchanged.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(BackupLedgerTest, AppendsSortedAsciiLinesAndReadsThemNewestFirst) {
  TempDir dir;
  fs::path dest = dir / "backups" / "deeper";
  // Neither directory level exists yet: reading must give no rows, and the append below must
  // create both levels.
  EXPECT_TRUE(read_ledger(dest).empty());
  // Keys go in as started_at, label, ok, so the sorted line expected below cannot come from
  // insertion order.
  Json first = Json::object();
  first["started_at"] = "2026-01-01T00:00:00+00:00";
  first["label"] = "café";
  first["ok"] = false;
  append_ledger(dest, first);
  EXPECT_EQ(read_file(dest / "backup_ledger.jsonl"),
            "{\"label\": \"caf\\u00e9\", \"ok\": false, \"started_at\": \"2026-01-01T00:00:00+00:00\"}\n");
  std::string text = read_file(dest / "backup_ledger.jsonl");
  // Adds an empty line, a line of spaces, cut-off JSON, an array, a string and one object ending
  // in CR LF. Only the last counts as a row, which with the first append makes two.
  text += "\n   \n{\"broken\": \n[1, 2]\n\"text\"\n{\"label\": \"B\"}\r\n";
  write_file(dest / "backup_ledger.jsonl", text);
  std::vector<Json> rows = read_ledger(dest);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["label"], "B");
  EXPECT_EQ(rows[1]["label"], "café");
}

TEST(BackupLedgerTest, LimitsTheRowsReturned) {
  TempDir dir;
  // Rows 0 to 59 against the default limit of 50: the newest, 59, comes first and 10 is the last
  // one returned.
  for (int i = 0; i < 60; ++i) append_ledger(dir.path(), Json{{"n", i}});
  std::vector<Json> rows = read_ledger(dir.path());
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.front()["n"], 59);
  EXPECT_EQ(rows.back()["n"], 10);
  EXPECT_TRUE(read_ledger(dir.path(), 0).empty());
}

TEST(BackupLedgerTest, AnUnserialisableRowIsLoggedAndNotWritten) {
  TempDir dir;
  LogCapture capture;
  Json bad = Json::object();
  // Binary values have no JSON text form, so dumping the row fails. The ledger must not even be
  // created by such an append.
  bad["blob"] = Json::binary({1, 2, 3});
  append_ledger(dir.path(), bad);
  EXPECT_FALSE(fs::exists(dir / "backup_ledger.jsonl"));
  EXPECT_TRUE(capture.contains("[BACKUP] could not append to the ledger: "));
}

TEST(BackupLedgerTest, ARowCutShortCostsThatRowAlone) {
  // A full disk cut the first success; the next append and reads keep going.
  TempDir dir;
  append_ledger(dir.path(), row(true, hours_before_now(30)));
  std::string text = read_file(dir / "backup_ledger.jsonl");
  // The added half row has no newline. If the next append did not start a fresh line, its row
  // would join the fragment and be lost with it; three lines are written and two can be read.
  write_file(dir / "backup_ledger.jsonl", text + text.substr(0, text.size() / 2));
  append_ledger(dir.path(), row(true, hours_before_now(1)));
  std::vector<Json> rows = read_ledger(dir.path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["finished_at"], hours_before_now(1));
  EXPECT_EQ(backup_status(dir.path(), STALE_AFTER_HOURS, kNow)["stalled"], false);
}

TEST(BackupLedgerTest, UnreadableLinesAreSkippedWithAWarning) {
  struct Case {
    const char* name;
    std::string line;
  };
  // The first line is dropped while the ledger is read. The other two are valid JSON and are
  // passed over later, when the verdict looks for a success, hence the two alternative warnings
  // accepted below.
  const Case kCases[] = {
      {"bytes that are not UTF-8", "{\"ok\": true, \"label\": \"\xff\xfe\"}"},
      {"a success without a time", R"({"ok": true, "label": "scheduled"})"},
      {"a success with a time that does not read", R"({"ok": true, "finished_at": "yesterday"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    append_ledger(dir.path(), row(true, hours_before_now(2)));
    // The bad line goes last, making it the newest: the verdict has to look past it to the good
    // success two hours old.
    write_file(dir / "backup_ledger.jsonl", read_file(dir / "backup_ledger.jsonl") + c.line + "\n");
    LogCapture capture;
    Json verdict;
    ASSERT_NO_THROW(verdict = backup_status(dir.path(), STALE_AFTER_HOURS, kNow));
    EXPECT_EQ(verdict["stalled"], false);
    EXPECT_EQ(verdict["last_success_at"], hours_before_now(2));
    EXPECT_TRUE(capture.contains("[BACKUP] skipped 1 unreadable line(s)") ||
                capture.contains("has no readable finished_at"));
  }
  // Only such a success: a stall that says why, not "all FAILED".
  TempDir dir;
  // The newline is a separate literal because a raw string would keep the backslash and the n as
  // two characters.
  write_file(dir / "backup_ledger.jsonl", R"({"ok": true, "finished_at": "yesterday"})" "\n");
  const Json verdict = backup_status(dir.path(), STALE_AFTER_HOURS, kNow);
  EXPECT_EQ(verdict["stalled"], true);
  EXPECT_EQ(verdict["reason"],
            "none of the last 1 recorded run(s) is a success with a readable time (1 success(es) without one)");
}

TEST(BackupLedgerTest, StampsTheTimeForFileNames) {
  // The fraction .481 leaves no trace in the stamp. Its fields have fixed width and run from year
  // to second, so for one prefix the name order that pruning uses is also time order.
  EXPECT_EQ(_stamp(*parse_iso("2025-03-07T02:15:09.481000+00:00")), "20250307T021509Z");
  EXPECT_EQ(default_dest_dir("/data"), fs::path("/data/backups"));
}

TEST(PruneTest, KeepsTheNewestByNameAndNeverLessThanOne) {
  struct Case {
    int containers;
    std::int64_t keep;
    std::vector<std::string> removed;
  };
  // With 9 containers and 7 to keep, the two lowest names go. Zero and -3 both count as 1, so one
  // of two containers survives.
  const Case kCases[] = {
      {9, 7, {"vorna-memories-20260101T000001Z.vornabak", "vorna-memories-20260101T000002Z.vornabak"}},
      {7, 7, {}},
      {2, 0, {"vorna-memories-20260101T000001Z.vornabak"}},
      {2, -3, {"vorna-memories-20260101T000001Z.vornabak"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.containers) + " keep " + std::to_string(c.keep));
    TempDir dir;
    // Written from the highest number down, so the oldest by name is the last one created; pruning
    // by file time would remove the wrong ones.
    for (int i = c.containers; i >= 1; --i) {
      write_file(dir / ("vorna-memories-20260101T00000" + std::to_string(i) + "Z.vornabak"), "x");
    }
    // None of these three names ends in ".vornabak". The last has it only in the middle and would
    // sort before the containers, so a looser match would delete it first.
    write_file(dir / "backup_ledger.jsonl", "");
    write_file(dir / ".snapshot-20260101T000000Z.db", "");
    write_file(dir / "a.vornabak.export-tmp", "");
    EXPECT_EQ(prune(dir.path(), c.keep), c.removed);
    EXPECT_TRUE(fs::exists(dir / "backup_ledger.jsonl"));
    EXPECT_TRUE(fs::exists(dir / ".snapshot-20260101T000000Z.db"));
    EXPECT_TRUE(fs::exists(dir / "a.vornabak.export-tmp"));
  }
  EXPECT_TRUE(prune("/nonexistent/backups", 1).empty());
}

TEST(PruneTest, AContainerThatCannotGoIsLoggedAndTheNextStillGoes) {
  TempDir dir;
  // A directory with content cannot be deleted by a plain, non-recursive remove, which makes the
  // oldest entry fail without relying on permissions.
  fs::create_directories(dir / "a-1.vornabak" / "inside");
  write_file(dir / "a-2.vornabak", "x");
  write_file(dir / "a-3.vornabak", "x");
  LogCapture capture;
  // Keeping one makes a-1 and a-2 candidates. The failure on a-1 neither stops the loop nor puts
  // its name in the result.
  EXPECT_EQ(prune(dir.path(), 1), std::vector<std::string>{"a-2.vornabak"});
  EXPECT_TRUE(fs::exists(dir / "a-1.vornabak"));
  EXPECT_TRUE(capture.contains("[BACKUP] could not prune a-1.vornabak: "));
}

// Each test gets its own fixture object, so directory and captured log start fresh; a test that
// loops over cases must clear the log itself.
class BackupStatusTest : public ::testing::Test {
 protected:
  TempDir _dir;
  LogCapture _capture;
  Json status() { return backup_status(_dir.path(), STALE_AFTER_HOURS, kNow); }
  std::vector<std::string> stalls() {
    std::vector<std::string> out;
    for (const auto& m : _capture.messages()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (m.rfind("*** [BACKUP STALL]", 0) == 0) out.push_back(m);
    }
    return out;
  }
};

TEST_F(BackupStatusTest, NoDirectoryIsNoBackupEver) {
  Json verdict = backup_status(_dir / "none", STALE_AFTER_HOURS, kNow);
  // Comparing the dumped text also pins the order of the keys, unlike ledger lines, which are
  // sorted.
  EXPECT_EQ(json_dump(verdict),
            R"({"stalled": true, "reason": "no successful backup has ever been recorded", "last_success_at": null, )"
            R"("last_success_age_hours": null, "container_count": 0, "newest_container": null, "total_bytes": 0, )"
            R"("runs_recorded": 0, "in_progress": null})");
  EXPECT_EQ(stalls().size(), 1u);
}

TEST_F(BackupStatusTest, JudgesTheNewestSuccessAgainstTheLimit) {
  // The verdict and the age are Json values because either can be null in a verdict; here a run of
  // failures alone has no age.
  struct Case {
    const char* name;
    std::vector<Json> rows;  // oldest first
    Json stalled;
    std::string reason;
    Json age;
    std::size_t warnings;
  };
  // The limit itself is still healthy: exactly 54 h passes. The reason rounds to one decimal, so
  // 53.99 reads as 54.0h while the age field keeps 53.99. A newer failure does not hide an older
  // success, a success in the future is not stale, and a time without an offset is read as UTC, so
  // 09:00 is 3 h before kNow.
  const std::vector<Case> kCases = {
      {"three failures", {row(false, hours_before_now(3)), row(false, hours_before_now(2)), row(false, hours_before_now(1))},
       true, "the last 3 recorded run(s) all FAILED", nullptr, 1},
      {"53.99 h", {row(true, hours_before_now(53.99))}, false, "last success 54.0h ago", 53.99, 0},
      {"exactly 54 h", {row(true, hours_before_now(54))}, false, "last success 54.0h ago", 54.0, 0},
      {"60 h behind failures", {row(true, hours_before_now(60)), row(false, hours_before_now(1))}, true,
       "last success 60.0h ago, limit 54.0h", 60.0, 1},
      {"in the future", {row(true, hours_before_now(-0.5))}, false, "last success -0.5h ago", -0.5, 0},
      {"no offset", {row(true, "2026-03-07T09:00:00")}, false, "last success 3.0h ago", 3.0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The capture is shared by the cases; without this the stall warnings of earlier ones would be
    // counted again.
    _capture.clear();
    for (const auto& r : c.rows) append_ledger(dir.path(), r);
    Json verdict = backup_status(dir.path(), STALE_AFTER_HOURS, kNow);
    EXPECT_EQ(verdict["stalled"], c.stalled);
    EXPECT_EQ(verdict["reason"], c.reason);
    EXPECT_EQ(verdict["last_success_age_hours"], c.age);
    EXPECT_EQ(verdict["runs_recorded"], static_cast<std::int64_t>(c.rows.size()));
    EXPECT_EQ(stalls().size(), c.warnings);
  }
  append_ledger(_dir.path(), row(true, "2026-03-07T09:00:00"));
  EXPECT_EQ(status()["last_success_at"], "2026-03-07T09:00:00+00:00");
  _capture.clear();
  // Moving the present 60 h ahead turns the 3 h old success into one of 63 h, past the limit.
  backup_status(_dir.path(), STALE_AFTER_HOURS, kNow.plus_seconds(60 * 3600.0));
  ASSERT_EQ(stalls().size(), 1u);
  EXPECT_THAT(stalls()[0], HasSubstr("is 63.0 hours old (limit 54.0)"));
  EXPECT_THAT(stalls()[0], HasSubstr((_dir / "backup_ledger.jsonl").string()));
}

TEST_F(BackupStatusTest, AnUnreadableLedgerLeavesTheVerdictOpen) {
  // A directory at the ledger's path exists but cannot be read as a file, which gives error 21
  // (EISDIR) even when the tests run as root.
  fs::create_directories(_dir / "backup_ledger.jsonl");
  write_file(_dir / "a.vornabak", "12345");
  write_file(_dir / ".snapshot-20260307T115900Z.db", "");
  age_file(_dir / ".snapshot-20260307T115900Z.db", 42);
  Json verdict = status();
  // Null means unknown, neither healthy nor stalled, yet one stall warning is still logged. The
  // container and snapshot figures come from the directory and stay available.
  EXPECT_TRUE(verdict["stalled"].is_null());
  EXPECT_THAT(verdict["reason"].get<std::string>(), ::testing::StartsWith("ledger unreadable: [Errno 21]"));
  EXPECT_TRUE(verdict["runs_recorded"].is_null());
  EXPECT_EQ(verdict["container_count"], 1);
  EXPECT_EQ(verdict["total_bytes"], 5);
  EXPECT_EQ(verdict["in_progress"]["age_seconds"], 42.0);
  EXPECT_EQ(stalls().size(), 1u);
}

TEST_F(BackupStatusTest, ShowsTheNewestSnapshotAsARunInProgress) {
  struct Case {
    double age;
    double shown;
    bool abandoned;
  };
  // The limit is exclusive: 1800 s is still a run in progress, 1800.1 s likely abandoned. A file
  // time 30 s ahead of the clock is shown as age 0, not as a negative one.
  for (const Case& c : {Case{1800, 1800.0, false}, Case{1800.1, 1800.1, true}, Case{-30, 0.0, false}}) {
    SCOPED_TRACE(c.age);
    TempDir dir;
    write_file(dir / ".snapshot-20260307T000000Z.db", "");
    write_file(dir / ".snapshot-20260307T110000Z.db", "");
    // The older name gets an age of 5 s, so in the first two cases it has the newer file time. The
    // snapshot must therefore be chosen by name.
    age_file(dir / ".snapshot-20260307T000000Z.db", 5);
    age_file(dir / ".snapshot-20260307T110000Z.db", c.age);
    Json in_progress = backup_status(dir.path(), STALE_AFTER_HOURS, kNow)["in_progress"];
    EXPECT_EQ(in_progress["snapshot"], ".snapshot-20260307T110000Z.db");
    // Near 1.77 billion seconds a double resolves about 0.24 microseconds, so matching 1800.1
    // exactly depends on the age being rounded.
    EXPECT_EQ(in_progress["age_seconds"], c.shown);
    EXPECT_EQ(in_progress["likely_abandoned"], c.abandoned);
  }
}

TEST(ReapAbandonedRunTest, RecordsALeftOverSnapshotOnceAndRemovesIt) {
  TempDir dir;
  FakeClock clock(kNow);
  fs::path snap = dir / ".snapshot-20260307T020000Z.db";
  write_file(snap, "");
  write_file(dir / ".snapshot-20260307T020000Z.db-wal", "");
  // One hour is past the 1800 s limit. Only the snapshot is aged; its -wal companion has to go
  // along with it.
  age_file(snap, 3600);
  std::optional<Json> reaped = reap_abandoned_run(dir.path(), clock);
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ(json_dump(*reaped),
            R"({"ok": false, "label": "abandoned", "abandoned_snapshot": ".snapshot-20260307T020000Z.db", )"
            R"("started_at": null, "finished_at": "2026-03-07T12:00:00+00:00", "age_seconds": 3600.0, )"
            R"("error": "a backup run was ABANDONED: snapshot .snapshot-20260307T020000Z.db was left behind 3600.0s )"
            R"(ago with no container and no record. The run was killed (a host restart is the common cause) rather )"
            R"(than failing", "snapshot_removed": true})");
  EXPECT_FALSE(fs::exists(snap));
  EXPECT_FALSE(fs::exists(dir / ".snapshot-20260307T020000Z.db-wal"));
  EXPECT_EQ(read_ledger(dir.path()).size(), 1u);
  // The second call finds no snapshot any more, so it adds no row.
  EXPECT_FALSE(reap_abandoned_run(dir.path(), clock).has_value());
  EXPECT_TRUE(backup_status(dir.path(), STALE_AFTER_HOURS, kNow)["in_progress"].is_null());
}

TEST(ReapAbandonedRunTest, RemovesStaleStagingFilesOfOursOnly) {
  TempDir dir;
  FakeClock clock(kNow);
  const std::vector<std::string> ours = {
      "a.vornabak.export-tmp", "a.vornabak.export-tmp.body-tmp", "a.vornabak.tmp-123-abcd",
      "a.vornabak.snapshot-tmp.db", "a.vornabak.snapshot-tmp.db-wal"};
  // These are as old as the staging files, so only their names protect them: a finished container,
  // a temporary file without ".vornabak." in its name, and the ledger.
  const std::vector<std::string> kept = {"a.vornabak", "notes.export-tmp", "backup_ledger.jsonl"};
  for (const auto& name : ours) {
    write_file(dir / name, "memory text in the clear");
    age_file(dir / name, 3600);
  }
  for (const auto& name : kept) {
    write_file(dir / name, "x");
    age_file(dir / name, 3600);
  }
  write_file(dir / "b.vornabak.export-tmp", "a run writing now");
  // Here the name matches and only the age of 60 s, under the limit, keeps the file, as it may
  // belong to a run still writing.
  age_file(dir / "b.vornabak.export-tmp", 60);
  LogCapture capture;
  std::vector<std::string> removed = _reap_stale_staging(dir.path(), clock);
  // Only the number of names is compared, leaving the order of removal open.
  EXPECT_EQ(removed.size(), ours.size());
  for (const auto& name : ours) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(dir / name));
    EXPECT_TRUE(capture.contains("[BACKUP] removed " + name));
  }
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "b.vornabak.export-tmp"));
}

TEST(ReapAbandonedRunTest, ASnapshotThatCannotGoIsRecordedOnce) {
  TempDir dir;
  FakeClock clock(kNow);
  fs::path snap = dir / ".snapshot-20260307T020000Z.db";
  fs::create_directories(snap / "inside");
  // Ageing comes after "inside" is created, because adding an entry updates the directory's own
  // modification time and would make the snapshot look new.
  age_file(snap, 3600);
  LogCapture capture;
  std::optional<Json> reaped = reap_abandoned_run(dir.path(), clock);
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ((*reaped)["snapshot_removed"], false);
  EXPECT_TRUE(capture.contains("could not be removed; it stays on disk and in the status line"));
  // The snapshot is still on disk this time, so it is the row already in the ledger that must
  // prevent a second record.
  EXPECT_FALSE(reap_abandoned_run(dir.path(), clock).has_value());
  EXPECT_EQ(read_ledger(dir.path()).size(), 1u);

  TempDir young;
  write_file(young / ".snapshot-20260307T115900Z.db", "");
  // A snapshot 60 s old may belong to a live run: it is neither recorded nor removed.
  age_file(young / ".snapshot-20260307T115900Z.db", 60);
  EXPECT_FALSE(reap_abandoned_run(young.path(), clock).has_value());
  EXPECT_TRUE(fs::exists(young / ".snapshot-20260307T115900Z.db"));
}

}  // namespace
}  // namespace vorna
