#include "vorna/backup/backup_schedule.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;

// The present moment for the direct passes; file ages and ledger times are set relative to it, so
// the reported ages come out exact.
const Timestamp kNow = *parse_iso("2026-03-07T12:00:00+00:00");


// Sets access and modification time to `seconds` before `kNow`, in whole seconds: 42 gives
// 11:59:18. The assertion leaves only this helper when it fails; the calling test goes on.
void age_file(const fs::path& path, double seconds) {
  double when = kNow.seconds() - seconds;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SchedulerFromEnvTest, ReadsItsSettingsAndRefusesBadNumbers) {
  const char* names[] = {"VORNA_BACKUP_DISABLED", "VORNA_BACKUP_DIR", "VORNA_BACKUP_INTERVAL_HOURS", "VORNA_BACKUP_KEEP",
                         "VORNA_BACKUP_CHECK_SECONDS", "VORNA_BACKUP_FIRST_CHECK_SECONDS"};
  // Removes all six variables first, so that the defaults below do not depend on the shell that
  // runs the tests. The later scopes each set one of them on top of this.
  ScopedEnv clean;
  for (const char* name : names) clean.unset(name);

  // The paths need not exist: the scheduler is only built here, not started.
  auto defaults = scheduler_from_env("/d/db/vorna_memory.db", "/d");
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->interval_hours(), 24.0);
  EXPECT_EQ(defaults->keep(), 7);
  EXPECT_EQ(defaults->check_seconds(), 300.0);
  EXPECT_EQ(defaults->first_check_seconds(), 60.0);
  EXPECT_EQ(defaults->dest_dir(), fs::path("/d/backups"));
  EXPECT_EQ(defaults->passes(), 0);

  struct Case {
    const char* name;
    const char* value;
    bool off;
  };
  // " Yes " and "ON" show that blanks around the value and its case do not matter; "0" and "false"
  // leave backups on although the variable is set.
  for (const Case& c : {Case{"yes", " Yes ", true}, Case{"zero", "0", false}, Case{"false", "false", false},
                        Case{"on", "ON", true}}) {
    SCOPED_TRACE(c.name);
    ScopedEnv disabled("VORNA_BACKUP_DISABLED", c.value);
    LogCapture capture;
    EXPECT_EQ(scheduler_from_env("/s.db", "/d") == nullptr, c.off);
    EXPECT_EQ(capture.contains("[BACKUP] scheduled backups are OFF (VORNA_BACKUP_DISABLED)."), c.off);
  }

  {
    ScopedEnv keep("VORNA_BACKUP_KEEP", "abc");
    LogCapture capture;
    EXPECT_EQ(scheduler_from_env("/s.db", "/d")->keep(), 7);
    EXPECT_TRUE(capture.contains("[BACKUP] VORNA_BACKUP_KEEP is not a number ('abc'); using 7"));
  }
  // "inf" and "nan" may parse as floating-point numbers, and "-1" and "0" certainly do, yet none
  // is a finite positive one. Both settings must fall back to their defaults.
  for (const char* bad : {"inf", "nan", "-1", "0"}) {
    SCOPED_TRACE(bad);
    ScopedEnv keep("VORNA_BACKUP_KEEP", bad);
    ScopedEnv interval("VORNA_BACKUP_INTERVAL_HOURS", bad);
    LogCapture capture;
    auto scheduler = scheduler_from_env("/s.db", "/d");
    EXPECT_EQ(scheduler->keep(), 7);
    EXPECT_EQ(scheduler->interval_hours(), 24.0);
    EXPECT_TRUE(capture.contains("[BACKUP] VORNA_BACKUP_INTERVAL_HOURS is not a number ('"));
  }
  // The fraction is cut off, not rounded: 3.9 keeps 3 backups, not 4.
  ScopedEnv keep("VORNA_BACKUP_KEEP", "3.9");
  // Blanks at the ends are trimmed while the one inside the name stays.
  ScopedEnv dir("VORNA_BACKUP_DIR", "  /srv/my backups  ");
  ScopedEnv first("VORNA_BACKUP_FIRST_CHECK_SECONDS", "0.2");
  auto scheduler = scheduler_from_env("/s.db", "/d");
  EXPECT_EQ(scheduler->keep(), 3);
  EXPECT_EQ(scheduler->dest_dir(), fs::path("/srv/my backups"));
  EXPECT_EQ(scheduler->first_check_seconds(), 0.2);
  // A value of blanks alone counts as unset, so the directory falls back to `backups` under the
  // data directory.
  ScopedEnv blank("VORNA_BACKUP_DIR", "   ");
  EXPECT_EQ(scheduler_from_env("/s.db", "/d")->dest_dir(), fs::path("/d/backups"));
}

