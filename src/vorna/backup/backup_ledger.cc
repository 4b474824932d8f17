/*
 * Keeps the history of backup runs as one JSON object per line and judges from it, together with
 * the files in the destination directory, whether backups still work. append_ledger adds rows at
 * the end and read_ledger returns them newest first, an order that backup_status relies on when it
 * takes the first usable success. reap_abandoned_run acts on that verdict: it discards a leftover
 * snapshot and appends a row naming it, which later passes look for. Functions marked noexcept log
 * their failures, while read_ledger and backup_status can throw.
 */
#include "vorna/backup/backup_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/storage/snapshot.h"

namespace vorna {

namespace fs = std::filesystem;

namespace {

// backup_status looks no further back than this many rows, so an older success counts as none, and
// runs_recorded stops at 200.
constexpr std::int64_t kVerdictWindow = 200;
// How far back the reaper looks for a row that already names the same snapshot.
constexpr std::int64_t kReaperWindow = 50;

std::shared_ptr<spdlog::logger> backup_ledger_logger() { return get_logger("vorna.backup_schedule"); }

// "[Errno 2] No such file or directory: '<path>'", as the system words a refusal.
std::string os_error_text(int code, const fs::path& path) {
  return fmt::format("[Errno {}] {}: '{}'", code, std::strerror(code), path.string());
}

bool is_container_name(const std::string& name) {
  // "*" of a file pattern does not match a leading dot.
  return !name.empty() && name[0] != '.' && ends_with(name, ".vornabak");
}

// 13 is the length of the prefix (10) plus the suffix (3). A side file such as
// ".snapshot-x.db-wal" does not match, since it does not end in ".db".
bool is_snapshot_name(const std::string& name) {
  return starts_with(name, ".snapshot-") && ends_with(name, ".db") && name.size() >= 13;
}

// Names directly in `dir` that `match`, sorted by code point; none when the
// directory is missing or cannot be listed.
std::vector<std::string> names_matching(const fs::path& dir, bool (*match)(const std::string&)) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  // Stepping with an error code keeps a failing directory read from throwing; the names gathered
  // up to then are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (match(name)) names.push_back(std::move(name));
  }
  // The order carries meaning for the callers: prune deletes from the front, and backup_status
  // takes the last name as the newest.
  std::sort(names.begin(), names.end());
  return names;
}

// Throws also when a file disappears between the listing and this call, so a caller must be ready
// for that.
struct stat stat_or_throw(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error(os_error_text(errno, path));
  return st;
}

// Joins both parts of the time: 5 s and 500000000 ns give 5.5.
double mtime_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string one_decimal(double value) { return fmt::format("{:.1f}", value); }

}  // namespace

fs::path default_dest_dir(const fs::path& data_dir) { return data_dir / "backups"; }

Timestamp _utc_now(const Clock& clock) { return clock.now(); }

// The fields have fixed width, run from year to second and are in UTC, so sorting stamps as text
// sorts them by time. Two moments within the same second give the same stamp.
std::string _stamp(std::optional<Timestamp> moment) {
  return format_utc(moment ? *moment : Timestamp::now(), "%Y%m%dT%H%M%SZ");
}

fs::path _ledger_path(const fs::path& dest_dir) { return dest_dir / std::string(LEDGER_NAME); }

// A ledger that cannot be written costs a log line and the row, not the run that reports it, which
// is why nothing leaves this function as an exception.
void append_ledger(const fs::path& dest_dir, const Json& row) noexcept {
  try {
    JsonFormat format;
    // Sorted keys make the text of a row independent of the order in which its members were set.
    format.sort_keys = true;
    std::string line = json_dump(row, format) + "\n";
    fs::path path = _ledger_path(dest_dir);
    if (!fs::exists(dest_dir)) create_private_directories(dest_dir);
    // O_APPEND puts each write at the current end even when another process has just added a row.
    // Read access is needed for the look at the last byte below, and the 0600 mode applies when
    // the file is created here.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(os_error_text(errno, path));
    // A row cut short before (a full disk) left no line feed: this row
    // starts on a fresh line, so the cut costs that row alone.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      char last = '\n';
      // If the file ends in a cut row such as {"ok": tr, the new line gets a line feed in front.
      // The reader then sees two lines, counts the first as unreadable and keeps the second.
      if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    // One write of the whole line: concurrent appenders never interleave
    // inside a row.
    ssize_t written = ::write(fd, line.data(), line.size());
    // Saved at once, because the calls that follow, close among them, may overwrite errno before
    // the error is worded.
    int saved = errno;
    if (written >= 0 && static_cast<std::size_t>(written) != line.size()) {
      // Take the cut row back when nothing was appended after it.
      struct stat now {};
      // With 1000 bytes before and 120 of 200 written, a size of 1120 means the cut row is still
      // last, and the file goes back to 1000. Any other size means someone else has changed the
      // file since, and truncating could destroy their row.
      if (::fstat(fd, &now) == 0 && now.st_size == st.st_size + written) {
        if (::ftruncate(fd, st.st_size) != 0) {
          // It stays cut; the next append starts on a fresh line.
        }
      }
    }
    ::close(fd);
    if (written < 0) throw Error(os_error_text(saved, path));
    // Thrown even if the cut row was taken back, so that the loss of the row reaches the log.
    if (static_cast<std::size_t>(written) != line.size()) throw Error("short write to " + path.string());
  } catch (const std::exception& error) {
    try {
      backup_ledger_logger()->error("[BACKUP] could not append to the ledger: {}", error.what());
    } catch (...) {
      // Logging itself failed; the row is lost either way.
    }
  }
}

