/*
 * Runs a background thread that looks at the backup directory at a fixed pace and starts a
 * detached backup when the status does not say that none is due. Each pass reaps an abandoned run,
 * reads the status, then either gives a reason for not starting or launches a child whose outcome
 * is left to the ledger. The thread works on a state object it shares with the scheduler, so it
 * can finish a long pass after the scheduler is gone. One mutex and one condition variable carry
 * the stop request to the thread and the news of its end back. Settings come from environment
 * variables, with defaults for blank or unusable values.
 */
#include "vorna/backup/backup_schedule.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vorna/base/numbers.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/base/env_compat.h"

namespace vorna {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> backup_schedule_logger() { return get_logger("vorna.backup_schedule"); }

// Spells a default for the warning: 24.0 reads "24" for a whole-number setting and "24.0"
// otherwise.
std::string default_text(double value, bool integral) {
  return integral ? std::to_string(static_cast<std::int64_t>(value)) : python_float_repr(value);
}

// An unset or blank variable gives the default silently; text that does not parse, "0" or "-1"
// gives it with a warning. The `integral` flag affects the warning's wording alone, so converting
// to a whole number is left to the caller.
double env_number(const std::string& name, double default_value, bool integral) {
  std::string raw = py_strip(read_env(name, std::string()).value_or(""));
  if (raw.empty()) return default_value;
  std::optional<double> parsed = parse_python_float(raw);
  // A pause, an interval or a keep count must be a finite positive number:
  // zero would spin the thread, infinity would never wake it, and a keep
  // count of infinity has no whole number.
  if (parsed && std::isfinite(*parsed) && *parsed > 0) return *parsed;
  backup_schedule_logger()->warn("[BACKUP] {} is not a number ({}); using {}", name, python_repr(Json(raw)),
                                 default_text(default_value, integral));
  return default_value;
}

}  // namespace

// Shared by the scheduler and its thread; the thread holds it alone once
// `stop` has given up waiting.
struct BackupScheduler::State {
  std::string db_path;
  fs::path dest_dir;
  // The clock these options may point to must outlive the thread, even one that stop has detached.
  BackupSchedulerOptions options;
  // Atomic because passes() reads it without the mutex while the thread may be counting.
  std::atomic<std::int64_t> passes{0};
  std::mutex mutex;
  // Used both ways: stop wakes the waiting thread, and the ending thread wakes stop.
  std::condition_variable wake;
  bool stop_requested = false;  // under mutex
  bool running = false;         // under mutex: a thread is alive
  std::thread thread;           // joined or detached by stop, start and the destructor

  const Clock& clock() const { return options.clock != nullptr ? *options.clock : system_clock(); }

  // True when stop was asked for during the wait.
  bool wait_for_stop(double seconds) {
    // The predicate is tested before sleeping, so a stop asked for earlier returns at once, and a
    // spurious wake-up goes back to waiting. The wait runs on real time, whatever clock the
    // options carry.
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_requested; });
  }

  // Makes one pass and tells in "started" and "reason" what it decided. Exceptions pass through:
  // the loop catches them, while a direct caller of run_once gets them.
  Json run_once() {
    passes.fetch_add(1);
    Json result = Json::object();
    // Reaping comes first so that the status below is read after any change it makes.
    std::optional<Json> reaped = reap_abandoned_run(dest_dir, clock());
    Json status = backup_status(dest_dir, options.interval_hours, clock().now());
    const Json& in_progress = status["in_progress"];
    // A run that looks abandoned does not hold up a new one; it falls through to the "stalled"
    // test.
    if (in_progress.is_object() && !(in_progress["likely_abandoned"] == true)) {
      result["started"] = false;
      result["reason"] =
          fmt::format("a backup is already running (started {:.0f}s ago)", in_progress["age_seconds"].get<double>());
    } else if (status["stalled"] == false) {
      result["started"] = false;
      result["reason"] = status["reason"];
    } else {
      // Reached for any "stalled" value other than false. The call reports whether the child was
      // started, not how the backup went.
      Json started = options.start_child ? options.start_child(db_path, dest_dir, options.keep, "scheduled")
                                         : run_backup_detached(db_path, dest_dir, options.keep, "scheduled");
      if (!(started["started"] == true)) {
        // No child ran, so none will write a ledger row; this pass writes the failure itself.
        Json row = Json::object();
        row["ok"] = false;
        row["started_at"] = format_iso(_utc_now(clock()));
        row["finished_at"] = format_iso(_utc_now(clock()));
        row["label"] = "scheduled";
        std::string error = "could not start the scheduled backup: " +
                            (started["error"].is_string() ? started["error"].get<std::string>() : python_repr(started["error"]));
        row["error"] = error;
        backup_schedule_logger()->error("*** [BACKUP STALL] {}", error);
        append_ledger(dest_dir, row);
        result["started"] = false;
        result["reason"] = error;
      } else {
        backup_schedule_logger()->info(
            "[BACKUP] scheduled run started detached (pid={}); the ledger carries the outcome", started["pid"].dump());
        result["started"] = true;
        result["pid"] = started["pid"];
        result["reason"] = status["reason"];
      }
    }
    // Moved last, because in_progress refers into the status and the branches above read its
    // "reason".
    result["status"] = std::move(status);
    result["reaped"] = reaped ? *reaped : Json(nullptr);
    return result;
  }

  // Taking the state by shared pointer, and not the scheduler, is what lets a detached thread go
  // on after the scheduler is destroyed.
  static void loop(const std::shared_ptr<State>& self) {
    set_thread_name("vorna-backup-schedule");
    if (!self->wait_for_stop(self->options.first_check_seconds)) {
      for (;;) {
        {
          // A stop may arrive between the end of a wait and the next pass; this check catches it
          // before a new pass begins.
          std::lock_guard lock(self->mutex);
          if (self->stop_requested) break;
        }
        // An exception leaving the thread would end the process, so a failed pass is logged and
        // the next one comes after the usual wait.
        try {
          self->run_once();
        } catch (const std::exception& error) {
          backup_schedule_logger()->error("[BACKUP] the scheduled pass raised: {} ({})", error.what(),
                                          exception_trace(error));
        }
        // At the default of 300 seconds this makes at most about 288 passes in 24 hours.
        if (self->wait_for_stop(self->options.check_seconds)) break;
      }
    }
    // Clearing `running` under the mutex is the thread's last act, so the join that follows in
    // stop is short.
    std::lock_guard lock(self->mutex);
    self->running = false;
    self->wake.notify_all();
  }
};

