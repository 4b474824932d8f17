#pragma once

// Storage boot: from the path of a store file to an opened backend. Reads
// the store's key rows, obtains the passphrase (key sources, then the
// prompt) and the recovery key, and takes one road: first-boot setup,
// recovery rebind, ordinary unlock or plaintext. Also the terminal
// passphrase prompt and the one-time recovery banner.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/secure_bytes.h"
#include "vorna/server/storage_boot.h"
#include "vorna/storage/encryption.h"

namespace vorna::server {

// Name of the variable that carries the offline recovery key. The boot
// also honours the older KELO_RECOVERY_KEY when this one is unset or empty.
inline constexpr std::string_view ENV_RECOVERY_KEY = "VORNA_RECOVERY_KEY";
inline constexpr std::string_view LEGACY_ENV_RECOVERY_KEY = "KELO_RECOVERY_KEY";

// A request to end the program with `status`, raised where the program
// must stop (a mismatched first-boot entry). Deliberately not an
// std::exception: handlers of ordinary errors let it pass, clean-up on the
// way runs, and only the program's main catches it.
struct ExitRequest {
  int status;
};

// A passphrase prompt: given whether this is a first boot, the passphrase
// (UTF-8 bytes in a wiping buffer) or nothing when none was given.
using PromptFn = std::function<std::optional<SecureBytes>(bool is_first_boot)>;

// Asks on the terminal, without echo. Nothing at once (no output, no read)
// unless standard input and standard error are both terminals. First boot:
// explanation on standard output, entry and confirmation; an empty first
// entry gives nothing; two different entries print "[vorna.server]
// Passphrases do not match." on standard error and throw ExitRequest{2}.
// Otherwise one entry; empty gives nothing. End of input, Ctrl-C or an
// error while reading gives nothing; a Ctrl-C also requests an interrupt
// (vorna::request_interrupt), which the caller answers as its own. The
// terminal's echo is restored on every path.
std::optional<SecureBytes> tty_passphrase_prompt(bool is_first_boot);

// One line read from standard input with echo off, after writing `prompt`
// to standard error, without its line end; nothing for end of input, Ctrl-C
// or a read error. A Ctrl-C (or an interrupt requested before or during the
// read) leaves the process's interrupt flag set: the caller tells it from an
// empty entry by vorna::interrupt_requested(). Echo and the SIGINT handler
// are restored on every path. The caller checks that standard input is a
// terminal.
std::optional<SecureBytes> read_hidden(std::string_view prompt);

// The passphrase from the configured key source (never the terminal), or
// nothing. Throws the key source's StorageEncryptionError, or ParseError
// for a passphrase that is not valid UTF-8 (its buffer wiped first).
std::optional<SecureBytes> _resolve_passphrase();

// Writes the one-time recovery key block to `out`, flushed.
void print_recovery_banner(std::string_view recovery_key, bool rebound, std::string_view headline,
                           std::ostream& out);
void print_recovery_banner(std::string_view recovery_key, bool rebound, std::string_view headline = "");
// The block of a new recovery key shown before the change that puts it in
// force is committed: `headline`, then the note that the key takes over
// when the command reports success. Written to `out`, flushed.
void print_pending_recovery_banner(std::string_view recovery_key, std::string_view headline, std::ostream& out);

// Every row of the store's metadata table, and whether reading it failed
// (an SQLite error, logged as "could not read metadata from ..."). A
// missing or empty file, or a store without the table, is no failure.
struct StoreMeta {
  std::map<std::string, std::string> rows;
  bool read_failed = false;
};
StoreMeta _read_meta(const std::string& db_path);

// The metadata row that holds a first boot's recovery key, sealed under the
// store's data key, from the commit of its envelope until the key has been
// shown. Its presence at a later unlock means the boot that made the key was
// cut off before the key was out: that unlock shows the same key.
inline constexpr std::string_view UNSHOWN_RECOVERY_KEY_ROW = "unshown_recovery_key";

// How _persist_envelope treats an envelope already in the store.
enum class EnvelopeWrite {
  FIRST_BOOT,  // refuse when the store already holds a key hierarchy
  REPLACE,     // a rebind: the envelope is replaced on purpose
};

// Writes `entries`, then `extra`, into the store's metadata table in one
// transaction and deletes the post-quantum rows a non-"3.0" envelope makes
// stale (logging the downgrade warning), and an UNSHOWN_RECOVERY_KEY_ROW
// that neither list carries (the new envelope's recovery door no longer
// opens with the key it holds). Creates the store's directory
// (0700) and the store file (0600) when missing. With FIRST_BOOT it
// re-checks inside the transaction that the store holds no wrapped data key
// and is no password-keyed store, and throws StorageEncryptionError, having
// written nothing, when it does. SQLite and file errors pass unchanged.
void _persist_envelope(const std::string& db_path, const storage::MetadataEntries& entries,
                       const storage::MetadataEntries& extra, EnvelopeWrite mode = EnvelopeWrite::REPLACE);

// The refusal for an encrypted store without a passphrase.
storage::StorageEncryptionError _refuse_locked(const std::string& db_path);

// Shows a new recovery key to the operator: (key, whether it comes from a
// rebind). Returns once the key is out (written and flushed).
using ShowRecoveryKeyFn = std::function<void(std::string_view recovery_key, bool rebound)>;

// Boots the store at `db_path` (see the header comment). A first boot or a
// rebind shows its new recovery key through `show_key` (the banner on
// standard output when empty) as soon as the key envelope that the key
// opens is committed, before anything else is done (sealing a plaintext
// store in place, say); recovery_key_display still carries it. A SIGINT or
// SIGTERM that comes while the envelope is written and the key shown waits
// until the key is out, then takes effect as it would have. A first boot
// keeps its key sealed in UNSHOWN_RECOVERY_KEY_ROW until it is shown, so an
// unlock by passphrase that finds the row shows that same key (the
// first-boot banner) and then deletes the row; a row whose key no longer
// opens the store's recovery door is deleted unshown, with a warning.
// Throws storage::StoreFileError, before anything is read or written, when
// `db_path` names something that is not a store of ours (a folder, a file
// that is no database, another program's database); StorageEncryptionError
// or PlaintextRefused when storage refuses;
// every other error of the steps passes unchanged; ExitRequest from the
// prompt. An interrupt requested at the prompt, or during a key derivation
// (vorna::interrupt_requested), ends the boot with InterruptedError: at
// the prompt and in a derivation before anything is written, and after
// a first boot's envelope only once its key is out.
std::shared_ptr<StorageBoot> open_server_storage(const std::string& db_path, const PromptFn& prompt = nullptr,
                                                 const ShowRecoveryKeyFn& show_key = nullptr);

}  // namespace vorna::server
