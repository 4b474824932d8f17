/*
 * Drives open_server_storage against real SQLite files in a temporary directory, then reads the
 * metadata table back to see what each start left there. The environment variables and a scripted
 * prompt choose the path a start takes: first boot, plain unlock, rebind with a recovery key, or
 * refusal. Several tests chain starts on one store, so the rows and variables left by one start
 * are the input of the next. Harsher cases fork a child that is killed partway through a boot, or
 * run the passphrase prompt on a pseudo-terminal and judge it by exit status and output. The
 * remaining tests call the envelope writer, the metadata reader and the banner printer directly.
 */
#include "vorna/server/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pty_child.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/storage/plaintext_gate.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/storage.h"
#include "vorna/storage/unlock.h"

namespace vorna::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using storage::StorageEncryptionError;
using vorna::testing::PtyChild;
using vorna::testing::TempDir;

constexpr const char* kPass = "correct horse battery";

// Reads through a separate read-only connection, so the tests see what is on disk and not what a
// boot result claims. A NULL value comes back as "", so the map cannot tell the two apart.
std::map<std::string, std::string> rows_of(const std::string& db_path) {
  auto conn = storage::Connection::open_read_only(db_path, 5.0);
  std::map<std::string, std::string> rows;
  for (const auto& row : conn.execute("SELECT key, value FROM metadata")) {
    rows[*storage::sql_as_text(row[0])] = storage::sql_as_text(row[1]).value_or("");
  }
  return rows;
}

// Works before the store exists as well as after: it makes the directory and the table when they
// are missing. The primary key on `key` is what lets INSERT OR REPLACE overwrite a row instead of
// adding a second one.
void set_row(const std::string& db_path, const std::string& key, const std::string& value) {
  fs::create_directories(fs::path(db_path).parent_path());
  auto conn = storage::Connection::open(db_path, 5.0);
  conn.exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)");
  conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", storage::SqlParams{key, value});
}

// A prompt that answers from a script and counts its calls.
struct FakePrompt {
  // Without a value the prompt returns nothing, as when the operator types no passphrase.
  std::optional<std::string> answer;
  // The `first` flag of each call in order, so a test can check both how often it was asked and as
  // which kind of boot.
  std::vector<bool> calls;
  PromptFn fn() {
    // Captures `this`: the FakePrompt must outlive the function it hands out, and a change to
    // `answer` takes effect on the next call.
    return [this](bool first) -> std::optional<SecureBytes> {
      calls.push_back(first);
      if (!answer) return std::nullopt;
      // `take` gets a copy, so `answer` can serve later calls whatever happens to the string
      // passed in.
      std::string copy = *answer;
      return SecureBytes::take(copy);
    };
  }
};

class StorageBootTest : public ::testing::Test {
 protected:
  TempDir _dir;
  ScopedEnv _env;
  // Must stay below `_dir`: members are initialised in declaration order and this path is built
  // from it. Neither `data` nor `db` exists yet, so the first boot has to create them.
  std::string _db = (_dir / "data" / "db" / "vorna_memory.db").string();

  void SetUp() override {
    // Values from the shell that runs the tests would otherwise decide which path a boot takes.
    for (const char* name : {"VORNA_STORAGE_PASSWORD", "VORNA_STORAGE_KEY_SOURCE", "VORNA_STORAGE_KEY_COMMAND",
                             "VORNA_RECOVERY_KEY", "KELO_RECOVERY_KEY", "VORNA_ALLOW_PLAINTEXT"}) {
      _env.unset(name);
    }
  }
  // Closes the backend before returning, so the next start or direct SQLite access in a test finds
  // no connection of this one open. Use the result for its flags and keys only; a test that needs
  // the live store calls open_server_storage itself.
  std::shared_ptr<StorageBoot> boot(const PromptFn& prompt = nullptr) {
    auto result = open_server_storage(_db, prompt);
    result->backend->close();
    return result;
  }
  // Leaves VORNA_STORAGE_PASSWORD set to kPass, which later starts in the same test rely on. It
  // expects a store without an envelope, since it checks that this start was a first boot.
  std::string first_boot_key() {
    _env.set("VORNA_STORAGE_PASSWORD", kPass);
    auto b = boot();
    EXPECT_TRUE(b->first_boot);
    return b->recovery_key_display.value_or("");
  }
};

