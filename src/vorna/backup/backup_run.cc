#include "vorna/backup/backup_run.h"

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "vorna/backup/backup.h"
#include "vorna/backup/backup_internal.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"
#include "vorna/base/interrupt.h"
#include "vorna/storage/snapshot.h"
#include "vorna/storage/storage_key_source.h"

namespace vorna {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> backup_run_logger() { return get_logger("vorna.backup_schedule"); }

// A failure of the run's own making, reported with Python's kind name.
class RunRefused : public Error {
 public:
  using Error::Error;
};

std::mutex& verifier_mutex() {
  static std::mutex m;
  return m;
}
BackupVerifier& verifier_slot() {
  static BackupVerifier v;
  return v;
}

// The container verified as the user would open it, with the passphrase,
// through the door the run has just derived for it.
Json verify(const fs::path& container, const std::string& passphrase, const PassphraseDoor& door) {
  BackupVerifier replacement;
  {
    std::lock_guard guard(verifier_mutex());
    replacement = verifier_slot();
  }
  if (replacement) return replacement(container, passphrase);
  return _verify_backup_through(container, passphrase, door);
}

// "RuntimeError" for the run's own refusals, else the class name without
// its namespaces ("BackupError", "StorageEncryptionError", "SqliteError").
std::string kind_name(const std::exception& error) {
  if (dynamic_cast<const RunRefused*>(&error) != nullptr) return "RuntimeError";
  std::string trace = exception_trace(error);  // "vorna::BackupError: message"
  std::string type = trace.substr(0, trace.find(": "));
  if (auto colon = type.rfind("::"); colon != std::string::npos) type = type.substr(colon + 2);
  return type;
}

double elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Discards the run's snapshot however the run leaves, an interrupt included.
struct SnapshotGuard {
  fs::path path;
  ~SnapshotGuard() { storage::discard_snapshot(path); }
};

// "[WARNING] message": the bare line form of a backup child's standard error.
class BareLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const char* level = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        level = "DEBUG";
        break;
      case spdlog::level::warn:
        level = "WARNING";
        break;
      case spdlog::level::err:
        level = "ERROR";
        break;
      case spdlog::level::critical:
        level = "CRITICAL";
        break;
      default:
        break;
    }
    fmt::format_to(std::back_inserter(dest), "[{}] {}\n", level,
                   std::string_view(msg.payload.data(), msg.payload.size()));
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<BareLineFormatter>(); }
};

}  // namespace

void configure_backup_child_logging() {
  configure_logging("INFO");
  // Every logger shares one fan-out sink, so its formatter reaches them all.
  for (const auto& sink : backup_run_logger()->sinks()) sink->set_formatter(std::make_unique<BareLineFormatter>());
}

void set_backup_verifier_for_testing(BackupVerifier verifier) {
  std::lock_guard guard(verifier_mutex());
  verifier_slot() = std::move(verifier);
}

std::string resolve_passphrase() {
  std::optional<SecureBytes> secret;
  try {
    secret = storage::resolve_storage_password(std::nullopt, false);
  } catch (const std::exception& error) {
    backup_run_logger()->error("[BACKUP] the configured key source failed: {}", error.what());
    throw;
  }
  if (!secret || secret->empty()) return "";
  std::string text = secret->copy_to_string();
  if (!utf8_valid(text)) {
    secure_zero(text.data(), text.size());
    throw ParseError("the storage passphrase is not valid UTF-8");
  }
  return text;
}