BackupScheduler::BackupScheduler(std::string db_path, fs::path dest_dir, BackupSchedulerOptions options)
    : _db_path(std::move(db_path)), _dest_dir(std::move(dest_dir)), _options(std::move(options)),
      _state(std::make_shared<State>()) {
  // Copied from the members, since the constructor's parameters have already been moved from.
  _state->db_path = _db_path;
  _state->dest_dir = _dest_dir;
  _state->options = _options;
}

BackupScheduler::~BackupScheduler() { stop(5.0); }

std::int64_t BackupScheduler::passes() const { return _state->passes.load(); }

Json BackupScheduler::run_once() { return _state->run_once(); }

void BackupScheduler::start() {
  {
    std::lock_guard lock(_state->mutex);
    // A second start does nothing. The same holds after a stop that timed out, until the detached
    // thread has finished, so two loops do not share the state.
    if (_state->running) return;
    _state->stop_requested = false;
    _state->running = true;
  }
  // Assigning a new thread over one that is still joinable would end the process.
  if (_state->thread.joinable()) _state->thread.join();  // the previous thread has ended
  std::shared_ptr<State> state = _state;
  _state->thread = std::thread([state] { State::loop(state); });
  backup_schedule_logger()->info("[BACKUP] scheduled backups ON: every {:.1f}h into {}, keeping {}",
                                 _options.interval_hours, _dest_dir.string(), _options.keep);
}

// May be called repeatedly or without a start; it then finds no thread to join and returns. The
// timed wait releases the mutex, which the thread needs in order to report its end. The destructor
// comes through here with 5 seconds.
void BackupScheduler::stop(double timeout_s) {
  std::unique_lock lock(_state->mutex);
  _state->stop_requested = true;
  _state->wake.notify_all();
  if (!_state->thread.joinable()) return;
  bool ended = _state->wake.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return !_state->running; });
  lock.unlock();
  if (ended) {
    _state->thread.join();
  } else {
    // The pass under way finishes on its own; the thread holds the state.
    _state->thread.detach();
  }
}

// Without `positive_finite` any number that parses is accepted: "-1" gives -1.0 here, but the
// default when the flag is set.
double _env_float(const std::string& name, double default_value, bool positive_finite) {
  if (positive_finite) return env_number(name, default_value, false);
  std::string raw = py_strip(read_env(name, std::string()).value_or(""));
  if (raw.empty()) return default_value;
  if (std::optional<double> parsed = parse_python_float(raw)) return *parsed;
  backup_schedule_logger()->warn("[BACKUP] {} is not a number ({}); using {}", name, python_repr(Json(raw)),
                                 python_float_repr(default_value));
  return default_value;
}

// Returns null when backups are switched off, so callers must check. The scheduler it builds is
// idle until start is called.
std::unique_ptr<BackupScheduler> scheduler_from_env(const std::string& db_path, const fs::path& data_dir,
                                                    const std::string& engine_version) {
  // Case and surrounding blanks are ignored, so " Yes " switches backups off, while "0" or any
  // word not listed leaves them on.
  std::string disabled = ascii_lower(py_strip(read_env("VORNA_BACKUP_DISABLED", std::string()).value_or("")));
  if (disabled == "1" || disabled == "true" || disabled == "yes" || disabled == "on") {
    backup_schedule_logger()->warn(
        "[BACKUP] scheduled backups are OFF (VORNA_BACKUP_DISABLED). Nothing will back this store up on "
        "its own.");
    return nullptr;
  }
  std::string dir = py_strip(read_env("VORNA_BACKUP_DIR", std::string()).value_or(""));
  fs::path dest = dir.empty() ? default_dest_dir(data_dir) : fs::path(dir);
  BackupSchedulerOptions options;
  options.interval_hours = env_number("VORNA_BACKUP_INTERVAL_HOURS", DEFAULT_INTERVAL_HOURS, false);
  // The cast relies on env_number having turned away infinity and NaN, which have no integer
  // value; "3" arrives as 3.0 and becomes 3.
  options.keep = static_cast<std::int64_t>(env_number("VORNA_BACKUP_KEEP", DEFAULT_KEEP, true));
  options.check_seconds = env_number("VORNA_BACKUP_CHECK_SECONDS", DEFAULT_CHECK_SECONDS, false);
  options.first_check_seconds = env_number("VORNA_BACKUP_FIRST_CHECK_SECONDS", DEFAULT_FIRST_CHECK_SECONDS, false);
  options.engine_version = engine_version;
  return std::make_unique<BackupScheduler>(db_path, dest, std::move(options));
}

}  // namespace vorna