TEST_F(StorageBootTest, FirstBootWritesAClassicalEnvelopeThenUnlocks) {
  LogCapture capture;
  _env.set("VORNA_STORAGE_PASSWORD", kPass);
  // Has no answer scripted: with the passphrase in the environment it must not even be asked,
  // which the empty `calls` shows after both starts.
  FakePrompt prompt;
  auto first = open_server_storage(_db, prompt.fn());
  EXPECT_TRUE(first->encrypted);
  EXPECT_TRUE(first->first_boot);
  EXPECT_FALSE(first->rebound);
  ASSERT_TRUE(first->recovery_key_display.has_value());
  EXPECT_EQ(first->recovery_key_display->size(), 58u);
  ASSERT_TRUE(first->encryption_manager);
  first->backend->close();
  EXPECT_TRUE(prompt.calls.empty());

  const auto rows = rows_of(_db);
  EXPECT_EQ(rows.at("encryption_version"), "2.0");
  EXPECT_EQ(rows.at("encryption_salt").size(), 32u);
  EXPECT_EQ(rows.at("instance_uuid").size(), 36u);
  for (const auto& [key, value] : rows) EXPECT_THAT(key, ::testing::Not(StartsWith("kem_")));
  // A new store had no post-quantum rows to lose: nothing was downgraded.
  EXPECT_FALSE(capture.contains("envelope downgraded"));
  struct stat st {};
  ASSERT_EQ(::stat(_db.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions: owner only for the
  // file, and likewise 0700 for its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(_db).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = boot(prompt.fn());
  EXPECT_TRUE(second->encrypted);
  EXPECT_FALSE(second->first_boot);
  EXPECT_FALSE(second->recovery_key_display.has_value());
  EXPECT_TRUE(prompt.calls.empty());
  // A plain unlock must not wrap the data key anew; the row is the same text as after the first
  // boot.
  EXPECT_EQ(rows_of(_db).at("wrapped_dek"), rows.at("wrapped_dek"));
}

// Post-quantum rows left in a store from a set-up elsewhere are removed by a
// classical first boot, and only those are named.
TEST_F(StorageBootTest, AClassicalFirstBootNamesOnlyTheStaleRowsItRemoved) {
  // These rows create the metadata table before any boot. With no wrapped key among them the store
  // still counts as new, so the next start is a first boot over leftovers.
  set_row(_db, "kem_algorithm", "ML-KEM-1024");
  set_row(_db, "kem_sk_wrapped", "e");
  LogCapture capture;
  first_boot_key();
  EXPECT_TRUE(capture.contains("[ALB-5] envelope downgraded to the classical chain (no post-quantum backend "
                               "available here); removed stale PQ rows: kem_algorithm, kem_sk_wrapped."));
  EXPECT_EQ(rows_of(_db).count("kem_algorithm"), 0u);
}

// Walks one store through four starts without the environment passphrase: no answer, the right
// answer, a wrong one, and a recovery key alone.
TEST_F(StorageBootTest, AnEncryptedStoreWithoutAKeyIsRefused) {
  first_boot_key();
  _env.unset("VORNA_STORAGE_PASSWORD");
  FakePrompt silent;
  try {
    boot(silent.fn());
    FAIL() << "expected a refusal";
  } catch (const StorageEncryptionError& e) {
    EXPECT_THAT(e.what(), StartsWith("[FAIL-CLOSED] This data directory is ENCRYPTED but no key is available:\n  " +
                                     _db + "\nSet VORNA_STORAGE_PASSWORD"));
  }
  // Asked once, with `false`: the store already has an envelope, so the prompt is for an existing
  // passphrase and not for a new one.
  EXPECT_EQ(silent.calls, std::vector<bool>{false});

  FakePrompt typed;
  typed.answer = kPass;
  EXPECT_TRUE(boot(typed.fn())->encrypted);

  typed.answer = "wrong passphrase";
  EXPECT_THROW(boot(typed.fn()), StorageEncryptionError);

  // A recovery key does not stand in for a passphrase: a rebind needs one to wrap the data key
  // under, so the start is refused before the key's own value matters.
  _env.set("VORNA_RECOVERY_KEY", "AAAA");
  try {
    boot(silent.fn());
    FAIL() << "expected a refusal";
  } catch (const StorageEncryptionError& e) {
    EXPECT_THAT(e.what(), StartsWith("VORNA_RECOVERY_KEY is set but no passphrase is available."));
  }
}

TEST_F(StorageBootTest, TheRecoveryKeyRebindsAStoreThatNoLongerUnlocks) {
  const std::string key = first_boot_key();
  // Taken before the instance id is changed, to tell below which rows the rebind rewrites and
  // which it keeps.
  const auto before = rows_of(_db);
  // Another instance id gives another machine binding, as new hardware would.
  set_row(_db, "instance_uuid", "00000000-0000-4000-8000-000000000000");
  // The passphrase is still the right one; the changed instance id alone is enough to make the
  // unlock fail.
  EXPECT_THROW(boot(), StorageEncryptionError);

  // A blank current variable hides the older one: no rebind.
  _env.set("VORNA_RECOVERY_KEY", "   ").set("KELO_RECOVERY_KEY", key);
  EXPECT_THROW(boot(), StorageEncryptionError);

  // With the current name gone altogether, rather than blank, the older name is read and the
  // rebind goes ahead.
  _env.unset("VORNA_RECOVERY_KEY");
  auto rebound = boot();
  EXPECT_TRUE(rebound->rebound);
  EXPECT_FALSE(rebound->first_boot);
  ASSERT_TRUE(rebound->recovery_key_display.has_value());
  EXPECT_NE(*rebound->recovery_key_display, key);
  // A successful rebind uses the variables up. Were the old key left set, the next start would try
  // it again and fail, as the end of this test shows.
  EXPECT_FALSE(env_get("VORNA_RECOVERY_KEY").has_value());
  EXPECT_FALSE(env_get("KELO_RECOVERY_KEY").has_value());
  const auto after = rows_of(_db);
  EXPECT_EQ(after.at("encryption_salt"), before.at("encryption_salt"));
  EXPECT_EQ(after.at("instance_uuid"), "00000000-0000-4000-8000-000000000000");
  // Both wrapped copies of the data key change, one for the new binding and one for the new
  // recovery key, while the salt and the instance id stay as they were.
  EXPECT_NE(after.at("wrapped_dek"), before.at("wrapped_dek"));
  EXPECT_NE(after.at("wrapped_dek_recovery"), before.at("wrapped_dek_recovery"));

  auto unlocked = boot();
  EXPECT_TRUE(unlocked->encrypted);
  EXPECT_FALSE(unlocked->rebound);

  // The old key no longer opens it.
  _env.set("VORNA_RECOVERY_KEY", key);
  // The passphrase alone opened this store just above, so a recovery key that is set is acted on
  // even when it is not needed, and a wrong one stops the start.
  EXPECT_THROW(boot(), StorageEncryptionError);
}

// volatile sig_atomic_t is the type a signal handler may write portably. The handler spells out
// the addition because ++ on a volatile is deprecated in C++20.
volatile std::sig_atomic_t g_sigints = 0;
extern "C" void count_sigint(int) { g_sigints = g_sigints + 1; }

TEST_F(StorageBootTest, TheKeyIsShownOnceItsEnvelopeIsCommittedAndAnInterruptWaitsForIt) {
  // The process's own SIGINT handler stands for the default action (which
  // would end it): it must not run before the key is out.
  struct sigaction counting {};
  counting.sa_handler = count_sigint;
  sigemptyset(&counting.sa_mask);
  struct sigaction saved {};
  // The earlier disposition is kept in `saved` and put back at the end, so later tests in this
  // process do not run with the counting handler.
  ASSERT_EQ(::sigaction(SIGINT, &counting, &saved), 0);
  _env.set("VORNA_STORAGE_PASSWORD", kPass);
  std::string first_key;
  // The order matters: the first boot yields the key that the rebind pass then needs to get back
  // in.
  for (bool rebind : {false, true}) {
    SCOPED_TRACE(rebind ? "rebind" : "first boot");
    if (rebind) {
      // Another machine binding, and the first key to get back in.
      set_row(_db, "instance_uuid", "00000000-0000-4000-8000-000000000000");
      _env.set("VORNA_RECOVERY_KEY", first_key);
    }
    g_sigints = 0;
    std::string shown;
    // Starts at -1 so that a callback that was not run fails the check for 0 below.
    int sigints_while_shown = -1;
    auto result = open_server_storage(_db, nullptr, [&](std::string_view key, bool) {
      shown = std::string(key);
      // ^C as the banner appears.
      ::raise(SIGINT);
      storage::StorageEncryptionManager manager;
      // Reads the wrapped key from disk while the callback runs and opens it with the key just
      // shown. That works only if the envelope was committed before the key was handed out.
      EXPECT_NO_THROW(manager.unlock_from_recovery(shown, *storage::read_unlock_metadata(_db).wrapped_dek_recovery));
      // Must still be 0 although SIGINT was raised a few lines up; the count of 1 after the boot
      // shows the signal was held back and not lost.
      sigints_while_shown = g_sigints;
    });
    result->backend->close();
    EXPECT_EQ(result->recovery_key_display, shown);
    EXPECT_EQ(sigints_while_shown, 0);
    EXPECT_EQ(g_sigints, 1);  // raised again once the key was out
    first_key = shown;
  }
  ::sigaction(SIGINT, &saved, nullptr);
}

// The gate is reached only when neither the environment nor the prompt gives a passphrase.
TEST_F(StorageBootTest, WithoutAPassphraseTheGateDecides) {
  FakePrompt silent;
  EXPECT_THROW(boot(silent.fn()), storage::PlaintextRefused);
  // Asked with `true`, since there is no store yet and the passphrase would be a new one.
  EXPECT_EQ(silent.calls, std::vector<bool>{true});
  // The refusal comes before any file is made, so a refused start does not leave an empty store
  // behind.
  EXPECT_FALSE(fs::exists(_db));

  _env.set("VORNA_ALLOW_PLAINTEXT", "1");
  auto plain = boot(silent.fn());
  EXPECT_FALSE(plain->encrypted);
  EXPECT_FALSE(plain->encryption_manager);
  EXPECT_FALSE(plain->recovery_key_display.has_value());

  // A recovery key plays no part on a store without a wrapped key, and stays.
  _env.set("VORNA_RECOVERY_KEY", "ABCD");
  EXPECT_FALSE(boot()->encrypted);
  // Unlike after a rebind, the variable survives, because nothing used it.
  EXPECT_EQ(env_get("VORNA_RECOVERY_KEY"), "ABCD");
}

// Each case must be refused with its own message and leave the disk as it was: no file where there
// was none, and the same bytes where there was one.
TEST_F(StorageBootTest, NothingIsWrittenWhenFirstBootMustNotHappen) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> prepare;
    std::string message_part;
  };
  const Case cases[] = {
      {"a passphrase of 7 characters", [](const std::string&) {}, "Password must be at least 8 characters"},
      {"a password-keyed store",
       [](const std::string& db) {
         // Marked encrypted but with no wrapped key. A boot that looked only for the wrapped key
         // would take this for a new store and write an envelope over it.
         set_row(db, "encrypted", "true");
         set_row(db, "encryption_version", "1.0");
       },
       "upgrade_to_envelope"},
      {"a file that is not a database",
       [](const std::string& db) {
         fs::create_directories(fs::path(db).parent_path());
         vorna::testing::write_file(db, std::string(4096, 'x'));
       },
       "is not a Vorna store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so a file prepared for one is not found by the next.
    TempDir dir;
    const std::string db = (dir / "db" / "vorna_memory.db").string();
    c.prepare(db);
    const bool existed = fs::exists(db);
    const std::string before = existed ? vorna::testing::read_file(db) : "";
    // rfind with position 0 is a starts-with test, so a case's name picks its passphrase.
    // "1234567" is one character short of the minimum of 8; the other cases get a valid one, so
    // only the state of the file can cause their refusal.
    _env.set("VORNA_STORAGE_PASSWORD", std::string(c.name).rfind("a passphrase", 0) == 0 ? "1234567" : kPass);
    try {
      open_server_storage(db);
      FAIL() << "expected a refusal";
    } catch (const StorageEncryptionError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    } catch (const storage::StoreFileError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    }
    EXPECT_EQ(fs::exists(db), existed);
    if (existed) {
      EXPECT_EQ(vorna::testing::read_file(db), before);
    }
  }
}

TEST_F(StorageBootTest, PathsWithUriCharactersAreReadAsFileNames) {
  // In an SQLite URI "?" begins the parameters, "#" the fragment, and "%3f" decodes to "?". A path
  // put into a URI unescaped would name another file.
  _db = (_dir / "odd?name#1" / "store%3f.db").string();
  first_boot_key();
  // If writing and reading resolved the path differently, this start would find no envelope and
  // run a second first boot.
  auto again = boot();
  EXPECT_TRUE(again->encrypted);
  EXPECT_FALSE(again->first_boot);
  EXPECT_EQ(_read_meta(_db).rows.count("wrapped_dek"), 1u);
}

TEST_F(StorageBootTest, ReadMetaTellsAbsenceFromFailure) {
  // A missing file is not a failure: it reads as no rows, which is what lets a first boot proceed.
  EXPECT_FALSE(_read_meta(_db).read_failed);
  EXPECT_TRUE(_read_meta(_db).rows.empty());
  fs::create_directories(fs::path(_db).parent_path());
  // SQLite takes a file of zero bytes for an empty database, so this counts as absence too.
  vorna::testing::write_file(_db, "");
  EXPECT_FALSE(_read_meta(_db).read_failed);
  // Bytes without an SQLite header are a failure, which must stay distinct from "no rows":
  // otherwise a damaged store would look like a new one.
  vorna::testing::write_file(_db, std::string(4096, 'x'));
  LogCapture capture;
  EXPECT_TRUE(_read_meta(_db).read_failed);
  // The warning says what went wrong in our words, without a type name.
  EXPECT_THAT(capture.messages("vorna.server.setup"),
              ::testing::Contains("could not read metadata from " + _db + ": file is not a database"));
}

// Runs `body` in a child process that ends by SIGKILL (at the latest once
// `body` returns); `reported` gets what the child wrote to its pipe.
template <class Body>
void run_until_killed(Body body, std::string& reported, int kill_after_report_ms = -1) {
  // The pipe carries the child's report. After the fork the child has its own copy of memory, so
  // nothing it assigns reaches the test; only the pipe and the files on disk do.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::raise(SIGKILL);
    ::_exit(1);
  }
  ::close(fds[1]);
  char buffer[512];
  // Ends when read returns 0, that is when the last write end is closed. The parent closed its own
  // copy above, so the child's death is enough; otherwise this would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    reported.append(buffer, static_cast<std::size_t>(n));
    // A newline marks a complete report, and the timed kill starts from there. With the default of
    // -1 the parent only reads until the child has ended itself.
    if (kill_after_report_ms >= 0 && reported.find('\n') != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_report_ms));
      ::kill(child, SIGKILL);
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Any other end, such as an exception or a normal exit in the child, fails here, so a boot that
  // broke for another reason does not pass as a cut.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// After each cut the store must either still open with the key that was shown or show a key at the