Json run_backup_inline(const fs::path& db_path, const fs::path& dest_dir, const RunBackupOptions& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  create_private_directories(dest_dir);
  const Timestamp started = _utc_now(clock);
  const std::string stamp = _stamp(started);
  const std::string container_name = options.container_prefix + "-" + stamp + ".vornabak";
  const fs::path container = dest_dir / container_name;
  const fs::path snapshot = dest_dir / (".snapshot-" + stamp + ".db");

  // A container already at this name (a run earlier in the same second) is
  // not this run's to remove when this run fails.
  std::error_code exists_ec;
  const bool container_existed = fs::exists(container, exists_ec);

  Json record = Json::object();
  record["started_at"] = format_iso(started);
  record["label"] = options.label;
  record["db_path"] = db_path.string();
  record["container"] = container_name;
  record["ok"] = false;

  {
    SnapshotGuard snapshot_guard{snapshot};
    try {
      std::string passphrase = options.passphrase_resolver ? options.passphrase_resolver() : resolve_passphrase();
      if (passphrase.empty()) {
        throw RunRefused(
            "no storage passphrase is configured, so the container could not be encrypted; there is no unencrypted "
            "backup by design");
      }
      // Where the store's main file alone holds it, the run reads the store
      // in place while it holds that file still, and its snapshot's name is
      // taken by an empty file all the same: that file is how the scheduler
      // and the status know a run is in flight. Otherwise the store is
      // copied to the snapshot and read there.
      std::unique_ptr<storage::HeldMainFile> held = storage::HeldMainFile::hold(db_path);
      if (held) {
        create_private_file(snapshot);
        std::error_code marked;
        if (!fs::is_regular_file(snapshot, marked)) held.reset();
      }
      record["snapshot"] = held ? held->stats().to_json() : storage::snapshot_store(db_path, snapshot).to_json();
      auto write_started = std::chrono::steady_clock::now();
      PassphraseDoor door;
      BackupWriteResult stats = write_backup(held ? db_path : snapshot, container, passphrase,
                                             {.engine_version = options.engine_version,
                                              .snapshot_first = false,
                                              .held = held.get(),
                                              .door_out = &door});
      held.reset();
      record["write_seconds"] = round_half_even(elapsed_since(write_started), 1);
      Json written = stats.to_json();
      for (const char* key : {"node_count", "edge_count", "tombstone_count", "bytes", "raw_bytes", "doors"}) {
        record[key] = written[key];
      }
      // The snapshot has served once the container is written: it goes
      // beside the verification (its guard still sees to it on every other
      // way out).
      auto discard = [&snapshot] { storage::discard_snapshot(snapshot); };
      std::future<void> discarding = run_beside("backup-discard", discard);
      Json info = verify(container, passphrase, door);
      secure_zero(passphrase.data(), passphrase.size());
      bool verified = info.is_object() && info.contains("ok") && json_truthy(info["ok"]);
      record["verified"] = verified;
      record["records_read"] = info.is_object() && info.contains("records_read") ? info["records_read"] : Json(nullptr);
      if (!verified) throw RunRefused("the container failed verification after write");
      record["ok"] = true;
      record["pruned"] = prune(dest_dir, options.keep);
    } catch (const InterruptedError&) {
      throw;
    } catch (const std::exception& error) {
      record["ok"] = false;
      record.erase("pruned");
      std::string text = kind_name(error) + ": " + error.what();
      record["error"] = text;
      backup_run_logger()->error("[BACKUP] run FAILED: {}", text);
      std::error_code ec;
      if (!container_existed && fs::exists(container, ec)) {
        if (fs::remove(container, ec) && !ec) {
          record["container_removed"] = true;
        } else {
          backup_run_logger()->error(
              "[BACKUP] an UNVERIFIED container is on disk at {} and could not be removed -- do not trust it",
              container.string());
        }
      }
    }
  }

  const Timestamp finished = _utc_now(clock);
  record["finished_at"] = format_iso(finished);
  record["seconds"] = round_half_even(finished.seconds_since(started), 1);
  append_ledger(dest_dir, record);
  if (record["ok"].get<bool>()) {
    backup_run_logger()->info("[BACKUP] {}: {} nodes, {} edges, {:.1f} MB, verified in {:.0f}s", container_name,
                              record["node_count"].dump(), record["edge_count"].dump(),
                              static_cast<double>(record["bytes"].get<std::int64_t>()) / 1048576.0,
                              record["seconds"].get<double>());
  }
  return record;
}

}  // namespace vorna