// A scheduler from this fixture reaches back into it through the clock pointer and the starter's
// `this`, so it must not outlive the test. The starter notes each label it is given and returns
// the current `_answer`, which a test may change between passes.
class RunOnceTest : public ::testing::Test {
 protected:
  TempDir _dir;
  FakeClock _clock{kNow};
  std::vector<std::string> _labels;
  Json _answer = Json{{"started", true}, {"pid", 4242}, {"error", nullptr}};

  std::unique_ptr<BackupScheduler> scheduler() {
    BackupSchedulerOptions options;
    options.clock = &_clock;
    options.start_child = [this](const fs::path&, const fs::path&, std::int64_t, const std::string& label) {
      _labels.push_back(label);
      return _answer;
    };
    return std::make_unique<BackupScheduler>("/s.db", _dir.path(), options);
  }
};

TEST_F(RunOnceTest, DecidesFromTheDirectoryAndTheLedger) {
  auto s = scheduler();
  // The directory has no ledger yet, which counts as never having had a success and makes a backup
  // due at once.
  Json first = s->run_once();
  EXPECT_EQ(first["started"], true);
  EXPECT_EQ(first["pid"], 4242);
  EXPECT_EQ(first["reason"], "no successful backup has ever been recorded");
  EXPECT_TRUE(first["reaped"].is_null());
  EXPECT_EQ(_labels, std::vector<std::string>{"scheduled"});

  append_ledger(_dir.path(), Json{{"ok", true}, {"finished_at", format_iso(kNow.plus_seconds(-7200))}});
  Json fresh = s->run_once();
  EXPECT_EQ(fresh["started"], false);
  EXPECT_EQ(fresh["reason"], "last success 2.0h ago");
  EXPECT_FALSE(fresh.contains("pid"));
  // A pass that starts nothing is counted as well.
  EXPECT_EQ(s->passes(), 2);
}

// The hidden snapshot file is the sign of a run under way. Its name stays the same throughout
// while its times change, so the age must come from the file's times.
TEST_F(RunOnceTest, ARunInFlightBlocksAndAnAbandonedOneIsReapedFirst) {
  write_file(_dir / ".snapshot-20260307T115918Z.db", "");
  age_file(_dir / ".snapshot-20260307T115918Z.db", 42);
  auto s = scheduler();
  Json busy = s->run_once();
  EXPECT_EQ(busy["started"], false);
  EXPECT_EQ(busy["reason"], "a backup is already running (started 42s ago)");
  EXPECT_TRUE(_labels.empty());

  // At 4000 seconds the same file counts as abandoned. The pass reaps it first and, with nothing
  // in flight any more, goes on to start a child.
  age_file(_dir / ".snapshot-20260307T115918Z.db", 4000);
  Json reaped = s->run_once();
  EXPECT_EQ(reaped["reaped"]["label"], "abandoned");
  EXPECT_EQ(reaped["started"], true);
}

TEST_F(RunOnceTest, AnUnreadableLedgerStartsAChildAndAFailedStartIsRecorded) {
  // A directory in the ledger's place makes the ledger unreadable. The pass must then start a
  // backup, not skip it.
  fs::create_directories(_dir / "backup_ledger.jsonl");
  auto s = scheduler();
  EXPECT_EQ(s->run_once()["started"], true);

  // A second directory, because the first has a directory where the ledger file would have to be
  // written.
  TempDir other;
  _answer = Json{{"started", false}, {"pid", nullptr}, {"error", "cannot start /nowhere/vorna"}};
  BackupSchedulerOptions options;
  options.clock = &_clock;
  options.start_child = [this](const fs::path&, const fs::path&, std::int64_t, const std::string&) { return _answer; };
  BackupScheduler failing("/s.db", other.path(), options);
  Json result = failing.run_once();
  EXPECT_EQ(result["started"], false);
  EXPECT_EQ(result["reason"], "could not start the scheduled backup: cannot start /nowhere/vorna");
  std::vector<Json> rows = read_ledger(other.path());
  ASSERT_EQ(rows.size(), 1u);
  // The scheduler writes this row itself, since no child came to life to do it. Both times equal
  // `kNow` because the fake clock does not move during the pass.
  EXPECT_EQ(json_dump(rows[0]),
            R"({"error": "could not start the scheduled backup: cannot start /nowhere/vorna", "finished_at": )"
            R"("2026-03-07T12:00:00+00:00", "label": "scheduled", "ok": false, "started_at": )"
            R"("2026-03-07T12:00:00+00:00"})");
}