// next start. Each case then uses the held key for a rebind, to prove that it opens the data.
TEST_F(StorageBootTest, AFirstBootKilledAtAnyStepLeavesAStoreTheShownKeyOpensOrNone) {
  _env.set("VORNA_STORAGE_PASSWORD", kPass);
  enum class Cut {
    IN_FIRST_WRITE,  // the child kills itself inside a write to the new store
    BEFORE_BANNER,   // the envelope is committed, nothing of the banner out yet
    AFTER_BANNER,    // the banner is out, the boot goes no further
    AFTER_REPORT,    // killed `kill_after_banner_ms` after the banner reached the parent
  };
  struct Case {
    const char* name;
    Cut cut;
    int kill_after_banner_ms = -1;
  };
  const Case cases[] = {
      {"inside the store's first write", Cut::IN_FIRST_WRITE},
      {"between the envelope's commit and the banner", Cut::BEFORE_BANNER},
      {"just after the banner", Cut::AFTER_BANNER},
      {"at the banner", Cut::AFTER_REPORT, 0},
      {"1 ms after the banner", Cut::AFTER_REPORT, 1},
      {"3 ms after the banner", Cut::AFTER_REPORT, 3},
      {"10 ms after the banner", Cut::AFTER_REPORT, 10},
      {"20 ms after the banner", Cut::AFTER_REPORT, 20},
  };
  constexpr std::string_view kUnshown = "unshown ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::path(_db).parent_path();
    // Removes what the previous case left, so each child really performs a first boot.
    fs::remove_all(dir);
    std::string reported;
    run_until_killed(
        [&](int fd) {
          auto shown = [fd, &c, kUnshown](std::string_view key, bool) {
            // The parent learns a key that was never shown only to check
            // that it is nowhere on disk in the clear.
            const std::string line =
                (c.cut == Cut::BEFORE_BANNER ? std::string(kUnshown) : std::string()) + std::string(key) + "\n";
            (void)!::write(fd, line.data(), line.size());
            // Both cuts fall inside the callback, after the envelope's commit. They differ only in
            // the prefix written above, which tells the parent whether to count the key as shown.
            if (c.cut == Cut::BEFORE_BANNER || c.cut == Cut::AFTER_BANNER) ::raise(SIGKILL);
          };
          auto booted = open_server_storage(_db, nullptr, shown);
          if (c.cut != Cut::IN_FIRST_WRITE) {
            booted->backend->close();
            return;
          }
          // Cut off in the middle of a transaction in rollback-journal mode,
          // as a first boot is while it lays the store out: its pages spill
          // into the file before the commit, so a hot journal is left.
          booted->backend->close();
          auto conn = storage::Connection::open(_db, 5.0);
          conn.exec("PRAGMA journal_mode = DELETE");
          // Two pages of cache cannot hold the 64 rows of 3000 random bytes, 192,000 bytes in all,
          // so SQLite has to write pages to the file before the commit.
          conn.exec("PRAGMA cache_size = 2");
          conn.exec("BEGIN IMMEDIATE");
          conn.exec("CREATE TABLE spill (x BLOB)");
          for (int i = 0; i < 64; ++i) conn.exec("INSERT INTO spill VALUES (randomblob(3000))");
          // An uncommitted change to the row that the held key needs. If the next open did not
          // roll the journal back, the rebind at the end of the case would fail.
          conn.exec("UPDATE metadata SET value = 'torn' WHERE key = 'wrapped_dek_recovery'");
          ::raise(SIGKILL);
        },
        reported, c.kill_after_banner_ms);
    if (c.cut == Cut::IN_FIRST_WRITE) {
      // Without a journal on disk the cut did not land inside a transaction, and the case would
      // prove nothing.
      ASSERT_TRUE(fs::exists(_db + "-journal"));
    }
    std::string line = reported.substr(0, reported.find('\n'));
    // A line "unshown K" gives was_shown false and `made` "K", with the 8 characters of the prefix
    // cut off; a line "K" gives true and "K" itself.
    const bool was_shown = !line.empty() && line.rfind(kUnshown, 0) != 0;
    // min keeps substr within range when the line is shorter than the prefix; an empty report then
    // yields an empty key, which the assertion below catches.
    const std::string made = was_shown ? line : line.substr(std::min(line.size(), kUnshown.size()));
    ASSERT_FALSE(made.empty());
    // Looks through each file the cut left beside the store, a journal included, for the key in
    // the clear.
    for (const auto& entry : fs::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(vorna::testing::read_file(entry.path()).find(made), std::string::npos);
    }

    EXPECT_FALSE(_read_meta(_db).read_failed);
    std::vector<std::string> shown_next;
    auto record_shown = [&shown_next](std::string_view key, bool rebound) {
      EXPECT_FALSE(rebound);
      shown_next.emplace_back(key);
    };
    auto next = open_server_storage(_db, nullptr, record_shown);
    ASSERT_TRUE(next->encrypted);
    ASSERT_LE(shown_next.size(), 1u);
    // A key that was shown stays the store's key; one that was not is shown now.
    std::string held = was_shown ? made : "";
    if (was_shown) {
      EXPECT_FALSE(next->first_boot);
      if (!shown_next.empty()) {
        // The banner may be repeated after a cut, but only with the same key; another one would
        // make the copy the user wrote down useless.
        EXPECT_EQ(shown_next[0], made);
      }
    } else if (!shown_next.empty()) {
      held = shown_next[0];
    }
    ASSERT_FALSE(held.empty()) << "the store is served, but no start showed its recovery key";
    // Kept to compare after the rebind, which must give new wrappings of the same data key and not
    // a new data key.
    const SecureBytes dek = next->encryption_manager->get_dek_bytes();
    next->backend->close();

    // Shown once it is shown: the start after says nothing more.
    shown_next.clear();
    open_server_storage(_db, nullptr, record_shown)->backend->close();
    EXPECT_TRUE(shown_next.empty());

    // The key the user holds opens the store's data: a rebind with it works.
    _env.set("VORNA_RECOVERY_KEY", held);
    auto rebound = open_server_storage(_db, nullptr, [](std::string_view, bool) {});
    EXPECT_TRUE(rebound->rebound);
    EXPECT_TRUE(rebound->encryption_manager->get_dek_bytes() == dek);
    rebound->backend->close();
    // The next case starts with a first boot and must not find a recovery key in the environment.
    _env.unset("VORNA_RECOVERY_KEY");
  }
}

