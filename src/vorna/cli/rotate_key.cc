#include "vorna/cli/rotate_key.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "vorna/base/encoding.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/progress_line.h"
#include "vorna/base/store_lock.h"
#include "vorna/base/text.h"
#include "vorna/cli/cli.h"
#include "vorna/cli/passphrase.h"
#include "vorna/launcher/launcher.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/server/setup.h"
#include "vorna/storage/cold_tier.h"
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/rotation_scheduler.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/storage_key_source.h"
#include "vorna/storage/unlock.h"
#include "vorna/storage/store_files.h"

namespace vorna::rotate_key {

namespace {

namespace fs = std::filesystem;

// Said once when an interrupt comes after the rotation's commit began.
constexpr const char* kPastReturnLine =
    "interrupt received, but the rotation is past its point of no return and can no longer stop: it finishes its "
    "commit, then checks that your passphrase and the new recovery key open your memory, and ends.";
using crypto::PasswordInput;

// How long the read-only helpers wait for a lock another connection holds.
constexpr double kReadOnlyBusyTimeoutS = 10.0;

// How long the check of both doors reads the store again while it cannot be
// opened: right after the rotation's own connections let it go (a rollback
// among them), an open can fail for some milliseconds.
constexpr double kDoorsReadWaitS = 5.0;
constexpr auto kDoorsReadStep = std::chrono::milliseconds(20);

// The store's metadata rows, read read-only. A read that fails is tried
// again for up to kDoorsReadWaitS; one that still fails throws StateError
// "could not read the store's key envelope: <why>". A store without the
// metadata table gives no rows.
std::map<std::string, std::string> read_meta_waiting(const fs::path& db_path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kDoorsReadWaitS);
  while (true) {
    try {
      auto conn = storage::open_store_read_only(db_path, kReadOnlyBusyTimeoutS);
      std::map<std::string, std::string> rows;
      if (conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata'")) {
        for (const auto& row : conn.execute("SELECT key, value FROM metadata")) {
          const auto key = storage::sql_as_text(row.at(0));
          if (key) rows[*key] = storage::sql_as_text(row.at(1)).value_or("");
        }
      }
      return rows;
    } catch (const storage::SqliteError& error) {
      if (std::chrono::steady_clock::now() >= until) {
        throw StateError(std::string("could not read the store's key envelope: ") + error.what());
      }
    }
    std::this_thread::sleep_for(kDoorsReadStep);
  }
}

const std::map<std::string, std::string>& phase_lines() {
  static const std::map<std::string, std::string> lines = {
      {"decrypt_nodes_begin", "reading {total} memories under the old key"},
      {"decrypt_edges_begin", "reading {total} links"},
      {"decrypt_embeddings_done", "read {current} sealed vectors"},
      {"decrypt_siblings_done", "read {current} companion values"},
      {"derive_new_dek", "new data key made; re-encrypting everything under it"},
      {"reencrypt_nodes_begin", "re-encrypting {total} memories"},
      {"reencrypt_edges_begin", "re-encrypting {total} links"},
      {"reencrypt_embeddings_done", "re-sealed {current} vectors"},
      {"write_metadata", "writing the new key envelope"},
      {"commit", "committing: all of it or none of it"},
      {"committed", "committed"},
      {"commit_siblings_begin", "committing {total} companion store(s)"},
      {"commit_siblings_done", "companion stores committed"},
  };
  return lines;
}

bool is_stride_phase(const std::string& phase) {
  return phase == "decrypt_nodes" || phase == "decrypt_edges" || phase == "decrypt_embeddings" ||
         phase == "reencrypt_nodes" || phase == "reencrypt_edges" || phase == "reencrypt_embeddings";
}

void replace_all(std::string& text, std::string_view key, std::int64_t value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
    text.replace(at, key.size(), std::to_string(value));
  }
}

std::string fill(std::string text, std::int64_t current, std::int64_t total) {
  replace_all(text, "{current}", current);
  replace_all(text, "{total}", total);
  return text;
}

