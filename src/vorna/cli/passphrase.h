#pragma once

// `vorna change-passphrase`: a new passphrase for a stopped encrypted store,
// and a new recovery key with it. Only the wrapping of the data key changes;
// no record is read or rewritten. Also the read-only metadata read the key
// commands share and the hidden double entry of a new passphrase. Runs on
// the caller's thread; keeps nothing between calls.

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"

namespace vorna::passphrase {

// The minimum length of a new passphrase, named in its prompt and handed
// to the rotation.
inline constexpr int MIN_LENGTH = 8;

// The two entries of a new passphrase differ.
class PassphraseError : public Error {
 public:
  using Error::Error;
};

// Every metadata row of the store at `db_path`, read read-only (the file is
// never created or written); none when there is no store there (nothing,
// an empty file, a store without its metadata table). Throws
// StoreFileError when the path names something that is no store of ours or
// a store whose file is damaged, and the database library's error when the
// rows cannot be read for another reason (a lock held past the wait).
std::map<std::string, std::string> _store_meta(const std::filesystem::path& db_path);
// _store_meta, or nothing once the reason it cannot be read is said on
// `err` in one line that ends "nothing was changed".
std::optional<std::map<std::string, std::string>> _store_meta_or_say(const std::filesystem::path& db_path,
                                                                     std::ostream& err);

// A new passphrase typed twice (with `confirm_prompt`) without echo; nothing
// when standard input or standard error is no terminal, for an empty entry,
// end of input or Ctrl-C. Throws PassphraseError "The two entries do not
// match." when the entries differ.
std::optional<SecureBytes> _prompt_new(bool confirm_prompt = true);

// The command: 0 when the passphrase was changed, 2 while a daemon answers
// on the data directory (DEFAULT_DATA_DIR when absent or empty), 1 for every
// other refusal or failure, INTERRUPTED_STATUS after one "[error]" line when
// SIGINT or SIGTERM came before the commit (the signals are routed to the
// interrupt flag first). Lines on standard output and standard error.
int change(const std::optional<std::string>& data_dir = std::nullopt);

}  // namespace vorna::passphrase