TEST_F(StorageBootTest, AKeptRecoveryKeyIsShownOnlyWhileItOpensTheStore) {
  const std::string key = first_boot_key();
  const std::string row(UNSHOWN_RECOVERY_KEY_ROW);
  EXPECT_EQ(_read_meta(_db).rows.count(row), 0u);  // shown, so not kept
  // Seals a text as the boot itself would have to find it: under the key of the unlocked store,
  // for the metadata table and this row name.
  auto sealed_under_store_key = [&](const std::string& text) {
    auto manager = storage::unlock_from_db_metadata(_db, crypto::PasswordInput::text(kPass));
    return manager->encrypt_record(text, "metadata", row);
  };
  // A well-formed recovery key that belongs to no store here, so only the check against the
  // store's own wrapped key can reject it.
  const std::string other_key = storage::StorageEncryptionManager::generate_recovery_key().second;
  struct Case {
    const char* name;
    std::string kept;
    std::string shown;  // "" for nothing
  };
  const Case cases[] = {
      {"the key of the store's door", sealed_under_store_key(key), key},
      {"a key the door does not open", sealed_under_store_key(other_key), ""},
      {"a copy that does not open", "bm90IHNlYWxlZA==", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plants the row again, since every start removes it, whether it showed the key or
    // not.
    set_row(_db, row, c.kept);
    LogCapture capture;
    std::vector<std::string> shown;
    auto booted = open_server_storage(_db, nullptr, [&](std::string_view k, bool rebound) {
      EXPECT_FALSE(rebound);
      shown.emplace_back(k);
    });
    EXPECT_TRUE(booted->encrypted);
    EXPECT_FALSE(booted->first_boot);
    booted->backend->close();
    EXPECT_EQ(shown, c.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shown});
    EXPECT_EQ(booted->recovery_key_display.value_or(""), c.shown);
    // Exactly one of the two happens: the key is shown, or the log says it was dropped. The line
    // below checks that the key's text does not reach the log in either case.
    EXPECT_EQ(capture.contains("it is dropped unshown"), c.shown.empty());
    EXPECT_FALSE(capture.contains(key));
    EXPECT_EQ(_read_meta(_db).rows.count(row), 0u);
  }

  // A new door drops a kept key with the old one.
  set_row(_db, row, sealed_under_store_key(key));
  _env.set("VORNA_RECOVERY_KEY", key);
  auto rebound = open_server_storage(_db, nullptr, [](std::string_view, bool) {});
  EXPECT_TRUE(rebound->rebound);
  rebound->backend->close();
  EXPECT_EQ(_read_meta(_db).rows.count(row), 0u);
}