TEST(BackupSchedulerThreadTest, StopDuringTheFirstDelayMakesNoPass) {
  TempDir dir;
  BackupSchedulerOptions options;
  // An hour's delay means that a pass counted below could only come from `stop` letting one
  // through.
  options.first_check_seconds = 3600;
  options.start_child = [](const fs::path&, const fs::path&, std::int64_t, const std::string&) {
    return Json{{"started", true}, {"pid", 1}, {"error", nullptr}};
  };
  BackupScheduler s("/s.db", dir.path(), options);
  // The capture must begin before `start`, which logs the announcement checked below.
  LogCapture capture;
  s.start();
  EXPECT_TRUE(capture.contains("[BACKUP] scheduled backups ON: every 24.0h into " + dir.path().string() + ", keeping 7"));
  s.stop(30);
  EXPECT_EQ(s.passes(), 0);
}

TEST(BackupSchedulerThreadTest, ARaisingPassKeepsTheThreadAlive) {
  TempDir dir;
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  BackupSchedulerOptions options;
  options.first_check_seconds = 0.001;
  options.check_seconds = 0.001;
  // Runs on the scheduler's thread, so the counter is changed under the mutex; the throw releases
  // it while unwinding.
  options.start_child = [&](const fs::path&, const fs::path&, std::int64_t, const std::string&) -> Json {
    std::lock_guard lock(mutex);
    ++calls;
    cv.notify_all();
    throw Error("child starter broke");
  };
  LogCapture capture;
  BackupScheduler s("/s.db", dir.path(), options);
  s.start();
  {
    std::unique_lock lock(mutex);
    // A second call can come only from a thread that outlived the first throw. The predicate also
    // covers calls made before this wait began.
    cv.wait(lock, [&] { return calls >= 2; });
  }
  s.stop(30);
  EXPECT_TRUE(capture.contains("[BACKUP] the scheduled pass raised: child starter broke"));
}

TEST(BackupSchedulerThreadTest, StopReturnsWhileAPassHangs) {
  TempDir dir;
  // The starter holds this by reference and runs on after the scheduler is destroyed; the final
  // wait on `done` keeps it alive long enough.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Every copy of the child starter shares this token; the last one goes
  // with the thread's state, so its deleter tells when the thread is done.
  auto thread_done = std::make_shared<std::promise<void>>();
  std::future<void> done = thread_done->get_future();
  // A shared_ptr built with a deleter runs it when its last owner goes, even though the pointer
  // itself is null.
  std::shared_ptr<void> token(nullptr, [thread_done](void*) { thread_done->set_value(); });
  BackupSchedulerOptions options;
  options.first_check_seconds = 0.001;
  options.start_child = [&entered, released, token](const fs::path&, const fs::path&, std::int64_t,
                                                    const std::string&) {
    entered.set_value();
    released.wait();
    return Json{{"started", true}, {"pid", 1}, {"error", nullptr}};
  };
  // The test gives up its own references, here and in `options` below. If either stayed, the
  // deleter would not run and the last wait would never end.
  token.reset();
  {
    BackupScheduler s("/s.db", dir.path(), options);
    options.start_child = nullptr;
    s.start();
    entered.get_future().wait();
    s.stop(0.05);  // gives up waiting; the pass goes on
  }
  // Set only after the scheduler has been destroyed, so the rest of the pass must do without the
  // object.
  release.set_value();
  // The pass ends on its own and the thread lets go of its state; waiting
  // for that keeps its last log line away from the end of the process.
  done.wait();
}

}  // namespace
}  // namespace vorna
