#include "vorna/server/setup.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/base/uuid.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/plaintext_gate.h"
#include "vorna/storage/boot_stub_scan.h"
#include "vorna/storage/plaintext_heal_scan.h"
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/storage.h"
#include "vorna/storage/storage_key_source.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/storage/unlock.h"

namespace vorna::server {

namespace fs = std::filesystem;
using storage::StorageEncryptionError;

namespace {

std::shared_ptr<spdlog::logger> setup_logger() {
  static const auto logger = get_logger("vorna.server.setup");
  return logger;
}

crypto::PasswordInput as_password(const SecureBytes& passphrase) {
  return crypto::PasswordInput::text(passphrase.view().str());
}

std::string meta_value(const StoreMeta& meta, const std::string& key) {
  const auto it = meta.rows.find(key);
  return it == meta.rows.end() ? std::string() : it->second;
}

std::optional<std::string> meta_optional(const StoreMeta& meta, const std::string& key) {
  const auto it = meta.rows.find(key);
  if (it == meta.rows.end()) return std::nullopt;
  return it->second;
}

// ---- Terminal ----------------------------------------------------------------------------

std::atomic<bool> g_prompt_interrupted{false};

extern "C" void on_prompt_interrupt(int) { g_prompt_interrupted.store(true); }

// Echo off on standard input and a SIGINT handler that interrupts the read
// (no SA_RESTART), both put back when the guard goes away, on every path.
class NoEchoGuard {
 public:
  NoEchoGuard() {
    g_prompt_interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = on_prompt_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    _have_action = ::sigaction(SIGINT, &action, &_old_action) == 0;
    if (::tcgetattr(STDIN_FILENO, &_old) == 0) {
      termios quiet = _old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      _have_termios = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEchoGuard() {
    if (_have_termios) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &_old);
    if (_have_action) ::sigaction(SIGINT, &_old_action, nullptr);
  }
  NoEchoGuard(const NoEchoGuard&) = delete;
  NoEchoGuard& operator=(const NoEchoGuard&) = delete;

 private:
  termios _old{};
  struct sigaction _old_action {};
  bool _have_termios = false;
  bool _have_action = false;
};

// A Ctrl-C at the prompt is the user's request to stop the program, not
// an empty entry: it is passed on to the process's interrupt flag, which
// the caller reads once the prompt has given nothing. The prompt's line is
// ended, so that what the command says next starts a line of its own.
std::optional<SecureBytes> interrupted_entry() {
  if (g_prompt_interrupted.load() && interrupt_requested() == 0) request_interrupt(SIGINT);
  std::cerr << std::endl;
  return std::nullopt;
}

}  // namespace

std::optional<SecureBytes> read_hidden(std::string_view prompt) {
  // The prompt shows once echo is off: what is typed after it is never
  // echoed nor dropped by the terminal change.
  NoEchoGuard guard;
  std::cerr << prompt << std::flush;
  std::string line;
  for (;;) {
    // Waiting in short polls sees an interrupt that arrived just before a
    // read would have started.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    // SIGTERM (and SIGINT outside this guard) goes to the command's own
    // interrupt flag when it has taken the signals over: the prompt ends as
    // for Ctrl-C, and the command says it was interrupted.
    if (g_prompt_interrupted.load() || interrupt_requested() != 0) {
      SecureBytes::take(line);
      return interrupted_entry();
    }
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    char c;
    const ssize_t n = ready < 0 ? -1 : ::read(STDIN_FILENO, &c, 1);
    if (n < 0 || g_prompt_interrupted.load()) {
      SecureBytes::take(line);
      return g_prompt_interrupted.load() ? interrupted_entry() : std::nullopt;
    }
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return SecureBytes::take(line);
}

std::optional<SecureBytes> tty_passphrase_prompt(bool is_first_boot) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return std::nullopt;
  if (is_first_boot) {
    std::cout << "[vorna.server] First boot: memory is encrypted at rest by default.\n"
              << "Choose a passphrase (min 8 chars; leave empty to decide via VORNA_ALLOW_PLAINTEXT instead)."
              << std::endl;
    auto first = read_hidden("New storage passphrase (hidden): ");
    if (!first || first->empty()) return std::nullopt;
    auto second = read_hidden("Confirm passphrase: ");
    if (!second) return std::nullopt;
    if (!(*first == *second)) {
      std::cerr << "[vorna.server] Passphrases do not match." << std::endl;
      throw ExitRequest{2};
    }
    return first;
  }
  auto entry = read_hidden("Storage passphrase (hidden): ");
  if (!entry || entry->empty()) return std::nullopt;
  return entry;
}

std::optional<SecureBytes> _resolve_passphrase() {
  auto secret = storage::resolve_storage_password(std::nullopt, /*required=*/false);
  if (!secret) return std::nullopt;
  if (!utf8_valid(secret->view().str())) {
    secret.reset();  // wipes the buffer
    throw ParseError("the storage passphrase from the key source is not valid UTF-8");
  }
  return secret;
}

namespace {

// The one-time block: rule, `title` (headline and note lines, each ending in
// a line break), the key and what to do with it, rule.
void write_recovery_block(std::string_view recovery_key, std::string_view title, std::ostream& out) {
  static constexpr std::string_view kRule = "================================================================";
  out << kRule << "\n" << std::flush;
  out << title;
  out << "\n    " << recovery_key << "\n\n"
      << "It is shown ONLY THIS ONCE. Store it somewhere OTHER than the\n"
      << "machine you are on (a password manager or a paper copy). If your\n"
      << "hardware ever dies or changes, this key is the ONLY way back\n"
      << "into your memory:\n"
      << "    vorna restore --data-dir <new folder> --in <your backup>\n"
      << "with VORNA_RECOVERY_KEY set to the key above and a passphrase for\n"
      << "the restored store (VORNA_STORAGE_PASSWORD, or typed when asked),\n"
      << "then 'vorna start --data-dir <new folder>'.\n"
      << "Lose your passphrase AND this key and the data is gone BY DESIGN:\n"
      << "we keep no copy of either. There are no back doors.\n"
      << kRule << "\n"
      << std::flush;
}

}  // namespace

void print_recovery_banner(std::string_view recovery_key, bool rebound, std::string_view headline,
                           std::ostream& out) {
  // What the old key can still do: the store's door no longer opens with
  // it, but a backup taken before carries its door to the same data key.
  // The key commands name that in notes of their own after the banner.
  static constexpr std::string_view kOldKey =
      "(the old recovery key no longer opens this store; backups taken before\n"
      "now still open with it, and a rebind keeps the data key they hold:\n"
      "'vorna rotate-key' moves this store to a new data key)\n";
  static constexpr std::string_view kOldKeyOfThisStore = "(the old recovery key no longer opens this store)\n";
  std::string title;
  if (!headline.empty()) {
    title = std::string(headline) + "\n" + std::string(kOldKeyOfThisStore);
  } else if (rebound) {
    title = "RECOVERY REBIND COMPLETE -- NEW RECOVERY KEY:\n" + std::string(kOldKey);
  } else {
    title = "FIRST BOOT -- SAVE THIS OFFLINE RECOVERY KEY:\n";
  }
  write_recovery_block(recovery_key, title, out);
}

void print_pending_recovery_banner(std::string_view recovery_key, std::string_view headline, std::ostream& out) {
  // Shown before the commit: whichever moment the command dies, the user
  // holds a key that opens the store, and the note says which one it is.
  static constexpr std::string_view kUntilSuccess =
      "(it replaces your old recovery key the moment this command reports\n"
      "success; until then the OLD one still opens this store. Should the\n"
      "command be cut off before it reports, keep both: one of them opens it)\n";
  write_recovery_block(recovery_key, std::string(headline) + "\n" + std::string(kUntilSuccess), out);
}

void print_recovery_banner(std::string_view recovery_key, bool rebound, std::string_view headline) {
  print_recovery_banner(recovery_key, rebound, headline, std::cout);
}

StoreMeta _read_meta(const std::string& db_path) {
  StoreMeta meta;
  std::error_code ec;
  const auto status = fs::status(db_path, ec);
  if (!fs::exists(status)) return meta;
  if (fs::is_regular_file(status) && fs::file_size(db_path) == 0) return meta;
  try {
    auto conn = storage::open_store_read_only(db_path, 10.0);
    if (conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata'")) {
      for (const auto& row : conn.execute("SELECT key, value FROM metadata")) {
        const auto key = storage::sql_as_text(row.at(0));
        const auto value = storage::sql_as_text(row.at(1));
        if (key) meta.rows[*key] = value.value_or("");
      }
    }
  } catch (const storage::SqliteError& e) {
    // The warning says what happened in our words; the error's type and
    // text stay in the debug log for whoever looks into it.
    setup_logger()->warn("could not read metadata from {}: {}", db_path,
                         storage::is_disk_full(e) ? std::string("the disk is full") : std::string(e.what()));
    setup_logger()->debug("the metadata read of {} failed with {}", db_path, exception_trace(e));
    meta.rows.clear();
    meta.read_failed = true;
  }
  return meta;
}

void _persist_envelope(const std::string& db_path, const storage::MetadataEntries& entries,
                       const storage::MetadataEntries& extra, EnvelopeWrite mode) {
  const fs::path path(db_path);
  if (path.has_parent_path()) create_private_directories(path.parent_path());
  create_private_file(path);
  auto conn = storage::Connection::open(db_path, 30.0);
  conn.exec("PRAGMA busy_timeout=30000");
  conn.exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)");
  conn.exec("BEGIN IMMEDIATE");
  try {
    if (mode == EnvelopeWrite::FIRST_BOOT) {
      // Under the write lock: nothing may have put a key hierarchy here
      // since the boot looked, and a new one must never replace it.
      auto row_of = [&](const char* key) -> std::optional<std::string> {
        auto value = conn.query_value("SELECT value FROM metadata WHERE key = ?", storage::SqlParams{key});
        return value ? storage::sql_as_text(*value) : std::nullopt;
      };
      const auto wrapped = row_of("wrapped_dek");
      if (wrapped && !wrapped->empty()) {
        throw StorageEncryptionError("'" + db_path +
                                     "' already holds a key envelope; first-boot setup will not replace it. "
                                     "Restart to unlock it with its passphrase.");
      }
      if (storage::is_password_keyed_store(row_of("encrypted"), wrapped)) {
        storage::refuse_password_keyed_store(db_path);
      }
    }
    // A key kept for showing is the old door's: the lists carry the new
    // door's own when it has one.
    conn.run("DELETE FROM metadata WHERE key = ?", storage::SqlParams{std::string(UNSHOWN_RECOVERY_KEY_ROW)});
    for (const auto* list : {&entries, &extra}) {
      for (const auto& [key, value] : *list) {
        conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", storage::SqlParams{key, value});
      }
    }
    // Only rows that were there are a downgrade: a new store without the
    // post-quantum backend has none, and its classical envelope is no news.
    std::vector<std::string> stale;
    for (const auto& key : storage::envelope_stale_key_deletions(entries)) {
      if (conn.run("DELETE FROM metadata WHERE key = ?", storage::SqlParams{key}) > 0) stale.push_back(key);
    }
    conn.exec("COMMIT");
    if (!stale.empty()) {
      std::string joined;
      for (const auto& key : stale) joined += (joined.empty() ? "" : ", ") + key;
      setup_logger()->warn(
          "[ALB-5] envelope downgraded to the classical chain (no post-quantum backend available here); removed "
          "stale PQ rows: {}. Installing PQ support and re-running setup restores the hybrid envelope.",
          joined);
    }
  } catch (...) {
    try {
      if (conn.in_transaction()) conn.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

StorageEncryptionError _refuse_locked(const std::string& db_path) {
  return StorageEncryptionError(
      "[FAIL-CLOSED] This data directory is ENCRYPTED but no key is available:\n  " + db_path +
      "\nSet VORNA_STORAGE_PASSWORD (or a key command) and restart. If the hardware changed, also set "
      "VORNA_RECOVERY_KEY=<your offline recovery key> once -- the store is re-bound to the machine you are on and "
      "a NEW recovery key is printed. Running unencrypted would create a divergent plaintext store next to your "
      "encrypted data, so the server refuses instead.");
}

namespace {

std::shared_ptr<StorageBoot> open_encrypted(const std::string& db_path,
                                            std::shared_ptr<storage::StorageEncryptionManager> manager,
                                            std::shared_ptr<storage::PlaintextHealScan> heal_scan = nullptr,
                                            std::shared_ptr<storage::BootStubScan> stub_scan = nullptr) {
  storage::StorageSettings settings;
  settings.path = db_path;
  settings.encryption_manager = manager;
  settings.plaintext_heal_scan = std::move(heal_scan);
  settings.boot_stub_scan = std::move(stub_scan);
  auto boot = std::make_shared<StorageBoot>();
  boot->backend = storage::create_storage_backend("encrypted_sqlite", settings);
  boot->encryption_manager = std::move(manager);
  boot->encrypted = true;
  return boot;
}

volatile std::sig_atomic_t g_deferred_signal = 0;

extern "C" void on_deferred_signal(int signal_number) { g_deferred_signal = signal_number; }

// Holds SIGINT and SIGTERM back while a new key envelope is committed and
// its key shown, so that no interrupt falls between the two: a signal that
// comes meanwhile is kept, and raised again when the scope ends (the key
// out, or the write failed) under the dispositions the process had before,
// which then end or stop it as they would have. One per process at a time;
// the boot runs on one thread.
class DeferInterrupts {
 public:
  DeferInterrupts() {
    g_deferred_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_deferred_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &_saved_int);
    ::sigaction(SIGTERM, &action, &_saved_term);
  }
  ~DeferInterrupts() {
    ::sigaction(SIGINT, &_saved_int, nullptr);
    ::sigaction(SIGTERM, &_saved_term, nullptr);
    const int pending = g_deferred_signal;
    g_deferred_signal = 0;
    if (pending == 0) return;
    // What was shown reaches the terminal before the signal takes effect.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::raise(pending);
  }
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;

 private:
  struct sigaction _saved_int {};
  struct sigaction _saved_term {};
};

void show_recovery_key(const ShowRecoveryKeyFn& show_key, std::string_view key, bool rebound) {
  if (show_key) {
    show_key(key, rebound);
  } else {
    print_recovery_banner(key, rebound);
  }
}

// The sealing of the kept recovery key names its row, so the sealed text
// opens nowhere else.
constexpr std::string_view kUnshownKeyRecordType = "metadata";

// Deletes the kept copy of a recovery key once it is out. A failure leaves
// the copy, and the next unlock shows the same key again: warned, not
// thrown, since the store itself is sound.
void forget_unshown_recovery_key(const std::string& db_path) noexcept {
  try {
    auto conn = storage::Connection::open(db_path, 30.0);
    conn.exec("PRAGMA busy_timeout=30000");
    conn.run("DELETE FROM metadata WHERE key = ?", storage::SqlParams{std::string(UNSHOWN_RECOVERY_KEY_ROW)});
  } catch (const std::exception& e) {
    try {
      setup_logger()->warn(
          "could not delete the kept copy of the recovery key just shown from {}: {}; the next start shows the "
          "same key again",
          db_path, e.what());
    } catch (...) {
    }
  }
}

// Shows the recovery key that an earlier first boot kept because it was cut
// off before showing it, then deletes the kept copy. The key is shown only
// when it opens the store's recovery door to the data key `manager` holds;
// otherwise (a key rotation or rebind replaced the door since) the copy is
// deleted unshown. Returns the key shown, if one was.
std::optional<std::string> show_unshown_recovery_key(const std::string& db_path, const StoreMeta& meta,
                                                     const storage::StorageEncryptionManager& manager,
                                                     const ShowRecoveryKeyFn& show_key) {
  std::optional<core::SecureContent> key;
  try {
    key.emplace(manager.decrypt_record(meta_value(meta, std::string(UNSHOWN_RECOVERY_KEY_ROW)),
                                       kUnshownKeyRecordType, UNSHOWN_RECOVERY_KEY_ROW));
    const auto wrapped = base64_decode(meta_value(meta, "wrapped_dek_recovery"));
    if (!wrapped) throw ParseError("the stored wrapped_dek_recovery is not base64");
    storage::StorageEncryptionManager door;
    door.unlock_from_recovery(key->text(), *wrapped);
    if (!(door.get_dek_bytes() == manager.get_dek_bytes())) {
      throw StorageEncryptionError("the recovery door leads to another data key");
    }
  } catch (const Error& e) {
    setup_logger()->warn(
        "{} kept a recovery key that was never shown, but it does not open the store's recovery door ({}); "
        "it is dropped unshown",
        db_path, e.what());
    forget_unshown_recovery_key(db_path);
    return std::nullopt;
  }
  setup_logger()->warn(
      "the first boot of {} was cut off before it showed the store's recovery key; that same key is shown "
      "now, once",
      db_path);
  {
    DeferInterrupts defer;
    show_recovery_key(show_key, key->text(), false);
    forget_unshown_recovery_key(db_path);
  }
  return key->get_str();
}

void throw_if_interrupted() {
  if (const int signal_number = interrupt_requested()) throw InterruptedError(signal_number);
}

std::shared_ptr<StorageBoot> first_boot(const std::string& db_path, const StoreMeta& meta,
                                        const SecureBytes& passphrase, const ShowRecoveryKeyFn& show_key) {
  auto manager = std::make_shared<storage::StorageEncryptionManager>();
  const std::string salt = manager->generate_salt();
  std::string instance_uuid = meta_value(meta, "instance_uuid");
  if (instance_uuid.empty()) instance_uuid = uuid4();
  const std::string hw_fp = crypto::collect_and_hash(instance_uuid);
  const auto result = manager->first_boot_setup(as_password(passphrase), salt, hw_fp);
  {
    // The key is shown once the envelope it opens is committed, and a boot
    // interrupted in between still shows it before it ends. Against a kill
    // or a power cut in between, the envelope's transaction also keeps the
    // key sealed under the data key until it is out: the next unlock shows
    // that same key, and never replaces a door whose key may have been seen.
    DeferInterrupts defer;
    _persist_envelope(db_path, result.metadata_entries(),
                      {{"encryption_salt", hex_encode(salt)},
                       {"instance_uuid", instance_uuid},
                       {std::string(UNSHOWN_RECOVERY_KEY_ROW),
                        manager->encrypt_record(result.recovery_key_display, kUnshownKeyRecordType,
                                                UNSHOWN_RECOVERY_KEY_ROW)}},
                      EnvelopeWrite::FIRST_BOOT);
    show_recovery_key(show_key, result.recovery_key_display, false);
    forget_unshown_recovery_key(db_path);
  }
  auto boot = open_encrypted(db_path, std::move(manager));
  boot->first_boot = true;
  boot->recovery_key_display = result.recovery_key_display;
  return boot;
}

std::shared_ptr<StorageBoot> rebind(const std::string& db_path, const StoreMeta& meta,
                                    const std::optional<SecureBytes>& passphrase, const std::string& recovery_key,
                                    const ShowRecoveryKeyFn& show_key) {
  if (!passphrase) {
    throw StorageEncryptionError(
        "VORNA_RECOVERY_KEY is set but no passphrase is available. The rebind derives a fresh hardware-bound key "
        "from your passphrase -- set VORNA_STORAGE_PASSWORD (or answer the prompt) and restart.");
  }
  // Said before anything is derived, in the words of the key as the user
  // holds it.
  if (auto problem = storage::recovery_key_problem(ENV_RECOVERY_KEY, recovery_key)) {
    throw StorageEncryptionError(*problem + " Nothing was changed.");
  }
  const std::string wrapped_recovery = meta_value(meta, "wrapped_dek_recovery");
  if (wrapped_recovery.empty()) {
    throw StorageEncryptionError("a recovery key was supplied but this store has no recovery-wrapped key");
  }
  const std::string salt_hex = meta_value(meta, "encryption_salt");
  if (salt_hex.empty()) throw StorageEncryptionError("store is missing encryption_salt; envelope is damaged");
  const std::string instance_uuid = meta_value(meta, "instance_uuid");
  const auto wrapped = base64_decode(wrapped_recovery);
  if (!wrapped) throw ParseError("the stored wrapped_dek_recovery is not base64");
  const auto salt = hex_decode(salt_hex);
  if (!salt) throw ParseError("the stored encryption_salt is not hexadecimal");

  auto manager = std::make_shared<storage::StorageEncryptionManager>();
  manager->unlock_from_recovery(recovery_key, *wrapped);
  const std::string hw_fp = crypto::collect_and_hash(instance_uuid);
  const auto result = manager->rebind_after_recovery(as_password(*passphrase), *salt, hw_fp);
  {
    // As at a first boot: shown once committed, and an interrupt waits.
    DeferInterrupts defer;
    _persist_envelope(db_path, result.metadata_entries(), {}, EnvelopeWrite::REPLACE);
    show_recovery_key(show_key, result.recovery_key_display, true);
  }
  env_unset(ENV_RECOVERY_KEY);
  env_unset(LEGACY_ENV_RECOVERY_KEY);
  setup_logger()->warn(
      "[ALB-5] RECOVERY REBIND complete -- a new recovery key was generated (shown once); the old one no longer "
      "opens this store, but backups taken before still open with it and the data key is unchanged ('vorna "
      "rotate-key' moves the store to a new one).");
  auto boot = open_encrypted(db_path, std::move(manager));
  boot->rebound = true;
  boot->recovery_key_display = result.recovery_key_display;
  return boot;
}

}  // namespace

std::shared_ptr<StorageBoot> open_server_storage(const std::string& db_path, const PromptFn& prompt,
                                                 const ShowRecoveryKeyFn& show_key) {
  // Nothing is set up over a file that is not a store of ours.
  storage::check_store_file(db_path);
  const StoreMeta meta = _read_meta(db_path);
  const bool encrypted = !meta_value(meta, "wrapped_dek").empty();
  std::optional<SecureBytes> passphrase = _resolve_passphrase();

  std::string recovery_key = env_get(ENV_RECOVERY_KEY).value_or("");
  if (recovery_key.empty()) recovery_key = env_get(LEGACY_ENV_RECOVERY_KEY).value_or("");
  recovery_key = std::string(py_strip(recovery_key));

  if (!encrypted) {
    // A store sealed under the older password-keyed scheme has no wrapped
    // key; setting it up again would replace its salt and lose every record.
    if (storage::is_password_keyed_store(meta_optional(meta, "encrypted"), meta_optional(meta, "wrapped_dek"))) {
      storage::refuse_password_keyed_store(db_path);
    }
    if (!passphrase && prompt) passphrase = prompt(true);
    // A Ctrl-C at the prompt ends the boot, before anything is written.
    throw_if_interrupted();
    if (passphrase) {
      // An unreadable store may hold a key hierarchy that a first boot would
      // destroy: refuse rather than guess.
      if (meta.read_failed) {
        throw StorageEncryptionError("could not read the key metadata of " + db_path +
                                     " (see the log); refusing to set up a new key hierarchy over it. Retry when "
                                     "the store is readable.");
      }
      return first_boot(db_path, meta, *passphrase, show_key);
    }
    storage::enforce_plaintext_gate(db_path);
    storage::StorageSettings settings;
    settings.path = db_path;
    auto boot = std::make_shared<StorageBoot>();
    boot->backend = storage::create_storage_backend("sqlite", settings);
    return boot;
  }

  if (!passphrase && prompt) passphrase = prompt(false);
  throw_if_interrupted();
  if (!recovery_key.empty()) return rebind(db_path, meta, passphrase, recovery_key, show_key);
  if (!passphrase) throw _refuse_locked(db_path);
  if (meta.rows.contains(std::string(UNSHOWN_RECOVERY_KEY_ROW))) {
    // Rare (a first boot cut off before its banner): the key is shown and
    // its copy deleted before any scan reads the store beside that write.
    auto manager = storage::unlock_from_db_metadata(db_path, as_password(*passphrase));
    std::optional<std::string> shown = show_unshown_recovery_key(db_path, meta, *manager, show_key);
    auto boot = open_encrypted(db_path, std::move(manager));
    boot->recovery_key_display = std::move(shown);
    return boot;
  }
  // The self-heal's read of the store needs no key, nor does the boot's read
  // of the stubs: both run while the key is derived. A refused key ends them
  // unused; they write nothing.
  std::shared_ptr<storage::PlaintextHealScan> heal_scan = storage::PlaintextHealScan::start(db_path);
  std::shared_ptr<storage::BootStubScan> stub_scan = storage::BootStubScan::start(db_path);
  auto manager = storage::unlock_from_db_metadata(db_path, as_password(*passphrase));
  return open_encrypted(db_path, std::move(manager), std::move(heal_scan), std::move(stub_scan));
}

}  // namespace vorna::server
