#pragma once

// The backup, verify and restore commands of the `vorna` command line, with
// their console made explicit for tests.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/secure_bytes.h"
#include "vorna/base/time.h"
#include "vorna/cli/cli.h"

namespace vorna::cli {

// (passphrase, recovery key) from the environment: the storage key sources'
// passphrase (empty when none is configured, the source fails, or it is not
// UTF-8; never a message), and VORNA_RECOVERY_KEY, else KELO_RECOVERY_KEY
// when that one is empty. Never throws.
std::pair<std::string, std::string> _secrets_from_env();

// Zeroes the secrets it guards when the scope ends, however it ends.
struct WipeSecrets {
  std::string& passphrase;
  std::string& recovery_key;
  ~WipeSecrets() {
    secure_zero(passphrase.data(), passphrase.size());
    secure_zero(recovery_key.data(), recovery_key.size());
  }
};
struct WipeOnExit {
  std::optional<std::string>& text;
  ~WipeOnExit() {
    if (text) secure_zero(text->data(), text->size());
  }
};

// The folders above a store that import or restore is about to create that
// do not exist yet. When the command ends without keeping its store
// (dismiss() not called), each of them that holds nothing is removed,
// deepest first, so a refused, failed or interrupted run leaves no empty
// folder behind; a folder that holds anything stays.
class MadeFolders {
 public:
  explicit MadeFolders(const std::string& store_path);
  ~MadeFolders();
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  void dismiss() noexcept { _missing.clear(); }

 private:
  std::vector<std::string> _missing;  // deepest first
};

// The logger of the store's bulk writes, which logs a failed write session.
inline constexpr std::string_view BULK_WRITE_LOGGER = "vorna.storage.sqlite_backend";

// Keeps the records of the logger `name` below `floor` out of every sink
// while it lives: a command that reports a failure in its own words keeps
// the service's log line of the same failure off the console.
class QuietLogger {
 public:
  QuietLogger(std::string name, int floor);
  ~QuietLogger();
  QuietLogger(const QuietLogger&) = delete;
  QuietLogger& operator=(const QuietLogger&) = delete;

 private:
  std::string _name;
  int _before;
};

// The passphrase of a store that import or restore is about to create.
struct NewStoreSecret {
  std::optional<std::string> passphrase;  // nothing: plaintext was opted into
  std::optional<int> status;              // set: refused, exit with it (the reason is on console.err)
};

// `configured` (the key source's passphrase) when not empty; else nothing
// when VORNA_ALLOW_PLAINTEXT opts out of encryption; else the passphrase
// typed at the terminal (twice, as the daemon's first boot asks), refused
// with status 2 when it is shorter than 8 characters, the two entries
// differ, or nothing was typed (no terminal, an empty entry). Throws
// InterruptedError when an interrupt was requested by the time the prompt
// returned (a Ctrl-C at it included).
NewStoreSecret _new_store_passphrase(const std::string& configured, Console& console);

// The terminal prompt _new_store_passphrase asks (tests replace it; an
// empty function restores the terminal one). It answers the typed text or
// nothing, and throws server::ExitRequest{2} for two different entries.
using NewPassphrasePrompt = std::function<std::optional<SecureBytes>()>;
void set_new_passphrase_prompt_for_testing(NewPassphrasePrompt prompt);

// "56 KB, 72% smaller than uncompressed"; the percentage only when more
// than half a percent was saved.
std::string _backup_size_text(std::int64_t bytes, std::int64_t raw_bytes);

// backup (to --out), verify (--in, --deep) and restore (--in into the store):
// "[ok]"/"[note]" lines on `console.out`, one "[error] " line on
// `console.err` for a failure. Returns 0 or 1. Routes SIGINT and SIGTERM to
// the interrupt flag: the command then ends at its next step with one
// "[error] ... interrupted" line and INTERRUPTED_STATUS, its temporaries
// removed and an existing output left as it was.
int _run_backup_command(CommandArgs& args, Console& console);

// One backup run into the directory of automatic backups (`--scheduled-run`):
// logging as bare "[LEVEL] message" lines on standard error, the run
// record as one sorted JSON line on `out` with `--json`. Returns 0 when the
// run's "ok" is true, else 1; a backup directory that cannot be created
// throws (the program reports it and exits 1).
int _run_scheduled_backup(CommandArgs& args, std::ostream& out);

// The health report of the automatic backups in `dest_dir` on `out`, judged
// at `now` (the current time when absent). Returns 0 only when the verdict
// says explicitly not stalled, else 1. Errors of the verdict other than an
// unreadable ledger propagate.
int _print_backup_status(const std::string& dest_dir, std::ostream& out, std::optional<Timestamp> now);

}  // namespace vorna::cli
