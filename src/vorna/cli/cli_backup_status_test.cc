/*
 * Checks the backup status report by its exact text and exit status, and the order in which the
 * backup directory is chosen. Ages are counted back from one fixed instant, which report() also
 * passes as the current time, so the real clock plays no part. Each table case fills a folder of
 * its own with ledger rows and files, and the report on that folder is compared whole. An
 * unreadable ledger has a separate test because its message contains the path.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/backup/backup_ledger.h"
#include "vorna/cli/cli_backup.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const Timestamp kNow = *parse_iso("2026-03-07T12:00:00+00:00");

// `hours_ago` may be fractional, which lets a case sit just beside the 54 hour limit. Without
// `error` the key is left out, and the report then prints None for it.
Json ledger_row(bool ok, double hours_ago, const char* error = nullptr) {
  Json r = Json::object();
  r["ok"] = ok;
  r["label"] = "scheduled";
  r["finished_at"] = format_iso(kNow.plus_seconds(-hours_ago * 3600.0));
  if (error != nullptr) r["error"] = error;
  return r;
}

// Sets the file's times relative to kNow, since a file just written carries the real time. It
// returns void because ASSERT_EQ can be used only in such a function.
void age_file(const fs::path& path, double seconds) {
  double when = kNow.seconds() - seconds;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::pair<int, std::string> report(const fs::path& dir) {
  std::ostringstream out;
  int status = cli::_print_backup_status(dir.string(), out, kNow);
  return {status, out.str()};
}

TEST(BackupStatusReportTest, PrintsTheVerdictBlockForEachCase) {
  TempDir root;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    int status;
    std::string body;  // after the "Backups   <dir>" line
  };
  const std::vector<Case> kCases = {
      {"nothing yet", [](const fs::path&) {}, 1,
       "     NO RECENT BACKUP.\n     no successful backup has ever been recorded\n     Kept     0 file(s), 0 MB\n"},
      {"three failures",
       [](const fs::path& d) {
         // Appended oldest first, as real runs would be; the expected lines come newest first.
         append_ledger(d, ledger_row(false, 3, "RuntimeError: one"));
         append_ledger(d, ledger_row(false, 2, "RuntimeError: two"));
         append_ledger(d, ledger_row(false, 1));
       },
       1,
       "     NO RECENT BACKUP.\n     the last 3 recorded run(s) all FAILED\n     Kept     0 file(s), 0 MB\n"
       "     [failed] 2026-03-07T11:00:00+00:00: None\n"
       "     [failed] 2026-03-07T10:00:00+00:00: RuntimeError: two\n"
       "     [failed] 2026-03-07T09:00:00+00:00: RuntimeError: one\n"},
      {"healthy at 53.9 h",
       [](const fs::path& d) {
         // Exactly 3 * 1048576 bytes, so the size line reads 3 MB. The age of 53.9 h is just
         // inside the limit of 54.0 h.
         write_file(d / "vorna-memories-20260305T060000Z.vornabak", std::string(3 * 1048576, 'x'));
         append_ledger(d, ledger_row(true, 53.9));
       },
       0,
       "     Last good backup 53.9 hours ago.\n     Newest   vorna-memories-20260305T060000Z.vornabak\n"
       "     Kept     1 file(s), 3 MB\n"},
      {"stale at 54.1 h",
       [](const fs::path& d) {
         // One byte rounds to 0 MB while the file is still counted and named.
         write_file(d / "a.vornabak", "x");
         append_ledger(d, ledger_row(true, 54.1));
       },
       1,
       "     NO RECENT BACKUP.\n     last success 54.1h ago, limit 54.0h\n     Newest   a.vornabak\n"
       "     Kept     1 file(s), 0 MB\n"},
      {"five newest good, one old failure",
       [](const fs::path& d) {
         // Five successes follow the failure, so it is the sixth newest row and falls outside the
         // five the report reads: no [failed] line is expected. With no container file on disk,
         // the newest one prints as None.
         append_ledger(d, ledger_row(false, 30, "RuntimeError: old"));
         for (int i = 5; i >= 1; --i) append_ledger(d, ledger_row(true, i));
       },
       0, "     Last good backup 1.0 hours ago.\n     Newest   None\n     Kept     0 file(s), 0 MB\n"},
      {"running for 10 s",
       [](const fs::path& d) {
         // The name and the file time agree: 11:59:50 is 10 seconds before kNow.
         write_file(d / ".snapshot-20260307T115950Z.db", "");
         age_file(d / ".snapshot-20260307T115950Z.db", 10);
       },
       1,
       "     NO RECENT BACKUP.\n     no successful backup has ever been recorded\n     Kept     0 file(s), 0 MB\n"
       "     A backup is running now (10s in).\n"},
      {"a snapshot 1801 s old is not running",
       [](const fs::path& d) {
         // 1801 seconds before 12:00:00 is 11:29:59. The snapshot is old enough to count as
         // abandoned, so the running line is missing.
         write_file(d / ".snapshot-20260307T112959Z.db", "");
         age_file(d / ".snapshot-20260307T112959Z.db", 1801);
       },
       1, "     NO RECENT BACKUP.\n     no successful backup has ever been recorded\n     Kept     0 file(s), 0 MB\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path dir = root / c.name;
    fs::create_directories(dir);
    c.arrange(dir);
    auto [status, text] = report(dir);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, "Backups   " + dir.string() + "\n" + c.body);
  }
}

TEST(BackupStatusReportTest, AnUnreadableLedgerIsUnknown) {
  TempDir dir;
  // A folder in the ledger's place makes reading fail even for root, which file permissions would
  // not.
  fs::create_directories(dir / "backup_ledger.jsonl");
  write_file(dir / ".snapshot-20260307T115950Z.db", "");
  age_file(dir / ".snapshot-20260307T115950Z.db", 10);
  auto [status, text] = report(dir.path());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(text, "Backups   " + dir.path().string() +
                      "\n     UNKNOWN -- the record of your backups could not be read.\n"
                      "     (ledger unreadable: [Errno 21] Is a directory: '" +
                      (dir / "backup_ledger.jsonl").string() +
                      "')\n     Treat this as 'no backup' until you have checked by hand.\n"
                      "     Kept     0 file(s), 0 MB\n     A backup is running now (10s in).\n");
}

TEST(BackupDestDirTest, PrefersTheBackupDirThenTheDataDirThenTheStoresGrandparent) {
  TempDir dir;
  cli::CommandArgs args;
  args.command = "backup";
  args.db = (dir / "data" / "db" / "vorna_memory.db").string();
  // The expected path is canonical because the store path is resolved and the temporary folder may
  // lie behind a symbolic link. The two values set below come back without being resolved.
  EXPECT_EQ(cli::_backup_dest_dir(args), (fs::canonical(dir.path()) / "data" / "backups").string());
  args.data_dir = "/srv/data";
  EXPECT_EQ(cli::_backup_dest_dir(args), "/srv/data/backups");
  args.backup_dir = "rel/dir";
  EXPECT_EQ(cli::_backup_dest_dir(args), "rel/dir");
}

}  // namespace
}  // namespace vorna