TEST_F(StorageBootTest, PersistEnvelopeKeepsAPostQuantumEnvelopeAndRefusesToReplaceOne) {
  const storage::MetadataEntries v3 = {{"encrypted", "true"},         {"encryption_version", "3.0"},
                                       {"wrapped_dek", "d2s="},       {"wrapped_dek_recovery", "cg=="},
                                       {"hw_fingerprint_hash", "ab"}, {"kem_algorithm", "ML-KEM-1024"},
                                       {"kem_classical_public", "a"}, {"kem_pq_public", "b"},
                                       {"kem_pq_ciphertext", "c"},    {"kem_classical_ephemeral_public", "d"},
                                       {"kem_sk_wrapped", "e"}};
  LogCapture capture;
  // The entries of the third argument go into the same table as the envelope's rows, as the check
  // of encryption_salt shows.
  _persist_envelope(_db, v3, {{"encryption_salt", "00"}}, EnvelopeWrite::FIRST_BOOT);
  auto rows = rows_of(_db);
  EXPECT_EQ(rows.at("kem_sk_wrapped"), "e");
  EXPECT_EQ(rows.at("encryption_salt"), "00");
  EXPECT_FALSE(capture.contains("envelope downgraded"));

  // A second first boot over it is refused and changes nothing.
  storage::MetadataEntries v2 = {{"encryption_version", "2.0"}, {"wrapped_dek", "bmV3"}};
  EXPECT_THROW(_persist_envelope(_db, v2, {}, EnvelopeWrite::FIRST_BOOT), StorageEncryptionError);
  // Compares the whole table, so a refusal that came after a partial write would be caught.
  EXPECT_EQ(rows_of(_db), rows);

  // A rebind replaces it and drops the stale rows, saying so.
  _persist_envelope(_db, v2, {}, EnvelopeWrite::REPLACE);
  rows = rows_of(_db);
  EXPECT_EQ(rows.at("wrapped_dek"), "bmV3");
  EXPECT_EQ(rows.count("kem_sk_wrapped"), 0u);
  EXPECT_TRUE(capture.contains("envelope downgraded"));
}