// Tells three cases apart: a missing file is an empty history, a file that cannot be read throws
// LedgerUnreadableError, and a bad line inside a readable file is skipped and counted.
std::vector<Json> read_ledger(const fs::path& dest_dir, std::int64_t limit) {
  fs::path path = _ledger_path(dest_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // Any error other than absence, such as a refused permission, must not look like an empty
    // ledger, or the status would claim that no backup was ever made.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw LedgerUnreadableError(os_error_text(ec.value(), path));
    }
    return {};
  }
  std::string text;
  try {
    text = read_whole_file(path);
  } catch (const fs::filesystem_error& error) {
    throw LedgerUnreadableError(os_error_text(error.code().value(), path));
  }
  std::vector<Json> rows;
  std::int64_t unreadable = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece = std::string_view(text).substr(start, end - start);
    start = end + 1;
    // A line cut short by a crash or holding bad bytes costs that row alone.
    if (!utf8_valid(piece)) {
      ++unreadable;
      continue;
    }
    std::string line = py_strip(piece);
    // Blank lines are passed over without being counted as unreadable.
    if (line.empty()) continue;
    try {
      Json row = json_parse(line);
      // A line that is valid JSON but not an object is dropped without being counted, so callers
      // can look up members in each row they get.
      if (row.is_object()) rows.push_back(std::move(row));
    } catch (const JsonError&) {
      ++unreadable;
    }
  }
  if (unreadable > 0) {
    backup_ledger_logger()->warn("[BACKUP] skipped {} unreadable line(s) of the ledger at {}", unreadable,
                                 path.string());
  }
  // The file runs from oldest to newest. Reversing before the cut makes the limit keep the latest
  // rows: of 10 rows with a limit of 3, rows 10, 9 and 8 remain.
  std::reverse(rows.begin(), rows.end());
  // A limit of zero or less gives no rows. It is tested before the cast, which would turn a
  // negative number into a huge one.
  std::size_t keep = limit <= 0 ? 0 : std::min<std::size_t>(rows.size(), static_cast<std::size_t>(limit));
  rows.resize(keep);
  return rows;
}

// Deletes the containers whose names sort first until the wanted number is left, so name order
// stands in for age. The returned list holds the names that were really removed.
std::vector<std::string> prune(const fs::path& dest_dir, std::int64_t keep) {
  // Raised to at least 1, so a keep of 0 or below still leaves the last container in place.
  keep = std::max<std::int64_t>(keep, 1);
  std::vector<std::string> containers = names_matching(dest_dir, &is_container_name);
  std::vector<std::string> removed;
  if (static_cast<std::int64_t>(containers.size()) <= keep) return removed;
  // With 10 containers and a keep of 7, the first 3 in sorted order go.
  std::size_t stale = containers.size() - static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i < stale; ++i) {
    fs::path file = dest_dir / containers[i];
    // unlink, not remove: a directory named like a container is not ours to delete.
    if (::unlink(file.c_str()) != 0) {
      backup_ledger_logger()->warn("[BACKUP] could not prune {}: {}", containers[i], os_error_text(errno, file));
      // A container that cannot be deleted stays as an extra one; no newer container is removed in
      // its place.
      continue;
    }
    removed.push_back(containers[i]);
  }
  return removed;
}