// The passphrase from the key sources, or nothing (errors dropped).
std::optional<SecureBytes> passphrase_from_sources() {
  try {
    auto secret = storage::resolve_storage_password(std::nullopt, /*required=*/false);
    if (!secret || secret->empty() || !utf8_valid(secret->view().str())) return std::nullopt;
    return secret;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads the sample through `manager` and locks it, whatever the read did.
std::optional<std::string> read_sample(storage::StorageEncryptionManager& manager,
                                       const std::optional<std::pair<std::string, std::string>>& sample) {
  struct LockOnExit {
    storage::StorageEncryptionManager& m;
    ~LockOnExit() { m.lock(); }
  } lock_on_exit{manager};
  if (!sample) return std::nullopt;
  return manager.decrypt_record(sample->second, "nodes", sample->first).get_str();
}

}  // namespace

// ---- Progress and estimates ----

std::string render_duration(double seconds) { return ::vorna::render_duration(seconds); }

double estimate_seconds(std::int64_t records) {
  return std::max(0.0, static_cast<double>(records) / static_cast<double>(RECORDS_PER_SECOND));
}

RotationTimeLeft::RotationTimeLeft(const RotationWork& work, const RotationWeights& weights)
    : _counts{std::max<std::int64_t>(work.memories, 0), std::max<std::int64_t>(work.links, 0),
              std::max<std::int64_t>(work.vectors, 0)},
      _weights{weights.read_memory, weights.read_link, weights.read_vector,
               weights.seal_memory, weights.seal_link, weights.seal_vector},
      _commit_weight(weights.commit),
      _derivation(std::max(work.derivation_seconds, 0.0)) {}

int RotationTimeLeft::loop_of(const std::string& phase) {
  static const std::string loops[6] = {"decrypt_nodes",   "decrypt_edges",   "decrypt_embeddings",
                                       "reencrypt_nodes", "reencrypt_edges", "reencrypt_embeddings"};
  const std::string name = ends_with(phase, "_begin") ? phase.substr(0, phase.size() - 6) : phase;
  for (int i = 0; i < 6; ++i) {
    if (name == loops[i]) return i;
  }
  return -1;
}

void RotationTimeLeft::report(const std::string& phase, std::int64_t current, std::int64_t, double now) {
  if (!_started) _started = now;
  if (phase == "derive_new_dek") {
    _derive_started = now;
  } else if (_derive_started && !_derive_ended && ends_with(phase, "_begin")) {
    _derive_ended = now;  // the first report after the key derivations
  }
  // A "_done" report ends its loop: the next report names the next one.
  if (const int loop = loop_of(phase); loop >= 0 && loop >= _loop) {
    _loop = loop;
    _loop_done = std::clamp<std::int64_t>(current, 0, _counts[loop % 3]);
  } else if (ends_with(phase, "_done")) {
    if (const int loop = loop_of(phase.substr(0, phase.size() - 5)); loop >= 0 && loop >= _loop) {
      _loop = loop;
      _loop_done = _counts[loop % 3];
    }
  }
}

std::int64_t RotationTimeLeft::records_done() const {
  std::int64_t done = 0;
  for (int i = 0; i < _loop; ++i) done += _counts[i % 3];
  return _loop < 0 ? 0 : done + _loop_done;
}

std::optional<double> RotationTimeLeft::seconds_left(double now) const {
  if (!_started || _loop < 0) return std::nullopt;
  double done = 0.0;
  double total = _commit_weight * static_cast<double>(_counts[0] + _counts[1] + _counts[2]);
  for (int i = 0; i < 6; ++i) {
    const double whole = _weights[i] * static_cast<double>(_counts[i % 3]);
    total += whole;
    if (i < _loop) done += whole;
  }
  done += _weights[_loop] * static_cast<double>(_loop_done);
  // The time the record work took: the key derivations between the reading
  // and the re-sealing are not record work, and are counted apart.
  double derivations_left = 3.0 * _derivation;
  double work_seconds = now - *_started;
  if (_derive_started) {
    const double spent = (_derive_ended ? *_derive_ended : now) - *_derive_started;
    work_seconds -= spent;
    derivations_left = _derive_ended ? _derivation : std::max(_derivation, 3.0 * _derivation - spent);
  }
  if (done <= 0.0 || work_seconds <= 0.0) return std::nullopt;
  return work_seconds * (total - done) / done + derivations_left;
}

Progress::Progress(std::ostream& err, ProgressLine* line, const RotationWork& work, const Clock& clock)
    : _err(&err), _line(line), _clock(&clock), _left(work) {
  if (_left.records_total() <= 0) _line = nullptr;
}

void Progress::operator()(const std::string& phase, std::int64_t current, std::int64_t total) {
  _left.report(phase, current, total, _clock->monotonic());
  if (is_stride_phase(phase)) {
    if (_line == nullptr) return;
    // The rate, and with it the time left, is measured from the first
    // loop's start; a loop that reports without having begun counts too.
    if (!_begun) {
      _begun = true;
      _line->begin("re-encrypting your memory", _left.records_total());
    }
    _line->advance(_left.records_done(), _left.seconds_left(_clock->monotonic()));
    return;
  }
  const auto it = phase_lines().find(phase);
  if (it == phase_lines().end()) return;
  if (phase == "decrypt_siblings_done" && current == 0) return;
  if (_line != nullptr && !_begun && phase == "decrypt_nodes_begin") {
    _begun = true;
    _line->begin("re-encrypting your memory", _left.records_total());
  }
  _say(fill(it->second, current, total));
}

void Progress::_say(const std::string& text) {
  if (_line != nullptr) _line->end_line();
  *_err << TAG << " " << text << "\n" << std::flush;
}

// ---- Counts and the proof ----

std::tuple<std::int64_t, std::int64_t, std::int64_t> _counts(const fs::path& db_path) {
  try {
    auto conn = storage::open_store_read_only(db_path, kReadOnlyBusyTimeoutS);
    auto count = [&](const char* sql) {
      const auto value = conn.query_value(sql);
      return value ? storage::sql_as_int(*value).value_or(0) : 0;
    };
    const std::int64_t nodes = count("SELECT COUNT(*) FROM nodes");
    const std::int64_t edges = count("SELECT COUNT(*) FROM edges");
    const std::int64_t vectors = count("SELECT COUNT(*) FROM nodes WHERE embedding IS NOT NULL");
    return {nodes, edges, vectors};
  } catch (const storage::SqliteError&) {
    return {-1, -1, -1};
  }
}

std::optional<std::pair<std::string, std::string>> _one_record(const fs::path& db_path) {
  try {
    auto conn = storage::open_store_read_only(db_path, kReadOnlyBusyTimeoutS);
    // Not an archived node's row: its data is the sentinel that points at
    // its record in the sidecar, not a record.
    const auto row = conn.query_one("SELECT id, data FROM nodes WHERE substr(CAST(data AS TEXT), 1, ?) <> ? LIMIT 1",
                                    storage::sql_params(static_cast<std::int64_t>(storage::COLD_SENTINEL_PREFIX.size()),
                                                        std::string(storage::COLD_SENTINEL_PREFIX)));
    if (!row) return std::nullopt;
    return std::make_pair(storage::sql_as_text(row->at(0)).value_or(""), storage::sql_as_text(row->at(1)).value_or(""));
  } catch (const storage::SqliteError&) {
    return std::nullopt;
  }
}

std::vector<DoorResult> _prove_both_doors(const fs::path& db_path, const SecureBytes& passphrase,
                                          const std::string& recovery_key_display) {
  // First a read that waits out a store still being let go: a read error
  // is no finding about either door, and an empty map none either.
  std::map<std::string, std::string> meta;
  try {
    meta = read_meta_waiting(db_path);
  } catch (const StateError& error) {
    return {{"passphrase", false, error.what()}, {"recovery key", false, error.what()}};
  }
  const auto sample = _one_record(db_path);
  std::vector<DoorResult> out;
  std::optional<std::optional<std::string>> by_passphrase;
  try {
    auto manager = storage::unlock_from_db_metadata(db_path.string(), PasswordInput::text(passphrase.view().str()));
    auto text = read_sample(*manager, sample);
    by_passphrase = std::move(text);
    out.emplace_back("passphrase", true, "");
  } catch (const InterruptedError&) {
    throw;  // no finding about the door: the caller says the check was cut short
  } catch (const std::exception& error) {
    out.emplace_back("passphrase", false, error.what());
  }
  try {
    const auto row = meta.find("wrapped_dek_recovery");
    if (row == meta.end() || row->second.empty()) throw StateError("the store carries no recovery envelope");
    const auto wrapped = base64_decode(row->second);
    if (!wrapped) throw InvalidValueError("the stored recovery envelope is not valid base64");
    storage::StorageEncryptionManager manager;
    manager.unlock_from_recovery(recovery_key_display, ByteView(*wrapped));
    const auto by_recovery = read_sample(manager, sample);
    if (by_passphrase && *by_passphrase != by_recovery) {
      out.emplace_back("recovery key", false, "the two doors read different plaintext from the same record");
    } else {
      out.emplace_back("recovery key", true, "");
    }
  } catch (const std::exception& error) {
    out.emplace_back("recovery key", false, error.what());
  }
  return out;
}

// ---- The command ----

int rotate_store(const fs::path& db_path, const std::optional<SecureBytes>& passphrase, std::ostream* out_stream,
                 std::ostream* err_stream, bool prompt) {
  std::ostream& out = out_stream ? *out_stream : std::cout;
  std::ostream& err = err_stream ? *err_stream : std::cerr;
  const std::string path_text = db_path.string();
  // From the start an interrupt is a request, answered at the next step:
  // up to the commit it ends the rotation with nothing changed and says so;
  // after the commit it changes nothing, and the command ends with its own
  // status. Only a signal before this line ends the program by itself.
  install_interrupt_handlers();
  const auto interrupted_before_start = [&err] {
    err << "[error] rotate-key interrupted before it began: nothing was changed. Your memory is still on its old "
           "key; your passphrase and recovery key still work."
        << std::endl;
    return INTERRUPTED_STATUS;
  };
  const std::optional<std::map<std::string, std::string>> read = passphrase::_store_meta_or_say(db_path, err);
  if (!read) return 1;
  const std::map<std::string, std::string>& meta = *read;
  if (meta.empty()) {
    err << "[error] no memory store at " << path_text << "." << std::endl;
    return 1;
  }
  const auto wrapped = meta.find("wrapped_dek");
  if (wrapped == meta.end() || wrapped->second.empty()) {
    err << "[error] this memory is not encrypted, so there is no data key to rotate." << std::endl;
    return 1;
  }
  // Held to the end: no daemon may start on the store and write under the
  // key this rotation is replacing. Declared before every connection of
  // this run, so it is released after all of them are closed.
  std::optional<StoreLock> store_lock;
  try {
    store_lock.emplace(StoreLock::acquire(db_path));
  } catch (const StoreLockedError& refusal) {
    err << "[error] " << refusal.what() << ". Stop it first, then rotate the data key; nothing was changed."
        << std::endl;
    return 2;
  }
  storage::sweep_dead_import_staging(db_path, /*lock_held=*/true);
  std::optional<SecureBytes> secret;
  if (passphrase) {
    secret = passphrase->clone();
  } else {
    secret = passphrase_from_sources();
    if (!secret && prompt) secret = server::tty_passphrase_prompt(/*is_first_boot=*/false);
  }
  if (interrupt_requested() != 0) return interrupted_before_start();
  if (!secret || secret->empty()) {
    err << "[error] your passphrase is needed to rotate the data key. Set VORNA_STORAGE_PASSWORD, or run this where "
           "you can type."
        << std::endl;
    return 1;
  }
  std::shared_ptr<storage::StorageEncryptionManager> manager;
  // The unlock is one key derivation: the rotation's time left counts the
  // three it still makes at this machine's pace.
  const double unlock_started = system_clock().monotonic();
  double derivation_seconds = 0.0;
  try {
    manager = storage::unlock_from_db_metadata(path_text, PasswordInput::text(secret->view().str()));
    derivation_seconds = system_clock().monotonic() - unlock_started;
  } catch (const InterruptedError&) {
    // The key derivation ends at the interrupt itself.
    return interrupted_before_start();
  } catch (const storage::StorageEncryptionError& error) {
    err << "[error] that passphrase does not open this memory: " << storage::unlock_refusal_words(error) << std::endl;
    return 1;
  }
  // One that came just after the derivation is answered here.
  if (interrupt_requested() != 0) {
    manager->lock();
    return interrupted_before_start();
  }
  const auto [memories, links, vectors] = _counts(db_path);
  if (memories < 0) {
    err << TAG << " record count unknown (store not readable read-only); proceeding.\n" << std::flush;
  } else {
    // No time is promised here: how fast this machine reads and seals is
    // known only once the rotation runs, and the counts line says it then.
    err << TAG << " " << memories << " memories, " << links << " links and up to " << vectors
        << " sealed vectors to re-encrypt. Nothing is written until the end, and the end is one step: interrupted, "
           "your memory stays on its old key.\n"
        << std::flush;
  }

  const auto uuid_row = meta.find("instance_uuid");
  const std::string instance_uuid = uuid_row == meta.end() ? std::string() : uuid_row->second;
  const SecureBytes& held = *secret;
  std::optional<storage::StorageRotationRecord> record;
  std::optional<std::string> companion_failure;
  bool told_past_return = false;  // under the commit watch's mutex while it lives
  const double started = system_clock().monotonic();
  {
    struct LockOnExit {
      storage::StorageEncryptionManager& m;
      ~LockOnExit() { m.lock(); }
    } lock_on_exit{*manager};
    storage::RotationScheduler scheduler(
        path_text, manager, [&held] { return held.clone(); },
        [instance_uuid] { return crypto::collect_and_hash(instance_uuid); });
    bool key_shown = false;
    // The notice comes once everything is written, just before the commit:
    // an interrupt asked for until then that no report has taken yet ends
    // the rotation here, rolled back, with no key shown.
    scheduler.set_recovery_key_notice([&key_shown](const std::string& key) {
      interruption_point();
      server::print_pending_recovery_banner(key, "DATA KEY ROTATION -- YOUR NEW RECOVERY KEY:", std::cout);
      if (!std::cout) throw Error("the new recovery key could not be shown on standard output");
      key_shown = true;
      interruption_point();
    });
    // The loops read every memory, link and vector, then re-seal them.
    const RotationWork work = memories < 0 ? RotationWork{} : RotationWork{memories, links, vectors, derivation_seconds};
    cli::Console console{out, err};
    ProgressLine counts_line = cli::command_progress(console, "rotate-key", {});
    counts_line.rewrite_in_place();
    Progress progress(err, &counts_line, work);
    // An interrupt during the steps stops the rotation at the next report,
    // rolled back; from the commit on it changes nothing, and the watch
    // says so when it comes, while the commit runs. The watch's line and
    // the reports share `err` under `said`.
    bool committing = false;
    std::mutex said;
    std::optional<InterruptWatch> past_return;
    const auto report = [&](const std::string& phase, std::int64_t current, std::int64_t total) {
      std::lock_guard lock(said);
      progress(phase, current, total);
      if (phase == "commit" && !committing) {
        committing = true;
        past_return.emplace([&] {
          std::lock_guard told(said);
          counts_line.end_line();
          err << TAG << " " << kPastReturnLine << std::endl;
          told_past_return = true;
        });
      }
      if (!committing) interruption_point();
    };
    try {
      record = scheduler.rotate_dek("user", report);
      past_return.reset();
      counts_line.end_line();
    } catch (const storage::SiblingCommitError& error) {
      past_return.reset();
      counts_line.end_line();
      // The store is on the new key, the one shown before the commit.
      record = error.record();
      companion_failure = error.what();
    } catch (const InterruptedError&) {
      past_return.reset();
      counts_line.end_line();
      err << "[error] interrupted before the commit: nothing was changed. Your memory is still on its old key; "
             "your passphrase and OLD recovery key still work"
          << (key_shown ? ", and the recovery key shown above never took over." : ".") << std::endl;
      return INTERRUPTED_STATUS;
    } catch (const storage::StorageEncryptionError& error) {
      past_return.reset();
      counts_line.end_line();
      err << "[error] the rotation failed and was rolled back: " << error.what()
          << ". Your memory is still on its old key; your passphrase and recovery key still work."
          << (key_shown ? " The recovery key shown above never took over: keep your old one." : "") << std::endl;
      return 1;
    }
  }
  const double elapsed = system_clock().monotonic() - started;
  if (companion_failure) {
    err << "[error] " << *companion_failure << std::endl;
  } else {
    out << "[ok] your memory is now encrypted under a new data key (" << record->records_affected << " records in "
        << render_duration(elapsed) << ")." << std::endl;
  }
  out << "[ok] the recovery key shown above is now the one that opens your memory; the old one no longer does."
      << std::endl;
  const std::string recovery = record->recovery_key_display.value_or("");

  // The rotation is committed: an interrupt changes nothing now, and the
  // check of both doors is what tells the user the new key holds, so its
  // key derivation runs to its end.
  std::vector<DoorResult> doors;
  {
    crypto::DerivationsFinishDespiteInterrupts finish;
    // Nothing else writes to err while the doors are checked: the watch's
    // line goes straight to it, unless the commit's watch said it already.
    InterruptWatch past_commit([&err, told = told_past_return] {
      if (!told) err << TAG << " " << kPastReturnLine << std::endl;
    });
    doors = _prove_both_doors(db_path, held, recovery);
  }
  bool failed = false;
  for (const auto& [door, opened, detail] : doors) {
    if (opened) {
      out << "[ok] verified: your " << door << " opens the memory." << std::endl;
    } else {
      failed = true;
      err << "[error] your " << door << " did NOT open the memory after the rotation: " << detail << std::endl;
    }
  }
  if (failed) {
    err << "[error] keep the recovery key above. Do not start Vorna until you have a backup that verifies: vorna "
           "verify --in <file>."
        << std::endl;
    return 1;
  }
  if (companion_failure) return 1;
  std::cout << "[important] this cannot reach a copy of your memory file taken before now: that copy still opens "
               "with your OLD recovery key. What you store from now on is under a key that copy never had.\n"
            << "[important] backups you already made still open with your OLD passphrase and OLD recovery key, and "
               "always will. Make a fresh backup now so a recent one carries the new key:\n"
            << "    " << launcher::store_command_for("backup", db_path) << " --out <file>\n"
            << "[note] the backup reads your passphrase from VORNA_STORAGE_PASSWORD (or your key command) where one "
               "is set, and asks for it where you can type otherwise; it is the same passphrase as before the "
               "rotation."
            << std::endl;
  // An interrupt that came after the commit changed nothing: the rotation
  // is done, and the status says so.
  return 0;
}

int rotate(const std::optional<std::string>& data_dir) {
  const launcher::Paths paths = launcher::resolve_paths(data_dir);
  if (launcher::probe(paths)) {
    std::cerr << "[error] Vorna is running. Stop it first, then rotate the data key:\n    "
              << launcher::command_for("stop", data_dir) << std::endl;
    return 2;
  }
  return rotate_store(paths.db_path);
}

}  // namespace vorna::rotate_key