// The counterpart of the replacement above: with no earlier post-quantum rows, a classical
// envelope must not log a downgrade.
TEST_F(StorageBootTest, PersistEnvelopeOfANewClassicalStoreIsNoDowngrade) {
  LogCapture capture;
  _persist_envelope(_db, {{"encryption_version", "2.0"}, {"wrapped_dek", "bmV3"}}, {}, EnvelopeWrite::FIRST_BOOT);
  EXPECT_EQ(rows_of(_db).at("wrapped_dek"), "bmV3");
  EXPECT_FALSE(capture.contains("envelope downgraded"));
}

TEST(RecoveryBannerTest, GoldenText) {
  // The part that all cases share. The comparison is exact, so any change to the banner's wording,
  // spacing or line breaks has to be made here too.
  const std::string tail =
      "\n    KEY-1\n\n"
      "It is shown ONLY THIS ONCE. Store it somewhere OTHER than the\n"
      "machine you are on (a password manager or a paper copy). If your\n"
      "hardware ever dies or changes, this key is the ONLY way back\n"
      "into your memory:\n"
      "    vorna restore --data-dir <new folder> --in <your backup>\n"
      "with VORNA_RECOVERY_KEY set to the key above and a passphrase for\n"
      "the restored store (VORNA_STORAGE_PASSWORD, or typed when asked),\n"
      "then 'vorna start --data-dir <new folder>'.\n"
      "Lose your passphrase AND this key and the data is gone BY DESIGN:\n"
      "we keep no copy of either. There are no back doors.\n"
      "================================================================\n";
  const std::string rule = "================================================================\n";
  const std::string old_key =
      "(the old recovery key no longer opens this store; backups taken before\n"
      "now still open with it, and a rebind keeps the data key they hold:\n"
      "'vorna rotate-key' moves this store to a new data key)\n";
  struct Case {
    bool rebound;
    std::string headline;
    std::string head;
  };
  // With a headline given, `rebound` no longer changes the text: the last two cases differ in that
  // flag and expect the same output.
  const Case cases[] = {
      {false, "", "FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:\n"},
      {true, "", "RECOVERY REBIND COMPLETE -- NEW RECOVERY KEY:\n" + old_key},
      // A key command's own headline: its notes after the banner say what
      // backups taken before still open with.
      {false, "NEW KEY:", "NEW KEY:\n(the old recovery key no longer opens this store)\n"},
      {true, "NEW KEY:", "NEW KEY:\n(the old recovery key no longer opens this store)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::ostringstream out;
    print_recovery_banner("KEY-1", c.rebound, c.headline, out);
    EXPECT_EQ(out.str(), rule + c.head + tail);
  }
}

TEST(ResolvePassphraseTest, ComesFromTheKeySourceOnly) {
  ScopedEnv env;
  env.unset("VORNA_STORAGE_KEY_SOURCE").unset("VORNA_STORAGE_PASSWORD");
  EXPECT_FALSE(_resolve_passphrase().has_value());
  env.set("VORNA_STORAGE_PASSWORD", " spaced ");
  // The spaces at both ends are part of the passphrase. Trimming them would lock out a user whose
  // store was set up with them.
  EXPECT_EQ(_resolve_passphrase()->copy_to_string(), " spaced ");
  // The byte 0xff does not occur in valid UTF-8. Such a value raises an error instead of counting
  // as no passphrase, which could lead on to the prompt or the plaintext gate.
  env.set("VORNA_STORAGE_PASSWORD", "bad\xff");
  EXPECT_THROW(_resolve_passphrase(), ParseError);
}

// ---- The prompt at a real terminal ----------------------------------------------------------

// Runs the prompt in a child on a terminal; the child exits 10 + the length
// of what it got, 3 for nothing, 4 for nothing and an interrupt requested,
// and on a mismatch 2 when the echo is back on, 5 when it was left off.
PtyChild prompt_child(bool first_boot, bool redirect_stderr = false) {
  return PtyChild([first_boot, redirect_stderr]() -> int {
    if (redirect_stderr) {
      // Only standard error is turned away; standard input and output stay on the terminal, so the
      // test isolates that one condition.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, STDERR_FILENO);
    }
    try {
      auto got = tty_passphrase_prompt(first_boot);
      std::cout << "\nRESULT:" << (got ? got->copy_to_string() : std::string("<none>")) << std::endl;
      // The offset of 10 keeps lengths clear of the statuses 2 to 5, so one exit code carries both
      // the outcome and the length.
      if (got) return 10 + static_cast<int>(got->size());
      return interrupt_requested() != 0 ? 4 : 3;
    } catch (const ExitRequest& request) {
      // Read after the exception has left the prompt, so it shows the terminal as the user would
      // find it.
      termios t{};
      ::tcgetattr(STDIN_FILENO, &t);
      return (t.c_lflag & ECHO) ? request.status : 5;
    }
  });
}

TEST(TtyPromptTest, FirstBootAsksTwice) {
  PtyChild child = prompt_child(true);
  ASSERT_TRUE(child.expect("[vorna.server] First boot: memory is encrypted at rest by default."));
  // Waiting for each prompt before typing matters: text sent before the prompt turns the echo off
  // could appear in the output.
  ASSERT_TRUE(child.expect("New storage passphrase (hidden): "));
  child.send(" pass word \n");
  ASSERT_TRUE(child.expect("Confirm passphrase: "));
  child.send(" pass word \n");
  // " pass word " has 11 characters with its outer spaces, so status 21 shows that they were kept.
  EXPECT_EQ(child.wait(), 10 + 11);
  EXPECT_THAT(child.output(), HasSubstr("RESULT: pass word "));
  // Typed text is not echoed: it appears only in the child's own result line.
  EXPECT_EQ(child.output().find(" pass word "), child.output().find("RESULT: pass word ") + 7);
}

TEST(TtyPromptTest, AMismatchEndsWithStatusTwoAndEchoRestored) {
  PtyChild child = prompt_child(true);
  ASSERT_TRUE(child.expect("New storage passphrase (hidden): "));
  child.send("first-entry\n");
  ASSERT_TRUE(child.expect("Confirm passphrase: "));
  child.send("other-entry\n");
  // Status 2 comes from the prompt's own exit request with the echo back on; had it been left off,
  // the child would end with 5.
  EXPECT_EQ(child.wait(), 2);
  EXPECT_THAT(child.output(), HasSubstr("[vorna.server] Passphrases do not match."));
}

TEST(TtyPromptTest, EmptyEntriesAndCtrlCGiveNothing) {
  {
    PtyChild child = prompt_child(true);
    ASSERT_TRUE(child.expect("New storage passphrase (hidden): "));
    child.send("\n");
    EXPECT_EQ(child.wait(), 3);
    // An empty first entry ends the prompt at once, without asking for it to be repeated.
    EXPECT_THAT(child.output(), ::testing::Not(HasSubstr("Confirm passphrase")));
  }
  {
    PtyChild child = prompt_child(false);
    ASSERT_TRUE(child.expect("Storage passphrase (hidden): "));
    child.send("\n");
    EXPECT_EQ(child.wait(), 3);
  }
  {
    PtyChild child = prompt_child(false);
    ASSERT_TRUE(child.expect("Storage passphrase (hidden): "));
    // Ctrl-C is no empty entry: the program is asked to stop, on a line of its own.
    child.send("abc\x03");
    EXPECT_EQ(child.wait(), 4);
    // The line break directly after the prompt shows that "abc" was not echoed. The terminal turns
    // the written newline into "\r\n".
    EXPECT_THAT(child.output(), HasSubstr("Storage passphrase (hidden): \r\n"));
  }
  {
    PtyChild child = prompt_child(false);
    ASSERT_TRUE(child.expect("Storage passphrase (hidden): "));
    child.send("unlock-me\n");
    // An existing store's passphrase is asked for once: one entry of 9 characters is enough and
    // gives 19.
    EXPECT_EQ(child.wait(), 10 + 9);
  }
}

TEST(TtyPromptTest, NoTerminalOnStandardErrorMeansNoPrompt) {
  PtyChild child = prompt_child(true, /*redirect_stderr=*/true);
  EXPECT_EQ(child.wait(), 3);
  // The child's standard output still reaches the terminal, so this also shows that the notice is
  // not printed there instead.
  EXPECT_THAT(child.output(), ::testing::Not(HasSubstr("First boot")));
}

}  // namespace
}  // namespace vorna::server