// Builds the verdict from two sources: the directory for containers and a snapshot in progress,
// the ledger for the last success. "stalled" has three values: null when the ledger cannot be
// read, true, or false. A file that cannot be examined makes the call throw.
Json backup_status(const fs::path& dest_dir, double stale_after_hours, std::optional<Timestamp> now) {
  const Timestamp moment = now ? *now : Timestamp::now();
  std::vector<std::string> containers = names_matching(dest_dir, &is_container_name);
  std::int64_t total_bytes = 0;
  for (const auto& name : containers) total_bytes += static_cast<std::int64_t>(stat_or_throw(dest_dir / name).st_size);

  Json in_progress = nullptr;
  std::vector<std::string> snapshots = names_matching(dest_dir, &is_snapshot_name);
  if (!snapshots.empty()) {
    const std::string& newest = snapshots.back();
    // Held at zero for a file whose modification time lies ahead of the given moment.
    double age = std::max(0.0, moment.seconds() - mtime_seconds(stat_or_throw(dest_dir / newest)));
    in_progress = Json::object();
    in_progress["snapshot"] = newest;
    in_progress["age_seconds"] = round_half_even(age, 1);
    // Compares the unrounded age. The limit is also the default time-out of run_backup_subprocess,
    // so a child run under that default would have been killed by then.
    in_progress["likely_abandoned"] = age > SUBPROCESS_TIMEOUT_S;
  }

  // Every key is set before the first return, so each way out yields the same shape, and a null
  // means the value is not known.
  Json verdict = Json::object();
  verdict["stalled"] = nullptr;
  verdict["reason"] = "";
  verdict["last_success_at"] = nullptr;
  verdict["last_success_age_hours"] = nullptr;
  verdict["container_count"] = static_cast<std::int64_t>(containers.size());
  verdict["newest_container"] = containers.empty() ? Json(nullptr) : Json(containers.back());
  verdict["total_bytes"] = total_bytes;
  verdict["runs_recorded"] = nullptr;
  verdict["in_progress"] = in_progress;

  std::vector<Json> rows;
  try {
    rows = read_ledger(dest_dir, kVerdictWindow);
  } catch (const LedgerUnreadableError& error) {
    backup_ledger_logger()->warn(
        "*** [BACKUP STALL] the backup ledger at {} could not be read ({}). Whether backups are running is UNKNOWN "
        "-- treat this as a stall until it is checked by hand.",
        _ledger_path(dest_dir).string(), error.what());
    verdict["reason"] = std::string("ledger unreadable: ") + error.what();
    // Returns with "stalled" still null. A caller that treats null like false would take an
    // unknown state for a healthy one.
    return verdict;
  }
  verdict["runs_recorded"] = static_cast<std::int64_t>(rows.size());

  // The newest success whose finish time reads; one that does not is
  // skipped with a warning, so one bad row never stops the verdict (and
  // with it every later scheduled pass).
  const Json* success = nullptr;
  std::optional<Timestamp> finished;
  std::int64_t timeless_successes = 0;
  for (const auto& row : rows) {
    auto ok = row.find("ok");
    // A missing or non-boolean "ok" counts as no success, and the type test comes first so that
    // the value is read only when it is a boolean.
    if (ok == row.end() || !ok->is_boolean() || !ok->get<bool>()) continue;
    auto finished_member = row.find("finished_at");
    if (finished_member != row.end() && finished_member->is_string()) {
      finished = parse_iso(finished_member->get<std::string>());
    }
    if (!finished) {
      backup_ledger_logger()->warn(
          "[BACKUP] a successful run in the ledger has no readable finished_at ({}); skipped",
          finished_member == row.end() ? std::string("absent") : python_repr(*finished_member));
      ++timeless_successes;
      continue;
    }
    // Points into rows, so rows must stay unchanged while the pointer is in use. The first match
    // is the newest success, because the rows come newest first.
    success = &row;
    break;
  }
  if (success == nullptr) {
    std::string reason =
        rows.empty() ? std::string("no successful backup has ever been recorded")
        : timeless_successes == 0
            ? fmt::format("the last {} recorded run(s) all FAILED", rows.size())
            : fmt::format("none of the last {} recorded run(s) is a success with a readable time ({} success(es) "
                          "without one)",
                          rows.size(), timeless_successes);
    backup_ledger_logger()->warn("*** [BACKUP STALL] {}. This store has no verified recovery point.", reason);
    verdict["stalled"] = true;
    verdict["reason"] = reason;
    return verdict;
  }
  double age = moment.seconds_since(*finished) / 3600.0;
  // An age exactly at the limit is not yet a stall. The test uses the full value; rounding is for
  // the texts and the reported age.
  bool stalled = age > stale_after_hours;
  if (stalled) {
    backup_ledger_logger()->warn(
        "*** [BACKUP STALL] the newest verified backup of this store is {} hours old (limit {}). The scheduled "
        "pass has stopped firing, or it is failing -- check the ledger at {}.",
        one_decimal(age), one_decimal(stale_after_hours), _ledger_path(dest_dir).string());
  }
  verdict["stalled"] = stalled;
  verdict["reason"] = stalled ? "last success " + one_decimal(age) + "h ago, limit " + one_decimal(stale_after_hours) + "h"
                              : "last success " + one_decimal(age) + "h ago";
  verdict["last_success_at"] = format_iso(*finished);
  verdict["last_success_age_hours"] = round_half_even(age, 2);
  return verdict;
}

// Accepts a name by what follows the first ".vornabak.", which is 10 characters long.
// "a.vornabak.body-tmp" matches, while "a.vornabak.body-tmp.old" does not, so files with other
// endings are left alone.
bool _is_staging_name(const std::string& name) {
  const std::size_t at = name.find(".vornabak.");
  if (at == std::string::npos) return false;
  const std::string_view rest = std::string_view(name).substr(at + 10);
  for (std::string_view suffix : {"export-tmp", "export-tmp.body-tmp", "body-tmp", "snapshot-tmp.db",
                                  "snapshot-tmp.db-wal", "snapshot-tmp.db-shm", "snapshot-tmp.db-journal"}) {
    if (rest == suffix) return true;
  }
  return starts_with(rest, "tmp-");  // a container written to its temporary sibling
}

std::vector<std::string> _reap_stale_staging(const fs::path& dest_dir, const Clock& clock) noexcept {
  std::vector<std::string> removed;
  try {
    const double now = clock.now().seconds();
    for (const auto& name : names_matching(dest_dir, &_is_staging_name)) {
      const fs::path file = dest_dir / name;
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link is skipped, as is a directory or a
      // file that has vanished since the listing.
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Age is counted from the last write, so a file that is still growing stays young however
      // long its run has lasted.
      if (now - mtime_seconds(st) <= SUBPROCESS_TIMEOUT_S) continue;  // a run may still be writing it
      if (::unlink(file.c_str()) != 0) {
        backup_ledger_logger()->warn("[BACKUP] could not remove the stale staging file {}: {}", name,
                                     os_error_text(errno, file));
        continue;
      }
      backup_ledger_logger()->warn("[BACKUP] removed {}, left behind by a backup run that was killed", name);
      removed.push_back(name);
    }
  } catch (const std::exception& error) {
    try {
      backup_ledger_logger()->warn("[BACKUP] could not look for stale staging files: {}", error.what());
    } catch (...) {
      // The next pass looks again.
    }
  }
  return removed;
}

// Clears stale staging files first, whatever the verdict turns out to be, and then deals with at
// most one snapshot, the newest. It returns the row it built, or nothing when there was no
// abandoned run, the snapshot was already recorded, or a step failed.
std::optional<Json> reap_abandoned_run(const fs::path& dest_dir, const Clock& clock) noexcept {
  _reap_stale_staging(dest_dir, clock);
  try {
    Json verdict = backup_status(dest_dir, STALE_AFTER_HOURS, clock.now());
    const Json& in_progress = verdict["in_progress"];
    // The object test has to come first, since "in_progress" is null when no snapshot exists and
    // has no members to look up.
    if (!in_progress.is_object() || !in_progress["likely_abandoned"].get<bool>()) return std::nullopt;
    const std::string snapshot = in_progress["snapshot"].get<std::string>();
    try {
      for (const auto& row : read_ledger(dest_dir, kReaperWindow)) {
        auto it = row.find("abandoned_snapshot");
        // A snapshot that could not be removed shows up again on the next pass; the earlier row
        // keeps it from being recorded a second time.
        if (it != row.end() && *it == snapshot) return std::nullopt;
      }
    } catch (const LedgerUnreadableError&) {
      // As if no earlier row existed.
    }
    Json row = Json::object();
    // Stored as a failed run, so backup_status passes over it when it looks for the last success.
    row["ok"] = false;
    row["label"] = "abandoned";
    row["abandoned_snapshot"] = snapshot;
    row["started_at"] = nullptr;
    row["finished_at"] = format_iso(clock.now());
    row["age_seconds"] = in_progress["age_seconds"];
    std::string text = "a backup run was ABANDONED: snapshot " + snapshot + " was left behind " +
                       python_float_repr(in_progress["age_seconds"].get<double>()) +
                       "s ago with no container and no record. The run was killed (a host restart is the common "
                       "cause) rather than failing";
    row["error"] = text;
    backup_ledger_logger()->warn("*** [BACKUP STALL] {}", text);
    storage::discard_snapshot(dest_dir / snapshot);
    std::error_code ec;
    // Judged by looking at the disk after the discard. The row is appended after this, because it
    // carries the result.
    bool removed = !fs::exists(dest_dir / snapshot, ec);
    if (!removed) {
      backup_ledger_logger()->warn(
          "[BACKUP] the abandoned snapshot {} could not be removed; it stays on disk and in the status line", snapshot);
    }
    row["snapshot_removed"] = removed;
    append_ledger(dest_dir, row);
    return row;
  } catch (const std::exception& error) {
    try {
      backup_ledger_logger()->warn("[BACKUP] could not reap an abandoned run: {}", error.what());
    } catch (...) {
      // Nothing more to do: the next pass tries again.
    }
    return std::nullopt;
  }
}

}  // namespace vorna
